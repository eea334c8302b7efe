/*
 * Keeps text of one width in a std::basic_string and puts the ATL string interface on top.
 * Everything that depends on the width (C runtime calls, code page conversion, BSTR creation) goes
 * through ChTraits, so CStringT is written once for both widths. Lengths and indexes are ints; bad
 * arguments are either clamped or refused with E_INVALIDARG, depending on the method. Operations
 * that can allocate run inside guardAllocation, and the larger ones build their result in a
 * separate string and swap it in, so a throw leaves the old text. Direct writing goes between
 * GetBuffer and ReleaseBuffer, which sets the final length.
 */
#pragma once
// CStringW / CStringA (CString is the wide one): value strings with the ATL
// interface. Allocation failures throw CAtlException(E_OUTOFMEMORY).
//
// Trap: conversion between the two widths goes through the ANSI code page;
// for UTF-8 use CW2A / CA2W with CP_UTF8 (atlconv.h).
//
// Format and AppendFormat take "%s" as a text of the string's own width and
// "%S" as one of the other width. A CStringT passed to them is passed as its
// characters (and a CComBSTR as its BSTR), as ATL code expects; other class
// objects are refused at compile time, since passing them through "..." would
// hand the format a pointer to the object instead of its text.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <cctype>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <windows.h>
#include <oleauto.h>
#include "atlexcept.h"

class CComBSTR;

namespace atl_detail {

// Runs f and turns the two exceptions a growing standard string raises into the ATL one: bad_alloc
// when memory runs out, length_error when the requested size exceeds what the string can hold.
// Other exceptions pass through unchanged. Code that grows m_str outside this guard would let
// standard exceptions reach callers that catch only CAtlException.
template <class F>
inline void guardAllocation(F&& f)
{
    try {
        f();
    } catch (const std::bad_alloc&) {
        AtlThrow(E_OUTOFMEMORY);
    } catch (const std::length_error&) {
        AtlThrow(E_OUTOFMEMORY);
    }
}

// Declared but not defined, so that CStringT over a type other than the two specialised below does
// not compile.
template <class T>
struct ChTraits;

template <>
struct ChTraits<wchar_t> {
    using Other = char;
    // A null pointer counts as length 0, which is how SetString and Append accept null without a
    // test of their own.
    static int length(const wchar_t* s) noexcept { return s ? static_cast<int>(std::wcslen(s)) : 0; }
    static int compare(const wchar_t* a, const wchar_t* b) noexcept { return std::wcscmp(a, b); }
    static int compareNoCase(const wchar_t* a, const wchar_t* b) noexcept { return _wcsicmp(a, b); }
    static bool isSpace(wchar_t c) noexcept { return std::iswspace(c) != 0; }
    static void lower(wchar_t* s, int n) noexcept
    {
        if (n)
            ::CharLowerBuffW(s, n);
    }
    static void upper(wchar_t* s, int n) noexcept
    {
        if (n)
            ::CharUpperBuffW(s, n);
    }
    // Counts the characters without the terminating NUL and gives a negative value on failure. It
    // uses up args, so formatV hands it a copy.
    static int formattedLength(const wchar_t* format, va_list args) noexcept { return _vscwprintf(format, args); }
    static int format(wchar_t* out, size_t room, const wchar_t* format, va_list args) noexcept
    {
        return _vsnwprintf(out, room, format, args);
    }
    // The number of characters that text of otherLength characters becomes.
    static int convertedLength(const char* text, int otherLength) noexcept
    {
        return ::MultiByteToWideChar(CP_ACP, 0, text, otherLength, nullptr, 0);
    }
    // With an explicit otherLength the API converts exactly that many characters, NULs included,
    // and adds no terminator; room is therefore the bare count from convertedLength.
    static int convert(const char* text, int otherLength, wchar_t* out, int room) noexcept
    {
        return ::MultiByteToWideChar(CP_ACP, 0, text, otherLength, out, room);
    }
    // The length is passed explicitly, so NULs inside the text survive, and an empty text gives an
    // empty BSTR, not a null one. Null means the allocation failed; AllocSysString turns that into
    // an exception.
    static BSTR allocSysString(const wchar_t* s, int n) noexcept
    {
        return ::SysAllocStringLen(s, static_cast<UINT>(n));
    }
};

template <>
struct ChTraits<char> {
    using Other = wchar_t;
    static int length(const char* s) noexcept { return s ? static_cast<int>(std::strlen(s)) : 0; }
    static int compare(const char* a, const char* b) noexcept { return std::strcmp(a, b); }
    static int compareNoCase(const char* a, const char* b) noexcept { return _stricmp(a, b); }
    // The cast is needed because isspace is undefined for negative values other than EOF: where
    // char is signed, the byte 0xE9 would arrive as -23 instead of 233.
    static bool isSpace(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }
    static void lower(char* s, int n) noexcept
    {
        if (n)
            ::CharLowerBuffA(s, n);
    }
    static void upper(char* s, int n) noexcept
    {
        if (n)
            ::CharUpperBuffA(s, n);
    }
    static int formattedLength(const char* format, va_list args) noexcept { return _vscprintf(format, args); }
    static int format(char* out, size_t room, const char* format, va_list args) noexcept
    {
        return _vsnprintf(out, room, format, args);
    }
    static int convertedLength(const wchar_t* text, int otherLength) noexcept
    {
        return ::WideCharToMultiByte(CP_ACP, 0, text, otherLength, nullptr, 0, nullptr, nullptr);
    }
    // The two trailing nulls select the system default character for whatever the ANSI code page
    // cannot represent, so such characters are replaced and do not survive a round trip.
    static int convert(const wchar_t* text, int otherLength, char* out, int room) noexcept
    {
        return ::WideCharToMultiByte(CP_ACP, 0, text, otherLength, out, room, nullptr, nullptr);
    }
    // Measures, allocates, then converts straight into the BSTR, which saves an intermediate wide
    // string. SysAllocStringLen with a null source reserves the characters uninitialised and sets
    // the NUL after them. An empty text skips the measuring, as the API treats a length of 0 as an
    // error.
    static BSTR allocSysString(const char* s, int n) noexcept
    {
        const int wide = n ? ::MultiByteToWideChar(CP_ACP, 0, s, n, nullptr, 0) : 0;
        BSTR made = ::SysAllocStringLen(nullptr, static_cast<UINT>(wide));
        if (made && wide)
            ::MultiByteToWideChar(CP_ACP, 0, s, n, made, wide);
        return made;
    }
};

}  // namespace atl_detail

