#include "vornadaptor/worker.h"
#include "common/unique_handle.h"
#include "vornadaptor/vornlog.h"

#include "support/background_call.h"
#include "support/import_patch.h"
#include "support/log_capture.h"
#include "common/srwlock.h"

#include <atlexcept.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using orva_test::LogCapture;
using orva_test::LogEntry;

namespace {

// Holds its own copy of the text, so it stays valid after the callback has returned.
struct ErrorReport {
    long code;
    std::wstring message;
};

// Collects the worker's error reports.
struct ErrorSink {
    orva::SrwMutex lock;
    std::vector<ErrorReport> reports;
    // The callback keeps a pointer to this sink, so the sink has to be declared before the worker
    // that uses it.
    Worker::ErrorCallback Callback()
    {
        return [this](long code, const CString& message) {
            std::lock_guard<orva::SrwMutex> hold(lock);
            reports.push_back({code, std::wstring(message.GetString())});
        };
    }
};

// A latch the test opens; waits are bounded.
class Gate {
public:
    // Once open, a gate stays open, and later waits return at once.
    void Open()
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    // False means the time ran out. The flag is tested as well as the signal, so an Open that came
    // before the wait is not missed; Wait(0) merely asks for the state.
    bool Wait(int ms = 10000)
    {
        std::unique_lock<orva::SrwMutex> hold(m_lock);
        return m_changed.wait_for(hold, static_cast<DWORD>(ms), [&] { return m_open; });
    }

private:
    orva::SrwMutex m_lock;
    orva::SrwConditionVariable m_changed;
    bool m_open = false;
};

// Even an empty body gives a non-null job pointer. That differs from an empty JobPtr, which the
// worker ignores.
Worker::JobPtr MakeJob(std::function<void()> body)
{
    return std::make_shared<Worker::Job>(std::move(body));
}

TEST(Worker, RunsJobsInOrderOneAtATimeOnItsOwnThread)
{
    ErrorSink errors;
    orva::SrwMutex lock;
    std::vector<std::pair<char, DWORD>> ran;
    std::atomic<int> running{0};
    // The highest number of jobs seen inside their bodies together; it stays at 1 when they do not
    // overlap.
    std::atomic<int> mostAtOnce{0};
    {
        Worker worker(errors.Callback());
        for (char name : {'A', 'B', 'C'}) {
            // The name is captured by value because the loop variable has moved on or gone by the
            // time the job runs.
            worker.PushItem(MakeJob([&, name] {
                int now = ++running;
                mostAtOnce = std::max(mostAtOnce.load(), now);
                {
                    std::lock_guard<orva::SrwMutex> hold(lock);
                    ran.push_back({name, GetCurrentThreadId()});
                }
                --running;
            }));
        }
    }
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0].first, 'A');
    EXPECT_EQ(ran[1].first, 'B');
    EXPECT_EQ(ran[2].first, 'C');
    EXPECT_EQ(ran[0].second, ran[2].second);
    EXPECT_NE(ran[0].second, GetCurrentThreadId());
    EXPECT_EQ(mostAtOnce, 1);
    EXPECT_TRUE(errors.reports.empty());
}

TEST(Worker, EmptyJobPointerIsIgnored)
{
    ErrorSink errors;
    Gate ranAfter;
    Worker worker(errors.Callback());
    worker.PushItem(Worker::JobPtr());
    worker.PushItem(MakeJob([&] { ranAfter.Open(); }));
    // The second job can only run if the thread got past the empty pointer.
    EXPECT_TRUE(ranAfter.Wait());
}

TEST(Worker, StopReturnsOnlyAfterEveryQueuedJobRan)
{
    ErrorSink errors;
    Gate gate;
    Gate blocked;
    std::atomic<int> done{0};
    Worker worker(errors.Callback());
    worker.PushItem(MakeJob([&] {
        blocked.Open();
        gate.Wait();
    }));
    // Makes sure the first job occupies the thread, so the five that follow are queued behind it.
    ASSERT_TRUE(blocked.Wait());
    for (int i = 0; i < 5; ++i)
        worker.PushItem(MakeJob([&] { ++done; }));
    orva_test::BackgroundCall<int> stopper([&] {
        worker.Stop();
        return done.load();
    });
    // Whether Stop has already been entered or not, it must come back with all five jobs counted.
    gate.Open();
    ASSERT_TRUE(stopper.WaitFor(20000));
    EXPECT_EQ(stopper.Get(), 5);
}

