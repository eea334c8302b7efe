/*
 * Gives VARIANT constructors, assignments and a destructor without adding fields, so an object can
 * be passed where a VARIANT is expected and its contents can be moved by copying the bytes. vt
 * decides which union member counts and what VariantClear must free, so the two have to agree. A
 * new object starts from VariantInit or init, or is overwritten whole by a move; an existing one
 * is cleared before it takes a new value. After a bytewise move the giving side becomes VT_EMPTY,
 * which leaves one owner.
 */
#pragma once
// CComVariant: a VARIANT that owns what it holds (VariantClear at its end).
//
// Trap: constructing from a BSTR copies it as a C string (up to its first
// NUL); construct from a CComBSTR to keep the full length, or Attach a VARIANT
// to take one over. Failures to copy or allocate throw CAtlException.
#include <cstring>
#include <memory>
#include <windows.h>
#include <oleauto.h>
#include "atlexcept.h"
#include "atlcombstr.h"

class CComVariant : public tagVARIANT {
public:
    CComVariant() noexcept { ::VariantInit(this); }
    ~CComVariant() { ::VariantClear(this); }

    CComVariant(const VARIANT& other)
    {
        ::VariantInit(this);
        // VariantCopy clears its destination first, so the VariantInit above is needed: a random
        // vt could make it free garbage.
        copyFrom(&other);
    }
    CComVariant(const CComVariant& other)
    {
        ::VariantInit(this);
        copyFrom(&other);
    }
    CComVariant(CComVariant&& other) noexcept
    {
        std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&other), sizeof(VARIANT));
        // The destructor of other then frees nothing; otherwise both objects would release the
        // same string or interface.
        other.vt = VT_EMPTY;
    }

    // The assignment reads vt and clears the old contents, so the object has to be a valid
    // VT_EMPTY before it runs. The same holds for the other constructors that end in an
    // assignment.
    CComVariant(LPCOLESTR text)
    {
        ::VariantInit(this);
        *this = text;
    }
    CComVariant(LPCSTR text)
    {
        ::VariantInit(this);
        *this = text;
    }
    CComVariant(const CComBSTR& text)
    {
        ::VariantInit(this);
        *this = text;
    }
    CComVariant(bool value) noexcept { setBool(value); }
    CComVariant(char value) noexcept { init(VT_I1).cVal = static_cast<CHAR>(value); }
    CComVariant(BYTE value) noexcept { init(VT_UI1).bVal = value; }
    CComVariant(short value) noexcept { init(VT_I2).iVal = value; }
    CComVariant(unsigned short value) noexcept { init(VT_UI2).uiVal = value; }
    // VT_I4 or VT_INT.
    CComVariant(int value, VARTYPE type = VT_I4)
    {
        ::VariantInit(this);
        // Both types keep the value in the same 32 bits and differ only in the tag: (5, VT_INT)
        // and (5, VT_I4) hold the same number but compare unequal.
        if (type != VT_I4 && type != VT_INT)
            AtlThrow(E_INVALIDARG);
        vt = type;
        intVal = value;
    }
    // VT_UI4 or VT_UINT.
    CComVariant(unsigned int value, VARTYPE type = VT_UI4)
    {
        ::VariantInit(this);
        if (type != VT_UI4 && type != VT_UINT)
            AtlThrow(E_INVALIDARG);
        vt = type;
        uintVal = value;
    }
    // VT_I4 or VT_ERROR.
    CComVariant(long value, VARTYPE type = VT_I4)
    {
        ::VariantInit(this);
        // VT_ERROR lets the long carry a status code, for example DISP_E_PARAMNOTFOUND, the usual
        // mark of an omitted argument in an Automation call.
        if (type != VT_I4 && type != VT_ERROR)
            AtlThrow(E_INVALIDARG);
        vt = type;
        lVal = value;
    }
    CComVariant(unsigned long value) noexcept { init(VT_UI4).ulVal = value; }
    CComVariant(LONGLONG value) noexcept { init(VT_I8).llVal = value; }
    CComVariant(ULONGLONG value) noexcept { init(VT_UI8).ullVal = value; }
    CComVariant(float value) noexcept { init(VT_R4).fltVal = value; }
    CComVariant(double value) noexcept { init(VT_R8).dblVal = value; }
    CComVariant(IDispatch* value) noexcept
    {
        ::VariantInit(this);
        vt = VT_DISPATCH;
        pdispVal = value;
        // This is the reference that VariantClear releases later. A null pointer is stored too,
        // with vt still VT_DISPATCH.
        if (value)
            value->AddRef();
    }
    CComVariant(IUnknown* value) noexcept
    {
        ::VariantInit(this);
        vt = VT_UNKNOWN;
        punkVal = value;
        if (value)
            value->AddRef();
    }
    // A copy of the array, typed VT_ARRAY with its element type.
    CComVariant(const SAFEARRAY* array)
    {
        ::VariantInit(this);
        *this = array;
    }

    CComVariant& operator=(const CComVariant& other)
    {
        if (this != std::addressof(other))
            Copy(&other);
        return *this;
    }
    CComVariant& operator=(const VARIANT& other)
    {
        if (static_cast<const VARIANT*>(this) != &other)
            Copy(&other);
        return *this;
    }
    CComVariant& operator=(CComVariant&& other) noexcept
    {
        // On a self-move the clear would destroy the value that should stay, hence the test.
        if (this != std::addressof(other)) {
            ::VariantClear(this);
            std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&other), sizeof(VARIANT));
            other.vt = VT_EMPTY;
        }
        return *this;
    }
    CComVariant& operator=(LPCOLESTR text)
    {
        // bstrVal is looked at only when vt says it is a string, since the union may hold
        // something else. Text already held needs no new copy.
        if (vt == VT_BSTR && bstrVal == text)
            return *this;
        // Copied before replace frees the old contents, so text may point into the string held
        // now, and a throw leaves the variant as it was. Null text gives VT_BSTR with a null
        // bstrVal.
        CComBSTR copy(text);
        // Detach passes the ownership on; otherwise the destructor of copy would free the string
        // the variant points to.
        replace(VT_BSTR).bstrVal = copy.Detach();
        return *this;
    }
    CComVariant& operator=(LPCSTR text)
    {
        CComBSTR copy(text);
        replace(VT_BSTR).bstrVal = copy.Detach();
        return *this;
    }
    CComVariant& operator=(const CComBSTR& text)
    {
        // Copies by stored length, so embedded NULs survive, unlike in the LPCOLESTR assignment.
        CComBSTR copy(text);
        replace(VT_BSTR).bstrVal = copy.Detach();
        return *this;
    }
    CComVariant& operator=(const SAFEARRAY* array)
    {
        if (!array)
            AtlThrow(E_INVALIDARG);
        // The element type becomes part of vt: for an array of VT_I4 the tag is 0x2000 | 3 =
        // 0x2003.
        VARTYPE elementType = VT_EMPTY;
        HRESULT hr = ::SafeArrayGetVartype(const_cast<SAFEARRAY*>(array), &elementType);
        if (FAILED(hr))
            AtlThrow(hr);
        SAFEARRAY* copy = nullptr;
        hr = ::SafeArrayCopy(const_cast<SAFEARRAY*>(array), &copy);
        if (FAILED(hr))
            AtlThrow(hr);
        // Reached only when both calls succeeded, so a failure keeps the old contents. As the copy
        // is already made, array may even be the one held now.
        replace(static_cast<VARTYPE>(VT_ARRAY | elementType)).parray = copy;
        return *this;
    }
    CComVariant& operator=(bool value) noexcept
    {
        ::VariantClear(this);
        // setBool begins with VariantInit, which frees nothing, so the clear has to come before
        // it.
        setBool(value);
        return *this;
    }
    CComVariant& operator=(int value) noexcept
    {
        // The result is VT_I4 whatever the type was before, even VT_INT.
        replace(VT_I4).intVal = value;
        return *this;
    }
    CComVariant& operator=(long value) noexcept
    {
        replace(VT_I4).lVal = value;
        return *this;
    }
    CComVariant& operator=(unsigned int value) noexcept
    {
        replace(VT_UI4).uintVal = value;
        return *this;
    }
    CComVariant& operator=(unsigned long value) noexcept
    {
        replace(VT_UI4).ulVal = value;
        return *this;
    }
    CComVariant& operator=(BYTE value) noexcept
    {
        replace(VT_UI1).bVal = value;
        return *this;
    }

    HRESULT Clear() noexcept { return ::VariantClear(this); }

    // Replaces the contents by a copy of other.
    HRESULT Copy(const VARIANT* other) noexcept
    {
        if (!other)
            return E_POINTER;
        // Built in a local first: if VariantCopy fails the current contents remain, and other may
        // be this very object. A plain VARIANT has no destructor, so the byte copy below hands its
        // contents over without a second free.
        VARIANT copy;
        ::VariantInit(&copy);
        const HRESULT hr = ::VariantCopy(&copy, const_cast<VARIANT*>(other));
        if (FAILED(hr))
            return hr;
        ::VariantClear(this);
        std::memcpy(static_cast<VARIANT*>(this), &copy, sizeof(VARIANT));
        return S_OK;
    }
    // Takes over the contents of source, which is left VT_EMPTY.
    HRESULT Attach(VARIANT* source) noexcept
    {
        if (!source)
            return E_INVALIDARG;
        if (source == static_cast<VARIANT*>(this))
            return S_OK;
        // A failed clear returns before source is touched, so source still owns its contents.
        const HRESULT hr = ::VariantClear(this);
        if (FAILED(hr))
            return hr;
        std::memcpy(static_cast<VARIANT*>(this), source, sizeof(VARIANT));
        source->vt = VT_EMPTY;
        return S_OK;
    }
    // Hands the contents to target (cleared first); this one is left VT_EMPTY.
    HRESULT Detach(VARIANT* target) noexcept
    {
        if (!target)
            return E_POINTER;
        if (target == static_cast<VARIANT*>(this))
            return S_OK;
        // Reads the vt of target, so target must be an initialised VARIANT; raw memory would be
        // taken for contents to free.
        const HRESULT hr = ::VariantClear(target);
        if (FAILED(hr))
            return hr;
        std::memcpy(target, static_cast<VARIANT*>(this), sizeof(VARIANT));
        vt = VT_EMPTY;
        return S_OK;
    }
    HRESULT CopyTo(BSTR* out) const noexcept
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // No conversion is attempted: a number gives DISP_E_TYPEMISMATCH and *out stays null.
        // ChangeType to VT_BSTR first if text is wanted.
        if (vt != VT_BSTR)
            return DISP_E_TYPEMISMATCH;
        *out = ::SysAllocStringByteLen(reinterpret_cast<const char*>(bstrVal), ::SysStringByteLen(bstrVal));
        return (!*out && bstrVal) ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT ChangeType(VARTYPE type, const VARIANT* source = nullptr) noexcept
    {
        // Without a source the conversion is done in place, which VariantChangeType allows.
        VARIANT* from = const_cast<VARIANT*>(source ? source : static_cast<VARIANT*>(this));
        return ::VariantChangeType(this, from, 0, type);
    }

    // Same type and the same value; texts compare by contents (null equal to
    // empty), other references by identity.
    bool operator==(const VARIANT& other) const noexcept
    {
        // Nothing is coerced: 5 as VT_I2 is not equal to 5 as VT_I4.
        if (vt != other.vt)
            return false;
        switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_BSTR: {
            const UINT a = ::SysStringByteLen(bstrVal);
            // Lengths are compared first, so memcmp stays within both strings. It is skipped at
            // length 0, when either pointer may be null.
            return a == ::SysStringByteLen(other.bstrVal) && (a == 0 || std::memcmp(bstrVal, other.bstrVal, a) == 0);
        }
        // Signed and unsigned share a case because equality depends only on the bits, and the tags
        // already agree.
        case VT_I1:
        case VT_UI1:
            return bVal == other.bVal;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            // A VT_BOOL is compared as its raw 16 bits, so a true stored as 1 differs from
            // VARIANT_TRUE, which is -1.
            return iVal == other.iVal;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            return lVal == other.lVal;
        case VT_I8:
        case VT_UI8:
            return llVal == other.llVal;
        case VT_R4:
            // Floating-point rules apply: a NaN is unequal even to itself, and 0.0 equals -0.0.
            return fltVal == other.fltVal;
        case VT_R8:
        case VT_DATE:
            return dblVal == other.dblVal;
        default:
            // For interfaces and arrays byref overlays the stored pointer, so two separate copies
            // of one array are unequal.
            return byref == other.byref;
        }
    }
    bool operator!=(const VARIANT& other) const noexcept { return !(*this == other); }

private:
    void copyFrom(const VARIANT* other)
    {
        const HRESULT hr = ::VariantCopy(this, const_cast<VARIANT*>(other));
        if (FAILED(hr))
            AtlThrow(hr);
    }
    void setBool(bool value) noexcept
    {
        ::VariantInit(this);
        vt = VT_BOOL;
        // VARIANT_TRUE is -1, all 16 bits set, so the bool cannot simply be assigned.
        boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    }
    // For constructors: the memory holds nothing yet.
    CComVariant& init(VARTYPE type) noexcept
    {
        ::VariantInit(this);
        vt = type;
        return *this;
    }
    // Leaves the new vt over a value not yet set, so the caller must store the matching member at
    // once. Whatever can fail has to be done before the call.
    CComVariant& replace(VARTYPE type) noexcept
    {
        ::VariantClear(this);
        vt = type;
        return *this;
    }
};