// The length is the size of m_str, not the position of the first NUL, so a text may contain NULs.
// Methods that take a bare pointer measure up to the first NUL; those that take a length or
// another CStringT keep everything.
template <class T>
class CStringT {
    using Traits = atl_detail::ChTraits<T>;

public:
    using XCHAR = T;
    using PXSTR = T*;
    using PCXSTR = const T*;
    using YCHAR = typename Traits::Other;
    using PCYSTR = const YCHAR*;

    CStringT() noexcept = default;
    CStringT(const CStringT& other)
    {
        atl_detail::guardAllocation([&] { m_str = other.m_str; });
    }
    CStringT(CStringT&& other) noexcept : m_str(std::move(other.m_str)) {}
    CStringT(PCXSTR text) { SetString(text); }
    CStringT(PCXSTR text, int length) { SetString(text, length); }
    // Explicit, so that a character or number does not silently become a string where one is
    // expected. A repeat of zero or less gives an empty string.
    explicit CStringT(XCHAR ch, int repeat = 1)
    {
        if (repeat > 0)
            atl_detail::guardAllocation([&] { m_str.assign(static_cast<size_t>(repeat), ch); });
    }
    // From the other width, through the ANSI code page.
    CStringT(PCYSTR text) { assignOther(text, text ? static_cast<int>(atl_detail::ChTraits<YCHAR>::length(text)) : 0); }
    CStringT(const CStringT<YCHAR>& other) { assignOther(other.GetString(), other.GetLength()); }