TEST(Worker, JobPushedAfterStopNeverRunsAndIsReleasedWithTheWorker)
{
    ErrorSink errors;
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    bool ran = false;
    {
        Worker worker(errors.Callback());
        worker.Stop();
        worker.PushItem(MakeJob([&ran, sentinel] { ran = true; }));
        // Leaves the queued job's copy as the only owner, so watch tells whether the worker still
        // holds the job: alive while the worker exists, expired once it is gone.
        sentinel.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
}

// Takes the place of _beginthreadex and fails the way it does: returns 0 with the reason in errno,
// which the test expects as the reported code.
uintptr_t __cdecl FailingThreadStart(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*)
{
    errno = EAGAIN;
    return 0;
}

TEST(Worker, ThreadThatCannotStartIsReportedAndNeverWaitedFor)
{
    ErrorSink errors;
    LogCapture log;
    bool ran = false;
    {
        orva_test::ImportPatch patch("msvcrt.dll", "_beginthreadex", reinterpret_cast<void*>(&FailingThreadStart));
        // Without the patch a real thread would start and run the job.
        ASSERT_TRUE(patch.Applied());
        Worker worker(errors.Callback());
        worker.PushItem(MakeJob([&] { ran = true; }));
        EXPECT_TRUE(worker.HasEnded());
        EXPECT_FALSE(worker.IsCurrentThread());
    }
    EXPECT_FALSE(ran);
    ASSERT_EQ(errors.reports.size(), 1u);
    EXPECT_EQ(errors.reports[0].code, EAGAIN);
    EXPECT_EQ(errors.reports[0].message, L"Worker::Workerfailed to create worker thread");
    EXPECT_EQ(log.MessagesOf("Worker::~Worker"), std::vector<std::string>{"Called"});
    EXPECT_TRUE(log.EntriesOf("Worker::Stop").empty());
}

// Calling an empty std::function throws bad_function_call. ReportError has to catch and log it, so
// that constructing the worker still succeeds.
TEST(Worker, EmptyErrorCallbackIsContained)
{
    LogCapture log;
    {
        orva_test::ImportPatch patch("msvcrt.dll", "_beginthreadex", reinterpret_cast<void*>(&FailingThreadStart));
        Worker worker{Worker::ErrorCallback()};
    }
    EXPECT_TRUE(log.Has(LogError, "Worker::ReportError", "std::exception occured bad_function_call"));
}

TEST(Worker, DestroyingAnIdleWorkerLogsDestructorStopAndRunInOrder)
{
    ErrorSink errors;
    LogCapture log;
    {
        Worker worker(errors.Callback());
        // Waits until the thread is in its loop, so that the worker destroyed next is a running,
        // idle one.
        ASSERT_TRUE(log.WaitFor(LogInfo, "Worker::Run", "Called"));
    }
    std::vector<std::string> sequence;
    for (const LogEntry& e : log.Entries()) {
        // rfind with position 0 tests for a prefix. Of the thread's own entries only "Finished" is
        // kept, under a name of its own, which leaves five: one from the destructor, three from
        // Stop and one from the thread.
        if (e.function.rfind("Worker::", 0) == 0 && e.function != "Worker::Run")
            sequence.push_back(e.function + " " + e.message);
        else if (e.function == "Worker::Run" && e.message == "Finished")
            sequence.push_back("thread finished");
    }
    // The thread's "Finished" may come before or after "Waiting ...", but
    // always after the destructor's "Called" and before Stop's "Finished".
    auto at = [&](const std::string& text) {
        // Gives the index in the sequence; a text that is missing gives the size, which is beyond
        // any real index.
        return std::find(sequence.begin(), sequence.end(), text) - sequence.begin();
    };
    ASSERT_EQ(sequence.size(), 5u);
    EXPECT_EQ(sequence.front(), "Worker::~Worker Called");
    EXPECT_EQ(sequence.back(), "Worker::Stop Finished");
    EXPECT_LT(at("Worker::Stop Called"), at("Worker::Stop Waiting for worker thread to stop"));
    EXPECT_LT(at("Worker::~Worker Called"), at("thread finished"));
    EXPECT_LT(at("thread finished"), at("Worker::Stop Finished"));
}

TEST(Worker, KnowsItsOwnThreadAndWhenItHasEnded)
{
    ErrorSink errors;
    Worker worker(errors.Callback());
    Gate ran;
    std::atomic<bool> inside{false};
    worker.PushItem(MakeJob([&] {
        inside = worker.IsCurrentThread();
        ran.Open();
    }));
    ASSERT_TRUE(ran.Wait());
    EXPECT_TRUE(inside.load());
    EXPECT_FALSE(worker.IsCurrentThread());
    // An idle thread has not ended; only Stop brings that about.
    EXPECT_FALSE(worker.HasEnded());
    worker.Stop();
    EXPECT_TRUE(worker.HasEnded());
}

TEST(Worker, RequestStopReturnsAtOnceAndTheThreadEndsByItselfAfterTheQueue)
{
    ErrorSink errors;
    LogCapture log;
    Gate inside, leave, last;
    std::atomic<bool> firstDone{false};
    std::atomic<int> late{0};
    Worker worker(errors.Callback());
    worker.PushItem(MakeJob([&] {
        inside.Open();
        leave.Wait();
        firstDone = true;
    }));
    worker.PushItem(MakeJob([&] { last.Open(); }));
    ASSERT_TRUE(inside.Wait());
    worker.RequestStop();
    EXPECT_FALSE(firstDone.load());  // it did not wait for the job inside
    worker.PushItem(MakeJob([&] { ++late; }));
    leave.Open();
    EXPECT_TRUE(last.Wait());
    EXPECT_TRUE(log.WaitFor(LogInfo, "Worker::Run", "Finished"));
    EXPECT_EQ(late.load(), 0);
    EXPECT_TRUE(errors.reports.empty());
}

// Signals an event when it goes, to see when the worker lets go of what it held.
struct SignalOnRelease {
    // The event is borrowed and must outlive this object.
    explicit SignalOnRelease(HANDLE event) : event(event) {}
    ~SignalOnRelease() { SetEvent(event); }
    HANDLE event;
};

TEST(Worker, StopFromOneOfItsJobsDoesNotWaitForItself)
{
    ErrorSink errors;
    LogCapture log;
    Gate stopped, last;
    std::atomic<int> after{0};
    auto worker = std::make_unique<Worker>(errors.Callback());
    Worker* raw = worker.get();
    Gate queued;
    worker->PushItem(MakeJob([&, raw] {
        // Holds this job until the other two are queued, since jobs pushed after a stop do not
        // run.
        queued.Wait();
        raw->Stop();
        stopped.Open();
    }));
    worker->PushItem(MakeJob([&] { ++after; }));
    worker->PushItem(MakeJob([&] {
        ++after;
        last.Open();
    }));
    queued.Open();
    if (!stopped.Wait()) {
        worker.release();  // its thread waits for itself: destroying it would too
        FAIL() << "Stop from inside a job did not return";
    }
    ASSERT_TRUE(last.Wait());  // what was queued before the stop still runs
    EXPECT_EQ(after.load(), 2);
    EXPECT_TRUE(log.WaitFor(LogInfo, "Worker::Run", "Finished"));
    // That entry is written by a Stop that waits, which on the worker's own thread would never
    // return.
    EXPECT_FALSE(log.Has(LogInfo, "Worker::Stop", "Waiting for worker thread to stop"));
    EXPECT_TRUE(errors.reports.empty());
}

// The thread finishes the queue after the job that destroyed its worker, and
// the last of the two lets go of the queue and the callback.
TEST(Worker, DestroyedByOneOfItsJobsFinishesItsQueueAndLetsGo)
{
    orva::unique_event released(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(released);
    Gate queued, destroyed, last;
    std::atomic<int> after{0};
    auto sentinel = std::make_shared<SignalOnRelease>(released.get());
    auto* worker = new Worker([sentinel](long, const CString&) {});
    // Now only the error callback owns the sentinel, so the event is set when the last holder of
    // the callback lets go.
    sentinel.reset();
    std::atomic<DWORD> workerThread{0};
    worker->PushItem(MakeJob([&] {
        queued.Wait();
        // Noted before the delete, so the test can find the thread once the worker object is gone.
        workerThread = GetCurrentThreadId();
        delete worker;
        destroyed.Open();
    }));
    worker->PushItem(MakeJob([&] { ++after; }));
    worker->PushItem(MakeJob([&] {
        ++after;
        last.Open();
    }));
    queued.Open();
    // Released only once the thread has run everything and ended its loop.
    ASSERT_EQ(WaitForSingleObject(released.get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(destroyed.Wait(0));
    EXPECT_TRUE(last.Wait(0));
    EXPECT_EQ(after.load(), 2);
    // Nobody joins that thread: see it end before the next test.
    orva::unique_handle thread(OpenThread(SYNCHRONIZE, FALSE, workerThread.load()));
    // A failed OpenThread counts as ended, since the thread may be gone by now.
    EXPECT_TRUE(!thread || WaitForSingleObject(thread.get(), 10000) == WAIT_OBJECT_0);
}

// One way for a job to throw, and the text Worker::Run must log for it.
struct ThrowingJobCase {
    const char* name;
    std::function<void()> body;
    std::string logged;
};

class WorkerThrowingJob : public testing::TestWithParam<ThrowingJobCase> {};

// An exception escaping the worker thread would end the process.
TEST_P(WorkerThrowingJob, IsLoggedAndTheNextJobRuns)
{
    ErrorSink errors;
    LogCapture log;
    Gate next;
    {
        Worker worker(errors.Callback());
        worker.PushItem(MakeJob(GetParam().body));
        worker.PushItem(MakeJob([&] { next.Open(); }));
        // Opens only if the thread survived the job before it.
        EXPECT_TRUE(next.Wait());
    }
    EXPECT_TRUE(log.Has(LogError, "Worker::Run", GetParam().logged));
}

// A CAtlException is logged with its own HRESULT, E_OUTOFMEMORY giving 0x8007000e, and a standard
// exception with its what() text. The thrown int has neither. The empty callable throws only when
// it is called, on the worker's thread.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, WorkerThrowingJob,
    testing::Values(
        ThrowingJobCase{"Std", [] { throw std::runtime_error("job broke"); }, "std::exception occured job broke"},
        ThrowingJobCase{"Atl", [] { throw CAtlException(E_OUTOFMEMORY); }, "CAtlException occured hr=0x8007000e"},
        ThrowingJobCase{"Other", [] { throw 3; }, "Unknown exception occured"},
        ThrowingJobCase{"EmptyCallable", std::function<void()>(), "std::exception occured bad_function_call"}),
    [](const testing::TestParamInfo<ThrowingJobCase>& info) { return std::string(info.param.name); });

}  // namespace
