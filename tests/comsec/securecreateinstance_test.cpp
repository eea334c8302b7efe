// Secure activation end to end: real COM activation of the framework
// stand-in, registered under class ids of the test's own.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "comsec/securecreateinstance.h"
#include "standins/vornserver/control.h"
#include "support/local_server.h"
#include "support/ole_alloc_counter.h"
#include "support/sentrel_control.h"
#include "support/test_files.h"
#include "test_class.h"

using comsec::SecureCreateInstance;
using vornstandin::ServerValue;
using orva::test::TempFolder;

namespace {

// Bounds the waits on events in this file, so that a watch thread that is stuck fails the test and
// does not hang it.
constexpr DWORD kLimitMs = 20000;

// Where the stand-in serves: loaded into the test program, or as the local
// server IVORNServerHostService.exe in a process of its own.
enum class Where { InProcess, LocalServer };

// Keeps the names of the two variants apart; the in-process one keeps the plain name.
const char* Suffix(Where where)
{
    return where == Where::LocalServer ? "_LocalServer" : "";
}

// Each case once in-process and once against the local server.
template <class Case>
std::vector<Case> BothWays(std::vector<Case> cases)
{
    // Fixed before the loop because the vector grows inside it. Eight shapes become sixteen: 0 to
    // 7 stay in-process, 8 to 15 are the same cases against the local server.
    const size_t n = cases.size();
    for (size_t i = 0; i < n; ++i) {
        cases.push_back(cases[i]);
        cases.back().where = Where::LocalServer;
    }
    return cases;
}

// Test names must be unique within a suite, so a case run both ways gives, for example, Normal and
// Normal_LocalServer.
template <class Info>
std::string CaseName(const Info& info)
{
    return std::string(info.param.name) + Suffix(info.param.where);
}

size_t CountOf(const wchar_t* method)
{
    return vornstandin::CallsOf(method).size();
}

class SecureCreateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // S_OK is asked for and not just success: S_FALSE would mean that COM was already
        // initialised on this thread, left over from something that ran before.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        vornstandin::Reset();
        // The server's arrays are made in the stand-in and destroyed here.
        ASSERT_TRUE(orva::test::CountOleAllocationsOf(vornstandin::Module()));
        // Begun last, so that what the set-up itself allocates is not counted against the test.
        allocations.emplace();
    }
    // The order matters. Objects are counted while out still holds its reference, then out is
    // released, then the local server is stopped, then allocations are checked, and COM is closed
    // last because releasing an interface needs it.
    void TearDown() override
    {
        // Nothing the activation made may outlive it.
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_CLASS), 0);
        // out has not been released yet, so a test that ended with a server object must have set
        // expectedServers to 1.
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), expectedServers);
        vornstandin::Reset();
        out.Release();
        if (local) {
            // With out released, a count above 0 would mean that a reference into the other
            // process had leaked.
            EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0) << "the marshalled reference was the last";
            EXPECT_TRUE(local->Stop()) << "the local server did not exit when told to";
            local.reset();
        }
        allocations.reset();  // fails the test on an array or text left behind
        CoUninitialize();
    }
    void Register(ServerValue kind, const std::wstring& path = vornstandin::StandinPath())
    {
        ASSERT_EQ(vornstandin::RegisterServer(cls.Clsid(), path, kind), S_OK);
    }
    // The stand-in registered as the class's server where the test says:
    // InProcServer32, or LocalServer32 naming the running local server.
    void RegisterServer(Where where)
    {
        if (where == Where::InProcess)
            return Register(ServerValue::InProcServer32);
        local.emplace(cls.Clsid());
        ASSERT_EQ(local->Result(), S_OK);
        // Done again because the reset in SetUp came before this server process existed.
        vornstandin::Reset();
    }
    // The path that the check is expected to see for the way of serving that RegisterServer chose.
    std::wstring ServerPath() const
    {
        return local ? orva::test::HostServicePath() : vornstandin::StandinPath();
    }
    // The parameter local hides the member of the same name. Either text may be empty, and both
    // are passed on as given.
    void RegisterValues(const std::wstring& inproc, const std::wstring& local)
    {
        ASSERT_EQ(vornstandin::RegisterServerValues(cls.Clsid(), inproc, local), S_OK);
    }

    SentrelControl sentrel;
    TestClass cls;
    // Passed as &out.p: what it holds is what the call finds in its out pointer.
    CComPtr<IVORNServer> out;
    // Server objects that TearDown should find alive. A test raises it once an activation has
    // succeeded and out holds the object.
    int expectedServers = 0;
    // Optional so that counting can begin after COM is initialised and end before it is closed,
    // and not with the fixture's construction and destruction.
    std::optional<orva::test::OleAllocScope> allocations;
    // Has a value only in tests that run against the local server.
    std::optional<orva::test::LocalStandin> local;
};