    CStringT& operator=(const CStringT& other)
    {
        if (this != &other)
            atl_detail::guardAllocation([&] { m_str = other.m_str; });
        return *this;
    }
    CStringT& operator=(CStringT&& other) noexcept
    {
        m_str = std::move(other.m_str);
        return *this;
    }
    CStringT& operator=(PCXSTR text)
    {
        SetString(text);
        return *this;
    }
    CStringT& operator=(XCHAR ch)
    {
        SetString(&ch, 1);
        return *this;
    }
    CStringT& operator=(PCYSTR text)
    {
        assignOther(text, text ? atl_detail::ChTraits<YCHAR>::length(text) : 0);
        return *this;
    }
    CStringT& operator=(const CStringT<YCHAR>& other)
    {
        assignOther(other.GetString(), other.GetLength());
        return *this;
    }

    // A null text gives an empty string. The text may lie inside this string.
    void SetString(PCXSTR text) { SetString(text, Traits::length(text)); }
    // Null is accepted only with length 0. The length is trusted as given: NULs within it are
    // copied, and the caller must have that many readable characters.
    void SetString(PCXSTR text, int length)
    {
        if (length < 0)
            AtlThrow(E_INVALIDARG);
        if (!text && length)
            AtlThrow(E_INVALIDARG);
        atl_detail::guardAllocation([&] {
            if (length)
                m_str.assign(text, static_cast<size_t>(length));
            else
                m_str.clear();
        });
    }

