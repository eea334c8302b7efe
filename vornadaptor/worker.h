#pragma once
// One thread running queued jobs one at a time, in the order they came.

#include "common/unique_handle.h"

#include <atlstr.h>
#include <windows.h>

#include <deque>
#include <functional>
#include <memory>

class Worker {
public:
    using Job = std::function<void()>;
    using JobPtr = std::shared_ptr<Job>;
    // Told of the worker's own failures: (code, message).
    using ErrorCallback = std::function<void(long, const CString&)>;

    // Starts the thread. When it cannot start, the callback hears of it and
    // queued jobs never run.
    explicit Worker(const ErrorCallback& errorCallback);
    // Runs the jobs queued so far, then ends the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // An empty pointer is ignored (an empty item is the stop marker).
    void PushItem(const JobPtr& job);
    // Queues the stop marker and waits for the thread. Never on the worker thread.
    void Stop();

private:
    static unsigned __stdcall ThreadProc(void* worker);
    void Run();
    JobPtr PopItem();
    // The callback runs guarded: a failing report must not end a thread or a destructor.
    void ReportError(long code, const wchar_t* message) noexcept;

    std::deque<JobPtr> m_queue;
    CRITICAL_SECTION m_lock;
    CONDITION_VARIABLE m_wake;
    ErrorCallback m_errorCallback;
    orva::unique_handle m_thread;
};
