// The monitor thread: its cycle on the injected clock and wait, stepped by
// the test; the escalation by failure count; Stop; one real-time run against
// the stand-in; the framework service's process look-up; unload.
#include "vornadaptor/vornadaptor.h"

#include "vornadaptor_test_support.h"

#include "support/background_call.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/import_patch.h"
#include "support/loader_lock.h"
#include "support/log_capture.h"
#include "support/ole_alloc_counter.h"
#include "support/recording_peer.h"
#include "support/sentrel_control.h"
#include "support/test_files.h"

#include "standins/vornserver/registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>

using adaptor_test::CountOf;
using adaptor_test::Factory;
using adaptor_test::SteppedTime;
using orva_test::LogCapture;
using orva_test::PeerCall;
using orva_test::RecordingPeer;
using std::chrono::milliseconds;

namespace {

// Exercises the adaptor's monitor thread, which sleeps, probes the framework with KeepAlive and
// reconnects when the probe fails. Most tests replace the clock and the wait through the seams:
// Init starts the thread, WaitForWaits(1) lets it reach its first sleep, and RunCycle then lets
// one cycle through, so its effects can be read without a race. FailMethod decides whether the
// probe fails and the factory's script how the reconnection goes. The later tests use real time, a
// real server process or a copy of this program, which enters through AdaptorChild.Run in a mode
// read from the environment.
constexpr const char kMonitor[] = "VornAdaptor::VORNMonitorPorocedure";

// Counts whole messages, not parts, so an entry with another number of milliseconds is not taken
// for the one asked about.
size_t Logged(const LogCapture& log, const std::string& message)
{
    size_t n = 0;
    for (const auto& m : log.MessagesOf(kMonitor))
        n += m == message;
    return n;
}

class MonitorTest : public adaptor_test::AdaptorFixture {
protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // passed on here before its members are used.
        ASSERT_NO_FATAL_FAILURE(AdaptorFixture::SetUp());
        VornAdaptor::Seams seams;
        // The monitor thread calls this while the test changes the value, hence the atomic.
        seams.serverPid = [this] { return pid.load(); };
        // The stepped clock and wait have to be in the seams before the adaptor is made from them,
        // or the thread would run on real time.
        time.Install(seams);
        adaptor = MakeAdaptor(seams);
    }
    // Init returns S_OK even when the first connection fails, which lets tests script that failure
    // before calling this. Waiting for the first sleep matters: a clock moved earlier would fall
    // into the start-up and not into a known cycle.
    void Start()
    {
        ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
        ASSERT_TRUE(time.WaitForWaits(1));
    }
    std::vector<orva_test::PeerEvent> Errors(HRESULT hr)
    {
        std::vector<orva_test::PeerEvent> found;
        for (auto& e : peer.EventsOf(PeerCall::AdaptorError))
            if (e.hr == hr)
                found.push_back(e);
        return found;
    }

    SteppedTime time;
    // 0 means that no service process was found.
    std::atomic<DWORD> pid{0};
};

// ---- the cycle ----

TEST_F(MonitorTest, AnAliveCycleSleepsTheWholePeriodAndLogsLatenessPastTenMilliseconds)
{
    Start();
    EXPECT_EQ(time.LastSleep(), 30000u);
    // The argument is how far the wake-up misses its time: positive is late, negative is early.
    ASSERT_TRUE(time.RunCycle(milliseconds(15)));
    EXPECT_EQ(Logged(log, "MonitorThread: Wakeup 15 ms delayed"), 1u);
    // Exactly 10 ms either way is still tolerated and logs nothing; the limit has to be passed, as
    // the 15 ms cycles do.
    ASSERT_TRUE(time.RunCycle(milliseconds(10)));
    ASSERT_TRUE(time.RunCycle(milliseconds(-10)));
    ASSERT_TRUE(time.RunCycle(milliseconds(-15)));
    EXPECT_EQ(Logged(log, "MonitorThread: Wakeup 15 ms too early"), 1u);
    size_t lateness = 0;
    for (const auto& m : log.MessagesOf(kMonitor))
        lateness += m.find("MonitorThread: Wakeup") == 0;
    // Four cycles ran, but only the two that were 15 ms off were logged.
    EXPECT_EQ(lateness, 2u);
    EXPECT_EQ(CountOf(L"KeepAlive"), 4u);
    // The probe identifies the connection by the cookie the registration returned.
    EXPECT_EQ(vornstandin::CallsOf(L"KeepAlive").at(0).args[0], std::to_wstring(adaptor->GetRegistrationCookie()));
    // The shipped period, wake-up to wake-up.
    for (DWORD sleep : time.Sleeps())
        EXPECT_EQ(sleep, 30000u);
    EXPECT_TRUE(log.Has(0, kMonitor, "MonitorThread: Going to sleep for 30000 ms"));
}