class SecureCreateWhere : public SecureCreateTest, public ::testing::WithParamInterface<Where> {};

const auto kBothWays = ::testing::Values(Where::InProcess, Where::LocalServer);
std::string WhereName(const ::testing::TestParamInfo<Where>& info)
{
    return info.param == Where::LocalServer ? "LocalServer" : "InProcess";
}

TEST_P(SecureCreateWhere, ValidServerGivesTheServerObject)
{
    RegisterServer(GetParam());
    // The 7 is a mark to follow: it has to turn up unchanged as the second logged argument of
    // CompleteCreate below.
    ASSERT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 7), S_OK);
    ASSERT_NE(out.p, nullptr);
    // Set only after the assertions above, so that a failed activation does not also make TearDown
    // expect an object.
    expectedServers = 1;

    // The binary checked is the one registered (and started), with the
    // library's options.
    const auto check = sentrel.LastCheck();
    EXPECT_EQ(check.path, ServerPath());
    EXPECT_EQ(check.option1, 1u);
    EXPECT_EQ(check.option2, 9u);
    EXPECT_EQ(sentrel.LastThreadName(), "COMSecEventMon");

    const auto begin = vornstandin::CallsOf(L"BeginCreate");
    const auto complete = vornstandin::CallsOf(L"CompleteCreate");
    ASSERT_EQ(begin.size(), 1u);
    ASSERT_EQ(complete.size(), 1u);
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    // Both steps must carry the process id of the caller, which is this test program even when the
    // server runs elsewhere. The log holds arguments as text, hence the converted number.
    EXPECT_EQ(begin[0].args[0], pid);
    EXPECT_NE(begin[0].args[1], L"0");
    EXPECT_EQ(complete[0].args[0], pid);
    EXPECT_EQ(complete[0].args[1], L"7");
    EXPECT_EQ(complete[0].args[2], orva::GuidToRegistryText(__uuidof(IVORNServer)));
    EXPECT_EQ(complete[0].result, S_OK);

    // A working object, with the one reference handed out (across processes
    // the stub's, whatever COM keeps).
    EXPECT_EQ(out.p->TriggerSync(), S_OK);
    EXPECT_EQ(CountOf(L"TriggerSync"), 1u);
    // In-process, out points at the object itself, so exactly one reference is expected. Across
    // processes out is a proxy and COM's stub holds the object, so only a lower bound can be
    // given.
    if (GetParam() == Where::InProcess) {
        EXPECT_EQ(vornstandin::ObjectRefCount(vornstandin::LastServerSerial()), 1);
    } else {
        EXPECT_GE(vornstandin::ObjectRefCount(vornstandin::LastServerSerial()), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SecureCreateWhere, kBothWays, WhereName);

// The local server registered with its path in double quotes: the path
// checked is the bare one, and the process started is that binary.
TEST_F(SecureCreateTest, QuotedLocalServerIsTheBinaryStarted)
{
    // The second argument asks for the registration in double quotes. RegisterServer is not used
    // because it registers the bare path.
    local.emplace(cls.Clsid(), true);
    ASSERT_EQ(local->Result(), S_OK);
    vornstandin::Reset();
    ASSERT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), S_OK);
    expectedServers = 1;
    EXPECT_EQ(sentrel.LastCheck().path, orva::test::HostServicePath());
    // This limited right is enough to ask for the image name, and the handle is closed by its
    // owner at the end of the test.
    const orva::unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, local->ProcessId()));
    ASSERT_TRUE(process);
    wchar_t image[MAX_PATH] = {};
    // In and out: the buffer's size goes in, and the number of characters written, without the
    // final null, comes out.
    DWORD length = MAX_PATH;
    ASSERT_TRUE(QueryFullProcessImageNameW(process.get(), 0, image, &length));
    // Compared without regard to case, because Windows paths may differ in case and still name the
    // same file.
    EXPECT_EQ(_wcsicmp(image, orva::test::HostServicePath().c_str()), 0) << std::wstring(image, length);
}

