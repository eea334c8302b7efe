#pragma once
// CComSafeArray<T>: owner of one SAFEARRAY (m_psa, null when none) of BYTE,
// LONG/INT, BSTR, VARIANT and the other automation types below. An array that
// the owner creates, copies or attaches is locked once for as long as it is
// held, so its data stays in place while elements are read through GetAt.
//
// Traps:
// - Constructing or assigning from a SAFEARRAY* copies it; Attach adopts it.
//   When Attach refuses an array (null, or another element type) it throws and
//   the array stays the caller's.
// - GetSafeArrayPtr destroys the held array before it hands out the address;
//   the array that arrives is adopted as it is, unlocked and with its element
//   type unchecked (check GetType() before trusting it).
// - MultiDimGetAt hands out copies: a BSTR the caller frees, a VARIANT the
//   caller clears (the VARIANT passed in must be initialised; it is cleared).
// - SetAt and Add copy by default; with copy = FALSE the array takes over the
//   BSTR or VARIANT.
#include <cstring>
#include <memory>
#include <utility>
#include <windows.h>
#include <oleauto.h>
#include "atlexcept.h"

namespace atl_detail {

template <class T, VARTYPE VT>
struct PlainElement {
    static constexpr VARTYPE type = VT;
    static constexpr bool plain = true;
    static HRESULT copy(T& target, const T& source) noexcept
    {
        target = source;
        return S_OK;
    }
    static void clear(T&) noexcept {}
    static void* forPut(const T& value) noexcept { return const_cast<T*>(&value); }
};

template <class T>
struct SafeArrayElement;

template <>
struct SafeArrayElement<CHAR> : PlainElement<CHAR, VT_I1> {
};
template <>
struct SafeArrayElement<BYTE> : PlainElement<BYTE, VT_UI1> {
};
template <>
struct SafeArrayElement<SHORT> : PlainElement<SHORT, VT_I2> {
};
template <>
struct SafeArrayElement<USHORT> : PlainElement<USHORT, VT_UI2> {
};
template <>
struct SafeArrayElement<INT> : PlainElement<INT, VT_I4> {
};
template <>
struct SafeArrayElement<UINT> : PlainElement<UINT, VT_UI4> {
};
template <>
struct SafeArrayElement<LONG> : PlainElement<LONG, VT_I4> {
};
template <>
struct SafeArrayElement<ULONG> : PlainElement<ULONG, VT_UI4> {
};
template <>
struct SafeArrayElement<LONGLONG> : PlainElement<LONGLONG, VT_I8> {
};
template <>
struct SafeArrayElement<ULONGLONG> : PlainElement<ULONGLONG, VT_UI8> {
};
template <>
struct SafeArrayElement<FLOAT> : PlainElement<FLOAT, VT_R4> {
};
template <>
struct SafeArrayElement<DOUBLE> : PlainElement<DOUBLE, VT_R8> {
};

template <>
struct SafeArrayElement<BSTR> {
    static constexpr VARTYPE type = VT_BSTR;
    static constexpr bool plain = false;
    // Keeps the length, embedded NULs included.
    static HRESULT copy(BSTR& target, const BSTR& source) noexcept
    {
        if (!source) {
            target = nullptr;
            return S_OK;
        }
        target = ::SysAllocStringByteLen(reinterpret_cast<const char*>(source), ::SysStringByteLen(source));
        return target ? S_OK : E_OUTOFMEMORY;
    }
    static void clear(BSTR& value) noexcept
    {
        ::SysFreeString(value);
        value = nullptr;
    }
    static void* forPut(const BSTR& value) noexcept { return value; }
};

template <>
struct SafeArrayElement<VARIANT> {
    static constexpr VARTYPE type = VT_VARIANT;
    static constexpr bool plain = false;
    static HRESULT copy(VARIANT& target, const VARIANT& source) noexcept
    {
        ::VariantInit(&target);
        return ::VariantCopy(&target, const_cast<VARIANT*>(&source));
    }
    static void clear(VARIANT& value) noexcept { ::VariantClear(&value); }
    static void* forPut(const VARIANT& value) noexcept { return const_cast<VARIANT*>(&value); }
};

// The element type of an array, also for arrays made without FADF_HAVEVARTYPE.
inline HRESULT actualVartype(const SAFEARRAY* array, VARTYPE* type) noexcept
{
    if (!array || !type)
        return E_INVALIDARG;
    if (SUCCEEDED(::SafeArrayGetVartype(const_cast<SAFEARRAY*>(array), type)))
        return S_OK;
    const USHORT f = array->fFeatures;
    if (f & FADF_BSTR)
        *type = VT_BSTR;
    else if (f & FADF_VARIANT)
        *type = VT_VARIANT;
    else if (f & FADF_DISPATCH)
        *type = VT_DISPATCH;
    else if (f & FADF_UNKNOWN)
        *type = VT_UNKNOWN;
    else if (f & FADF_RECORD)
        *type = VT_RECORD;
    else
        return E_INVALIDARG;
    return S_OK;
}

}  // namespace atl_detail

