#pragma once
// A readers-writer lock built from two semaphores, so that whoever took it
// need not be the thread that releases it: the host may Lock on one thread
// and Unlock on another. Readers are preferred: a writer waits while any
// reader is inside. Not re-entrant; waits have no time limit.
//
// Each semaphore sits behind a count of its holders and waiters, so that a
// lock nobody contends is taken and released without a kernel call (every
// wait or release of a kernel object is a round trip to the kernel, under
// Wine to its server); the semaphore is waited on only by a thread that
// finds the lock taken. An unlock of a lock nobody holds does nothing.
#include "client/exports.h"
#include "common/unique_handle.h"

#include <windows.h>

#include <atomic>

class ORVACOM_CLASS SharedMutex {
public:
    // Throws CBlyException when a semaphore cannot be made.
    SharedMutex();
    virtual ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock();
    void Unlock();
    void LockShared();
    void UnlockShared();

    // For std::lock_guard and std::shared_lock.
    void lock() { Lock(); }
    void unlock() { Unlock(); }
    void lock_shared() { LockShared(); }
    void unlock_shared() { UnlockShared(); }

private:
    // A semaphore with its count: 0 free, 1 held, more: held with waiters.
    struct Gate {
        orva::unique_handle semaphore;
        std::atomic<long> users{0};
        void Enter();
        void Leave();
    };

    Gate countSemaphore;  // guards readerCount
    Gate writeSemaphore;  // a writer, or the readers as a group
    unsigned int readerCount = 0;
};