struct KindCase {
    const char* name;
    ServerValue kind;
    bool inprocLoaded;
};

void PrintTo(const KindCase& c, std::ostream* out)
{
    *out << c.name;
}

class SecureCreateKind : public SecureCreateTest, public ::testing::WithParamInterface<KindCase> {};

// COM is asked only for the kind of server whose value was read and checked.
// The stand-in is an in-process server, so a LocalServer32 registration can
// only show that the in-process binary is not loaded in its place.
TEST_P(SecureCreateKind, ActivatesOnlyTheKindThatWasChecked)
{
    Register(GetParam().kind);
    const HRESULT hr = SecureCreateInstance(cls.Clsid(), &out.p, 0);
    EXPECT_EQ(sentrel.LastCheck().path, vornstandin::StandinPath());
    if (GetParam().inprocLoaded) {
        EXPECT_EQ(hr, S_OK);
        expectedServers = 1;
    } else {
        EXPECT_TRUE(FAILED(hr));
        EXPECT_NE(hr, E_ABORT) << "the check passed; COM found no local server";
        EXPECT_EQ(out.p, nullptr);
        // No call to the DLL's entry point shows that COM did not fall back to loading it
        // in-process.
        EXPECT_EQ(CountOf(L"DllGetClassObject"), 0u);
        EXPECT_EQ(CountOf(L"BeginCreate"), 0u);
    }
}

// BothRegistered expects the outcome of LocalServer32: when both values exist, the local server is
// the kind that is read, checked and asked for.
INSTANTIATE_TEST_SUITE_P(Kinds, SecureCreateKind,
                         ::testing::Values(KindCase{"InProcServer32Only", ServerValue::InProcServer32, true},
                                           KindCase{"LocalServer32", ServerValue::LocalServer32, false},
                                           KindCase{"LocalServer32Quoted", ServerValue::LocalServer32Quoted, false},
                                           KindCase{"BothRegistered", ServerValue::Both, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadRegistrationCase {
    const char* name;
    const wchar_t* inproc;
    const wchar_t* local;
};

void PrintTo(const BadRegistrationCase& c, std::ostream* out)
{
    *out << c.name;
}

class SecureCreateBadRegistration : public SecureCreateTest,
                                    public ::testing::WithParamInterface<BadRegistrationCase> {};

TEST_P(SecureCreateBadRegistration, AbortsWithoutLoadingAnything)
{
    RegisterValues(GetParam().inproc, GetParam().local);
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), E_ABORT);
    EXPECT_EQ(out.p, nullptr);
    EXPECT_EQ(vornstandin::Calls().size(), 0u);
}

// In QuotedPathWithArguments the text goes on after the closing quote and is refused. The last
// case has a well-formed path whose folder does not exist. All of them end in the same E_ABORT.
INSTANTIATE_TEST_SUITE_P(
    Registrations, SecureCreateBadRegistration,
    ::testing::Values(BadRegistrationCase{"EmptyRegistration", L"", L""},
                      BadRegistrationCase{"OnlyADoubleQuote", L"\"", L""},
                      BadRegistrationCase{"LocalOnlyADoubleQuote", L"", L"\""},
                      BadRegistrationCase{"PathWithoutAFolder", L"vornserver.dll", L""},
                      BadRegistrationCase{"QuotedPathWithArguments", L"",
                                          L"\"C:\\vorn\\vornserver.dll\" -Embedding"},
                      BadRegistrationCase{"MissingBinary", L"C:\\no\\such\\folder\\vornserver.dll", L""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecureCreateTest, RedirectedClassIsNotActivated)
{
    // Either key can make COM create another class than the one asked for, so checking this
    // class's server would say nothing about what gets loaded.
    for (const wchar_t* redirect : {L"TreatAs", L"AutoTreatAs"}) {
        SCOPED_TRACE(testing::Message() << redirect);
        TestClass other;
        // The target class has a valid server. The refusal can then come only from the redirect
        // and not from a broken registration behind it.
        other.RegisterInProc(vornstandin::StandinPath());
        Register(ServerValue::InProcServer32);
        cls.SetDefault(redirect, orva::GuidToRegistryText(other.Clsid()));
        EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), E_ABORT);
        EXPECT_EQ(out.p, nullptr);
        EXPECT_EQ(vornstandin::Calls().size(), 0u);
        // Clears the first redirect, so that the second pass tests AutoTreatAs alone. This is why
        // Register is called again in each pass.
        cls.Remove();
    }
}

TEST_F(SecureCreateTest, MissingRegistrationAborts)
{
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), E_ABORT);
    // The check must not even be asked, since there is no path to give it.
    EXPECT_EQ(sentrel.Calls("SentrelIsPEFileValid"), 0);
}