TEST_F(MonitorTest, AFortySecondReconnectionIsFollowedByASleepOfZero)
{
    Start();
    // The last argument limits the failure to one call, so the probe of the second cycle succeeds.
    vornstandin::FailMethod(L"KeepAlive", E_FAIL, 1);
    // Runs while the server is being created, so the 40 seconds pass inside the cycle and count as
    // its working time.
    factory.SetDuring([&] { time.Advance(milliseconds(40000)); });
    ASSERT_TRUE(time.RunCycle());
    // The work is taken off the period: 30000 - 40000 is below zero, so the sleep becomes 0 and
    // not a huge unsigned number.
    EXPECT_EQ(time.LastSleep(), 0u);
    factory.SetDuring(nullptr);
    ASSERT_TRUE(time.RunCycle());
    EXPECT_EQ(CountOf(L"KeepAlive"), 2u);  // the next probe came at once
    EXPECT_EQ(time.LastSleep(), 30000u);
    // One registration by Init and one by the reconnection.
    EXPECT_EQ(CountOf(L"Register"), 2u);
    EXPECT_TRUE(log.Has(3, "VornAdaptor::IsVORNAlive", "VORN is dead, hr: 0x80004005"));
}

TEST_F(MonitorTest, AServerThatWasNeverBornIsConnectedInTheSameCycle)
{
    // The script covers one creation, the one in Init. After it the factory delivers a server
    // again, which the cycle below uses.
    factory.Script({Factory::Next::Fail});
    Start();
    EXPECT_EQ(adaptor->GetServer(), nullptr);
    ASSERT_TRUE(time.RunCycle());
    EXPECT_TRUE(log.Has(2, "VornAdaptor::IsVORNAlive", "VORN is never born"));
    EXPECT_EQ(CountOf(L"Register"), 1u);
    // With no server there is nothing to probe, so the cycle goes straight to connecting.
    EXPECT_EQ(CountOf(L"KeepAlive"), 0u);
    EXPECT_TRUE(log.Has(2, kMonitor, "MonitorThread: Succeeded to connect to VORN"));
    EXPECT_EQ(peer.Count(PeerCall::Connect), 1u);
}

TEST_F(MonitorTest, AnExceptionInACycleIsLoggedAndTheThreadGoesOn)
{
    // Init takes the failure and the first cycle takes the exception.
    factory.Script({Factory::Next::Fail, Factory::Next::Throw});
    Start();
    ASSERT_TRUE(time.RunCycle());
    EXPECT_TRUE(log.Has(4, kMonitor, "std::exception occured factory threw"));
    // Neither the failed connection in Init nor the exception in the cycle adds to the count that
    // drives the escalation.
    EXPECT_EQ(adaptor->GetFailureCount(), 0);
    ASSERT_TRUE(time.RunCycle());
    EXPECT_EQ(CountOf(L"Register"), 1u);
}

// ---- an exception in the middle of a connection ----

