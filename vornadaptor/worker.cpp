#include "vornadaptor/worker.h"

#include "common/srwlock.h"
#include "vornadaptor/catchboundary.h"
#include "vornadaptor/vornlog.h"

#include <process.h>

#include <cerrno>
#include <deque>

struct Worker::Queue {
    explicit Queue(const ErrorCallback& callback) : errorCallback(callback) {}

    void Push(JobPtr item)
    {
        std::lock_guard<orva::SrwMutex> hold(lock);
        items.push_back(std::move(item));
        wake.notify_all();  // one consumer: the thread
    }

    JobPtr PopItem()
    {
        std::unique_lock<orva::SrwMutex> hold(lock);
        // The SRW wait ends only with an item (or its time limit, which is then waited again).
        while (!wake.wait_for(hold, INFINITE, [&] { return !items.empty(); })) {
        }
        JobPtr item = std::move(items.front());
        items.pop_front();
        return item;
    }

    void Run()
    {
        VORN_LOG(LogInfo, "Worker::Run", L"Called");
        for (;;) {
            JobPtr job = PopItem();
            if (!job)
                break;
            // A job that throws is logged and the queue goes on.
            RunThreadGuarded(VORN_HERE("Worker::Run"), [&job] { (*job)(); });
            job.reset();
        }
        VORN_LOG(LogInfo, "Worker::Run", L"Finished");
    }

    // Never under the lock: the callback may queue a job. Guarded: a failing
    // report must not end a thread or a destructor.
    void ReportError(long code, const wchar_t* message) noexcept
    {
        RunThreadGuarded(VORN_HERE("Worker::ReportError"), [&] { errorCallback(code, CString(message)); });
    }

    orva::SrwMutex lock;
    orva::SrwConditionVariable wake;
    std::deque<JobPtr> items;  // oldest first; an empty pointer is the stop marker
    ErrorCallback errorCallback;
};

Worker::Worker(const ErrorCallback& errorCallback) : m_queue(std::make_shared<Queue>(errorCallback))
{
    auto* shared = new std::shared_ptr<Queue>(m_queue);
    unsigned threadId = 0;
    m_thread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Worker::ThreadProc, shared, 0, &threadId)));
    if (!m_thread) {
        const long code = errno;
        delete shared;
        m_queue->ReportError(code, L"Worker::Workerfailed to create worker thread");
        return;
    }
    m_threadId = threadId;
}

Worker::~Worker()
{
    VORN_LOG(LogInfo, "Worker::~Worker", L"Called");
    if (m_thread) {
        Stop();
        // Closed here rather than by the owner, so that a failure can be reported.
        if (!CloseHandle(m_thread.release()))
            m_queue->ReportError(static_cast<long>(GetLastError()), L"Worker::~WorkerCloseHandle error");
    }
    // The queue, the callback and any job left go with the last of the worker and its thread.
}

void Worker::PushItem(const JobPtr& job)
{
    if (!job)
        return;
    m_queue->Push(job);
}

void Worker::Stop()
{
    VORN_LOG(LogInfo, "Worker::Stop", L"Called");
    RequestStop();
    if (IsCurrentThread()) {
        // Asked from one of its own jobs: waiting would be waiting for itself.
        VORN_LOG(LogInfo, "Worker::Stop", L"Finished");
        return;
    }
    VORN_LOG(LogInfo, "Worker::Stop", L"Waiting for worker thread to stop");
    DWORD waited = WaitForSingleObject(m_thread.get(), INFINITE);
    if (waited != WAIT_OBJECT_0)
        m_queue->ReportError(static_cast<long>(waited), L"Worker::StopWaitForSingleObject error");
    VORN_LOG(LogInfo, "Worker::Stop", L"Finished");
}

void Worker::RequestStop()
{
    m_queue->Push(JobPtr());
}

bool Worker::IsCurrentThread() const
{
    return m_thread && GetCurrentThreadId() == m_threadId;
}

bool Worker::HasEnded() const
{
    return !m_thread || WaitForSingleObject(m_thread.get(), 0) == WAIT_OBJECT_0;
}

unsigned __stdcall Worker::ThreadProc(void* queue)
{
    std::unique_ptr<std::shared_ptr<Queue>> shared(static_cast<std::shared_ptr<Queue>*>(queue));
    RunThreadGuarded(VORN_HERE("Worker::ThreadProc"), [&shared] { (*shared)->Run(); });
    return 0;
}
