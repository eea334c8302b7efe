// Tearing the bridge down from inside its own deliveries: a peer that calls
// back into the bridge, replaces itself or stops the adaptor from a callback.
// Every case runs on a Win32 thread of its own with a time limit, so that a
// bridge that hangs fails the case by name instead of hanging the program.
#include "vornadaptor/clientbridge.h"

#include "common/unique_handle.h"

#include "vornadaptor/policyinfo.h"
#include "vornadaptor/vornadaptor.h"
#include "vornadaptor/vornlog.h"

#include "support/background_call.h"
#include "support/import_patch.h"
#include "support/log_capture.h"
#include "support/recording_peer.h"

#include <atlbase.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using orva_test::LogCapture;
using orva_test::LogEntry;
using orva_test::PeerCall;
using orva_test::RecordingPeer;

namespace {

const GUID kGuid = {0x0a1b2c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
const wchar_t kPolicyXml[] =
    L"<file type=\"30\" pac=\"2\" id=\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\" modDate=\"1700000000123\"></file>";
constexpr DWORD kCaseLimitMs = 20000;
// Waits inside a case end well before the case's own limit, so that their
// failures are reported with the case that made them.
constexpr DWORD kStepLimitMs = 10000;

DWORD WINAPI RunHeldCall(void* argument)
{
    std::unique_ptr<std::function<void()>> call(static_cast<std::function<void()>*>(argument));
    (*call)();
    return 0;
}

// Runs body on a Win32 thread and waits at most limitMs for it. A body that
// does not end in time is left running, with whatever it holds, and the case
// fails by name; the program goes on with the next case.
bool RunBounded(const std::string& name, std::function<void()> body, DWORD limitMs = kCaseLimitMs)
{
    auto* held = new std::function<void()>(std::move(body));
    // Not through the C run time, whose thread start a case may have patched.
    orva::unique_handle thread(CreateThread(nullptr, 0, &RunHeldCall, held, 0, nullptr));
    if (!thread) {
        delete held;
        ADD_FAILURE() << name << ": no thread";
        return false;
    }
    if (WaitForSingleObject(thread.get(), limitMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << name << ": did not end within " << limitMs / 1000 << " s (the bridge hangs)";
        return false;
    }
    return true;
}

// Waits until every worker thread and operation thread that logged its start
// has logged its end, so that no thread of a case writes into the next one.
bool WaitUntilThreadsEnded(const LogCapture& log, DWORD limitMs = 10000)
{
    return log.WaitUntil(
        [](const std::vector<LogEntry>& entries) {
            int running = 0;
            for (auto& e : entries) {
                if ((e.function == "Worker::Run" && e.message == "Called") ||
                    (e.function == "OperationArrivalThread" && e.message == "in thread function"))
                    ++running;
                if ((e.function == "Worker::Run" && e.message == "Finished") ||
                    (e.function == "OperationArrivalThread" && e.message == "exit from thread function"))
                    --running;
            }
            return running == 0;
        },
        limitMs);
}

// Waits until each thread that delivered to the peer has ended (not only
// logged its end): a thread that outlives its case would still hold what the
// next case counts.
bool WaitUntilDeliveryThreadsEnded(const RecordingPeer& peer, DWORD limitMs = 10000)
{
    for (auto& e : peer.Events()) {
        if (e.threadId == GetCurrentThreadId())
            continue;
        orva::unique_handle thread(OpenThread(SYNCHRONIZE, FALSE, e.threadId));
        if (thread && WaitForSingleObject(thread.get(), limitMs) != WAIT_OBJECT_0)
            return false;
    }
    return true;
}

// A bridge held once, as the adaptor's context holds it, serving a recording
// peer. Made on the heap: a case that hangs keeps it for good.
struct Scene {
    explicit Scene(int kelmType)
    {
        bridge = new VORNClientBridge;
        bridge->AddRef();
        adaptor.SetKelmType(kelmType);
        bridge->SetAdaptor(&adaptor);
        bridge->SetNotificationPeer(&peer);
    }

    // The context's own tear-down, unless a callback already let the bridge go.
    void Finish()
    {
        if (released)
            return;
        bridge->Terminate();
        EXPECT_EQ(bridge->Release(), 0u);
    }

    HRESULT Policy() const
    {
        CComBSTR xml(kPolicyXml);
        return bridge->PolicyArrivalNotification(xml);
    }
    HRESULT Policy(int pac) const
    {
        CComBSTR xml(PolicyInfo{pac, 30, kGuid, 1000, CString()}.ToXml().GetString());
        return bridge->PolicyArrivalNotification(xml);
    }
    HRESULT Operation() const
    {
        CComBSTR content(L"c");
        return bridge->OperationArrivalNotification(kGuid, 1, content);
    }
    HRESULT Incident() const
    {
        CComBSTR id(L"i");
        return bridge->ReportIncident(id, 1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr);
    }

    LogCapture log;
    VornAdaptor adaptor;
    RecordingPeer peer;
    RecordingPeer second;
    VORNClientBridge* bridge = nullptr;
    std::atomic<bool> released{false};
};

// Runs a case against a fresh scene; the scene goes only when the case ended.
void RunScene(const std::string& name, int kelmType, const std::function<void(Scene&)>& body)
{
    auto* scene = new Scene(kelmType);
    if (RunBounded(name, [scene, body] {
            body(*scene);
            scene->Finish();
            EXPECT_TRUE(WaitUntilThreadsEnded(scene->log));
            EXPECT_TRUE(WaitUntilDeliveryThreadsEnded(scene->peer));
            EXPECT_TRUE(WaitUntilDeliveryThreadsEnded(scene->second));
        }))
        delete scene;
}

// A manual-reset event the test sets; waits are bounded.
class Signal {
public:
    Signal() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void Set() const { SetEvent(m_event.get()); }
    bool Wait(DWORD limitMs = kStepLimitMs) const
    {
        return WaitForSingleObject(m_event.get(), limitMs) == WAIT_OBJECT_0;
    }

private:
    orva::unique_event m_event;
};

// Sets a signal when it goes: a delivery held on it is let go on every way
// out of a case, a failed assertion's too.
struct SetAtEnd {
    std::shared_ptr<Signal> signal;
    ~SetAtEnd() { signal->Set(); }
};

// The three ways a delivery reaches the peer.
enum class Via { Job, Operation, Incident };

PeerCall CallOf(Via via)
{
    switch (via) {
    case Via::Job:
        return PeerCall::NewPolicy;
    case Via::Operation:
        return PeerCall::NewOperation;
    case Via::Incident:
        break;
    }
    return PeerCall::ReportIncident;
}

// Starts one delivery; an incident report runs on a thread of its own, as the
// framework's would, and is kept in calls until the case ends.
void Deliver(Scene& s, Via via, std::vector<std::unique_ptr<orva_test::BackgroundCall<HRESULT>>>& calls)
{
    switch (via) {
    case Via::Job:
        EXPECT_EQ(s.Policy(), S_OK);
        return;
    case Via::Operation:
        EXPECT_EQ(s.Operation(), S_OK);
        return;
    case Via::Incident:
        calls.push_back(std::make_unique<orva_test::BackgroundCall<HRESULT>>([&s] { return s.Incident(); }));
        return;
    }
}

// ---- a callback calls back into the bridge ----

TEST(BridgeTeardown, CallbackIntoTheBridgeWhileTerminateRunsTheWorkerDown)
{
    RunScene("callback into the bridge during Terminate", 1001, [](Scene& s) {
        std::atomic<HRESULT> reentered{E_PENDING};
        std::atomic<bool> once{false};
        s.peer.HoldOn(PeerCall::NewPolicy);
        s.peer.SetAction(PeerCall::NewPolicy, [&] {
            if (!once.exchange(true))
                reentered = s.Policy();
        });
        ASSERT_EQ(s.Policy(), S_OK);
        ASSERT_TRUE(s.peer.WaitUntilHeld());
        orva_test::BackgroundCall<bool> terminated([&] {
            s.bridge->Terminate();
            return true;
        });
        // Terminate is waiting for the worker, which holds the job.
        ASSERT_TRUE(s.log.WaitFor(LogInfo, "Worker::Stop", "Waiting for worker thread to stop"));
        s.peer.ReleaseHeld();
        EXPECT_TRUE(terminated.WaitFor(kStepLimitMs));
        EXPECT_EQ(reentered.load(), S_OK);
        EXPECT_EQ(s.peer.Count(PeerCall::NewPolicy), 1u);  // the peer was gone: the second one is dropped
    });
}

TEST(BridgeTeardown, JobThatReplacesThePeer)
{
    RunScene("SetNotificationPeer from inside a job", 1001, [](Scene& s) {
        std::atomic<bool> once{false};
        s.peer.HoldOn(PeerCall::NewPolicy);
        s.peer.SetAction(PeerCall::NewPolicy, [&] {
            if (!once.exchange(true))
                s.bridge->SetNotificationPeer(&s.second);
        });
        ASSERT_EQ(s.Policy(), S_OK);
        ASSERT_EQ(s.Policy(), S_OK);
        ASSERT_TRUE(s.peer.WaitUntilHeld());
        s.peer.ReleaseHeld();
        // The previous worker still delivers what it held to the previous peer.
        ASSERT_TRUE(s.peer.WaitForFinished(PeerCall::NewPolicy, 2));
        ASSERT_EQ(s.Policy(), S_OK);
        EXPECT_TRUE(s.second.WaitForFinished(PeerCall::NewPolicy, 1));
        EXPECT_EQ(s.peer.Count(PeerCall::NewPolicy), 2u);
    });
}

uintptr_t __cdecl FailingThreadStart(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*)
{
    errno = EAGAIN;
    return 0;
}

// The new worker's failure reaches the peer while the peer is being set. The
// patch stays with this thread, so that a case that hangs inside it does not
// leave the rest of the program unable to start threads.
TEST(BridgeTeardown, WorkerErrorReportThatCallsBackIntoTheBridge)
{
    auto* scene = new Scene(1001);
    auto reentered = std::make_shared<std::atomic<HRESULT>>(E_PENDING);
    scene->peer.SetAction(PeerCall::AdaptorError, [scene, reentered] { *reentered = scene->Policy(); });
    bool ended = false;
    {
        orva_test::ImportPatch patch("msvcrt.dll", "_beginthreadex", reinterpret_cast<void*>(&FailingThreadStart));
        ASSERT_TRUE(patch.Applied());
        ended = RunBounded("worker error report calling into the bridge",
                           [scene] { scene->bridge->SetNotificationPeer(&scene->peer); });
    }
    if (!ended)
        return;  // the scene stays with the case that hangs
    EXPECT_EQ(reentered->load(), S_OK);
    EXPECT_EQ(scene->peer.Count(PeerCall::AdaptorError), 1u);
    // Queued on the worker being replaced, which ran it before it ended.
    EXPECT_EQ(scene->peer.Count(PeerCall::NewPolicy), 1u);
    if (RunBounded("worker error report calling into the bridge, tear-down", [scene] {
            scene->Finish();
            EXPECT_TRUE(WaitUntilThreadsEnded(scene->log));
            EXPECT_TRUE(WaitUntilDeliveryThreadsEnded(scene->peer));
        }))
        delete scene;
}

// ---- Terminate from inside a delivery ----

TEST(BridgeTeardown, TerminateFromInsideAJobLetsTheWorkerFinishItsQueue)
{
    RunScene("Terminate from inside a job", 1001, [](Scene& s) {
        std::atomic<bool> once{false};
        s.peer.HoldOn(PeerCall::NewPolicy);
        s.peer.SetAction(PeerCall::NewPolicy, [&] {
            if (once.exchange(true))
                return;
            s.bridge->Terminate();
            s.peer.HoldOn(PeerCall::NewPolicy);  // the next job, still queued, waits inside the peer
        });
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(s.Policy(), S_OK);
        ASSERT_TRUE(s.peer.WaitUntilHeld());
        s.peer.ReleaseHeld();
        ASSERT_TRUE(s.peer.WaitForCount(PeerCall::NewPolicy, 2));
        EXPECT_EQ(s.Policy(), S_OK);  // terminated: dropped
        // The owner's Terminate waits for the worker that was stopped from inside.
        orva_test::BackgroundCall<size_t> terminated([&] {
            s.bridge->Terminate();
            return s.peer.Finished(PeerCall::NewPolicy);
        });
        EXPECT_FALSE(terminated.WaitFor(300));
        s.peer.ReleaseHeld();
        ASSERT_TRUE(terminated.WaitFor(kStepLimitMs));
        EXPECT_EQ(terminated.Get(), 3u);
        EXPECT_EQ(s.peer.Count(PeerCall::NewPolicy), 3u);
        std::vector<DWORD> threads;
        for (auto& e : s.peer.EventsOf(PeerCall::NewPolicy))
            threads.push_back(e.threadId);
        EXPECT_EQ(threads, std::vector<DWORD>(3, threads[0]));
    });
}

struct InsideCase {
    const char* id;
    const char* name;
    Via via;
};

void PrintTo(const InsideCase& c, std::ostream* os)
{
    *os << c.name;
}

class BridgeTerminateInside : public testing::TestWithParam<InsideCase> {};

TEST_P(BridgeTerminateInside, EndsAndLaterDeliveriesAreDropped)
{
    const Via via = GetParam().via;
    RunScene(std::string("Terminate from inside ") + GetParam().name, 13, [via](Scene& s) {
        std::vector<std::unique_ptr<orva_test::BackgroundCall<HRESULT>>> calls;
        s.peer.SetAction(CallOf(via), [&] { s.bridge->Terminate(); });
        Deliver(s, via, calls);
        ASSERT_TRUE(s.peer.WaitForFinished(CallOf(via), 1));
        for (auto& call : calls) {
            ASSERT_TRUE(call->WaitFor(kStepLimitMs));
            EXPECT_EQ(call->Get(), S_OK);
        }
        EXPECT_EQ(s.Policy(), S_OK);
        EXPECT_EQ(s.Operation(), S_OK);
        EXPECT_EQ(s.Incident(), E_FAIL);
        s.Finish();
        EXPECT_EQ(s.peer.Count(CallOf(via)), 1u);
        s.released = true;
    });
}

INSTANTIATE_TEST_SUITE_P(Deliveries, BridgeTerminateInside,
                         testing::Values(InsideCase{"Job", "a job", Via::Job},
                                         InsideCase{"Operation", "an operation", Via::Operation},
                                         InsideCase{"Incident", "an incident report", Via::Incident}),
                         [](const testing::TestParamInfo<InsideCase>& info) { return std::string(info.param.id); });

// A teardown from inside a delivery still waits for a delivery that is only
// running, not tearing down itself.
TEST(BridgeTeardown, TerminateFromInsideAnOperationWaitsForAnIncidentInFlight)
{
    RunScene("Terminate from an operation while an incident is held", 13, [](Scene& s) {
        s.peer.HoldOn(PeerCall::ReportIncident);
        orva_test::BackgroundCall<HRESULT> incident([&s] { return s.Incident(); });
        ASSERT_TRUE(s.peer.WaitUntilHeld());
        s.peer.SetAction(PeerCall::NewOperation, [&] { s.bridge->Terminate(); });
        ASSERT_EQ(s.Operation(), S_OK);
        EXPECT_FALSE(s.peer.WaitForFinished(PeerCall::NewOperation, 1, 300));
        s.peer.ReleaseHeld();
        EXPECT_TRUE(s.peer.WaitForFinished(PeerCall::NewOperation, 1));
        ASSERT_TRUE(incident.WaitFor(kStepLimitMs));
        EXPECT_EQ(incident.Get(), S_OK);
    });
}

// ---- two teardowns from two deliveries at once ----

enum class Teardown { Terminate, ReplacePeer };

struct TwoTeardownsCase {
    const char* name;
    Via first, second;
    Teardown firstDoes, secondDoes;
};

void PrintTo(const TwoTeardownsCase& c, std::ostream* os)
{
    *os << c.name;
}

class BridgeTwoTeardowns : public testing::TestWithParam<TwoTeardownsCase> {};

// Both deliveries are inside the peer before either tears the bridge down.
TEST_P(BridgeTwoTeardowns, BothEnd)
{
    const TwoTeardownsCase c = GetParam();
    RunScene(c.name, 13, [c](Scene& s) {
        std::vector<std::unique_ptr<orva_test::BackgroundCall<HRESULT>>> calls;
        auto tearDown = [&s](Teardown how) {
            return [&s, how] {
                if (how == Teardown::Terminate)
                    s.bridge->Terminate();
                else
                    s.bridge->SetNotificationPeer(&s.second);
            };
        };
        s.peer.HoldOn(CallOf(c.first));
        s.peer.HoldOn(CallOf(c.second));
        if (c.first == c.second) {
            auto first = tearDown(c.firstDoes), second = tearDown(c.secondDoes);
            s.peer.SetAction(CallOf(c.first), [n = std::make_shared<std::atomic<int>>(0), first, second] {
                (n->fetch_add(1) == 0 ? first : second)();
            });
        } else {
            s.peer.SetAction(CallOf(c.first), tearDown(c.firstDoes));
            s.peer.SetAction(CallOf(c.second), tearDown(c.secondDoes));
        }
        Deliver(s, c.first, calls);
        Deliver(s, c.second, calls);
        ASSERT_TRUE(s.peer.WaitForCount(CallOf(c.first), 1));
        ASSERT_TRUE(s.peer.WaitForCount(CallOf(c.second), c.first == c.second ? 2 : 1));
        s.peer.ReleaseHeld();
        EXPECT_TRUE(s.peer.WaitForFinished(CallOf(c.first), 1, kStepLimitMs));
        EXPECT_TRUE(s.peer.WaitForFinished(CallOf(c.second), c.first == c.second ? 2 : 1, kStepLimitMs));
        for (auto& call : calls) {
            ASSERT_TRUE(call->WaitFor(kStepLimitMs));
            EXPECT_EQ(call->Get(), S_OK);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, BridgeTwoTeardowns,
    testing::Values(TwoTeardownsCase{"TwoIncidentsTerminate", Via::Incident, Via::Incident, Teardown::Terminate,
                                     Teardown::Terminate},
                    TwoTeardownsCase{"TwoOperationsTerminate", Via::Operation, Via::Operation, Teardown::Terminate,
                                     Teardown::Terminate},
                    TwoTeardownsCase{"OperationAndIncidentTerminate", Via::Operation, Via::Incident,
                                     Teardown::Terminate, Teardown::Terminate},
                    TwoTeardownsCase{"JobAndOperationTerminate", Via::Job, Via::Operation, Teardown::Terminate,
                                     Teardown::Terminate},
                    TwoTeardownsCase{"IncidentTerminatesWhileOperationReplacesThePeer", Via::Incident, Via::Operation,
                                     Teardown::Terminate, Teardown::ReplacePeer},
                    TwoTeardownsCase{"JobReplacesThePeerWhileIncidentTerminates", Via::Job, Via::Incident,
                                     Teardown::ReplacePeer, Teardown::Terminate},
                    TwoTeardownsCase{"TwoOperationsReplaceThePeer", Via::Operation, Via::Operation,
                                     Teardown::ReplacePeer, Teardown::ReplacePeer}),
    [](const testing::TestParamInfo<TwoTeardownsCase>& info) { return std::string(info.param.name); });

// The host's Terminate (not a delivery) racing a delivery that replaces the peer.
TEST(BridgeTeardown, HostTerminateRacesAReplacementFromInsideAnIncident)
{
    RunScene("host Terminate racing SetNotificationPeer from an incident", 13, [](Scene& s) {
        s.peer.HoldOn(PeerCall::ReportIncident);
        s.peer.SetAction(PeerCall::ReportIncident, [&] { s.bridge->SetNotificationPeer(&s.second); });
        orva_test::BackgroundCall<HRESULT> incident([&s] { return s.Incident(); });
        ASSERT_TRUE(s.peer.WaitUntilHeld());
        orva_test::BackgroundCall<bool> terminated([&] {
            s.bridge->Terminate();
            return true;
        });
        s.peer.ReleaseHeld();
        EXPECT_TRUE(terminated.WaitFor(kStepLimitMs));
        ASSERT_TRUE(incident.WaitFor(kStepLimitMs));
        EXPECT_EQ(incident.Get(), S_OK);
    });
}

// ---- replacing the peer while deliveries wait ----

struct ReplacementCase {
    const char* name;
    bool insideTheFirstJob;  // the first delivery replaces the peer while it is inside
    bool byTheOwner;         // the owner replaces it from another thread, after the fourth arrived
};

void PrintTo(const ReplacementCase& c, std::ostream* os)
{
    *os << c.name;
}

class BridgeReplacementDuringTraffic : public testing::TestWithParam<ReplacementCase> {};

// Delivery 1 is inside the peer with 2 and 3 queued behind it when the peer is
// replaced by itself; 4 arrives after that. The peer sees 1, 2, 3, 4, never two
// at once, and the owner's replacement returns only once none of what was
// queued before it is left.
TEST_P(BridgeReplacementDuringTraffic, KeepsArrivalOrderOneAtATime)
{
    const ReplacementCase c = GetParam();
    RunScene(c.name, 1001, [c](Scene& s) {
        // Shared with the first delivery, which may outlive a case that gives up.
        auto replaced = std::make_shared<Signal>();
        auto leave = std::make_shared<Signal>();
        auto first = std::make_shared<std::atomic<bool>>(true);
        s.peer.SetAction(PeerCall::NewPolicy, [&s, c, replaced, leave, first] {
            if (!first->exchange(false))
                return;
            if (c.insideTheFirstJob)
                s.bridge->SetNotificationPeer(&s.peer);
            replaced->Set();
            leave->Wait();
        });
        std::unique_ptr<orva_test::BackgroundCall<size_t>> owner;  // goes after the first delivery is let go
        const SetAtEnd leaveAtEnd{leave};

        for (int pac = 1; pac <= 3; ++pac)
            ASSERT_EQ(s.Policy(pac), S_OK);
        ASSERT_TRUE(replaced->Wait());
        auto replaceByTheOwner = [&] {
            owner = std::make_unique<orva_test::BackgroundCall<size_t>>([&s] {
                s.bridge->SetNotificationPeer(&s.peer);
                return s.peer.Finished(PeerCall::NewPolicy);
            });
            // The new worker is in place; the owner waits for the previous one.
            return s.log.WaitFor(LogInfo, "Worker::Stop", "Waiting for worker thread to stop");
        };
        if (c.byTheOwner && !c.insideTheFirstJob) {
            ASSERT_TRUE(replaceByTheOwner());
        }
        ASSERT_EQ(s.Policy(4), S_OK);
        if (c.byTheOwner && c.insideTheFirstJob) {
            ASSERT_TRUE(replaceByTheOwner());
        }
        EXPECT_FALSE(s.peer.WaitForCount(PeerCall::NewPolicy, 2, 300)) << "a delivery entered beside the first";
        leave->Set();
        ASSERT_TRUE(s.peer.WaitForFinished(PeerCall::NewPolicy, 4));
        std::vector<int> pacs;
        for (auto& e : s.peer.EventsOf(PeerCall::NewPolicy))
            pacs.push_back(e.policy.pac);
        EXPECT_EQ(pacs, (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(s.peer.MaxConcurrentWorkerCalls(), 1);
        if (owner) {
            ASSERT_TRUE(owner->WaitFor(kStepLimitMs));
            // Whatever was queued before the owner's replacement had run when it returned.
            EXPECT_GE(owner->Get(), c.insideTheFirstJob ? 4u : 3u);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeReplacementDuringTraffic,
                         testing::Values(ReplacementCase{"ByTheOwner", false, true},
                                         ReplacementCase{"InsideAJob", true, false},
                                         ReplacementCase{"InsideAJobThenByTheOwner", true, true}),
                         [](const testing::TestParamInfo<ReplacementCase>& info) {
                             return std::string(info.param.name);
                         });

const char* NameOf(Teardown how)
{
    return how == Teardown::Terminate ? "Terminate" : "ReplacePeer";
}

void PrintTo(Teardown how, std::ostream* os)
{
    *os << NameOf(how);
}

class BridgeParkedWorkerTearsDown : public testing::TestWithParam<Teardown> {};

// The first job replaces the peer, which parks its worker with 2 and 3 still
// queued; 4 arrives for the new worker meanwhile. Then job 2, on the parked
// worker, tears down again and takes out the new worker, which waits for the
// parked one: it must not wait for it in turn. 4 still follows 3, and 5, after
// a second replacement, follows 4.
TEST_P(BridgeParkedWorkerTearsDown, WithoutWaitingForTheWorkersAfterIt)
{
    const Teardown how = GetParam();
    RunScene(how == Teardown::Terminate ? "Terminate from a parked worker's job"
                                        : "replacement from a parked worker's job",
             1001, [how](Scene& s) {
                 auto replaced = std::make_shared<Signal>();
                 auto fourthQueued = std::make_shared<Signal>();
                 auto n = std::make_shared<std::atomic<int>>(0);
                 s.peer.HoldOn(PeerCall::NewPolicy);
                 s.peer.SetAction(PeerCall::NewPolicy, [&s, how, replaced, fourthQueued, n] {
                     switch (n->fetch_add(1)) {
                     case 0:
                         s.bridge->SetNotificationPeer(&s.peer);
                         replaced->Set();
                         fourthQueued->Wait();
                         return;
                     case 1:
                         if (how == Teardown::Terminate)
                             s.bridge->Terminate();
                         else
                             s.bridge->SetNotificationPeer(&s.second);
                         return;
                     default:
                         return;
                     }
                 });
                 const SetAtEnd queuedAtEnd{fourthQueued};

                 for (int pac = 1; pac <= 3; ++pac)
                     ASSERT_EQ(s.Policy(pac), S_OK);
                 ASSERT_TRUE(s.peer.WaitUntilHeld());
                 s.peer.ReleaseHeld();
                 ASSERT_TRUE(replaced->Wait());
                 ASSERT_EQ(s.Policy(4), S_OK);
                 fourthQueued->Set();
                 ASSERT_TRUE(s.peer.WaitForFinished(PeerCall::NewPolicy, 4, kStepLimitMs));
                 ASSERT_EQ(s.Policy(5), S_OK);
                 std::vector<int> pacs;
                 for (auto& e : s.peer.EventsOf(PeerCall::NewPolicy))
                     pacs.push_back(e.policy.pac);
                 EXPECT_EQ(pacs, (std::vector<int>{1, 2, 3, 4}));
                 EXPECT_EQ(s.peer.MaxConcurrentWorkerCalls(), 1);
                 if (how == Teardown::ReplacePeer) {
                     ASSERT_TRUE(s.second.WaitForFinished(PeerCall::NewPolicy, 1, kStepLimitMs));
                     EXPECT_EQ(s.second.EventsOf(PeerCall::NewPolicy)[0].policy.pac, 5);
                 }
             });
}

INSTANTIATE_TEST_SUITE_P(Teardowns, BridgeParkedWorkerTearsDown,
                         testing::Values(Teardown::Terminate, Teardown::ReplacePeer),
                         [](const testing::TestParamInfo<Teardown>& info) { return std::string(NameOf(info.param)); });

// ---- the owner's Terminate and a new operation thread ----

// Steers the operation threads' start while it lives.
struct OperationThreadSteering {
    explicit OperationThreadSteering(std::function<void()> steer)
    {
        clientbridge_test::SetOperationThreadMade(std::move(steer));
    }
    ~OperationThreadSteering() { clientbridge_test::SetOperationThreadMade({}); }
    OperationThreadSteering(const OperationThreadSteering&) = delete;
    OperationThreadSteering& operator=(const OperationThreadSteering&) = delete;
};

// Holds the thread that writes one log entry, once, until Release.
class HeldEntry {
public:
    HeldEntry(const std::string& function, const std::string& message)
        : m_steer(function, message, [this] {
              SetEvent(m_reached.get());
              WaitForSingleObject(m_released.get(), kStepLimitMs);
          })
    {
    }
    ~HeldEntry() { Release(); }
    HeldEntry(const HeldEntry&) = delete;
    HeldEntry& operator=(const HeldEntry&) = delete;

    bool WaitUntilHeld(DWORD timeoutMs) const
    {
        return WaitForSingleObject(m_reached.get(), timeoutMs) == WAIT_OBJECT_0;
    }
    void Release() const { SetEvent(m_released.get()); }

private:
    orva::unique_event m_reached{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    orva::unique_event m_released{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    orva_test::SteerAtEntry m_steer;  // last: removed before the events go
};

// The owner's Terminate comes after an operation's thread is made and before
// it is listed; the thread, its delivery done, is held at its last log entry.
// Terminate returns only once that thread has ended.
TEST(BridgeTeardown, TerminateBeforeAnOperationThreadIsListedWaitsForIt)
{
    RunScene("Terminate while an operation thread is not yet listed", 1001, [](Scene& s) {
        std::unique_ptr<orva_test::BackgroundCall<bool>> terminated;  // goes after the entry is let go
        HeldEntry lastEntry("OperationArrivalThread", "exit from thread function");
        {
            OperationThreadSteering steering([&] {
                terminated = std::make_unique<orva_test::BackgroundCall<bool>>([&s] {
                    s.bridge->Terminate();
                    return WaitUntilDeliveryThreadsEnded(s.peer, 0);
                });
                // Time for a Terminate that does not wait for the thread to get past it.
                terminated->WaitFor(300);
            });
            ASSERT_EQ(s.Operation(), S_OK);
        }
        ASSERT_TRUE(terminated);
        EXPECT_TRUE(lastEntry.WaitUntilHeld(kStepLimitMs));
        lastEntry.Release();
        ASSERT_TRUE(terminated->WaitFor(kStepLimitMs));
        EXPECT_TRUE(terminated->Get()) << "Terminate returned while the operation thread still ran";
        EXPECT_EQ(s.peer.Count(PeerCall::NewOperation), 1u);
    });
}

// ---- the last reference goes inside a callback ----

struct LastReleaseCase {
    const char* name;
    Via via;
    bool terminateFirst;  // as the adaptor's context would: Terminate, then Release
};

void PrintTo(const LastReleaseCase& c, std::ostream* os)
{
    *os << c.name;
}

class BridgeLastReleaseInside : public testing::TestWithParam<LastReleaseCase> {};

TEST_P(BridgeLastReleaseInside, DeletesTheBridgeAndEnds)
{
    const LastReleaseCase c = GetParam();
    RunScene(c.name, 13, [c](Scene& s) {
        std::vector<std::unique_ptr<orva_test::BackgroundCall<HRESULT>>> calls;
        s.peer.HoldOn(CallOf(c.via));
        s.peer.SetAction(CallOf(c.via), [&s, c] {
            if (s.released.exchange(true))
                return;
            if (c.terminateFirst)
                s.bridge->Terminate();
            EXPECT_EQ(s.bridge->Release(), 0u);
        });
        Deliver(s, c.via, calls);
        if (c.via == Via::Job) {
            ASSERT_EQ(s.Policy(), S_OK);  // a second job, queued behind the one that lets go
        }
        ASSERT_TRUE(s.peer.WaitUntilHeld());
        s.peer.ReleaseHeld();
        ASSERT_TRUE(s.peer.WaitForFinished(CallOf(c.via), c.via == Via::Job ? 2 : 1));
        for (auto& call : calls) {
            ASSERT_TRUE(call->WaitFor(kStepLimitMs));
            EXPECT_EQ(call->Get(), S_OK);
        }
        EXPECT_TRUE(s.log.WaitFor(LogInfo, "VORNClientBridge::~VORNClientBridge", "Called"));
    });
}

INSTANTIATE_TEST_SUITE_P(Deliveries, BridgeLastReleaseInside,
                         testing::Values(LastReleaseCase{"ReleaseInsideAJob", Via::Job, false},
                                         LastReleaseCase{"TerminateAndReleaseInsideAJob", Via::Job, true},
                                         LastReleaseCase{"ReleaseInsideAnOperation", Via::Operation, false},
                                         LastReleaseCase{"TerminateAndReleaseInsideAnOperation", Via::Operation, true},
                                         LastReleaseCase{"ReleaseInsideAnIncident", Via::Incident, false},
                                         LastReleaseCase{"TerminateAndReleaseInsideAnIncident", Via::Incident, true}),
                         [](const testing::TestParamInfo<LastReleaseCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