// One allocation of the connection made to fail: the entry points of this
// program's import table that build its arrays, each failing once when armed
// and only for what the connection builds.
namespace failing {

constexpr wchar_t kExpectedType[] = L"orva.expected";
std::atomic<bool> armed{false};

bool FailNow()
{
    return armed.exchange(false);
}

template <VARTYPE Type>
struct Create {
    static inline void* original = nullptr;
    static SAFEARRAY* WINAPI Call(VARTYPE vt, UINT dimensions, SAFEARRAYBOUND* bounds)
    {
        if (vt == Type && FailNow())
            return nullptr;
        return reinterpret_cast<decltype(&::SafeArrayCreate)>(original)(vt, dimensions, bounds);
    }
};

struct AllocString {
    static inline void* original = nullptr;
    static BSTR WINAPI Call(const OLECHAR* text)
    {
        if (text && std::wcscmp(text, kExpectedType) == 0 && FailNow())
            return nullptr;
        return reinterpret_cast<decltype(&::SysAllocString)>(original)(text);
    }
};

struct CopyString {
    static inline void* original = nullptr;
    static BSTR WINAPI Call(LPCSTR bytes, UINT length)
    {
        if (bytes && length == sizeof kExpectedType - sizeof(wchar_t) &&
            std::memcmp(bytes, kExpectedType, length) == 0 && FailNow())
            return nullptr;
        return reinterpret_cast<decltype(&::SysAllocStringByteLen)>(original)(bytes, length);
    }
};

}  // namespace failing

struct AllocationCase {
    const char* name;
    const char* function;  // in oleaut32
    void* replacement;
    void** original;
    bool registered;  // Register had succeeded when the allocation failed
};

TEST_F(MonitorTest, AnAllocationFailingInTheMiddleOfAConnectionAbandonsItAndTheNextCycleConnectsAfresh)
{
    const AllocationCase cases[] = {
        {"the policy-type array", "SafeArrayCreate", reinterpret_cast<void*>(&failing::Create<VT_UI4>::Call),
         &failing::Create<VT_UI4>::original, false},
        {"the payload-response array", "SafeArrayCreate", reinterpret_cast<void*>(&failing::Create<VT_BSTR>::Call),
         &failing::Create<VT_BSTR>::original, true},
        {"a payload-response type's text", "SysAllocString", reinterpret_cast<void*>(&failing::AllocString::Call),
         &failing::AllocString::original, true},
        {"a payload-response type's copy into the array", "SysAllocStringByteLen",
         reinterpret_cast<void*>(&failing::CopyString::Call), &failing::CopyString::original, true},
    };
    CSimpleArray<int> policies;
    policies.Add(30);
    adaptor->SetSupportedPoliceis(policies);
    CSimpleArray<CString> types;
    types.Add(failing::kExpectedType);
    adaptor->SetSupportedPayloadResponseTypes(types);
    Start();
    for (const AllocationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t registers = CountOf(L"Register");
        const size_t unregisters = CountOf(L"Unregister");
        const size_t connects = peer.Count(PeerCall::Connect);
        vornstandin::FailMethod(L"KeepAlive", E_FAIL, 1);  // the framework looks dead: reconnect
        {
            orva_test::ImportPatch patch("oleaut32.dll", c.function, c.replacement);
            ASSERT_TRUE(patch.Applied());
            *c.original = patch.Original();
            failing::armed = true;
            ASSERT_TRUE(time.RunCycle());
            EXPECT_FALSE(failing::armed.exchange(false)) << "the allocation was never made";
        }
        EXPECT_TRUE(log.Has(4, kMonitor, "CAtlException occured hr=0x8007000e"));
        // Nothing of the abandoned connection stays: no object, no registration.
        EXPECT_EQ(adaptor->GetServer(), nullptr);
        EXPECT_EQ(CountOf(L"Register"), registers + (c.registered ? 1 : 0));
        EXPECT_EQ(CountOf(L"Unregister"), unregisters + (c.registered ? 2 : 1));  // the replaced one, then its own
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
        EXPECT_EQ(peer.Count(PeerCall::Connect), connects);

        ASSERT_TRUE(time.RunCycle());
        EXPECT_NE(adaptor->GetServer(), nullptr);
        EXPECT_EQ(CountOf(L"Register"), registers + (c.registered ? 2 : 1));
        const auto expected = vornstandin::CallsOf(L"AddExpectedMessageTypes");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected.back().args[0], std::to_wstring(adaptor->GetRegistrationCookie()));
        EXPECT_EQ(peer.Count(PeerCall::Connect), connects + 1);
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 1);
    }
}

