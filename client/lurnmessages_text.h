#pragma once
// The Lurn accumulator's text: wide characters that grow in place, so that
// composing many events before one take costs time in proportion to the
// text (a BSTR would be copied whole for every event). Empty and absent are
// one state. A take copies the text out (as a BSTR or as UTF-8); the text it
// lets go of is wiped first.
#include "common/wipe.h"

#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <string>
#include <utility>

class LurnMessageText {
public:
    // The longest text a BSTR can hand out.
    static constexpr size_t kMaxChars = 0x7FFFFFFF / sizeof(wchar_t) - 1;

    LurnMessageText() = default;
    ~LurnMessageText() { Empty(); }
    LurnMessageText(const LurnMessageText&) = delete;
    LurnMessageText& operator=(const LurnMessageText&) = delete;

    unsigned int Length() const noexcept { return static_cast<unsigned int>(m_text.size()); }
    // NUL-terminated.
    const wchar_t* c_str() const noexcept { return m_text.c_str(); }

    // All of the text or, on failure (E_OUTOFMEMORY), none of it.
    HRESULT Append(const wchar_t* text, size_t length) noexcept
    {
        if (length == 0)
            return S_OK;
        if (!text)
            return E_INVALIDARG;
        if (length > kMaxChars - m_text.size())
            return E_OUTOFMEMORY;
        try {
            m_text.append(text, length);  // unchanged when it throws
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT Append(const std::wstring& text) noexcept { return Append(text.data(), text.size()); }

    // Replaces the text (the old one is wiped).
    void Assign(std::wstring&& text) noexcept
    {
        Empty();
        m_text = std::move(text);
    }
    void Swap(LurnMessageText& other) noexcept { m_text.swap(other.m_text); }

    void Empty() noexcept
    {
        if (!m_text.empty())
            orva::WipeMemory(&m_text[0], m_text.size() * sizeof(wchar_t));
        std::wstring().swap(m_text);
    }

private:
    std::wstring m_text;
};