    int GetLength() const noexcept { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const noexcept { return m_str.empty(); }
    void Empty() noexcept { m_str.clear(); }
    PCXSTR GetString() const noexcept { return m_str.c_str(); }
    // The pointer belongs to this string and holds only until the string is changed or destroyed;
    // keeping one taken from a temporary leaves it dangling.
    operator PCXSTR() const noexcept { return m_str.c_str(); }

    XCHAR GetAt(int index) const
    {
        checkIndex(index);
        return m_str[static_cast<size_t>(index)];
    }
    XCHAR operator[](int index) const { return GetAt(index); }
    void SetAt(int index, XCHAR ch)
    {
        checkIndex(index);
        m_str[static_cast<size_t>(index)] = ch;
    }

    void Append(PCXSTR text) { Append(text, Traits::length(text)); }
    // The text may lie in this string, since basic_string::append copes with overlap: "ab"
    // appended to itself gives "abab".
    void Append(PCXSTR text, int length)
    {
        if (length < 0 || (!text && length))
            AtlThrow(E_INVALIDARG);
        if (length)
            atl_detail::guardAllocation([&] { m_str.append(text, static_cast<size_t>(length)); });
    }
    void Append(const CStringT& other) { Append(other.GetString(), other.GetLength()); }
    void AppendChar(XCHAR ch) { Append(&ch, 1); }

    CStringT& operator+=(const CStringT& other)
    {
        Append(other);
        return *this;
    }
    CStringT& operator+=(PCXSTR text)
    {
        Append(text);
        return *this;
    }
    // Converts into a temporary first, so a failed conversion leaves this string as it was.
    CStringT& operator+=(PCYSTR text)
    {
        Append(CStringT(text));
        return *this;
    }
    CStringT& operator+=(XCHAR ch)
    {
        AppendChar(ch);
        return *this;
    }

    // Null is refused here, unlike in the comparison operators below, which take it as empty. The
    // comparison stops at the first NUL on either side.
    int Compare(PCXSTR text) const { return Traits::compare(GetString(), checked(text)); }
    int CompareNoCase(PCXSTR text) const { return Traits::compareNoCase(GetString(), checked(text)); }

    int Find(XCHAR ch, int start = 0) const noexcept
    {
        if (start < 0 || start >= GetLength())
            return -1;
        const size_t at = m_str.find(ch, static_cast<size_t>(start));
        return at == std::basic_string<T>::npos ? -1 : static_cast<int>(at);
    }
    // A start equal to the length is allowed, unlike in the character search: an empty text is
    // found there, so searching "abc" for "" from 3 gives 3. A null text throws, whereas a start
    // out of range just gives -1.
    int Find(PCXSTR text, int start = 0) const
    {
        checked(text);
        if (start < 0 || start > GetLength())
            return -1;
        const size_t at = m_str.find(text, static_cast<size_t>(start));
        return at == std::basic_string<T>::npos ? -1 : static_cast<int>(at);
    }
    int ReverseFind(XCHAR ch) const noexcept
    {
        const size_t at = m_str.rfind(ch);
        return at == std::basic_string<T>::npos ? -1 : static_cast<int>(at);
    }
    int FindOneOf(PCXSTR chars) const
    {
        checked(chars);
        const size_t at = m_str.find_first_of(chars);
        return at == std::basic_string<T>::npos ? -1 : static_cast<int>(at);
    }

    // Counts out of range are clamped, as ATL does.
    CStringT Left(int count) const
    {
        count = clamp(count, 0, GetLength());
        return CStringT(GetString(), count);
    }
    // After clamping, the offset cannot go below zero: for "hello", Right(2) starts at 3 and
    // Right(9) becomes Right(5), starting at 0.
    CStringT Right(int count) const
    {
        count = clamp(count, 0, GetLength());
        return CStringT(GetString() + (GetLength() - count), count);
    }
    CStringT Mid(int first) const { return Mid(first, GetLength()); }
    // first must be clamped before count, whose upper limit is what remains after it. Comparing
    // with the remainder also avoids computing first + count, which could overflow. For "hello",
    // Mid(3, 10) has 2 characters left and gives "lo"; Mid(7, 1) gives an empty string.
    CStringT Mid(int first, int count) const
    {
        first = clamp(first, 0, GetLength());
        count = clamp(count, 0, GetLength() - first);
        return CStringT(GetString() + first, count);
    }

    CStringT& MakeLower() noexcept
    {
        Traits::lower(m_str.data(), GetLength());
        return *this;
    }
    CStringT& MakeUpper() noexcept
    {
        Traits::upper(m_str.data(), GetLength());
        return *this;
    }

    // end is one past the last character kept: "ab" followed by two spaces goes from 4 to 2. A
    // text of spaces alone reaches 0 and becomes empty.
    CStringT& TrimRight() noexcept
    {
        size_t end = m_str.size();
        while (end && Traits::isSpace(m_str[end - 1]))
            --end;
        m_str.erase(end);
        return *this;
    }
    CStringT& TrimLeft() noexcept
    {
        size_t begin = 0;
        while (begin < m_str.size() && Traits::isSpace(m_str[begin]))
            ++begin;
        m_str.erase(0, begin);
        return *this;
    }
    // The right end goes first, so that the erase at the front has fewer characters to move.
    CStringT& Trim() noexcept { return TrimRight().TrimLeft(); }
    CStringT& TrimRight(XCHAR ch) noexcept
    {
        while (!m_str.empty() && m_str.back() == ch)
            m_str.pop_back();
        return *this;
    }
    CStringT& TrimLeft(XCHAR ch) noexcept
    {
        size_t begin = 0;
        while (begin < m_str.size() && m_str[begin] == ch)
            ++begin;
        m_str.erase(0, begin);
        return *this;
    }
    CStringT& Trim(XCHAR ch) noexcept { return TrimRight(ch).TrimLeft(ch); }

    // Replaces every occurrence; returns how many there were.
    int Replace(XCHAR oldChar, XCHAR newChar) noexcept
    {
        int count = 0;
        for (auto& c : m_str) {
            if (c == oldChar) {
                c = newChar;
                ++count;
            }
        }
        return count;
    }
    // Builds the new text aside and leaves m_str alone until the swap, so oldText and newText may
    // both point into this string. The search resumes after each match in the old text, so
    // replacements are not searched again: in "aaa", replacing "aa" by "a" gives "aa" and returns
    // 1. A null or empty newText deletes the matches; a null or empty oldText matches nothing,
    // which also keeps the loop from standing still.
    int Replace(PCXSTR oldText, PCXSTR newText)
    {
        const int oldLength = Traits::length(oldText);
        if (oldLength == 0)
            return 0;
        const int newLength = Traits::length(newText);
        std::basic_string<T> result;
        int count = 0;
        atl_detail::guardAllocation([&] {
            size_t from = 0;
            for (size_t at;
                 (at = m_str.find(oldText, from, static_cast<size_t>(oldLength))) != std::basic_string<T>::npos;
                 from = at + static_cast<size_t>(oldLength)) {
                result.append(m_str, from, at - from);
                if (newLength)
                    result.append(newText, static_cast<size_t>(newLength));
                ++count;
            }
            result.append(m_str, from, std::basic_string<T>::npos);
        });
        if (count)
            m_str.swap(result);
        return count;
    }
    // Compacts in place: kept never passes i, so no character is overwritten before it is read.
    // Removing 'a' from "banana" leaves "bnn" and returns 3.
    int Remove(XCHAR ch) noexcept
    {
        const size_t before = m_str.size();
        size_t kept = 0;
        for (size_t i = 0; i < before; ++i) {
            if (m_str[i] != ch)
                m_str[kept++] = m_str[i];
        }
        m_str.resize(kept);
        return static_cast<int>(before - kept);
    }

    int Insert(int index, XCHAR ch) { return Insert(index, CStringT(ch)); }
    // An index below zero inserts at the front, one past the end appends. Returns the new length.
    int Insert(int index, PCXSTR text)
    {
        const CStringT copy(text);  // text may lie inside this string
        index = clamp(index, 0, GetLength());
        atl_detail::guardAllocation([&] { m_str.insert(static_cast<size_t>(index), copy.m_str); });
        return GetLength();
    }
    // Returns the new length, not the number removed: "abcde" with index 3 and count 10 loses 2
    // characters and gives 3. The text only shrinks, so nothing is allocated.
    int Delete(int index, int count = 1) noexcept
    {
        index = clamp(index, 0, GetLength());
        count = clamp(count, 0, GetLength() - index);
        m_str.erase(static_cast<size_t>(index), static_cast<size_t>(count));
        return GetLength();
    }
    // Shortens only; a length beyond the current one throws instead of padding the text.
    void Truncate(int length)
    {
        if (length < 0 || length > GetLength())
            AtlThrow(E_INVALIDARG);
        m_str.resize(static_cast<size_t>(length));
    }

    // The next token after start, delimited by any of tokens; start moves past
    // it, and becomes -1 with an empty result when no token is left.
    CStringT Tokenize(PCXSTR tokens, int& start) const
    {
        if (start < 0 || start >= GetLength()) {
            start = -1;
            return CStringT();
        }
        // Without delimiters the whole rest is one token; start is set to the length so that the
        // next call ends the walk.
        if (!tokens || !*tokens) {
            CStringT rest = Mid(start);
            start = GetLength();
            return rest;
        }
        const size_t begin = m_str.find_first_not_of(tokens, static_cast<size_t>(start));
        if (begin == std::basic_string<T>::npos) {
            start = -1;
            return CStringT();
        }
        size_t end = m_str.find_first_of(tokens, begin);
        if (end == std::basic_string<T>::npos)
            end = m_str.size();
        // Skips the delimiter that ended the token. For the last token this lies one past the
        // length, which the range test at the top takes as the end.
        start = static_cast<int>(end) + 1;
        return CStringT(GetString() + begin, static_cast<int>(end - begin));
    }

    template <class... Args>
    void Format(PCXSTR format, const Args&... args)
    {
        formatInto(false, checked(format), passable(args)...);
    }
    template <class... Args>
    void AppendFormat(PCXSTR format, const Args&... args)
    {
        formatInto(true, checked(format), passable(args)...);
    }
    void FormatV(PCXSTR format, va_list args) { formatV(false, checked(format), args); }
    void AppendFormatV(PCXSTR format, va_list args) { formatV(true, checked(format), args); }

    // A buffer of at least minLength characters (and room for a NUL after
    // them) holding the current text; ReleaseBuffer ends the direct writing.
    PXSTR GetBuffer() { return m_str.data(); }
    // Grows the string itself, not just its capacity, so until ReleaseBuffer is called GetLength
    // reports the enlarged size. The added characters are NULs: "ab" with minLength 10 has size
    // 10, and ReleaseBuffer() cuts it back to 2 if nothing was written. A smaller minLength does
    // not shorten the text.
    PXSTR GetBuffer(int minLength)
    {
        if (minLength < 0)
            AtlThrow(E_INVALIDARG);
        if (minLength > GetLength())
            atl_detail::guardAllocation([&] { m_str.resize(static_cast<size_t>(minLength)); });
        return m_str.data();
    }
    // Sets the size exactly, cutting a longer text or padding a shorter one with NULs.
    PXSTR GetBufferSetLength(int length)
    {
        if (length < 0)
            AtlThrow(E_INVALIDARG);
        atl_detail::guardAllocation([&] { m_str.resize(static_cast<size_t>(length)); });
        return m_str.data();
    }
    // -1: the text ends at the first NUL within the buffer.
    void ReleaseBuffer(int newLength = -1)
    {
        // Without a NUL in the buffer the whole size stands as the text.
        if (newLength < 0) {
            const size_t nul = m_str.find(T());
            if (nul != std::basic_string<T>::npos)
                m_str.resize(nul);
        } else if (newLength <= GetLength()) {
            m_str.resize(static_cast<size_t>(newLength));
        } else {
            AtlThrow(E_INVALIDARG);
        }
    }
    void ReleaseBufferSetLength(int newLength) { ReleaseBuffer(newLength); }
    // Reserves capacity only; the length and text stay as they are, and zero or less is ignored.
    void Preallocate(int length)
    {
        if (length > 0)
            atl_detail::guardAllocation([&] { m_str.reserve(static_cast<size_t>(length)); });
    }

    // A new BSTR of this text; the caller frees it.
    BSTR AllocSysString() const
    {
        BSTR made = Traits::allocSysString(GetString(), GetLength());
        if (!made)
            AtlThrow(E_OUTOFMEMORY);
        return made;
    }
    // Replaces *target (freeing it) by a new BSTR of this text.
    BSTR SetSysString(BSTR* target) const
    {
        if (!target)
            AtlThrow(E_INVALIDARG);
        BSTR made = AllocSysString();
        ::SysFreeString(*target);
        *target = made;
        return made;
    }

    // The overloads with a pointer or character on either side let a literal stand on the left,
    // and avoid building a temporary string for the other operand.
    friend CStringT operator+(const CStringT& a, const CStringT& b)
    {
        CStringT r(a);
        r.Append(b);
        return r;
    }
    friend CStringT operator+(const CStringT& a, PCXSTR b)
    {
        CStringT r(a);
        r.Append(b);
        return r;
    }
    friend CStringT operator+(PCXSTR a, const CStringT& b)
    {
        CStringT r(a);
        r.Append(b);
        return r;
    }
    friend CStringT operator+(const CStringT& a, XCHAR b)
    {
        CStringT r(a);
        r.AppendChar(b);
        return r;
    }
    friend CStringT operator+(XCHAR a, const CStringT& b)
    {
        CStringT r(a);
        r.Append(b);
        return r;
    }

    // Two strings compare over their full lengths, NULs included, while the pointer overloads stop
    // at the first NUL: a text of 'a', NUL, 'b' differs from the string "a" but equals the literal
    // "a".
    friend bool operator==(const CStringT& a, const CStringT& b) noexcept { return a.m_str == b.m_str; }
    friend bool operator!=(const CStringT& a, const CStringT& b) noexcept { return a.m_str != b.m_str; }
    friend bool operator<(const CStringT& a, const CStringT& b) noexcept { return a.m_str < b.m_str; }
    friend bool operator>(const CStringT& a, const CStringT& b) noexcept { return a.m_str > b.m_str; }
    friend bool operator<=(const CStringT& a, const CStringT& b) noexcept { return a.m_str <= b.m_str; }
    friend bool operator>=(const CStringT& a, const CStringT& b) noexcept { return a.m_str >= b.m_str; }
    // A null text compares as an empty one.
    friend bool operator==(const CStringT& a, PCXSTR b) noexcept
    {
        return Traits::compare(a.GetString(), b ? b : empty()) == 0;
    }
    friend bool operator==(PCXSTR a, const CStringT& b) noexcept { return b == a; }
    friend bool operator!=(const CStringT& a, PCXSTR b) noexcept { return !(a == b); }
    friend bool operator!=(PCXSTR a, const CStringT& b) noexcept { return !(b == a); }
    friend bool operator<(const CStringT& a, PCXSTR b) noexcept
    {
        return Traits::compare(a.GetString(), b ? b : empty()) < 0;
    }
    friend bool operator<(PCXSTR a, const CStringT& b) noexcept
    {
        return Traits::compare(a ? a : empty(), b.GetString()) < 0;
    }

private:
    std::basic_string<T> m_str;

    // A zero-initialised array, since a literal would have to be "" or L"" depending on T.
    static PCXSTR empty() noexcept
    {
        static const T nothing[1] = {};
        return nothing;
    }
    static PCXSTR checked(PCXSTR text)
    {
        if (!text)
            AtlThrow(E_INVALIDARG);
        return text;
    }
    static int clamp(int v, int low, int high) noexcept { return v < low ? low : (v > high ? high : v); }

    void checkIndex(int index) const
    {
        if (index < 0 || index >= GetLength())
            AtlThrow(E_INVALIDARG);
    }

    template <class Y>
    void assignOther(const Y* text, int length)
    {
        std::basic_string<T> converted;
        if (length > 0) {
            const int needed = Traits::convertedLength(text, length);
            if (needed <= 0)
                AtlThrowLastWin32();
            atl_detail::guardAllocation([&] { converted.resize(static_cast<size_t>(needed)); });
            Traits::convert(text, length, converted.data(), needed);
        }
        m_str.swap(converted);
    }

    // These plain overloads win over the templates below for the two string classes, so their
    // characters are passed and not the objects.
    static PCXSTR passable(const CStringT& s) noexcept { return s.GetString(); }
    static PCYSTR passable(const CStringT<YCHAR>& s) noexcept { return s.GetString(); }
    // A CComBSTR passes as its BSTR; the template waits for the class to be complete.
    template <class A, std::enable_if_t<std::is_same_v<A, CComBSTR>, int> = 0>
    static const wchar_t* passable(const A& b) noexcept
    {
        return b.m_str;
    }
    // Returns a reference so that an array, such as a literal, keeps its type here and decays to a
    // pointer only when passed through "...".
    template <class A, std::enable_if_t<!std::is_same_v<A, CComBSTR>, int> = 0>
    static const A& passable(const A& a) noexcept
    {
        static_assert(std::is_scalar_v<A> || std::is_array_v<A>,
                      "only numbers, pointers, CStrings and CComBSTRs can be formatted");
        return a;
    }

    // Exists to turn the argument pack into a va_list. formatV can throw, and va_end must run on
    // that path too, hence the catch and rethrow.
    void formatInto(bool append, PCXSTR format, ...)
    {
        va_list args;
        va_start(args, format);
        try {
            formatV(append, format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
    }

    // Formats twice: once to count, once to write. Each pass gets its own va_copy, because a
    // va_list that has been read cannot be read again. For "%d" with 42 the count is 2, the room 3
    // and the written count 2. The result goes to a separate string, so arguments pointing into
    // m_str stay valid until it is replaced or extended.
    void formatV(bool append, PCXSTR format, va_list args)
    {
        va_list probe;
        va_copy(probe, args);
        const int length = Traits::formattedLength(format, probe);
        va_end(probe);
        if (length < 0)
            AtlThrow(E_INVALIDARG);
        std::basic_string<T> out;
        // Done before the second va_copy, so that a failed allocation cannot skip its va_end.
        atl_detail::guardAllocation([&] { out.resize(static_cast<size_t>(length)); });
        va_list write;
        va_copy(write, args);
        // The room includes the NUL that std::basic_string keeps after the text.
        const int written = Traits::format(out.data(), static_cast<size_t>(length) + 1, format, write);
        va_end(write);
        out.resize(written < 0 ? 0 : static_cast<size_t>(written < length ? written : length));
        if (append)
            atl_detail::guardAllocation([&] { m_str += out; });
        else
            m_str.swap(out);
    }
};

using CStringW = CStringT<wchar_t>;
using CStringA = CStringT<char>;
using CString = CStringW;
