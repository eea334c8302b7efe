/*
 * Closes change-notification handles for their owner, saving the error at once so that building
 * the trace text cannot overwrite it.
 */
#include "comsec/handlewrapper.h"

#include "comsec/trace.h"
#include "common/win32helpers.h"

namespace comsec {

void CloseFileChangeHandleWrapper::CloseTraced(HANDLE handle) noexcept
{
    if (!::FindCloseChangeNotification(handle)) {
        const DWORD error = GetLastError();
        TraceNoThrow([&] { return FormatWin32Error(L"comsec::CloseFileChangeHandleWrapper()", error); });
    }
}

}  // namespace comsec
