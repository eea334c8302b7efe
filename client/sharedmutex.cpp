#include "client/sharedmutex.h"

#include "common/blyexception.h"

namespace {

HANDLE NewBinarySemaphore()
{
    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    if (!semaphore)
        throw CBlyException(HRESULT_FROM_WIN32(GetLastError()), "SharedMutex: no semaphore");
    return semaphore;
}

}  // namespace

SharedMutex::SharedMutex() : countSemaphore(NewBinarySemaphore()), writeSemaphore(NewBinarySemaphore()) {}

// The members close writeSemaphore, then countSemaphore.
SharedMutex::~SharedMutex() = default;

void SharedMutex::Lock()
{
    WaitForSingleObject(writeSemaphore.get(), INFINITE);
}

void SharedMutex::Unlock()
{
    ReleaseSemaphore(writeSemaphore.get(), 1, nullptr);
}

void SharedMutex::LockShared()
{
    WaitForSingleObject(countSemaphore.get(), INFINITE);
    if (++readerCount == 1)
        WaitForSingleObject(writeSemaphore.get(), INFINITE);
    ReleaseSemaphore(countSemaphore.get(), 1, nullptr);
}

void SharedMutex::UnlockShared()
{
    WaitForSingleObject(countSemaphore.get(), INFINITE);
    if (readerCount > 0 && --readerCount == 0)
        ReleaseSemaphore(writeSemaphore.get(), 1, nullptr);
    ReleaseSemaphore(countSemaphore.get(), 1, nullptr);
}
