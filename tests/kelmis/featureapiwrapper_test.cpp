// The feature-state library wrapper against the tavkelmis.dll stand-in in
// this program's folder: version check, entry look-up and its report, the
// instance, and the feature-event registration.
#include <gtest/gtest.h>

#include <atlexcept.h>
#include <process.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "include/kelmis/featureapiwrapper.h"
#include "kelmis/featurestandin.h"
#include "support/log_capture.h"
#include "support/sentrel_control.h"
#include "support/wait_until.h"

using KelmIS::FeatureApiWrapper;
using kelmis_test::FeatureStandIn;
using orva_test::LogCapture;

namespace {

// Function name that a load report must carry; ReportOrFailure compares it with the captured
// entry.
constexpr const char* kInit = "KelmIS::FeatureApiWrapper::Init";
// Function name under which an exception contained in a feature callback is logged;
// ThrowingCallback picks its messages out of the capture by it.
constexpr const char* kCallbackBoundary = "KelmIS::FeatureApiWrapper::LogEventCallback";

// The text the wrapper's constructor throws; empty when it does not throw.
std::string ConstructionError()
{
    try {
        FeatureApiWrapper wrapper;
        return std::string();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Keeps only the entries of the "kelmis" logger, in captured order, so that output from other
// loggers can't upset the exact counts the tests expect.
std::vector<orva_test::LogEntry> KelmisEntries(const LogCapture& log)
{
    std::vector<orva_test::LogEntry> result;
    for (auto& e : log.Entries()) {
        if (e.logger == "kelmis")
            result.push_back(e);
    }
    return result;
}

// ---- version check ----------------------------------------------------------

struct VersionCase {
    // Also becomes the suffix of the generated test name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    const char* version;  // may be null
    bool supported;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}

class VersionCheck : public ::testing::TestWithParam<VersionCase> {};

// Asks the static check directly, without building a wrapper; the next test runs the same table
// through the constructor.
TEST_P(VersionCheck, AgainstTheAdapterVersion)
{
    EXPECT_EQ(FeatureApiWrapper::IsVersionSupported(GetParam().version, FeatureApiWrapper::AdapterVersion),
              GetParam().supported);
}

TEST_P(VersionCheck, DecidesWhetherTheLibraryLoads)
{
    FeatureStandIn standIn;
    // Must precede ConstructionError, because the constructor reads and judges the version.
    standIn.setVersion(GetParam().version);
    LogCapture log;
    const std::string error = ConstructionError();
    if (GetParam().supported) {
        EXPECT_EQ(error, "");
        ASSERT_EQ(KelmisEntries(log).size(), 1u);
        // The null version is an unsupported case, so a null pointer never reaches this string
        // concatenation.
        EXPECT_EQ(KelmisEntries(log)[0].message,
                  std::string("Dll API version: ") + GetParam().version + ", Adapter API version: 2.0.1.0");
    } else {
        EXPECT_EQ(error, "Non-supported tavkelmis.dll version");
        EXPECT_TRUE(KelmisEntries(log).empty()) << "an Init that throws writes no report";
        // The version is judged before an instance is requested, so a refused library is never
        // asked for one.
        EXPECT_EQ(standIn.callCount("kisGetInstance"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionCheck,
    ::testing::Values(VersionCase{"Exact", "2.0.1.0", true}, VersionCase{"LaterBuild", "2.0.1.17", true},
                      VersionCase{"EmptyBuild", "2.0.1.", true}, VersionCase{"OtherMinor", "2.0.2.0", false},
                      VersionCase{"ThreeParts", "2.0.1", false}, VersionCase{"FiveParts", "2.0.1.0.1", false},
                      VersionCase{"NoDot", "2010", false}, VersionCase{"Empty", "", false},
                      VersionCase{"LongerStem", "2.0.10.0", false}, VersionCase{"Null", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionCheckRule, NeedsADotInTheAdapterVersionToo)
{
    EXPECT_FALSE(FeatureApiWrapper::IsVersionSupported("2.0.1.0", "2010"));
    EXPECT_FALSE(FeatureApiWrapper::IsVersionSupported("2.0.1.0", nullptr));
    // Both stems before the dot are empty and therefore equal, so an empty stem is accepted as
    // long as the dot is there.
    EXPECT_TRUE(FeatureApiWrapper::IsVersionSupported(".x", ".0"));
}

// ---- entries, report and instance ---------------------------------------------

struct EntriesCase {
    const char* name;
    std::vector<const char*> hidden;
    const char* version;
    bool nullInstance;
    const char* error;   // the constructor's throw, or null when it loads
    const char* report;  // the report when it loads
    // Level of the report: 2 when every entry was found, 4 when some are missing. Not compared in
    // cases that expect a throw.
    int level;
};

void PrintTo(const EntriesCase& c, std::ostream* os)
{
    *os << c.name;
}

class Entries : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(Entries, ReportOrFailure)
{
    FeatureStandIn standIn;
    // A refused name stops the test here; otherwise the case would run against a library that
    // still has the entry.
    for (const char* name : GetParam().hidden)
        ASSERT_TRUE(standIn.hideEntry(name)) << name;
    standIn.setVersion(GetParam().version);
    standIn.setNullInstance(GetParam().nullInstance);
    LogCapture log;

    const std::string error = ConstructionError();

    const auto entries = KelmisEntries(log);
    // A null error marks a case that loads. Otherwise the exact text must be thrown and nothing
    // logged, which for NullInstance means that the report is written only after an instance was
    // obtained.
    if (GetParam().error) {
        EXPECT_EQ(error, GetParam().error);
        EXPECT_TRUE(entries.empty());
        return;
    }
    EXPECT_EQ(error, "");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, GetParam().report);
    EXPECT_EQ(entries[0].level, GetParam().level);
    EXPECT_EQ(entries[0].function, kInit);
    EXPECT_EQ(entries[0].file, "featureapiwrapper.h");
    EXPECT_EQ(standIn.callCount("kisGetInstance"), 1);
    // Already 1 because the wrapper inside ConstructionError has been destroyed.
    EXPECT_EQ(standIn.callCount("kisReleaseInstance"), 1);
}

// Missing optional entries only raise the report's level and are listed in index order, whereas a
// missing version, get-instance or release-instance entry makes the constructor throw.
// VersionBeforeEntries has two faults at once, a wrong version and no kisGetInstance, and expects
// the version error, which fixes the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Libraries, Entries,
    ::testing::Values(
        EntriesCase{"Complete",
                    {},
                    "2.0.1.3",
                    false,
                    nullptr,
                    "Dll API version: 2.0.1.3, Adapter API version: 2.0.1.0",
                    2},
        EntriesCase{"NoLoggerNoProvider",
                    {"kisSetProvider", "kisSetLogger"},
                    "2.0.1.0",
                    false,
                    nullptr,
                    "Dll API version: 2.0.1.0, Adapter API version: 2.0.1.0, Failed to GetProcAddress of "
                    "kisSetLogger, kisSetProvider",
                    4},
        EntriesCase{"NoLogEvent",
                    {"kisSetLogEvent"},
                    "2.0.1.0",
                    false,
                    nullptr,
                    "Dll API version: 2.0.1.0, Adapter API version: 2.0.1.0, Failed to GetProcAddress of "
                    "kisSetLogEvent",
                    4},
        EntriesCase{"ThreeMissingInIndexOrder",
                    {"kisAddFeatureEvent", "kisRegisterFeature_v2", "kisSetDefaultPolicyW_v2"},
                    "2.0.1.9",
                    false,
                    nullptr,
                    "Dll API version: 2.0.1.9, Adapter API version: 2.0.1.0, Failed to GetProcAddress of "
                    "kisRegisterFeature_v2, kisAddFeatureEvent, kisSetDefaultPolicyW_v2",
                    4},
        EntriesCase{"NoVersionEntry", {"kisGetAPIVersion"}, "2.0.1.0", false, "GetAPIVersion not found", "", 0},
        EntriesCase{"NoGetInstance",
                    {"kisGetInstance"},
                    "2.0.1.0",
                    false,
                    "kisGetInstance/kisReleaseInstance not found",
                    "",
                    0},
        EntriesCase{"NoReleaseInstance",
                    {"kisReleaseInstance"},
                    "2.0.1.0",
                    false,
                    "kisGetInstance/kisReleaseInstance not found",
                    "",
                    0},
        EntriesCase{"VersionBeforeEntries",
                    {"kisGetInstance"},
                    "2.0.2.0",
                    false,
                    "Non-supported tavkelmis.dll version",
                    "",
                    0},
        EntriesCase{"NullInstance", {}, "2.0.1.0", true, "kisGetInstance failed", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FeatureApiWrapper, LooksEveryEntryUpThroughTheInitAndSecurityLibrary)
{
    // Created before the wrapper so that it counts the look-ups made during construction.
    SentrelControl sentrel;
    FeatureStandIn standIn;
    FeatureApiWrapper wrapper;
    // Exactly one look-up per entry, so adding an entry has to raise EntryCount as well.
    EXPECT_EQ(sentrel.Calls("SentrelGetProcAddress"), KelmIS::EntryCount);
    for (std::size_t i = 0; i < KelmIS::EntryCount; ++i) {
        // EntryNames and EntryAt share one index order; a name put in the wrong place would give a
        // pointer that differs from the direct look-up.
        EXPECT_EQ(wrapper.EntryAt(i), GetProcAddress(standIn.module(), FeatureApiWrapper::EntryNames[i]))
            << FeatureApiWrapper::EntryNames[i];
    }
    EXPECT_STREQ(wrapper.DllApiVersion(), "2.0.1.0");
    EXPECT_TRUE(wrapper.VersionSupported());
}

TEST(FeatureApiWrapper, HoldsOneInstanceAndReleasesItBeforeTheLibrary)
{
    FeatureStandIn standIn;
    {
        FeatureApiWrapper wrapper;
        EXPECT_NE(wrapper.Instance(), nullptr);
        EXPECT_EQ(standIn.liveInstances(), 1);
        EXPECT_EQ(wrapper.Module(), standIn.module());
    }
    EXPECT_EQ(standIn.liveInstances(), 0);
    EXPECT_EQ(standIn.callCount("kisReleaseInstance"), 1);
}

TEST(FeatureApiWrapper, ReplacingTheInstanceReleasesThePreviousOne)
{
    FeatureStandIn standIn;
    FeatureApiWrapper wrapper;
    // Calls the library's own entries through the wrapper's table, so that the test can create a
    // second instance behind the wrapper's back.
    const auto getInstance = reinterpret_cast<KelmIS::KisGetInstanceFn>(
        reinterpret_cast<void*>(wrapper.EntryAt(KelmIS::EntryGetInstance)));
    const auto release = reinterpret_cast<KelmIS::KisReleaseInstanceFn>(
        reinterpret_cast<void*>(wrapper.EntryAt(KelmIS::EntryReleaseInstance)));
    // The call to getInstance briefly makes two live instances; handing the new one over releases
    // the one from construction, which leaves one.
    wrapper.ReplaceInstance(getInstance(), release);
    EXPECT_EQ(standIn.liveInstances(), 1);
    // A pair without its release entry is held but never released.
    wrapper.ReplaceInstance(nullptr, release);
    // Putting null in place of the second instance releases that one too. The count of 2 is one
    // release for each real instance, with the wrapper itself still alive.
    EXPECT_EQ(standIn.liveInstances(), 0);
    EXPECT_EQ(standIn.callCount("kisReleaseInstance"), 2);
}

TEST(FeatureApiWrapper, AReportWithoutALoggerIsDropped)
{
    // Three ways in which no logger is obtained; in each the wrapper must still load and merely
    // lose its report.
    for (auto mode : {ScrivelTestModeEmpty, ScrivelTestModeThrowStd, ScrivelTestModeThrowOther}) {
        FeatureStandIn standIn;
        LogCapture log;
        {
            // Limited to the construction, so the normal logger behaviour is back before the
            // capture is examined and the next round starts.
            scrivel_test::ScopedMode refuse(static_cast<ScrivelTestMode>(mode));
            EXPECT_EQ(ConstructionError(), "") << mode;
        }
        EXPECT_TRUE(KelmisEntries(log).empty());
    }
}

TEST(FeatureApiWrapper, AsksForItsLoggerOnEveryInit)
{
    FeatureStandIn standIn;
    FeatureApiWrapper wrapper;
    // Taken after construction, whose own Init has already asked for a logger; only the explicit
    // Init below may add to it.
    const long before = ScrivelTest_GetLoggerCalls();
    // Starts after the constructor's report, so the single entry expected below belongs to the
    // second Init.
    LogCapture log;
    wrapper.Init();
    EXPECT_EQ(ScrivelTest_GetLoggerCalls(), before + 1);
    EXPECT_EQ(KelmisEntries(log).size(), 1u);
    EXPECT_EQ(standIn.liveInstances(), 1) << "the second instance replaces the first";
}

// ---- feature events -----------------------------------------------------------

struct Event {
    void* context;
    // Holds text1 to text4 in parameter order; the integer value sits between the second and third
    // in the callback's signature.
    std::wstring texts[4];
    // A null text is stored as an empty string, so this flag is what tells null from empty.
    bool isNull[4];
    std::int32_t value;
    DWORD threadId;
};

struct Recorder {
    std::vector<Event> events;
    // Handed back to the library by RecordEvent; a test sets it to something other than S_OK to
    // prove that the result travels through.
    HRESULT answer = S_OK;
};

// Finds its Recorder through the registered context, so the context must be a live Recorder
// whenever an event fires. The texts are copied, which lets a test compare them after the callback
// has returned.
HRESULT __cdecl RecordEvent(void* context, const wchar_t* text1, const wchar_t* text2, std::int32_t value,
                            const wchar_t* text3, const wchar_t* text4)
{
    auto* recorder = static_cast<Recorder*>(context);
    Event event{context, {}, {}, value, GetCurrentThreadId()};
    const wchar_t* texts[4] = {text1, text2, text3, text4};
    for (int i = 0; i < 4; ++i) {
        event.isNull[i] = texts[i] == nullptr;
        // Building a std::wstring from a null pointer is undefined, hence the substitute.
        event.texts[i] = texts[i] ? texts[i] : L"";
    }
    recorder->events.push_back(event);
    return recorder->answer;
}

HRESULT __cdecl ThrowStd(void*, const wchar_t*, const wchar_t*, std::int32_t, const wchar_t*, const wchar_t*)
{
    throw std::runtime_error("feature callback broke");
}

// AtlThrow raises a CAtlException, which doesn't derive from std::exception and carries the
// HRESULT that the containment is expected to return.
HRESULT __cdecl ThrowAtl(void*, const wchar_t*, const wchar_t*, std::int32_t, const wchar_t*, const wchar_t*)
{
    AtlThrow(E_ACCESSDENIED);
}

// An int matches neither the standard nor the ATL handler, so only a catch-all can stop it.
HRESULT __cdecl ThrowOther(void*, const wchar_t*, const wchar_t*, std::int32_t, const wchar_t*, const wchar_t*)
{
    throw 42;
}

TEST(FeatureEvents, ReachTheRegisteredCallbackAfterTheWrapperIsGone)
{
    FeatureStandIn standIn;
    Recorder recorder;
    // Differs from S_OK and from the E_UNEXPECTED preset below, so seeing it in hr proves that it
    // came from the callback.
    recorder.answer = S_FALSE;
    {
        // The wrapper is gone before any event fires; what remains is the registration held by the
        // library.
        FeatureApiWrapper wrapper;
        EXPECT_TRUE(wrapper.RegisterLogEvent<&RecordEvent>(&recorder));
    }
    void* context = nullptr;
    TavkelmisEventCallback registered = nullptr;
    EXPECT_TRUE(standIn.registration(&context, &registered));
    EXPECT_EQ(context, &recorder);
    // The library is given the containing function instantiated for RecordEvent, not RecordEvent
    // itself. It is tied to the callback at compile time and needs no wrapper object, which is why
    // events still arrive here.
    EXPECT_EQ(registered, &FeatureApiWrapper::ContainedLogEvent<&RecordEvent>);

    HRESULT hr = E_UNEXPECTED;
    ASSERT_TRUE(standIn.fireEvent(L"Feature", L"Enabled", 7, L"third", L"détail", &hr));
    EXPECT_EQ(hr, S_FALSE);
    // The second event covers what the first doesn't: null texts, a negative value and another
    // thread.
    ASSERT_TRUE(standIn.fireEventOnThread(nullptr, L"b", -1, nullptr, L"d", 10000, &hr));
    EXPECT_EQ(hr, S_FALSE);

    ASSERT_EQ(recorder.events.size(), 2u);
    const Event& first = recorder.events[0];
    EXPECT_EQ(first.context, &recorder);
    EXPECT_EQ(first.texts[0], L"Feature");
    EXPECT_EQ(first.texts[1], L"Enabled");
    EXPECT_EQ(first.value, 7);
    EXPECT_EQ(first.texts[2], L"third");
    EXPECT_EQ(first.texts[3], L"détail");
    EXPECT_EQ(first.threadId, GetCurrentThreadId());
    const Event& second = recorder.events[1];
    EXPECT_TRUE(second.isNull[0]);
    EXPECT_EQ(second.texts[1], L"b");
    EXPECT_TRUE(second.isNull[2]);
    EXPECT_EQ(second.texts[3], L"d");
    EXPECT_EQ(second.value, -1);
    EXPECT_NE(second.threadId, GetCurrentThreadId());
}

TEST(FeatureEvents, NoneAfterUnregistering)
{
    FeatureStandIn standIn;
    Recorder recorder;
    {
        FeatureApiWrapper wrapper;
        EXPECT_TRUE(wrapper.RegisterLogEvent<&RecordEvent>(&recorder));
    }
    {
        // A different wrapper removes what the first one registered, so the registration belongs
        // to the library and not to the object that made it.
        FeatureApiWrapper wrapper;
        EXPECT_TRUE(wrapper.UnregisterLogEvent(&recorder));
    }
    EXPECT_FALSE(standIn.registration(nullptr, nullptr));
    HRESULT hr = S_OK;
    EXPECT_FALSE(standIn.fireEvent(L"a", L"b", 1, L"c", L"d", &hr));
    EXPECT_FALSE(standIn.fireEventOnThread(L"a", L"b", 1, L"c", L"d", 10000, &hr));
    EXPECT_TRUE(recorder.events.empty());
    // Registering and unregistering both go through kisSetLogEvent, one call each.
    EXPECT_EQ(standIn.callCount("kisSetLogEvent"), 2);
}

TEST(FeatureEvents, ALibraryWithoutTheRegistrationEntryRegistersNothing)
{
    FeatureStandIn standIn;
    // Has to come before the wrapper is built, since entries are looked up in its constructor.
    ASSERT_TRUE(standIn.hideEntry("kisSetLogEvent"));
    Recorder recorder;
    FeatureApiWrapper wrapper;
    EXPECT_FALSE(wrapper.RegisterLogEvent<&RecordEvent>(&recorder));
    EXPECT_FALSE(wrapper.UnregisterLogEvent(&recorder));
    // With the entry missing, the raw call also returns 0 instead of jumping through a null
    // pointer.
    EXPECT_EQ(wrapper.SetLogEvent(&recorder, nullptr), 0);
    EXPECT_EQ(standIn.callCount("kisSetLogEvent"), 0);
    EXPECT_FALSE(standIn.registration(nullptr, nullptr));
}

// A library refused once its entries were found still gets the removal; the
// refusal is thrown afterwards, and what the library handed out goes back.
struct RemovalCase {
    const char* name;
    const char* version;
    const char* hidden;  // an entry taken out, or null
    bool nullInstance;
    const char* thrown;  // empty: none
};

TEST(FeatureEvents, TheRemovalReachesALibraryThatFailsItsChecks)
{
    const RemovalCase cases[] = {
        {"passes", "2.0.1.0", nullptr, false, ""},
        {"a changed version", "2.0.2.0", nullptr, false, "Non-supported tavkelmis.dll version"},
        {"no kisGetAPIVersion", "2.0.1.0", "kisGetAPIVersion", false, "GetAPIVersion not found"},
        {"no kisGetInstance", "2.0.1.0", "kisGetInstance", false, "kisGetInstance/kisReleaseInstance not found"},
        {"no instance", "2.0.1.0", nullptr, true, "kisGetInstance failed"},
    };
    FeatureStandIn standIn;
    Recorder recorder;
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        standIn.reset();
        {
            FeatureApiWrapper wrapper;
            ASSERT_TRUE(wrapper.RegisterLogEvent<&RecordEvent>(&recorder));
        }
        standIn.setVersion(c.version);
        if (c.hidden) {
            ASSERT_TRUE(standIn.hideEntry(c.hidden));
        }
        standIn.setNullInstance(c.nullInstance);
        LogCapture log;
        bool removed = false;
        std::string thrown;
        try {
            FeatureApiWrapper::RemoveLogEvent(&recorder, removed);
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown, c.thrown);
        EXPECT_TRUE(removed);
        EXPECT_FALSE(standIn.registration(nullptr, nullptr));
        EXPECT_EQ(standIn.liveInstances(), 0);
        EXPECT_EQ(KelmisEntries(log).size(), *c.thrown ? 0u : 1u) << "the report only for a library that passes";
    }

    // Without the entry there is nothing to remove with, and nothing is thrown.
    standIn.reset();
    ASSERT_TRUE(standIn.hideEntry("kisSetLogEvent"));
    bool removed = true;
    EXPECT_NO_THROW(FeatureApiWrapper::RemoveLogEvent(&recorder, removed));
    EXPECT_FALSE(removed);
    EXPECT_EQ(standIn.callCount("kisSetLogEvent"), 0);
}

// ---- registration while events run ---------------------------------------------

struct Gate {
    // Manual-reset and initially unset: once signalled it stays so, and a wait that begins after
    // SetEvent still succeeds.
    orva::unique_event entered{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    orva::unique_event release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // Set by the callback as its last step before returning.
    volatile LONG callbackReturned = 0;
    // Copy of callbackReturned taken as soon as the removal returns: 1 if the callback had
    // finished, 0 if it was still running, -1 if the removal never got that far.
    volatile LONG returnedBeforeUnregister = -1;
};

// Signals that it is running, then keeps the event in progress until the test lets go. The wait
// ends after ten seconds at the latest, so a failed test can't leave it blocked for good.
HRESULT __cdecl HoldUntilReleased(void* context, const wchar_t*, const wchar_t*, std::int32_t, const wchar_t*,
                                  const wchar_t*)
{
    auto* gate = static_cast<Gate*>(context);
    SetEvent(gate->entered.get());
    WaitForSingleObject(gate->release.get(), 10000);
    InterlockedExchange(&gate->callbackReturned, 1);
    return S_OK;
}

// Borrowed pointers to locals of the test, which therefore have to outlive both threads.
struct ThreadArgs {
    FeatureStandIn* standIn;
    Gate* gate;
};

// Has the signature _beginthreadex requires. It stays inside fireEvent for as long as the callback
// holds the event.
unsigned __stdcall FireThread(void* parameter)
{
    auto* args = static_cast<ThreadArgs*>(parameter);
    HRESULT hr = E_FAIL;
    args->standIn->fireEvent(L"a", L"b", 1, L"c", L"d", &hr);
    return 0;
}

unsigned __stdcall UnregisterThread(void* parameter)
{
    auto* args = static_cast<ThreadArgs*>(parameter);
    // Building a wrapper can throw, and an exception that leaves a thread procedure would end the
    // process.
    RunThreadGuarded(VORN_HERE("UnregisterThread"), [&] {
        FeatureApiWrapper wrapper;
        wrapper.UnregisterLogEvent(args->gate);
        // Must follow the removal directly: the value is evidence only if it is read the moment
        // UnregisterLogEvent has returned.
        InterlockedExchange(&args->gate->returnedBeforeUnregister, args->gate->callbackReturned);
    });
    return 0;
}

orva::unique_handle StartThread(unsigned(__stdcall* procedure)(void*), void* parameter)
{
    // _beginthreadex returns 0 on failure, which callers see as an empty handle. Unlike with
    // _beginthread, the handle stays open for the caller to wait on and close.
    return orva::unique_handle(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, procedure, parameter, 0, nullptr)));
}

TEST(FeatureEvents, UnregisteringWaitsForACallbackRunningOnAnotherThread)
{
    FeatureStandIn standIn;
    Gate gate;
    {
        FeatureApiWrapper wrapper;
        wrapper.RegisterLogEvent<&HoldUntilReleased>(&gate);
    }
    ThreadArgs args{&standIn, &gate};
    orva::unique_handle firing = StartThread(&FireThread, &args);
    ASSERT_TRUE(firing);
    ASSERT_EQ(WaitForSingleObject(gate.entered.get(), 10000), WAIT_OBJECT_0);

    orva::unique_handle unregistering = StartThread(&UnregisterThread, &args);
    ASSERT_TRUE(unregistering);
    orva::test::WaitUntil([&] { return standIn.callCount("kisSetLogEvent") >= 2; }, 10000);
    ASSERT_EQ(standIn.callCount("kisSetLogEvent"), 2);
    EXPECT_EQ(WaitForSingleObject(unregistering.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    SetEvent(gate.release.get());
    ASSERT_EQ(WaitForSingleObject(unregistering.get(), 10000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(firing.get(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(gate.returnedBeforeUnregister, 1) << "the removal returned while the callback ran";
}

// Runs the removal on the very thread that is executing the callback, using a wrapper of its own.
// The S_FALSE shows that the callback continued to its end afterwards.
HRESULT __cdecl UnregisterFromInside(void* context, const wchar_t*, const wchar_t*, std::int32_t, const wchar_t*,
                                     const wchar_t*)
{
    FeatureApiWrapper wrapper;
    wrapper.UnregisterLogEvent(context);
    return S_FALSE;
}

// The counterpart to the waiting test: a removal that also waited for a callback on its own thread
// would wait for itself and never return.
TEST(FeatureEvents, ACallbackMayUnregisterItself)
{
    FeatureStandIn standIn;
    // Only its address matters, as the context that is registered and then removed.
    int context = 0;
    {
        FeatureApiWrapper wrapper;
        wrapper.RegisterLogEvent<&UnregisterFromInside>(&context);
    }
    HRESULT hr = E_FAIL;
    ASSERT_TRUE(standIn.fireEventOnThread(L"a", L"b", 1, L"c", L"d", 10000, &hr));
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_FALSE(standIn.registration(nullptr, nullptr));
}

struct ThrowCase {
    const char* name;
    // The callback is a template argument and can't be chosen at run time, so each case stores the
    // Register instantiation for its thrower.
    KelmIS::FeatureEventCallback (*registerIt)(const FeatureApiWrapper&);
    HRESULT result;
    const char* logged;
};

// Registers with a null context, which is fine for the throwing callbacks because they ignore it.
template <KelmIS::FeatureEventCallback Callback>
KelmIS::FeatureEventCallback Register(const FeatureApiWrapper& wrapper)
{
    wrapper.RegisterLogEvent<Callback>(nullptr);
    return Callback;
}

void PrintTo(const ThrowCase& c, std::ostream* os)
{
    *os << c.name;
}

class ThrowingCallback : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingCallback, IsContainedOnAnyThread)
{
    FeatureStandIn standIn;
    {
        FeatureApiWrapper wrapper;
        GetParam().registerIt(wrapper);
    }
    // Opened once the wrapper is gone, so the load report isn't in the capture.
    LogCapture log;
    HRESULT hr = S_OK;
    ASSERT_TRUE(standIn.fireEvent(L"a", L"b", 1, L"c", L"d", &hr));
    EXPECT_EQ(hr, GetParam().result);
    // Reset to success so that a result left over from the first event can't pass for the second.
    hr = S_OK;
    ASSERT_TRUE(standIn.fireEventOnThread(L"a", L"b", 1, L"c", L"d", 10000, &hr));
    EXPECT_EQ(hr, GetParam().result);
    // Exactly one message per event, from the calling thread and from the other one alike.
    EXPECT_EQ(log.MessagesOf(kCallbackBoundary), (std::vector<std::string>{GetParam().logged, GetParam().logged}));
}

// Only the ATL exception keeps its own code, E_ACCESSDENIED, logged as 0x80070005; the other two
// become E_FAIL. The standard one adds its what() text to the message, while the int leaves
// nothing to report beyond its being unknown.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, ThrowingCallback,
    ::testing::Values(ThrowCase{"Standard", &Register<&ThrowStd>, E_FAIL,
                                "std::exception occured feature callback broke"},
                      ThrowCase{"Atl", &Register<&ThrowAtl>, E_ACCESSDENIED, "CAtlException occured hr=0x80070005"},
                      ThrowCase{"Other", &Register<&ThrowOther>, E_FAIL, "Unknown exception occured"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
