#pragma once
// A readers-writer lock built from two semaphores, so that whoever took it
// need not be the thread that releases it: the host may Lock on one thread
// and Unlock on another. Readers are preferred: a writer waits while any
// reader is inside. Not re-entrant; waits have no time limit.
#include "client/exports.h"
#include "common/unique_handle.h"

#include <windows.h>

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
    orva::unique_handle countSemaphore;  // guards readerCount
    orva::unique_handle writeSemaphore;  // a writer, or the readers as a group
    unsigned int readerCount = 0;
};
