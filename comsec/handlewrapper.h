#pragma once
// Owners of the two kinds of handle the registration watch uses, with the
// names and operations the watch is written against, on the one owner
// template of common/unique_handle.h.
#include <windows.h>

#include "common/unique_handle.h"

namespace comsec {

// One kernel HANDLE; null means none.
class HandleWrapper {
public:
    HandleWrapper() noexcept = default;
    explicit HandleWrapper(HANDLE handle) noexcept : handle_(handle) {}
    HandleWrapper(const HandleWrapper&) = delete;
    HandleWrapper& operator=(const HandleWrapper&) = delete;

    // CloseHandle's result, or 0 when nothing was held.
    BOOL Close() noexcept { return handle_.close(); }
    HANDLE Detach() noexcept { return handle_.release(); }
    // Takes the new handle; the held one is closed unless it is the same.
    void Reset(HANDLE handle) noexcept { handle_.reset(handle); }
    HANDLE Get() const noexcept { return handle_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

private:
    orva::unique_handle handle_;
};

// One change-notification handle; INVALID_HANDLE_VALUE means none. A failed
// close is traced.
class CloseFileChangeHandleWrapper {
public:
    explicit CloseFileChangeHandleWrapper(HANDLE handle) noexcept : handle_(handle) {}
    CloseFileChangeHandleWrapper(const CloseFileChangeHandleWrapper&) = delete;
    CloseFileChangeHandleWrapper& operator=(const CloseFileChangeHandleWrapper&) = delete;

    HANDLE Get() const noexcept { return handle_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

private:
    static void CloseTraced(HANDLE handle) noexcept;

    orva::unique_any<HANDLE, &CloseFileChangeHandleWrapper::CloseTraced, -1> handle_;
};

}  // namespace comsec