class CComSafeArrayBound : public SAFEARRAYBOUND {
public:
    CComSafeArrayBound(ULONG count = 0, LONG lowerBound = 0) noexcept
    {
        cElements = count;
        lLbound = lowerBound;
    }
    CComSafeArrayBound& operator=(ULONG count) noexcept
    {
        cElements = count;
        lLbound = 0;
        return *this;
    }
    ULONG GetCount() const noexcept { return cElements; }
    ULONG SetCount(ULONG count) noexcept { return cElements = count; }
    LONG GetLowerBound() const noexcept { return lLbound; }
    LONG SetLowerBound(LONG lowerBound) noexcept { return lLbound = lowerBound; }
    LONG GetUpperBound() const noexcept { return lLbound + static_cast<LONG>(cElements) - 1; }
};
static_assert(sizeof(CComSafeArrayBound) == sizeof(SAFEARRAYBOUND), "bounds are passed as arrays");

template <class T>
class CComSafeArray {
    using Element = atl_detail::SafeArrayElement<T>;

public:
    LPSAFEARRAY m_psa = nullptr;

    CComSafeArray() noexcept = default;
    explicit CComSafeArray(ULONG count, LONG lowerBound = 0) { check(Create(count, lowerBound)); }
    explicit CComSafeArray(const SAFEARRAYBOUND& bound) { check(Create(&bound, 1)); }
    CComSafeArray(const SAFEARRAYBOUND* bounds, UINT dimensions) { check(Create(bounds, dimensions)); }
    // A copy of source; throws E_INVALIDARG for a null array or another element type.
    explicit CComSafeArray(const SAFEARRAY* source) { check(CopyFrom(source)); }
    CComSafeArray(const CComSafeArray& other)
    {
        if (other.m_psa)
            check(CopyFrom(other.m_psa));
    }
    CComSafeArray(CComSafeArray&& other) noexcept : m_psa(other.m_psa), m_locked(other.m_locked)
    {
        other.m_psa = nullptr;
        other.m_locked = false;
    }
    ~CComSafeArray() { Destroy(); }

    CComSafeArray& operator=(const CComSafeArray& other)
    {
        if (this != std::addressof(other)) {
            if (other.m_psa)
                check(CopyFrom(other.m_psa));
            else
                check(Destroy());
        }
        return *this;
    }
    CComSafeArray& operator=(const SAFEARRAY* source)
    {
        if (source != m_psa)
            check(CopyFrom(source));
        return *this;
    }
    CComSafeArray& operator=(CComSafeArray&& other) noexcept
    {
        if (this != std::addressof(other)) {
            Destroy();
            m_psa = other.m_psa;
            m_locked = other.m_locked;
            other.m_psa = nullptr;
            other.m_locked = false;
        }
        return *this;
    }

    operator LPSAFEARRAY() const noexcept { return m_psa; }

    // The element type this owner holds.
    static constexpr VARTYPE ElementType() noexcept { return Element::type; }

    // Replaces the held array by a new one, locked once.
    HRESULT Create(ULONG count = 0, LONG lowerBound = 0) noexcept
    {
        SAFEARRAYBOUND bound{count, lowerBound};
        return Create(&bound, 1);
    }
    HRESULT Create(const SAFEARRAYBOUND* bounds, UINT dimensions = 1) noexcept
    {
        if (!bounds || dimensions == 0)
            return E_INVALIDARG;
        HRESULT hr = Destroy();
        if (FAILED(hr))
            return hr;
        SAFEARRAY* made = ::SafeArrayCreate(Element::type, dimensions, const_cast<SAFEARRAYBOUND*>(bounds));
        if (!made)
            return E_OUTOFMEMORY;
        hr = ::SafeArrayLock(made);
        if (FAILED(hr)) {
            ::SafeArrayDestroy(made);
            return hr;
        }
        m_psa = made;
        m_locked = true;
        return S_OK;
    }

    HRESULT Destroy() noexcept
    {
        if (!m_psa)
            return S_OK;
        const bool wasLocked = m_locked;
        HRESULT hr = Unlock();
        if (FAILED(hr))
            return hr;
        hr = ::SafeArrayDestroy(m_psa);
        if (FAILED(hr)) {
            if (wasLocked)
                relock();
            return hr;
        }
        m_psa = nullptr;
        return S_OK;
    }

