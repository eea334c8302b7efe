#include "vornadaptor/worker.h"

#include "vornadaptor/catchboundary.h"
#include "vornadaptor/vornlog.h"

#include <process.h>

#include <cerrno>

namespace {

class QueueLock {
public:
    explicit QueueLock(CRITICAL_SECTION& lock) : m_lock(lock) { EnterCriticalSection(&m_lock); }
    ~QueueLock() { LeaveCriticalSection(&m_lock); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    CRITICAL_SECTION& m_lock;
};

} // namespace

Worker::Worker(const ErrorCallback& errorCallback) : m_errorCallback(errorCallback)
{
    InitializeCriticalSection(&m_lock);
    InitializeConditionVariable(&m_wake);
    m_thread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Worker::ThreadProc, this, 0, nullptr)));
    if (!m_thread)
        ReportError(errno, L"Worker::Workerfailed to create worker thread");
}

Worker::~Worker()
{
    VORN_LOG(LogInfo, "Worker::~Worker", L"Called");
    if (m_thread) {
        Stop();
        // Closed here rather than by the owner, so that a failure can be reported.
        if (!CloseHandle(m_thread.release()))
            ReportError(static_cast<long>(GetLastError()), L"Worker::~WorkerCloseHandle error");
    }
    DeleteCriticalSection(&m_lock);
}

void Worker::PushItem(const JobPtr& job)
{
    if (!job)
        return;
    QueueLock hold(m_lock);
    m_queue.push_back(job);
    WakeConditionVariable(&m_wake);
}

void Worker::Stop()
{
    VORN_LOG(LogInfo, "Worker::Stop", L"Called");
    {
        QueueLock hold(m_lock);
        m_queue.push_back(JobPtr());
        WakeConditionVariable(&m_wake);
    }
    VORN_LOG(LogInfo, "Worker::Stop", L"Waiting for worker thread to stop");
    DWORD waited = WaitForSingleObject(m_thread.get(), INFINITE);
    if (waited != WAIT_OBJECT_0)
        ReportError(static_cast<long>(waited), L"Worker::StopWaitForSingleObject error");
    VORN_LOG(LogInfo, "Worker::Stop", L"Finished");
}

unsigned __stdcall Worker::ThreadProc(void* worker)
{
    RunThreadGuarded(VORN_HERE("Worker::ThreadProc"), [worker] { static_cast<Worker*>(worker)->Run(); });
    return 0;
}

void Worker::Run()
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

Worker::JobPtr Worker::PopItem()
{
    QueueLock hold(m_lock);
    while (m_queue.empty()) {
        if (!SleepConditionVariableCS(&m_wake, &m_lock, INFINITE))
            ReportError(static_cast<long>(GetLastError()), L"Worker::PopItemSleepConditionVariableCS error");
    }
    JobPtr item = std::move(m_queue.front());
    m_queue.pop_front();
    return item;
}

void Worker::ReportError(long code, const wchar_t* message) noexcept
{
    RunThreadGuarded(VORN_HERE("Worker::ReportError"), [&] { m_errorCallback(code, CString(message)); });
}
