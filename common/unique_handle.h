#pragma once
// One owner template for every kind of Win32 handle: the close function and
// the value that means "none" are its parameters, so each kind is one line.
//
// Trap: put() closes what is held before it hands out the address; use
// addressof() for a parameter that reads the held value as well.
#include <cstdint>
#include <type_traits>
#include <utility>
#include <windows.h>
#include <oleauto.h>

namespace orva {

template <typename T, auto Close, std::intptr_t Invalid = 0>
class unique_any {
public:
    using pointer = T;

    static T invalid() noexcept
    {
        if constexpr (std::is_pointer_v<T>)
            return reinterpret_cast<T>(Invalid);
        else
            return static_cast<T>(Invalid);
    }

    unique_any() noexcept = default;
    explicit unique_any(T value) noexcept : m_value(value) {}
    unique_any(unique_any&& other) noexcept : m_value(other.release()) {}
    unique_any& operator=(unique_any&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;
    ~unique_any() { reset(); }

    T get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != invalid(); }

    // Closes the held value (unless it is the new one) and holds value.
    void reset(T value = invalid()) noexcept
    {
        const T old = m_value;
        m_value = value;
        if (old != invalid() && old != value)
            Close(old);
    }

    // Closes the held value now: the close function's result, or a zero one
    // when nothing was held.
    auto close() noexcept
    {
        using Result = decltype(Close(invalid()));
        const T old = release();
        if (old == invalid())
            return Result{};
        return Close(old);
    }

    // Hands the value to the caller without closing it.
    T release() noexcept
    {
        const T held = m_value;
        m_value = invalid();
        return held;
    }

    // Address for an out parameter; the held value is closed first.
    T* put() noexcept
    {
        reset();
        return &m_value;
    }
    T* addressof() noexcept { return &m_value; }

    void swap(unique_any& other) noexcept { std::swap(m_value, other.m_value); }

private:
    T m_value = invalid();
};

using unique_handle = unique_any<HANDLE, &::CloseHandle>;
using unique_file = unique_any<HANDLE, &::CloseHandle, -1>;
using unique_event = unique_any<HANDLE, &::CloseHandle>;
using unique_mutex = unique_any<HANDLE, &::CloseHandle>;
using unique_hkey = unique_any<HKEY, &::RegCloseKey>;
using unique_hmodule = unique_any<HMODULE, &::FreeLibrary>;
using unique_change_notification = unique_any<HANDLE, &::FindCloseChangeNotification, -1>;
using unique_find = unique_any<HANDLE, &::FindClose, -1>;
using unique_local_mem = unique_any<HLOCAL, &::LocalFree>;
// Destroys the array (not locked) and its elements.
using unique_safearray = unique_any<SAFEARRAY*, &::SafeArrayDestroy>;
// One SafeArrayLock of an array owned elsewhere: take it only after the lock
// succeeded.
using unique_safearray_lock = unique_any<SAFEARRAY*, &::SafeArrayUnlock>;
// One SafeArrayAccessData of an array owned elsewhere, likewise.
using unique_safearray_access = unique_any<SAFEARRAY*, &::SafeArrayUnaccessData>;

}  // namespace orva
