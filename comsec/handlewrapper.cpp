#include "comsec/handlewrapper.h"

#include "comsec/trace.h"
#include "common/win32helpers.h"

namespace comsec {

BOOL HandleWrapper::Close() noexcept
{
    if (!handle_)
        return 0;
    const BOOL closed = ::CloseHandle(handle_);
    handle_ = nullptr;
    return closed;
}

HANDLE HandleWrapper::Detach() noexcept
{
    HANDLE held = handle_;
    handle_ = nullptr;
    return held;
}

void HandleWrapper::Reset(HANDLE handle) noexcept
{
    if (handle == handle_)
        return;
    Close();
    handle_ = handle;
}

CloseFileChangeHandleWrapper::~CloseFileChangeHandleWrapper()
{
    if (handle_ == INVALID_HANDLE_VALUE)
        return;
    if (!::FindCloseChangeNotification(handle_)) {
        const DWORD error = GetLastError();
        TraceNoThrow([&] { return FormatWin32Error(L"comsec::CloseFileChangeHandleWrapper()", error); });
    }
}

} // namespace comsec
