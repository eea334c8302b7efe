#pragma once
// Owners of the two kinds of handle the registration watch uses.
#include <windows.h>

namespace comsec {

// One kernel HANDLE; null means none.
class HandleWrapper {
public:
    HandleWrapper() noexcept = default;
    explicit HandleWrapper(HANDLE handle) noexcept : handle_(handle) {}
    ~HandleWrapper() { Close(); }
    HandleWrapper(const HandleWrapper&) = delete;
    HandleWrapper& operator=(const HandleWrapper&) = delete;

    // CloseHandle's result, or 0 when nothing was held.
    BOOL Close() noexcept;
    HANDLE Detach() noexcept;
    // Takes the new handle; the held one is closed unless it is the same.
    void Reset(HANDLE handle) noexcept;
    HANDLE Get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

// One change-notification handle; INVALID_HANDLE_VALUE means none.
class CloseFileChangeHandleWrapper {
public:
    explicit CloseFileChangeHandleWrapper(HANDLE handle) noexcept : handle_(handle) {}
    ~CloseFileChangeHandleWrapper();
    CloseFileChangeHandleWrapper(const CloseFileChangeHandleWrapper&) = delete;
    CloseFileChangeHandleWrapper& operator=(const CloseFileChangeHandleWrapper&) = delete;

    HANDLE Get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

} // namespace comsec
