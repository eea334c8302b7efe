#pragma once
// Win32 threads for the communicator tests: a thread that runs posted jobs
// one after another and stays alive between them (a hand-out and a response
// hold belong to one thread and must outlive a single call), and threads
// started together and waited for with a limit.
#include "common/srwlock.h"
#include "common/unique_handle.h"

#include <windows.h>
#include <process.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace communicator_test {

class JobThread {
public:
    struct Job {
        std::function<void()> run;
        orva::unique_event done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        bool Wait(DWORD timeoutMs) const { return WaitForSingleObject(done.get(), timeoutMs) == WAIT_OBJECT_0; }
    };
    using JobRef = std::shared_ptr<Job>;

    JobThread() { m_thread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Run, this, 0, &m_id))); }
    // Ends after the jobs posted so far; a job that hangs is given a minute.
    ~JobThread()
    {
        Post(nullptr);
        if (m_thread && WaitForSingleObject(m_thread.get(), 60000) != WAIT_OBJECT_0)
            TerminateThread(m_thread.get(), 1);  // only ever after a failed test
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    JobRef Post(std::function<void()> run)
    {
        auto job = std::make_shared<Job>();
        job->run = std::move(run);
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            m_jobs.push_back(job);
        }
        ReleaseSemaphore(m_pending.get(), 1, nullptr);
        return job;
    }
    // Runs run on the thread and waits for it at most timeoutMs.
    bool Call(std::function<void()> run, DWORD timeoutMs = 30000) { return Post(std::move(run))->Wait(timeoutMs); }
    DWORD Id() const { return m_id; }

private:
    static unsigned __stdcall Run(void* self)
    {
        auto* me = static_cast<JobThread*>(self);
        for (;;) {
            WaitForSingleObject(me->m_pending.get(), INFINITE);
            JobRef job;
            {
                std::lock_guard<orva::SrwMutex> hold(me->m_lock);
                job = me->m_jobs.front();
                me->m_jobs.pop_front();
            }
            if (!job->run) {
                SetEvent(job->done.get());
                return 0;
            }
            job->run();
            SetEvent(job->done.get());
        }
    }

    orva::SrwMutex m_lock;
    std::deque<JobRef> m_jobs;
    orva::unique_handle m_pending{CreateSemaphoreW(nullptr, 0, 0x7fffffff, nullptr)};
    orva::unique_handle m_thread;
    unsigned m_id = 0;
};

struct ThreadStart {
    const std::function<void(int)>* body;
    int index;
};

inline unsigned __stdcall RunThreadStart(void* start)
{
    auto* s = static_cast<ThreadStart*>(start);
    (*s->body)(s->index);
    return 0;
}

// Starts count Win32 threads that run body(index) and waits for all of them.
inline bool RunThreads(int count, const std::function<void(int)>& body, DWORD timeoutMs = 120000)
{
    using Start = ThreadStart;
    std::deque<Start> starts;
    std::deque<orva::unique_handle> threads;
    for (int i = 0; i < count; ++i) {
        starts.push_back({&body, i});
        threads.emplace_back(
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &RunThreadStart, &starts.back(), 0, nullptr)));
        if (!threads.back())
            return false;
    }
    bool all = true;
    for (auto& t : threads)
        all = WaitForSingleObject(t.get(), timeoutMs) == WAIT_OBJECT_0 && all;
    if (!all) {
        // Only after a failed test: the threads must not outlive what they use.
        for (auto& t : threads)
            if (WaitForSingleObject(t.get(), 0) != WAIT_OBJECT_0)
                TerminateThread(t.get(), 1);
    }
    return all;
}

}  // namespace communicator_test