TEST_F(SecureCreateTest, NullOutIsRefused)
{
    // The registration is a valid one, so the refusal can come only from the null pointer.
    Register(ServerValue::InProcServer32);
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), nullptr, 0), E_POINTER);
    EXPECT_EQ(vornstandin::Calls().size(), 0u);
}

TEST_F(SecureCreateTest, BinaryOnTheDenyListIsNotLoaded)
{
    Register(ServerValue::InProcServer32);
    sentrel.Deny(vornstandin::StandinPath());
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), E_ABORT);
    // One call shows that the check did run and that its answer, not an earlier step, stopped the
    // activation.
    EXPECT_EQ(sentrel.Calls("SentrelIsPEFileValid"), 1);
    EXPECT_EQ(vornstandin::Calls().size(), 0u);
}

TEST_F(SecureCreateTest, BinaryThatIsNoImageIsNotLoaded)
{
    TempFolder folder;
    // The file has the right name and a valid registration, but its text does not begin with the
    // MZ that opens a Windows image.
    Register(ServerValue::InProcServer32, folder.Write(L"vornserver.dll", "#!/bin/sh\n"));
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), E_ABORT);
    EXPECT_EQ(sentrel.Calls("SentrelIsPEFileValid"), 1);
    EXPECT_EQ(vornstandin::Calls().size(), 0u);
}

TEST_F(SecureCreateTest, RegistryChangeDuringActivationAbortsBeforeBeginCreate)
{
    Register(ServerValue::InProcServer32);
    vornstandin::SetTouchRegistryOnActivation(true);
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), E_ABORT);
    EXPECT_EQ(out.p, nullptr);
    EXPECT_EQ(CountOf(L"DllGetClassObject"), 1u);
    EXPECT_EQ(CountOf(L"BeginCreate"), 0u);
}

BOOL WINAPI RefuseThread(void*, const char*)
{
    return FALSE;
}

// The watch starts before the check. If it cannot start, the binary is not checked and nothing is
// loaded, which the two zero counts below show.
TEST_F(SecureCreateTest, MonitorThatCannotStartAborts)
{
    Register(ServerValue::InProcServer32);
    sentrel.SetThreadHook(&RefuseThread, nullptr);
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), E_ABORT);
    EXPECT_EQ(sentrel.Calls("SentrelIsPEFileValid"), 0);
    EXPECT_EQ(vornstandin::Calls().size(), 0u);
}

// where comes last and has a default, so the case lists can leave it out and BothWays can set it
// on the copies.
struct ShapeCase {
    const char* name;
    VornStandinSecretShape shape;
    HRESULT expected;
    bool completeCalled;
    Where where = Where::InProcess;
};

void PrintTo(const ShapeCase& c, std::ostream* out)
{
    *out << c.name << Suffix(c.where);
}