TEST_F(MonitorTest, SavedProviderInformationIsResentWhileItHasNotGoneThrough)
{
    ProviderInfo info(L"kaldara");
    info.Properties.Add(L"version", L"1");
    adaptor->SetNotificationPeer(&peer);
    // The call fails for want of a server, yet the information is kept, and Init sends it once
    // connected.
    EXPECT_EQ(adaptor->CollectProviderInfo(info), E_VORN_NOT_CONNECTED);
    // Makes that first sending fail, so the information stays marked as not delivered and the next
    // cycle has to try again.
    vornstandin::FailMethod(L"SetProperties", E_FAIL, 1);
    Start();
    EXPECT_EQ(CountOf(L"SetProperties"), 1u);
    ASSERT_TRUE(time.RunCycle());
    EXPECT_EQ(CountOf(L"SetProperties"), 2u);
    EXPECT_TRUE(log.Has(1, kMonitor, "MonitorThread: Trying to send last saved provider info"));
    ASSERT_TRUE(time.RunCycle());
    // The second attempt went through, so the third cycle leaves it alone.
    EXPECT_EQ(CountOf(L"SetProperties"), 2u);
    // Only SetProperties is repeated; the provider is registered once.
    EXPECT_EQ(CountOf(L"RegisterProvider"), 1u);
}

// ---- escalation ----

struct Step {
    char outcome;  // 'F' non-critical failure, 'S' success, 'C' critical
    DWORD pid;     // the service's process id during this cycle
};

struct EscalationCase {
    const char* name;
    DWORD firstPid;  // the service's process id when Init connects
    std::vector<Step> steps;
    // The adaptor's failure count after the last step.
    int count;
    bool restart;
    size_t broken;
    // May exceed 1, because the message comes in each cycle that ends with the count at 3, and not
    // only when the count gets there.
    size_t threeTimes;
    size_t notSame;
    size_t critical;
};

TEST_F(MonitorTest, TheEscalationTable)
{
    const Step F{'F', 0}, S{'S', 0}, C{'C', 0};
    const Step G{'F', 100};  // the service Init connected to keeps refusing
    const EscalationCase cases[] = {
        {"service absent, never recorded: fresh cycle at 3, restart at 6", 0, {F, F, F, F, F, F}, 6, true, 1, 1, 0, 0},
        {"no notice from 7 on", 0, {F, F, F, F, F, F, F, F}, 8, true, 1, 1, 0, 0},
        {"new process id at the third failure starts again", 0, {{'S', 100}, F, F, {'F', 200}}, 0, false, 0, 0, 1, 0},
        {"two failures, a success, one failure", 0, {F, F, S, F}, 3, false, 0, 1, 0, 0},
        {"a success and a critical result keep the count at 3", 0, {F, F, F, S, C}, 3, false, 0, 3, 0, 1},
        {"critical results do not count", 0, {C, C, C}, 0, false, 0, 0, 0, 3},
        {"six with another process id does nothing",
         0,
         {{'S', 100}, {'F', 100}, {'F', 100}, {'F', 100}, F, F, {'F', 300}},
         6,
         false,
         0,
         1,
         0,
         0},
        {"Init's service keeps refusing: fresh cycle at 3, restart at 6", 100, {G, G, G, G, G, G}, 6, true, 1, 1, 0, 0},
        {"Init's service is gone at the third failure", 100, {G, G, F}, 0, false, 0, 0, 1, 0},
    };
    vornstandin::FailMethod(L"KeepAlive", E_FAIL, -1);
    for (const EscalationCase& c : cases) {
        SCOPED_TRACE(c.name);
        adaptor.reset();
        RecordingPeer casePeer;
        LogCapture caseLog;
        adaptor = std::make_unique<VornAdaptor>();
        VornAdaptor::Seams seams;
        seams.createServer = factory.Function();
        seams.serverPid = [this] { return pid.load(); };
        SteppedTime caseTime;
        caseTime.Install(seams);
        adaptor->SetSeams(seams);
        pid = c.firstPid;
        ASSERT_EQ(adaptor->Init(13, &casePeer), S_OK);
        ASSERT_TRUE(caseTime.WaitForWaits(1));
        EXPECT_EQ(adaptor->GetFrameworkServicePid(), c.firstPid);
        for (const Step& step : c.steps) {
            pid = step.pid;
            if (step.outcome == 'F')
                factory.Script({Factory::Next::Fail});
            if (step.outcome == 'C')
                adaptor->SetKelmType(-1);
            ASSERT_TRUE(caseTime.RunCycle());
            adaptor->SetKelmType(13);
        }
        EXPECT_EQ(adaptor->GetFailureCount(), c.count);
        EXPECT_EQ(adaptor->IsRestartNeeded(), c.restart);
        EXPECT_EQ(casePeer.Count(PeerCall::BrokenConnection), c.broken);
        EXPECT_EQ(Logged(caseLog, "Failed to connect to vorn 3 times, creating another monitor thread"), c.threeTimes);
        EXPECT_EQ(Logged(caseLog, "PID is not the same , ivorn crashed ?"), c.notSame);
        size_t critical = 0;
        for (auto& e : casePeer.EventsOf(PeerCall::AdaptorError))
            critical += e.hr == E_VORN_CONNECT_CRITICAL && e.text == L"Critical error connecting to VORN";
        EXPECT_EQ(critical, c.critical);
        EXPECT_EQ(adaptor->Stop(), S_OK);
    }
}

