#include "client/xmltext.h"

#include <cstring>

namespace {

bool IsNameStartChar(char32_t c)
{
    if (c < 0x80)
        return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c)
{
    return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

bool IsXmlChar(char32_t c) noexcept
{
    if (c < 0x20)
        return c == 0x9 || c == 0xA || c == 0xD;
    if (c >= 0xD800 && c <= 0xDFFF)
        return false;
    return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

Utf8String XmlCarriableText(const Utf8String& text)
{
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    // Well formed and allowed: the sequence stays as it is.
    const auto carriable = [](const char* p, std::size_t n) {
        return Utf8IsValid(p, p + n) && IsXmlChar(Utf8DecodeCodePoint(p, p + n));
    };
    // Most texts need no change: look first, copy only when one does.
    const char* p = begin;
    for (std::size_t n; p < end && (n = Utf8SequenceLength(p, end)) != 0 && carriable(p, n);)
        p += n;
    if (p == end)
        return text;
    Utf8String out(begin, p);
    while (p < end) {
        const std::size_t n = Utf8SequenceLength(p, end);
        if (n == 0)
            break;
        if (carriable(p, n))
            out.insert(out.end(), p, p + n);
        else
            out.push_back(kXmlReplacementChar);
        p += n;
    }
    return out;
}

bool IsXmlName(const char* name) noexcept
{
    if (!name || !*name)
        return false;
    const char* const end = name + std::strlen(name);
    for (const char* p = name; p < end;) {
        const std::size_t n = Utf8SequenceLength(p, end);
        if (n == 0 || !Utf8IsValid(p, p + n))
            return false;
        const char32_t c = Utf8DecodeCodePoint(p, p + n);
        if (!(p == name ? IsNameStartChar(c) : IsNameChar(c)))
            return false;
        p += n;
    }
    return true;
}