class SecureCreateSecretShape : public SecureCreateTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(SecureCreateSecretShape, OnlySixteenBytesFromZeroAreTaken)
{
    RegisterServer(GetParam().where);
    vornstandin::SetSecretShape(GetParam().shape);
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), GetParam().expected);
    EXPECT_EQ(CountOf(L"BeginCreate"), 1u);
    // A secret of the wrong shape must stop the activation between the two steps, so the server
    // sees BeginCreate but not CompleteCreate.
    EXPECT_EQ(CountOf(L"CompleteCreate"), GetParam().completeCalled ? 1u : 0u);
    if (GetParam().expected == S_OK) {
        EXPECT_NE(out.p, nullptr);
        expectedServers = 1;
    } else {
        EXPECT_EQ(out.p, nullptr);
    }
}

// A wrong length, 15 or 17 in place of 16, gives E_ABORT. An array of another type, dimension or
// lower bound, or none, gives E_INVALIDARG. The last case has the right shape, so it is passed on
// and the server itself refuses the bytes in CompleteCreate.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SecureCreateSecretShape,
    ::testing::ValuesIn(BothWays<ShapeCase>({
        {"Normal", VORN_SECRET_NORMAL, S_OK, true},
        {"FifteenBytes", VORN_SECRET_15_BYTES, E_ABORT, false},
        {"SeventeenBytes", VORN_SECRET_17_BYTES, E_ABORT, false},
        {"WrongType", VORN_SECRET_WRONG_TYPE, E_INVALIDARG, false},
        {"TwoDimensions", VORN_SECRET_TWO_DIMENSIONS, E_INVALIDARG, false},
        {"LowerBoundOne", VORN_SECRET_LOWER_BOUND_1, E_INVALIDARG, false},
        {"NullArray", VORN_SECRET_NULL, E_INVALIDARG, false},
        {"BytesTheServerRefuses", VORN_SECRET_WRONG_BYTES, E_ACCESSDENIED, true}})),
    [](const auto& info) { return CaseName(info); });

struct FailCase {
    const char* name;
    const wchar_t* method;
    HRESULT hr;
    Where where = Where::InProcess;
};

void PrintTo(const FailCase& c, std::ostream* out)
{
    *out << c.name << Suffix(c.where);
}

class SecureCreateServerFails : public SecureCreateTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SecureCreateServerFails, ItsHResultIsReturned)
{
    RegisterServer(GetParam().where);
    vornstandin::FailMethod(GetParam().method, GetParam().hr);
    // The server's code must come back as it is, not replaced by E_ABORT, which stands for the
    // function's own refusals.
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), GetParam().hr);
    EXPECT_EQ(out.p, nullptr);
}

// BeginCreate fails with two different codes, which shows that the code is passed through and not
// mapped to a fixed one. The four cases run both ways, so eight tests in all.
INSTANTIATE_TEST_SUITE_P(
    Calls, SecureCreateServerFails,
    ::testing::ValuesIn(BothWays<FailCase>({
        {"ClassObject", L"DllGetClassObject", CO_E_SERVER_EXEC_FAILURE},
        {"BeginCreate", L"BeginCreate", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
        {"BeginCreateOutOfMemory", L"BeginCreate", E_OUTOFMEMORY},
        {"CompleteCreate", L"CompleteCreate", E_NOINTERFACE}})),
    [](const auto& info) { return CaseName(info); });

TEST_P(SecureCreateWhere, DeadServerFailsAndComesBack)
{
    RegisterServer(GetParam());
    vornstandin::Die(0);
    // Only failure is asked for, not a particular code. The same call succeeds after ComeBack, so
    // a failed activation leaves nothing behind that blocks the next.
    EXPECT_TRUE(FAILED(SecureCreateInstance(cls.Clsid(), &out.p, 0)));
    EXPECT_EQ(out.p, nullptr);
    vornstandin::ComeBack();
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), S_OK);
    EXPECT_NE(out.p, nullptr);
    expectedServers = 1;
}

// A server object that died after BeginCreate: every later call fails.
TEST_P(SecureCreateWhere, ServerDyingBetweenTheStepsFails)
{
    RegisterServer(GetParam());
    // Plays the death by failing the second step with the code that a call to a really killed
    // server gives in the last test of this file.
    vornstandin::FailMethod(L"CompleteCreate", 0x800706BA);
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), static_cast<HRESULT>(0x800706BA));
    EXPECT_EQ(out.p, nullptr);
}

