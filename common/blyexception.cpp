/*
 * Formats an exception's message once, at construction, into a fixed buffer that what() returns.
 * The message is either the given text or a default, or the text followed by the system's
 * description of the HRESULT; CBlyMemoryException uses the description of E_OUTOFMEMORY alone.
 */
#include "common/blyexception.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr size_t kMaxMessage = 255;  // characters, the terminator not counted
}

CBlyException::CBlyException(HRESULT hr, const char* text, bool withSystemText) : m_hr(hr), m_message{}
{
    BuildMessage(text, withSystemText);
}

CBlyException::~CBlyException() = default;

const char* CBlyException::what() const noexcept
{
    return m_message;
}

void CBlyException::BuildMessage(const char* text, bool withSystemText)
{
    // strncpy adds no terminator to a text of 255 characters or more; the zeroed buffer supplies
    // it.
    std::memset(m_message, 0, sizeof(m_message));
    if (!withSystemText) {
        const char* source = text ? text : "Unknown exception.";
        std::strncpy(m_message, source, kMaxMessage);
        return;
    }

    size_t used = 0;
    if (text) {
        std::strncpy(m_message, text, kMaxMessage);
        used = std::strlen(m_message);
        // After 251 characters the separator still fits and leaves one character for the
        // description; from 252 on it is omitted.
        if (used < kMaxMessage - 3) {
            std::memcpy(m_message + used, " : ", 3);
            used += 3;
        }
    }
    if (used < kMaxMessage) {
        const DWORD room = static_cast<DWORD>(kMaxMessage - used);
        DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       static_cast<DWORD>(m_hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                       m_message + used, room, nullptr);
        if (written == 0) {
            // snprintf counts the terminator in its size; room is in characters.
            std::snprintf(m_message + used, room + 1, "Unknown error: 0x%lx", static_cast<unsigned long>(m_hr));
        }
        m_message[kMaxMessage] = '\0';
    }

    // System descriptions end in a line break, which is cut off here with other trailing blanks.
    size_t length = std::strlen(m_message);
    while (length > 0) {
        char c = m_message[length - 1];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
            break;
        m_message[--length] = '\0';
    }
}

CBlyMemoryException::CBlyMemoryException() : CBlyException(E_OUTOFMEMORY, nullptr, true) {}

CBlyMemoryException::~CBlyMemoryException() = default;
