/*
 * Owns one system-allocated string and frees it when the object ends, is reassigned or has its
 * address taken. The assignments that copy make the new string first and free the old one
 * afterwards, so a failed allocation leaves the object as it was. Constructors and operators
 * report failure by AtlThrow, while Append and CopyTo return an HRESULT, which check turns into a
 * throw for operator+=. Comparisons with text end in compare, which works on stored lengths.
 */
#pragma once
// CComBSTR: owner of one BSTR (m_str, null when none).
//
// Trap: constructing or assigning from a BSTR copies it as a C string (up to
// its first NUL) and does not adopt it; use Attach to take one over. A null
// and an empty CComBSTR compare equal; test !b to tell them apart.
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <windows.h>
#include <oleauto.h>
#include "atlexcept.h"
#include "common/codepage.h"
#include "common/guidtext.h"

class CComBSTR {
public:
    // Public, but owned: code that stores into it directly must free the old value first, and the
    // destructor frees whatever is here.
    BSTR m_str = nullptr;

    CComBSTR() noexcept = default;
    CComBSTR(std::nullptr_t) noexcept {}

    // nSize characters, not initialised; 0 gives a null BSTR.
    explicit CComBSTR(int nSize) { m_str = allocate(nullptr, nSize); }
    // The first nSize characters of text; 0 gives a null BSTR.
    CComBSTR(int nSize, LPCOLESTR text) { m_str = allocate(text, nSize); }

    CComBSTR(LPCOLESTR text)
    {
        // Tested first because SysAllocString returns null both for null text and when memory runs
        // out; only the second is an error.
        if (text) {
            m_str = ::SysAllocString(text);
            if (!m_str)
                AtlThrow(E_OUTOFMEMORY);
        }
    }
    // From the ANSI code page.
    CComBSTR(LPCSTR text) { m_str = fromAnsi(text); }

    CComBSTR(REFGUID guid)
    {
        m_str = ::SysAllocString(orva::GuidToRegistryText(guid).c_str());
        if (!m_str)
            AtlThrow(E_OUTOFMEMORY);
    }

    // A copy keeps the length, embedded NULs included.
    CComBSTR(const CComBSTR& other)
    {
        // Copy gives null for a null source as well as on failure, so other.m_str decides which it
        // was.
        m_str = other.Copy();
        if (!m_str && other.m_str)
            AtlThrow(E_OUTOFMEMORY);
    }
    CComBSTR(CComBSTR&& other) noexcept : m_str(other.m_str) { other.m_str = nullptr; }

    ~CComBSTR() { ::SysFreeString(m_str); }

    CComBSTR& operator=(const CComBSTR& other)
    {
        // Equal pointers mean self-assignment or two nulls, and neither needs work.
        if (m_str != other.m_str) {
            BSTR copy = other.Copy();
            if (!copy && other.m_str)
                AtlThrow(E_OUTOFMEMORY);
            ::SysFreeString(m_str);
            m_str = copy;
        }
        return *this;
    }
    CComBSTR& operator=(CComBSTR&& other) noexcept
    {
        // std::addressof is needed because &other would call the overloaded operator&, which frees
        // the very text to be moved.
        if (this != std::addressof(other)) {
            ::SysFreeString(m_str);
            m_str = other.m_str;
            other.m_str = nullptr;
        }
        return *this;
    }
    CComBSTR& operator=(LPCOLESTR text)
    {
        // Assigning the object's own pointer does nothing. A pointer further inside m_str works
        // too, since the copy is made before the free.
        if (text != m_str) {
            BSTR copy = nullptr;
            if (text) {
                copy = ::SysAllocString(text);
                if (!copy)
                    AtlThrow(E_OUTOFMEMORY);
            }
            ::SysFreeString(m_str);
            m_str = copy;
        }
        return *this;
    }
    CComBSTR& operator=(LPCSTR text)
    {
        BSTR copy = fromAnsi(text);
        ::SysFreeString(m_str);
        m_str = copy;
        return *this;
    }
    CComBSTR& operator=(std::nullptr_t) noexcept
    {
        Empty();
        return *this;
    }

    unsigned int Length() const noexcept { return ::SysStringLen(m_str); }
    unsigned int ByteLength() const noexcept { return ::SysStringByteLen(m_str); }

    // Lends the pointer without copying: the receiver must not free it, and a later assignment,
    // Append or Empty can make it dangle.
    operator BSTR() const noexcept { return m_str; }
    bool operator!() const noexcept { return m_str == nullptr; }

    // Address for an out parameter; what was held is freed first.
    BSTR* operator&() noexcept
    {
        Empty();
        return &m_str;
    }

    // A new BSTR of the same length and contents; null for a null one or
    // when it cannot be allocated.
    BSTR Copy() const noexcept
    {
        if (!m_str)
            return nullptr;
        // Counted in bytes, not characters, so a BSTR of odd byte length is copied whole too.
        return ::SysAllocStringByteLen(reinterpret_cast<const char*>(m_str), ::SysStringByteLen(m_str));
    }
    HRESULT CopyTo(BSTR* out) const noexcept
    {
        if (!out)
            return E_POINTER;
        *out = Copy();
        return (!*out && m_str) ? E_OUTOFMEMORY : S_OK;
    }
    // The variant must be empty or cleared: it is overwritten.
    HRESULT CopyTo(VARIANT* out) const noexcept
    {
        if (!out)
            return E_POINTER;
        BSTR copy = Copy();
        if (!copy && m_str)
            return E_OUTOFMEMORY;
        // Written only once the copy exists, so a failure leaves the variant untouched. A null
        // string still yields VT_BSTR, with a null pointer.
        V_VT(out) = VT_BSTR;
        V_BSTR(out) = copy;
        return S_OK;
    }

