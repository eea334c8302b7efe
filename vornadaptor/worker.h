#pragma once
// One thread running queued jobs one at a time, in the order they came.

#include "common/unique_handle.h"

#include <atlstr.h>
#include <windows.h>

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
    // Runs the jobs queued so far, then ends the thread. From one of the
    // worker's own jobs it does not wait: the thread runs what is queued after
    // that job and then ends by itself.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // An empty pointer is ignored (an empty item is the stop marker).
    void PushItem(const JobPtr& job);
    // Queues the stop marker and waits for the thread; from one of its own
    // jobs it only queues the marker.
    void Stop();
    // Queues the stop marker and returns at once: the thread runs what is
    // queued before it and then ends by itself.
    void RequestStop();
    // True inside one of this worker's jobs.
    bool IsCurrentThread() const;
    // True once its thread has ended, or when it never started.
    bool HasEnded() const;

private:
    // The queue with its lock and the error callback, shared with the thread:
    // a job may destroy its worker, and the thread then still needs them.
    struct Queue;

    static unsigned __stdcall ThreadProc(void* queue);

    std::shared_ptr<Queue> m_queue;
    orva::unique_handle m_thread;
    DWORD m_threadId = 0;
};