    // Adopts source (same element type required) and locks it.
    HRESULT Attach(const SAFEARRAY* source)
    {
        checkType(source);
        if (source == m_psa)
            return S_OK;
        HRESULT hr = Destroy();
        if (FAILED(hr))
            return hr;
        m_psa = const_cast<SAFEARRAY*>(source);
        hr = ::SafeArrayLock(m_psa);
        m_locked = SUCCEEDED(hr);
        return hr;
    }
    // Unlocks the array and hands it to the caller.
    LPSAFEARRAY Detach() noexcept
    {
        Unlock();
        SAFEARRAY* held = m_psa;
        m_psa = nullptr;
        return held;
    }

    // Replaces the held array by a copy of source (same element type required).
    HRESULT CopyFrom(const SAFEARRAY* source)
    {
        checkType(source);
        SAFEARRAY* copy = nullptr;
        HRESULT hr = ::SafeArrayCopy(const_cast<SAFEARRAY*>(source), &copy);
        if (FAILED(hr))
            return hr;
        if (!copy)
            return E_OUTOFMEMORY;
        hr = ::SafeArrayLock(copy);
        if (SUCCEEDED(hr))
            hr = Destroy();
        if (FAILED(hr)) {
            ::SafeArrayUnlock(copy);
            ::SafeArrayDestroy(copy);
            return hr;
        }
        m_psa = copy;
        m_locked = true;
        return S_OK;
    }
    // A new copy for the caller; null when none is held.
    HRESULT CopyTo(LPSAFEARRAY* out) const noexcept
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        return m_psa ? ::SafeArrayCopy(m_psa, out) : S_OK;
    }

    LPSAFEARRAY* GetSafeArrayPtr() noexcept
    {
        Destroy();
        m_psa = nullptr;
        m_locked = false;
        return &m_psa;
    }

    // The element type of the held array.
    VARTYPE GetType() const
    {
        VARTYPE type = VT_EMPTY;
        check(atl_detail::actualVartype(m_psa, &type));
        return type;
    }
    UINT GetDimensions() const noexcept { return m_psa ? ::SafeArrayGetDim(m_psa) : 0; }
    // dimension counts from 0.
    LONG GetLowerBound(UINT dimension = 0) const
    {
        LONG bound = 0;
        check(::SafeArrayGetLBound(m_psa, dimension + 1, &bound));
        return bound;
    }
    LONG GetUpperBound(UINT dimension = 0) const
    {
        LONG bound = 0;
        check(::SafeArrayGetUBound(m_psa, dimension + 1, &bound));
        return bound;
    }
    // 0 when there is no array or no such dimension.
    ULONG GetCount(UINT dimension = 0) const noexcept
    {
        LONG lower = 0;
        LONG upper = 0;
        if (FAILED(::SafeArrayGetLBound(m_psa, dimension + 1, &lower)) ||
            FAILED(::SafeArrayGetUBound(m_psa, dimension + 1, &upper)))
            return 0;
        return static_cast<ULONG>(upper - lower + 1);
    }
    bool IsSizable() const noexcept { return m_psa && !(m_psa->fFeatures & FADF_FIXEDSIZE); }

    // Changes the count of the last dimension; elements cut off are freed.
    HRESULT Resize(ULONG count, LONG lowerBound = 0) noexcept
    {
        SAFEARRAYBOUND bound{count, lowerBound};
        return Resize(&bound);
    }
    HRESULT Resize(const SAFEARRAYBOUND* bound) noexcept
    {
        if (!m_psa)
            return Create(bound, 1);
        if (!bound)
            return E_INVALIDARG;
        if (!IsSizable())
            return E_FAIL;
        HRESULT hr = Unlock();
        if (FAILED(hr))
            return hr;
        hr = ::SafeArrayRedim(m_psa, const_cast<SAFEARRAYBOUND*>(bound));
        relock();
        return hr;
    }

    // Bound-checked access to an element of a one-dimensional array; an index
    // outside the bounds throws E_INVALIDARG, a failed bound query its HRESULT.
    T& GetAt(LONG index) const { return *element(index); }
    T& operator[](LONG index) const { return GetAt(index); }
    T& operator[](int index) const { return GetAt(static_cast<LONG>(index)); }

    HRESULT SetAt(LONG index, const T& value, BOOL copy = TRUE)
    {
        if (!m_psa || ::SafeArrayGetDim(m_psa) != 1 || !elementsFit())
            return E_INVALIDARG;
        LONG lower = 0;
        LONG upper = 0;
        HRESULT hr = ::SafeArrayGetLBound(m_psa, 1, &lower);
        if (SUCCEEDED(hr))
            hr = ::SafeArrayGetUBound(m_psa, 1, &upper);
        if (FAILED(hr))
            return hr;
        if (index < lower || index > upper)
            return E_INVALIDARG;
        T& slot = static_cast<T*>(m_psa->pvData)[index - lower];
        T stored;
        if (copy) {
            hr = Element::copy(stored, value);
            if (FAILED(hr))
                return hr;
        } else {
            std::memcpy(static_cast<void*>(&stored), &value, sizeof(T));
        }
        Element::clear(slot);
        std::memcpy(static_cast<void*>(&slot), &stored, sizeof(T));
        return S_OK;
    }

    // Appends one element to a one-dimensional array (made when none is held).
    HRESULT Add(const T& value, BOOL copy = TRUE)
    {
        ULONG count = 0;
        LONG lower = 0;
        HRESULT hr = grow(1, count, lower);
        if (FAILED(hr))
            return hr;
        hr = SetAt(lower + static_cast<LONG>(count), value, copy);
        if (FAILED(hr))
            Resize(count, lower);
        return hr;
    }
    HRESULT Add(ULONG number, const T* values, BOOL copy = TRUE)
    {
        if (number == 0)
            return S_OK;
        if (!values)
            return E_INVALIDARG;
        ULONG count = 0;
        LONG lower = 0;
        HRESULT hr = grow(number, count, lower);
        if (FAILED(hr))
            return hr;
        for (ULONG i = 0; i < number && SUCCEEDED(hr); ++i)
            hr = SetAt(lower + static_cast<LONG>(count + i), values[i], copy);
        if (FAILED(hr))
            Resize(count, lower);
        return hr;
    }

    // indices: one per dimension, the first dimension's first.
    HRESULT MultiDimGetAt(const LONG* indices, T& value) const
    {
        if (!indices)
            return E_INVALIDARG;
        if (!m_psa || !elementsFit())
            return E_INVALIDARG;
        if constexpr (Element::plain) {
            return ::SafeArrayGetElement(m_psa, const_cast<LONG*>(indices), &value);
        } else {
            T got;
            std::memset(static_cast<void*>(&got), 0, sizeof(T));
            const HRESULT hr = ::SafeArrayGetElement(m_psa, const_cast<LONG*>(indices), &got);
            if (FAILED(hr))
                return hr;
            if constexpr (Element::type == VT_VARIANT)
                Element::clear(value);
            std::memcpy(static_cast<void*>(&value), &got, sizeof(T));
            return S_OK;
        }
    }
    // The array stores its own copy of value.
    HRESULT MultiDimSetAt(const LONG* indices, const T& value)
    {
        if (!indices)
            return E_INVALIDARG;
        if (!m_psa || !elementsFit())
            return E_INVALIDARG;
        return ::SafeArrayPutElement(m_psa, const_cast<LONG*>(indices), Element::forPut(value));
    }