    void Attach(BSTR text) noexcept
    {
        // Attaching what is already held must not free it, or m_str would dangle.
        if (text != m_str) {
            ::SysFreeString(m_str);
            m_str = text;
        }
    }
    // The caller becomes the owner and has to free the result with SysFreeString.
    BSTR Detach() noexcept
    {
        BSTR held = m_str;
        m_str = nullptr;
        return held;
    }
    void Empty() noexcept
    {
        ::SysFreeString(m_str);
        m_str = nullptr;
    }

    HRESULT Append(LPCOLESTR text, int length) noexcept
    {
        if (length < 0)
            return E_INVALIDARG;
        if (length == 0)
            return S_OK;
        if (!text)
            return E_INVALIDARG;
        const unsigned int held = Length();
        // Keeps the joined text within 0x7FFFFFFF bytes. With two-byte characters the quotient is
        // 1073741823, so with 3 held at most 1073741820 may be added. Comparing against the
        // remaining room avoids a sum that could overflow.
        if (static_cast<unsigned int>(length) > 0x7FFFFFFFu / sizeof(OLECHAR) - held)
            return E_OUTOFMEMORY;
        // The null source leaves the buffer unfilled for the two copies below. Holding 3 and
        // adding 2 makes 5 characters, with the new ones starting at offset 3.
        BSTR joined = ::SysAllocStringLen(nullptr, held + length);
        if (!joined)
            return E_OUTOFMEMORY;
        if (held)
            std::wmemcpy(joined, m_str, held);
        std::wmemcpy(joined + held, text, length);  // text may lie inside m_str: copied before the free
        ::SysFreeString(m_str);
        m_str = joined;
        return S_OK;
    }
    HRESULT Append(LPCOLESTR text) noexcept { return text ? Append(text, static_cast<int>(std::wcslen(text))) : S_OK; }
    // Uses the stored length, so embedded NULs are appended as well, and b.Append(b) doubles the
    // text.
    HRESULT Append(const CComBSTR& other) noexcept { return Append(other.m_str, static_cast<int>(other.Length())); }
    HRESULT Append(wchar_t ch) noexcept { return Append(&ch, 1); }
    HRESULT AppendBSTR(BSTR other) noexcept { return Append(other, static_cast<int>(::SysStringLen(other))); }

    CComBSTR& operator+=(const CComBSTR& other)
    {
        check(Append(other));
        return *this;
    }
    CComBSTR& operator+=(LPCOLESTR text)
    {
        check(Append(text));
        return *this;
    }

    bool operator==(const CComBSTR& other) const noexcept { return compare(other.m_str, other.Length()) == 0; }
    bool operator!=(const CComBSTR& other) const noexcept { return !(*this == other); }
    bool operator<(const CComBSTR& other) const noexcept { return compare(other.m_str, other.Length()) < 0; }
    // text is measured to its first NUL while the held string keeps its full length, so a held
    // "a", NUL, "b" is not equal to "a".
    bool operator==(LPCOLESTR text) const noexcept { return compare(text, text ? std::wcslen(text) : 0) == 0; }
    bool operator!=(LPCOLESTR text) const noexcept { return !(*this == text); }
    // Tells null from empty, unlike the comparison with a null LPCOLESTR, which an empty string
    // equals.
    bool operator==(std::nullptr_t) const noexcept { return m_str == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return m_str != nullptr; }

private:
    static BSTR allocate(LPCOLESTR text, int nSize)
    {
        if (nSize < 0)
            AtlThrow(E_INVALIDARG);
        if (nSize == 0)
            return nullptr;
        BSTR made = ::SysAllocStringLen(text, nSize);
        if (!made)
            AtlThrow(E_OUTOFMEMORY);
        return made;
    }

    static BSTR fromAnsi(LPCSTR text)
    {
        if (!text)
            return nullptr;
        std::wstring wide;
        bool converted = false;
        try {
            converted = orva::TryWideFromCodePage(CP_ACP, 0, text, -1, wide);
        } catch (const std::bad_alloc&) {
            AtlThrow(E_OUTOFMEMORY);
        }
        // Depends on the thread's last error, so no other call may come between the conversion and
        // this.
        if (!converted)
            AtlThrowLastWin32();
        // An empty result still gives a zero-length BSTR, so a null return is kept for null text.
        BSTR made = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
        if (!made)
            AtlThrow(E_OUTOFMEMORY);
        return made;
    }

    static void check(HRESULT hr)
    {
        if (FAILED(hr))
            AtlThrow(hr);
    }

    // Orders by character code, without locale or case rules, and puts a shorter text before a
    // longer one that begins with it: "ab" against "abc" agrees over 2 characters, then 2 < 3
    // gives -1.
    int compare(const OLECHAR* text, size_t length) const noexcept
    {
        const size_t held = Length();
        const size_t common = held < length ? held : length;
        // Skipped at zero, when m_str or text may be null.
        if (common) {
            const int r = std::wmemcmp(m_str, text, common);
            if (r)
                return r;
        }
        return held < length ? -1 : (held > length ? 1 : 0);
    }
};