TEST_P(SecureCreateWhere, ObjectAlreadyHeldIsReleasedOnFailureAndOnSuccess)
{
    RegisterServer(GetParam());
    ASSERT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), S_OK);
    // The serial still identifies the object after out has let go of it, so its end can be
    // checked.
    const unsigned first = vornstandin::LastServerSerial();

    sentrel.Deny(ServerPath());
    // &out.p is the plain address of the pointer, so CComPtr releases nothing here. The old object
    // goes only because the function releases what it finds there, even when the new activation is
    // refused.
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), E_ABORT);
    EXPECT_EQ(out.p, nullptr);
    // A count of -1 marks an object that no longer exists, as opposed to one that is still held.
    EXPECT_EQ(vornstandin::ObjectRefCount(first), -1);

    sentrel.Reset();
    ASSERT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), S_OK);
    const unsigned second = vornstandin::LastServerSerial();
    // The same with a success on top of a success: the second object must be gone and the third
    // take its place, leaving one alive for TearDown.
    ASSERT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), S_OK);
    EXPECT_EQ(vornstandin::ObjectRefCount(second), -1);
    if (GetParam() == Where::InProcess) {
        EXPECT_EQ(vornstandin::ObjectRefCount(vornstandin::LastServerSerial()), 1);
    }
    expectedServers = 1;
}

// A watch whose end cannot be confirmed counts as a change.
TEST_F(SecureCreateTest, WatchThatDoesNotEndInTimeAborts)
{
    Register(ServerValue::InProcServer32);
    orva::unique_event release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    orva::unique_event returned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    comsec::MonitorOptions options;
    options.stopTimeoutMs = 50;
    HANDLE releaseHandle = release.get();
    HANDLE returnedHandle = returned.get();
    // Ignores the stop until the test allows it. The raw handles are captured, so the two events
    // have to stay open until the callback is done with them.
    options.wait = [releaseHandle, returnedHandle](DWORD, const HANDLE*) -> DWORD {
        WaitForSingleObject(releaseHandle, kLimitMs);
        SetEvent(returnedHandle);
        // The result of a plain stop without a change. The abort below can therefore come only
        // from the timeout of 50 ms.
        return WAIT_OBJECT_0;
    };
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0, options), E_ABORT);
    EXPECT_EQ(CountOf(L"BeginCreate"), 0u);
    SetEvent(release.get());
    // Keeps the events alive until the thread has used them for the last time; they are closed
    // when the test returns.
    EXPECT_EQ(WaitForSingleObject(returned.get(), kLimitMs), WAIT_OBJECT_0);
}

struct WatchFailureCase {
    const char* name;
    DWORD (*wait)();
};

void PrintTo(const WatchFailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class SecureCreateWatchFails : public SecureCreateTest, public ::testing::WithParamInterface<WatchFailureCase> {};

// A watch that fails while the class object is obtained is never read as no change.
TEST_P(SecureCreateWatchFails, AbortsBeforeBeginCreate)
{
    Register(ServerValue::InProcServer32);
    comsec::MonitorOptions options;
    // Copied out first, so that the callback on the watch thread does not ask GoogleTest for the
    // parameter.
    auto wait = GetParam().wait;
    options.wait = [wait](DWORD, const HANDLE*) { return wait(); };
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0, options), E_ABORT);
    EXPECT_EQ(out.p, nullptr);
    // The class object was obtained once and BeginCreate never called, so the watch is judged
    // between these two steps.
    EXPECT_EQ(CountOf(L"DllGetClassObject"), 1u);
    EXPECT_EQ(CountOf(L"BeginCreate"), 0u);
}