private:
    bool m_locked = false;

    static void check(HRESULT hr)
    {
        if (FAILED(hr))
            AtlThrow(hr);
    }

    static void checkType(const SAFEARRAY* source)
    {
        if (!source)
            AtlThrow(E_INVALIDARG);
        VARTYPE type = VT_EMPTY;
        check(atl_detail::actualVartype(source, &type));
        if (type != Element::type)
            AtlThrow(E_INVALIDARG);
    }

    // The elements can be read as T without reading past them.
    bool elementsFit() const noexcept
    {
        if constexpr (Element::plain) {
            return m_psa->cbElements >= sizeof(T);
        } else {
            VARTYPE type = VT_EMPTY;
            return SUCCEEDED(atl_detail::actualVartype(m_psa, &type)) && type == Element::type;
        }
    }

    HRESULT Unlock() noexcept
    {
        if (!m_locked)
            return S_OK;
        const HRESULT hr = ::SafeArrayUnlock(m_psa);
        if (SUCCEEDED(hr))
            m_locked = false;
        return hr;
    }
    void relock() noexcept { m_locked = SUCCEEDED(::SafeArrayLock(m_psa)); }

    T* element(LONG index) const
    {
        const LONG lower = GetLowerBound();  // a missing array fails here with the query's HRESULT
        const LONG upper = GetUpperBound();
        if (::SafeArrayGetDim(m_psa) != 1 || !elementsFit())
            AtlThrow(E_INVALIDARG);
        if (index < lower || index > upper)
            AtlThrow(E_INVALIDARG);
        return static_cast<T*>(m_psa->pvData) + (index - lower);
    }

    HRESULT grow(ULONG number, ULONG& oldCount, LONG& lower) noexcept
    {
        if (!m_psa) {
            oldCount = 0;
            lower = 0;
            return Create(number, 0);
        }
        if (::SafeArrayGetDim(m_psa) != 1)
            return E_INVALIDARG;
        HRESULT hr = ::SafeArrayGetLBound(m_psa, 1, &lower);
        if (FAILED(hr))
            return hr;
        oldCount = GetCount();
        if (oldCount > 0x7FFFFFFFu - number)
            return E_OUTOFMEMORY;
        return Resize(oldCount + number, lower);
    }
};
