#pragma once
// COM reference owners: CComPtr<T> holds one reference, CComQIPtr<T> also
// converts from any interface by QueryInterface.
//
// Trap: operator& releases the reference held before handing out the address,
// so never use it to pass an in/out interface pointer.
#include <type_traits>
#include <memory>
#include <utility>
#include <objbase.h>
#include "atlexcept.h"

template <class T>
class CComPtr {
public:
    T* p = nullptr;

    CComPtr() noexcept = default;
    CComPtr(std::nullptr_t) noexcept {}
    CComPtr(T* lp) noexcept : p(lp)
    {
        if (p)
            p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
    ~CComPtr() { Release(); }

    CComPtr& operator=(T* lp) noexcept
    {
        if (lp)
            lp->AddRef();  // before the release: lp may be kept alive only by p
        T* old = p;
        p = lp;
        if (old)
            old->Release();
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept
    {
        if (this != std::addressof(other)) {
            T* old = p;
            p = other.p;
            other.p = nullptr;
            if (old)
                old->Release();
        }
        return *this;
    }
    CComPtr& operator=(std::nullptr_t) noexcept
    {
        Release();
        return *this;
    }

    operator T*() const noexcept { return p; }
    T& operator*() const noexcept { return *p; }
    T* operator->() const noexcept { return p; }
    bool operator!() const noexcept { return p == nullptr; }

    // Address for an out parameter; what was held is released first.
    T** operator&() noexcept
    {
        Release();
        return &p;
    }

    bool operator==(std::nullptr_t) const noexcept { return p == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return p != nullptr; }
    bool operator==(T* other) const noexcept { return p == other; }
    bool operator!=(T* other) const noexcept { return p != other; }
    bool operator<(T* other) const noexcept { return p < other; }

    void Release() noexcept
    {
        T* old = p;
        p = nullptr;
        if (old)
            old->Release();
    }

    // Takes over a reference without AddRef.
    void Attach(T* lp) noexcept
    {
        T* old = p;
        p = lp;
        if (old)
            old->Release();  // also when old == lp: the caller handed over a reference of its own
    }
    // Hands the reference to the caller.
    T* Detach() noexcept
    {
        T* held = p;
        p = nullptr;
        return held;
    }

    HRESULT CopyTo(T** out) const noexcept
    {
        if (!out)
            return E_POINTER;
        *out = p;
        if (p)
            p->AddRef();
        return S_OK;
    }

    template <class Q>
    HRESULT QueryInterface(Q** out) const noexcept
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!p)
            return E_POINTER;
        return p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(out));
    }

    bool IsEqualObject(IUnknown* other) const noexcept
    {
        if (!p && !other)
            return true;
        if (!p || !other)
            return false;
        CComPtr<IUnknown> mine;
        CComPtr<IUnknown> theirs;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine.p));
        other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&theirs.p));
        return mine.p == theirs.p;
    }

    HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) noexcept
    {
        Release();
        return ::CoCreateInstance(clsid, outer, context, __uuidof(T), reinterpret_cast<void**>(&p));
    }
};

template <class T>
class CComQIPtr : public CComPtr<T> {
public:
    CComQIPtr() noexcept = default;
    CComQIPtr(std::nullptr_t) noexcept {}
    CComQIPtr(const CComQIPtr& other) noexcept : CComPtr<T>(other.p) {}
    CComQIPtr(CComQIPtr&& other) noexcept : CComPtr<T>(std::move(other)) {}

    // From a pointer of T or a class derived from it: a plain AddRef;
    // from any other interface: QueryInterface, null when it is refused.
    template <class U>
    CComQIPtr(U* lp) noexcept
    {
        assign(lp);
    }
    template <class U>
    CComQIPtr(const CComPtr<U>& other) noexcept
    {
        assign(other.p);
    }

    CComQIPtr& operator=(const CComQIPtr& other) noexcept
    {
        CComPtr<T>::operator=(other.p);
        return *this;
    }
    CComQIPtr& operator=(CComQIPtr&& other) noexcept
    {
        CComPtr<T>::operator=(std::move(other));
        return *this;
    }
    CComQIPtr& operator=(std::nullptr_t) noexcept
    {
        this->Release();
        return *this;
    }
    template <class U>
    CComQIPtr& operator=(U* lp) noexcept
    {
        assign(lp);
        return *this;
    }
    template <class U>
    CComQIPtr& operator=(const CComPtr<U>& other) noexcept
    {
        assign(other.p);
        return *this;
    }

private:
    template <class U>
    void assign(U* lp) noexcept
    {
        if constexpr (std::is_base_of_v<T, U>) {
            CComPtr<T>::operator=(static_cast<T*>(lp));
        } else {
            T* queried = nullptr;
            if (lp)
                lp->QueryInterface(__uuidof(T), reinterpret_cast<void**>(&queried));
            this->Attach(queried);
        }
    }
};
