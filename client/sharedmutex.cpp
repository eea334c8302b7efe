#include "client/sharedmutex.h"

#include "common/blyexception.h"

#include <climits>

namespace {

HANDLE NewSemaphore()
{
    // Starts empty: it only ever passes the lock from a leaving holder to a waiter.
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    if (!semaphore)
        throw CBlyException(HRESULT_FROM_WIN32(GetLastError()), "SharedMutex: no semaphore");
    return semaphore;
}

}  // namespace

void SharedMutex::Gate::Enter()
{
    if (users.fetch_add(1) > 0)
        WaitForSingleObject(semaphore.get(), INFINITE);
}

void SharedMutex::Gate::Leave()
{
    long held = users.load();
    do {
        if (held <= 0)
            return;  // not held: nothing to release
    } while (!users.compare_exchange_weak(held, held - 1));
    if (held > 1)
        ReleaseSemaphore(semaphore.get(), 1, nullptr);  // hands the lock to one waiter
}

SharedMutex::SharedMutex()
{
    countSemaphore.semaphore.reset(NewSemaphore());
    writeSemaphore.semaphore.reset(NewSemaphore());
}

// The members close writeSemaphore, then countSemaphore.
SharedMutex::~SharedMutex() = default;

void SharedMutex::Lock()
{
    writeSemaphore.Enter();
}

void SharedMutex::Unlock()
{
    writeSemaphore.Leave();
}

void SharedMutex::LockShared()
{
    countSemaphore.Enter();
    if (++readerCount == 1)
        writeSemaphore.Enter();
    countSemaphore.Leave();
}

void SharedMutex::UnlockShared()
{
    countSemaphore.Enter();
    if (readerCount > 0 && --readerCount == 0)
        writeSemaphore.Leave();
    countSemaphore.Leave();
}