// The failed and abandoned waits give values that are neither the stop nor a change, and the last
// gives no value at all. Each must end the activation.
INSTANTIATE_TEST_SUITE_P(
    Failures, SecureCreateWatchFails,
    ::testing::Values(WatchFailureCase{"FailedWait", []() -> DWORD { return WAIT_FAILED; }},
                      WatchFailureCase{"AbandonedWait", []() -> DWORD { return WAIT_ABANDONED_0; }},
                      WatchFailureCase{"WaitThrows", []() -> DWORD { throw std::runtime_error("wait"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The calls of one method logged by a copy of the stand-in loaded from
// another folder (a module, and a log, of its own).
size_t CountIn(HMODULE module, const wchar_t* method)
{
    auto count = reinterpret_cast<decltype(&VornStandin_CallCount)>(
        reinterpret_cast<void*>(GetProcAddress(module, "VornStandin_CallCount")));
    auto methodOf = reinterpret_cast<decltype(&VornStandin_CallMethod)>(
        reinterpret_cast<void*>(GetProcAddress(module, "VornStandin_CallMethod")));
    size_t n = 0;
    for (int i = 0; i < count(); ++i)
        n += vornstandin::TakeText(methodOf(i)) == method ? 1 : 0;
    return n;
}

// Borrows the folder, which has to live until the hook is removed or the last activation is over.
struct PlantContext {
    const TempFolder* folder;
};

// Called with the path under check, which is not needed here: the folder comes from the context.
void WINAPI PlantBesideTheServer(void* context, const wchar_t*)
{
    static_cast<PlantContext*>(context)->folder->Write(L"planted.dll", "MZ");
}

// The check runs watched: a file planted beside the registered binary while
// the check runs is a change. The binary is a copy of the stand-in in a folder
// of the test's own, so that planting touches no folder another test program
// activates from (COM keeps the copy loaded: it stays behind in the prefix's
// temporary folder).
TEST_F(SecureCreateTest, FolderChangeDuringTheCheckAborts)
{
    TempFolder folder;
    const std::wstring copy = folder.Copy(vornstandin::StandinPath(), L"vornserver.dll");
    Register(ServerValue::InProcServer32, copy);
    PlantContext plant{&folder};
    sentrel.SetCheckHook(&PlantBesideTheServer, &plant);
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), E_ABORT);
    EXPECT_EQ(out.p, nullptr);
    // Adds no reference to the module. It is not null because COM still keeps the copy loaded
    // although the activation was aborted.
    HMODULE loaded = GetModuleHandleW(copy.c_str());
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(loaded, GetModuleHandleW(vornstandin::StandinPath().c_str()));
    EXPECT_EQ(CountIn(loaded, L"DllGetClassObject"), 1u);
    EXPECT_EQ(CountIn(loaded, L"BeginCreate"), 0u);

    // Without the plant the same copy activates.
    sentrel.SetCheckHook(nullptr, nullptr);
    // planted.dll still lies in the folder. A file that was there before the watch began is no
    // change; only its arrival during the check was.
    EXPECT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), S_OK);
    EXPECT_EQ(CountIn(loaded, L"BeginCreate"), 1u);
    // Released here so that the copy's object is gone before TearDown, where expectedServers is
    // still 0.
    out.Release();
}

} // namespace

namespace {

// The server process ends as in a crash: the object from before fails with
// the RPC error, and the next activation starts the binary again.
TEST_F(SecureCreateTest, LocalServerKilledIsStartedAgainByTheNextActivation)
{
    RegisterServer(Where::LocalServer);
    ASSERT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), S_OK);
    // Read before the kill, to be compared with the id of the process started afterwards.
    const DWORD first = local->ProcessId();
    ASSERT_TRUE(local->Kill());
    EXPECT_EQ(out.p->TriggerSync(), static_cast<HRESULT>(0x800706BA));

    // out still holds the proxy of the dead process. The call has to let go of it and put the new
    // object in its place.
    ASSERT_EQ(SecureCreateInstance(cls.Clsid(), &out.p, 0), S_OK);
    // Takes the old id so as to tell the new process from the killed one; 0 means that none
    // appeared.
    const DWORD second = local->WaitForRestart(first);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(sentrel.LastCheck().path, orva::test::HostServicePath());
    EXPECT_EQ(out.p->TriggerSync(), S_OK);
    EXPECT_EQ(CountOf(L"TriggerSync"), 1u);  // the new process's log
    expectedServers = 1;
}

}  // namespace