// The fresh cycle at the third failure starts the period anew: a slow
// failure is not taken off the next sleep.
TEST_F(MonitorTest, TheFreshCycleStartsThePeriodAnew)
{
    vornstandin::FailMethod(L"KeepAlive", E_FAIL, -1);
    Start();
    // Makes a connection attempt cost one second of the cycle.
    factory.SetDuring([&] { time.Advance(milliseconds(1000)); });
    for (int i = 0; i < 3; ++i) {
        factory.Script({Factory::Next::Fail});
        ASSERT_TRUE(time.RunCycle());
        // The first two sleeps are shortened by that second, 30000 - 1000 = 29000. The third
        // failure begins a fresh cycle with a new starting time, so the full 30000 follows.
        EXPECT_EQ(time.LastSleep(), i < 2 ? 29000u : 30000u);
    }
    // Stop after the fresh cycle began.
    orva_test::BackgroundCall<HRESULT> stop([&] { return adaptor->Stop(); });
    ASSERT_TRUE(stop.WaitFor(20000)) << "Stop after a fresh cycle hung";
    EXPECT_EQ(stop.Get(), S_OK);
    EXPECT_TRUE(log.Has(2, kMonitor, "MonitorThread: Termination request received, exiting"));
}

// A peer told on the monitor thread may stop the adaptor from there.
TEST_F(MonitorTest, StopFromAPeerOnTheMonitorThreadDoesNotWaitForItself)
{
    const DWORD testThread = GetCurrentThreadId();
    // A value the test does not expect from Stop, so S_OK later proves that the action ran on the
    // monitor thread.
    HRESULT inside = E_PENDING;
    peer.SetAction(PeerCall::Connect, [&] {
        // A connection announced on the test's own thread during Init must not stop the adaptor
        // before the case has begun.
        if (GetCurrentThreadId() != testThread)
            inside = adaptor->Stop();
    });
    Start();
    // One failed probe forces a reconnection, and its Connect notice reaches the peer on the
    // monitor thread.
    vornstandin::FailMethod(L"KeepAlive", E_FAIL, 1);
    ASSERT_TRUE(time.RunCycle()) << "the monitor thread hung in Stop";
    EXPECT_EQ(inside, S_OK);
    EXPECT_TRUE(log.WaitFor(2, kMonitor, "MonitorThread: Termination request received, exiting"));
    // Stop called on the monitor thread cannot wait for that thread, so it only asks for the end
    // and leaves the context. The second Stop, from the test thread, completes the work and
    // releases it.
    EXPECT_TRUE(adaptor->HasContext());
    EXPECT_EQ(adaptor->Stop(), S_OK);
    EXPECT_FALSE(adaptor->HasContext());
    EXPECT_EQ(CountOf(L"Unregister"), 2u);  // the replaced registration, then the last one
}

TEST_F(MonitorTest, AFailedWaitEndsTheThread)
{
    VornAdaptor::Seams seams;
    seams.createServer = factory.Function();
    // Fails the way the Windows wait does: the reason is left in the last error, and
    // ERROR_INVALID_HANDLE is the 6 in the log text. The thread ends instead of trying again, as a
    // wait that fails at once would make it spin.
    seams.wait = [](HANDLE, DWORD) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    };
    adaptor->SetSeams(seams);
    ASSERT_EQ(adaptor->Init(13, &peer), S_OK);
    ASSERT_TRUE(log.WaitFor(4, kMonitor, "MonitorThread: Terminated due to wait error: 6"));
    // Stop still succeeds when the thread has already ended by itself.
    EXPECT_EQ(adaptor->Stop(), S_OK);
}

