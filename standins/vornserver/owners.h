// Owners of the COM and Win32 resources the stand-in holds. The stand-in
// is a separate DLL and keeps to its own small set instead of the product's.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <utility>

namespace vornstandin {

// One COM reference. Attach adopts a reference; the constructor from a raw
// pointer adds one.
template <class T>
class ComRef {
public:
    ComRef() = default;
    explicit ComRef(T* p) : p_(p) { if (p_) p_->AddRef(); }
    ComRef(const ComRef& o) : ComRef(o.p_) {}
    ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComRef& operator=(ComRef o) noexcept { std::swap(p_, o.p_); return *this; }
    ~ComRef() { Reset(); }

    static ComRef Attach(T* p) { ComRef r; r.p_ = p; return r; }
    void Reset() { if (T* p = std::exchange(p_, nullptr)) p->Release(); }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** Receive() { Reset(); return &p_; }

private:
    T* p_ = nullptr;
};

// One BSTR. The constructor copies the text; Attach adopts a BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const wchar_t* text) : b_(text ? SysAllocString(text) : nullptr) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    Bstr& operator=(Bstr&& o) noexcept { std::swap(b_, o.b_); return *this; }
    ~Bstr() { Reset(); }

    static Bstr Attach(BSTR b) { Bstr r; r.b_ = b; return r; }
    void Reset() { if (BSTR b = std::exchange(b_, nullptr)) SysFreeString(b); }
    BSTR Get() const { return b_; }
    BSTR Release() { return std::exchange(b_, nullptr); }
    BSTR* Receive() { Reset(); return &b_; }

private:
    BSTR b_ = nullptr;
};

// One SAFEARRAY (not locked). Copy makes a deep copy.
class SafeArray {
public:
    SafeArray() = default;
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;
    SafeArray(SafeArray&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    SafeArray& operator=(SafeArray&& o) noexcept { std::swap(a_, o.a_); return *this; }
    ~SafeArray() { Reset(); }

    static SafeArray Attach(SAFEARRAY* a) { SafeArray r; r.a_ = a; return r; }
    // A deep copy of a (null for null or when the copy fails).
    static SafeArray Copy(SAFEARRAY* a) {
        SafeArray r;
        if (a && FAILED(SafeArrayCopy(a, &r.a_))) r.a_ = nullptr;
        return r;
    }
    void Reset() { if (SAFEARRAY* a = std::exchange(a_, nullptr)) SafeArrayDestroy(a); }
    SAFEARRAY* Get() const { return a_; }
    SAFEARRAY* Release() { return std::exchange(a_, nullptr); }

private:
    SAFEARRAY* a_ = nullptr;
};

struct HandleCloser {
    void operator()(HANDLE h) const { if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct KeyCloser {
    void operator()(HKEY k) const { if (k) RegCloseKey(k); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

}  // namespace vornstandin
