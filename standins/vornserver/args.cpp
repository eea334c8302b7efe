// Text forms of the arguments in the call log (the rules are in control.h).
#include "standins/vornserver/state.h"

#include "common/codepage.h"
#include "common/guidtext.h"

#include <cstdio>

namespace vornstandin {
namespace {

// A null BSTR gives null without quotation marks, so it differs from an empty one. The length
// comes from SysStringLen, which keeps embedded zero characters.
std::wstring Quoted(BSTR b)
{
    if (!b)
        return L"null";
    return L"\"" + std::wstring(b, SysStringLen(b)) + L"\"";
}

// Null means the type has no short name; ArrayText then writes its number, such as vt5 for VT_R8.
const wchar_t* TypeName(VARTYPE vt)
{
    switch (vt) {
    case VT_UI1:
        return L"ui1";
    case VT_I1:
        return L"i1";
    case VT_I2:
        return L"i2";
    case VT_UI2:
        return L"ui2";
    case VT_I4:
        return L"i4";
    case VT_UI4:
        return L"ui4";
    case VT_INT:
        return L"int";
    case VT_UINT:
        return L"uint";
    case VT_BSTR:
        return L"bstr";
    case VT_VARIANT:
        return L"variant";
    default:
        return nullptr;
    }
}

// Decodes the runs between zero bytes and writes each zero byte as a visible backslash and 0. The
// loop goes one step past the last byte to flush the final run: for A, B, 0, C it adds AB and the
// mark at i = 2, then C at i = 4.
std::wstring Utf8Text(const BYTE* bytes, ULONG count)
{
    std::wstring out;
    ULONG start = 0;
    for (ULONG i = 0; i <= count; ++i) {
        if (i < count && bytes[i] != 0)
            continue;
        if (i > start) {
            const char* piece = reinterpret_cast<const char*>(bytes + start);
            std::wstring w;
            orva::TryWideFromCodePage(CP_UTF8, 0, piece, static_cast<int>(i - start), w);
            out += w;
        }
        if (i < count)
            out += L"\\0";
        start = i + 1;
    }
    return out;
}

template <class T>
std::wstring Numbers(const void* data, ULONG count)
{
    std::wstring out = L"{";
    const T* v = static_cast<const T*>(data);
    for (ULONG i = 0; i < count; ++i) {
        if (i)
            out += L",";
        // to_wstring has no overload for signed char, so VT_I1 values are promoted to int and
        // appear as numbers, not characters.
        out += std::to_wstring(v[i]);
    }
    return out + L"}";
}

std::wstring Elements(SAFEARRAY* a, VARTYPE vt, ULONG count)
{
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(a, &data)))
        return L"?";
    // Lives until the return, because data may be read only while the array is being accessed.
    const orva::unique_safearray_access accessed(a);
    std::wstring out;
    switch (vt) {
    case VT_UI1:
        out = L"\"" + Utf8Text(static_cast<const BYTE*>(data), count) + L"\"";
        break;
    case VT_I1:
        out = Numbers<signed char>(data, count);
        break;
    case VT_I2:
        out = Numbers<SHORT>(data, count);
        break;
    case VT_UI2:
        out = Numbers<USHORT>(data, count);
        break;
    case VT_I4:
    case VT_INT:
        out = Numbers<LONG>(data, count);
        break;
    case VT_UI4:
    case VT_UINT:
        out = Numbers<ULONG>(data, count);
        break;
    case VT_BSTR: {
        const BSTR* b = static_cast<const BSTR*>(data);
        out = L"{";
        for (ULONG i = 0; i < count; ++i)
            out += (i ? L"," : L"") + Quoted(b[i]);
        out += L"}";
        break;
    }
    // Other types, VT_VARIANT among them, add no elements; the log then shows type and bounds
    // only.
    default:
        break;
    }
    return out;
}

std::wstring ArrayText(SAFEARRAY* a)
{
    if (!a)
        return L"null";
    VARTYPE vt = VT_EMPTY;
    std::wstring out;
    if (SUCCEEDED(SafeArrayGetVartype(a, &vt)) && TypeName(vt)) {
        out = TypeName(vt);
    } else {
        out = L"vt" + std::to_wstring(vt);
    }
    const UINT dims = SafeArrayGetDim(a);
    ULONG count = 0;
    // SAFEARRAY dimensions count from 1. Each is written as lower bound and element count: bounds
    // 0 and 2 give [0:3], and an empty dimension, whose upper bound is one below the lower, gives
    // a count of 0.
    for (UINT d = 1; d <= dims; ++d) {
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(a, d, &lower);
        SafeArrayGetUBound(a, d, &upper);
        count = static_cast<ULONG>(upper - lower + 1);
        out += L"[" + std::to_wstring(lower) + L":" + std::to_wstring(count) + L"]";
    }
    // Elements follow only for one dimension, where count is the whole array; a byte array holding
    // abc reads ui1[0:3]"abc".
    if (dims == 1)
        out += Elements(a, vt, count);
    return out;
}

}  // namespace

Args&& Args::Dword(DWORD v) &&
{
    return Push(std::to_wstring(v));
}
Args&& Args::Long(LONG v) &&
{
    return Push(std::to_wstring(v));
}
Args&& Args::LongLong(LONGLONG v) &&
{
    return Push(std::to_wstring(v));
}

Args&& Args::Guid(const GUID& g) &&
{
    return Push(orva::GuidToRegistryText(g));
}

Args&& Args::Text(BSTR b) &&
{
    return Push(Quoted(b));
}
Args&& Args::InOutText(BSTR* b) &&
{
    return Push(b ? Quoted(*b) : L"null");
}

Args&& Args::Array(SAFEARRAY* a) &&
{
    // Must come before Push: texts.size() is still the position this argument is about to get, so
    // the second argument's copy lands in arrays[1] beside texts[1].
    if (a)
        arrays[static_cast<int>(texts.size())] = CopyArray(a);
    return Push(ArrayText(a));
}

Args&& Args::Out(const void* p) &&
{
    return Push(p ? L"out" : L"null");
}

Args&& Args::Pointer(const void* p) &&
{
    if (!p)
        return Push(L"null");
    wchar_t text[16] = {};
    // The cast keeps 32 bits, so the text has 10 characters and fits the buffer with its
    // terminator.
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(p)));
    return Push(text);
}

Args&& Args::Raw(std::wstring text) &&
{
    return Push(std::move(text));
}

// Each argument method ends here and adds one text, so the order of the chain is the order of the
// arguments. The reference returned is to the same temporary; a caller must move it into an Args
// before the full expression ends.
Args&& Args::Push(std::wstring text)
{
    texts.push_back(std::move(text));
    return std::move(*this);
}

}  // namespace vornstandin