// With the shipped clock, wait and period: Stop ends a sleeping thread at once.
TEST(MonitorRealTime, StopEndsASleepingThread)
{
    // The inner block makes the adaptor and the factory go before CoUninitialize, as COM objects
    // must be released while COM is still initialised.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        Factory factory;
        factory.Script({Factory::Next::Fail});
        const auto adaptor = adaptor_test::MakeAdaptor(factory);
        ASSERT_EQ(adaptor->Init(0, nullptr), S_OK);
        orva_test::BackgroundCall<HRESULT> stop([&] { return adaptor->Stop(); });
        // Ten seconds is well under the 30 second period, so a Stop that waited out the sleep
        // would fail here.
        ASSERT_TRUE(stop.WaitFor(10000)) << "Stop during the sleep hung";
        EXPECT_EQ(stop.Get(), S_OK);
    }
    CoUninitialize();
}

// Real time, a short period, real secure activation (in this process and as
// the local server): the framework dies and comes back, the next cycle
// reconnects.
class MonitorEndToEnd : public testing::TestWithParam<adaptor_test::Where> {};

TEST_P(MonitorEndToEnd, ReconnectsAfterTheFrameworkDied)
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        SentrelControl sentrel;
        adaptor_test::FrameworkRegistration registration(GetParam());
        ASSERT_EQ(registration.result, S_OK);
        vornstandin::Reset();
        ASSERT_TRUE(orva::test::CountOleAllocationsOf(vornstandin::Module()));
        orva::test::OleAllocScope allocations;
        RecordingPeer peer;
        {
            VornAdaptor adaptor;
            VornAdaptor::Seams seams;
            // Only the period is changed; the clock, the wait and the creation of the server are
            // the shipped ones.
            seams.period = milliseconds(50);
            adaptor.SetSeams(seams);
            ASSERT_EQ(adaptor.Init(13, &peer), S_OK);
            // The second probe shows that the thread is past its first full cycle before the
            // framework is made to die.
            ASSERT_TRUE(vornstandin::WaitForCalls(L"KeepAlive", 2, 20000));
            // The serial number tells one server object from the next, so the comparison after the
            // reconnection shows that a new one was created.
            const unsigned first = vornstandin::LastServerSerial();
            // The framework dies and is available again at once. The server the adaptor holds
            // stays dead, so it has to be replaced and cannot simply be used again.
            vornstandin::Die(0);
            vornstandin::ComeBack();
            ASSERT_TRUE(vornstandin::WaitForCalls(L"Register", 2, 20000));
            ASSERT_TRUE(peer.WaitForCount(PeerCall::Connect, 2));
            EXPECT_NE(vornstandin::LastServerSerial(), first);
            EXPECT_EQ(adaptor.Stop(), S_OK);
        }
        // Read after the inner block, because the adaptor may hold references until it is
        // destroyed.
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
        const auto unregister = vornstandin::CallsOf(L"Unregister");
        ASSERT_EQ(unregister.size(), 2u);  // the dead registration, then the live one at Stop
        // Only the second result is checked; the first call concerned a registration that had died
        // with the framework.
        EXPECT_EQ(unregister[1].result, S_OK);
        vornstandin::Reset();
    }
    CoUninitialize();
}

INSTANTIATE_TEST_SUITE_P(Servers, MonitorEndToEnd,
                         testing::Values(adaptor_test::Where::InProcess, adaptor_test::Where::LocalServer),
                         adaptor_test::WhereName);

// The framework's process ends as in a crash: the next cycles start it again
// through secure activation, register anew, and the monitor knows the new
// process by its id (found by its image name).
TEST(MonitorLocalServer, ReconnectsToTheRestartedProcessAndKnowsItsId)
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        SentrelControl sentrel;
        adaptor_test::FrameworkRegistration registration(adaptor_test::Where::LocalServer);
        ASSERT_EQ(registration.result, S_OK);
        orva::test::LocalStandin& server = *registration.local;
        vornstandin::Reset();
        RecordingPeer peer;
        LogCapture log;
        {
            VornAdaptor adaptor;
            VornAdaptor::Seams seams;
            seams.period = milliseconds(50);
            adaptor.SetSeams(seams);
            ASSERT_EQ(adaptor.Init(13, &peer), S_OK);
            ASSERT_TRUE(vornstandin::WaitForCalls(L"KeepAlive", 2, 20000));
            const DWORD first = server.ProcessId();
            EXPECT_EQ(GetIvornServerPID(), first);

            ASSERT_TRUE(server.Kill());
            // The second Connect notice marks the finished reconnection. Only then is the new
            // process id asked for.
            ASSERT_TRUE(peer.WaitForCount(PeerCall::Connect, 2, 30000));
            const DWORD second = server.WaitForRestart(first);
            ASSERT_NE(second, 0u);
            EXPECT_NE(second, first);
            EXPECT_EQ(GetIvornServerPID(), second);
            EXPECT_EQ(adaptor.GetFrameworkServicePid(), second);
            // The new process took the new registration and is kept alive.
            EXPECT_EQ(vornstandin::CallsOf(L"Register").size(), 1u);
            // The record of calls begins anew with the new process, which is why one Register is
            // expected above and one KeepAlive is enough here.
            EXPECT_TRUE(vornstandin::WaitForCalls(L"KeepAlive", 1, 20000));
            EXPECT_EQ(vornstandin::ClientReferencesHeld(), 1);
            EXPECT_EQ(adaptor.Stop(), S_OK);
        }
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
        EXPECT_EQ(vornstandin::CallsOf(L"Unregister").size(), 1u);
        // The references the killed process held on the bridge went with it:
        // the adaptor's end finds the bridge its own and frees it.
        const std::string context = "VornAdaptor::AdaptorContext::~AdaptorContext";
        // The loop below passes on an empty list, so this makes sure that the destructor logged
        // something to look at.
        EXPECT_TRUE(log.EntriesOf(context).size() > 0);
        for (const auto& message : log.MessagesOf(context)) {
            EXPECT_EQ(message.find("more than one instance"), std::string::npos) << message;
            EXPECT_EQ(message.find("NOT deleted"), std::string::npos) << message;
        }
    }
    CoUninitialize();
}

// ---- the framework service's process ----

// The test program (or a copy of it), started again in a mode of its own (see
// AdaptorChild) from the original's folder; its DLLs are found there through PATH.
orva::test::ChildProcess StartAdaptorChild(const std::wstring& exe, const std::wstring& mode)
{
    const std::wstring folder = vornstandin::ProgramFolder();
    const std::wstring path = folder + L";" + orva::test::EnvironmentVariable(L"PATH").value_or(L"");
    return orva::test::ChildProcess(exe, L"--gtest_filter=AdaptorChild.Run", folder,
                                    {{L"ORVA_ADAPTOR_CHILD", mode}, {L"PATH", path}});
}

TEST(FrameworkServicePid, FoundByItsExactImageNameOnly)
{
    // No other test program's local server runs meanwhile.
    orva::test::HostServiceLock hostService;
    ASSERT_TRUE(hostService.Held());
    orva::test::TempFolder exact("svc"), lower("svc");
    const std::string event = orva::test::UniqueName("orva_child_release");
    orva::unique_event release(CreateEventA(nullptr, TRUE, FALSE, event.c_str()));
    ASSERT_TRUE(release);
    const std::wstring mode = L"wait:" + std::wstring(event.begin(), event.end());
    {
        auto differing = StartAdaptorChild(lower.Copy(orva::test::ThisProgram(), L"ivornserverhostservice.exe"), mode);
        ASSERT_NE(differing.Pid(), 0u);
        const std::optional<std::string> name = GetName(differing.Pid());
        ASSERT_TRUE(name.has_value());
        EXPECT_EQ(*name, "ivornserverhostservice.exe");
        EXPECT_EQ(GetIvornServerPID(), 0u);

        auto service = StartAdaptorChild(exact.Copy(orva::test::ThisProgram(), L"IVORNServerHostService.exe"), mode);
        ASSERT_NE(service.Pid(), 0u);
        EXPECT_EQ(GetIvornServerPID(), service.Pid());
        SetEvent(release.get());
        const orva::test::ChildRun serviceRun = service.Wait(60000);
        EXPECT_TRUE(serviceRun.ended);
        EXPECT_EQ(serviceRun.exitCode, 0u);
        const orva::test::ChildRun differingRun = differing.Wait(60000);
        EXPECT_TRUE(differingRun.ended);
        EXPECT_EQ(differingRun.exitCode, 0u);
    }
    EXPECT_EQ(GetIvornServerPID(), 0u);
    EXPECT_FALSE(GetName(0xFFFFFFF0).has_value());
}

// ---- unload ----

using orva_test::UnderLoaderLock;

// A thread needs the loader lock to finish, so waiting for one while holding that lock would never
// end. SignalStop therefore only raises the request, and the later Stop, outside the lock,
// completes the ending.
TEST(AdaptorUnload, SignalStopUnderTheLoaderLockDoesNotWait)
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        LogCapture log;
        Factory factory;
        factory.Script({Factory::Next::Fail});
        const auto adaptor = adaptor_test::MakeAdaptor(factory);
        ASSERT_EQ(adaptor->Init(0, nullptr), S_OK);
        // Runs on another thread so that a hang shows up as a missed time limit and does not block
        // the test.
        orva_test::BackgroundCall<bool> unload([&] { return UnderLoaderLock([&] { adaptor->SignalStop(); }); });
        ASSERT_TRUE(unload.WaitFor(10000)) << "SignalStop waited under the loader lock";
        EXPECT_TRUE(unload.Get());
        EXPECT_TRUE(log.WaitFor(2, kMonitor, "MonitorThread: Termination request received, exiting"));
        EXPECT_EQ(adaptor->Stop(), S_OK);
    }
    CoUninitialize();
}

// A process that ends with its adaptor still running ends.
TEST(AdaptorUnload, ProcessExitWithARunningAdaptorDoesNotHang)
{
    auto child = StartAdaptorChild(orva::test::ThisProgram(), L"unload");
    ASSERT_NE(child.Pid(), 0u);
    const orva::test::ChildRun run = child.Wait(60000);
    EXPECT_TRUE(run.ended) << "the process hung at exit";
    EXPECT_EQ(run.exitCode, 0u);
}

// ---- the child's modes ----

VornAdaptor* g_owned = nullptr;

// The library's owner at unload: it signals the adaptor it still holds, under
// the loader lock, and leaves it alone.
struct UnloadOwner {
    ~UnloadOwner()
    {
        // Set only in the unload mode; in any other run this destructor has nothing to do.
        if (g_owned)
            UnderLoaderLock([] { g_owned->SignalStop(); });
    }
} g_unloadOwner;

TEST(AdaptorChild, Run)
{
    char mode[256] = {};
    // A return of 0 means the variable is not set, the usual case when the whole program is run,
    // and the test is skipped.
    if (!GetEnvironmentVariableA("ORVA_ADAPTOR_CHILD", mode, sizeof mode))
        GTEST_SKIP() << "only as a child of another test";
    const std::string text(mode);
    if (text.rfind("wait:", 0) == 0) {
        // Skips the five characters of "wait:"; what remains is the name of the event the parent
        // created.
        orva::unique_event release(OpenEventA(SYNCHRONIZE, FALSE, text.substr(5).c_str()));
        // The limit lets the child end by itself if the parent never signals.
        WaitForSingleObject(release.get(), 60000);
        // Leaves at once with code 0, without static destructors or the test framework's closing
        // work.
        std::_Exit(0);
    }
    if (text == "unload") {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        static Factory factory;
        factory.Script({Factory::Next::Fail});
        g_owned = new VornAdaptor;
        VornAdaptor::Seams seams;
        seams.createServer = factory.Function();
        g_owned->SetSeams(seams);
        // A code of its own, so the parent can tell a failed preparation from a hang. Without a
        // running monitor thread the exit would prove nothing.
        if (FAILED(g_owned->Init(0, nullptr)) || !g_owned->IsMonitorRunning())
            std::_Exit(2);
        // Unlike _Exit, this runs the static destructors, and with them ~UnloadOwner, while the
        // monitor thread is still there. That is the situation under test.
        std::exit(0);
    }
}

}  // namespace
