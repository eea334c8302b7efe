#include "strict_xml.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace orva_test {

namespace {

// The Char production.
bool IsChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsSpace(char32_t c)
{
    return c == 0x20 || c == 0x9 || c == 0xD || c == 0xA;
}

// NameStartChar and NameChar.
bool IsNameStart(char32_t c)
{
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c)
{
    return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Decodes strictly; the byte offset of the first ill-formed sequence, or -1.
long long Decode(const std::string& text, std::u32string& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        size_t length;
        char32_t c;
        char32_t least;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            c = b & 0x1F;
            least = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            c = b & 0x0F;
            least = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            c = b & 0x07;
            least = 0x10000;
        } else {
            return static_cast<long long>(i);
        }
        if (i + length > n)
            return static_cast<long long>(i);
        for (size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return static_cast<long long>(i);
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return static_cast<long long>(i);
        out.push_back(c);
        i += length;
    }
    return -1;
}

std::string Utf8Of(const std::u32string& text)
{
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Hex(uint32_t value)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value);
    return "U+" + out;
}

// A recursive-descent reader over the decoded text; the first fault ends it.
class Checker {
public:
    explicit Checker(const std::u32string& text) : t_(text) {}

    std::string Run()
    {
        Document();
        return fault_;
    }

private:
    bool Document()
    {
        if (At(U'\xFEFF'))
            ++pos_;
        if (Starts(U"<?xml") && pos_ + 5 < t_.size() && (IsSpace(t_[pos_ + 5]) || t_[pos_ + 5] == '?')) {
            if (!XmlDecl())
                return false;
        }
        if (!Misc())
            return false;
        if (Starts(U"<!DOCTYPE"))
            return Fail("a document type declaration (not expected in the library's documents)");
        if (!At('<'))
            return Fail("no root element");
        if (!Element() || !Misc())
            return false;
        if (pos_ != t_.size())
            return Fail("content after the root element");
        return true;
    }

    bool AtEnd() const { return pos_ >= t_.size(); }
    bool At(char32_t c) const { return pos_ < t_.size() && t_[pos_] == c; }
    bool Starts(const char32_t* s) const
    {
        size_t k = 0;
        for (; s[k]; ++k)
            if (pos_ + k >= t_.size() || t_[pos_ + k] != s[k])
                return false;
        return true;
    }
    bool Take(const char32_t* s)
    {
        if (!Starts(s))
            return false;
        while (*s++)
            ++pos_;
        return true;
    }
    size_t SkipSpace()
    {
        const size_t from = pos_;
        while (!AtEnd() && IsSpace(t_[pos_]))
            ++pos_;
        return pos_ - from;
    }
    bool Fail(const std::string& what)
    {
        if (fault_.empty()) {
            const size_t from = pos_ > 40 ? pos_ - 40 : 0;
            const size_t to = pos_ + 40 < t_.size() ? pos_ + 40 : t_.size();
            fault_ = what + " at character " + std::to_string(pos_) + ": ..." + Utf8Of(t_.substr(from, pos_ - from)) +
                     "[HERE]" + Utf8Of(t_.substr(pos_, to - pos_)) + "...";
        }
        return false;
    }

    bool Name(std::u32string* name = nullptr)
    {
        if (AtEnd() || !IsNameStart(t_[pos_]))
            return Fail(AtEnd() ? "a name missing" : "a name starting with " + Hex(t_[pos_]));
        const size_t from = pos_++;
        while (!AtEnd() && IsNameChar(t_[pos_]))
            ++pos_;
        if (name)
            *name = t_.substr(from, pos_ - from);
        return true;
    }

    bool Eq()
    {
        SkipSpace();
        if (!Take(U"="))
            return Fail("'=' expected");
        SkipSpace();
        return true;
    }

    // A quoted literal of the declaration: its text, without references.
    bool DeclValue(std::u32string& value)
    {
        if (!At('"') && !At('\''))
            return Fail("a quoted value expected");
        const char32_t quote = t_[pos_++];
        const size_t from = pos_;
        while (!AtEnd() && t_[pos_] != quote)
            ++pos_;
        if (AtEnd())
            return Fail("an unterminated value");
        value = t_.substr(from, pos_ - from);
        ++pos_;
        return true;
    }

    bool XmlDecl()
    {
        Take(U"<?xml");
        std::u32string value;
        if (SkipSpace() == 0 || !Take(U"version") || !Eq() || !DeclValue(value))
            return Fail("the declaration's version expected");
        if (value.size() < 3 || value.compare(0, 2, U"1.") != 0)
            return Fail("a version other than 1.x");
        for (size_t k = 2; k < value.size(); ++k)
            if (value[k] < '0' || value[k] > '9')
                return Fail("a version other than 1.x");
        bool spaced = SkipSpace() > 0;
        if (spaced && Take(U"encoding")) {
            if (!Eq() || !DeclValue(value))
                return false;
            std::string lower;
            for (char32_t c : value)
                lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            if (lower != "utf-8" && lower != "utf8")
                return Fail("an encoding other than UTF-8 declared");
            spaced = SkipSpace() > 0;
        }
        if (spaced && Take(U"standalone")) {
            if (!Eq() || !DeclValue(value))
                return false;
            if (value != U"yes" && value != U"no")
                return Fail("standalone neither yes nor no");
            SkipSpace();
        }
        if (!Take(U"?>"))
            return Fail("the declaration does not end with '?>'");
        return true;
    }

    bool Comment()
    {
        Take(U"<!--");
        for (;;) {
            if (AtEnd())
                return Fail("an unterminated comment");
            if (Starts(U"--")) {
                if (Take(U"-->"))
                    return true;
                return Fail("\"--\" inside a comment");
            }
            ++pos_;
        }
    }

    bool Pi()
    {
        Take(U"<?");
        std::u32string target;
        if (!Name(&target))
            return false;
        if (target.size() == 3 && (target[0] | 32) == 'x' && (target[1] | 32) == 'm' && (target[2] | 32) == 'l')
            return Fail("a processing instruction named xml (a declaration out of place)");
        if (Take(U"?>"))
            return true;
        if (SkipSpace() == 0)
            return Fail("white space expected after the target");
        for (;;) {
            if (AtEnd())
                return Fail("an unterminated processing instruction");
            if (Take(U"?>"))
                return true;
            ++pos_;
        }
    }

    bool Misc()
    {
        for (;;) {
            SkipSpace();
            if (Starts(U"<!--")) {
                if (!Comment())
                    return false;
            } else if (Starts(U"<?")) {
                if (!Pi())
                    return false;
            } else {
                return true;
            }
        }
    }

    // After the '&': an entity or character reference up to its ';'.
    bool Reference()
    {
        ++pos_;
        if (Take(U"#x")) {
            uint32_t value = 0;
            size_t digits = 0;
            for (; !AtEnd() && t_[pos_] != ';'; ++pos_, ++digits) {
                const char32_t c = t_[pos_];
                uint32_t d;
                if (c >= '0' && c <= '9')
                    d = c - '0';
                else if (c >= 'a' && c <= 'f')
                    d = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F')
                    d = c - 'A' + 10;
                else
                    return Fail("a hexadecimal character reference with " + Hex(c));
                value = value > 0x10FFFF ? value : value * 16 + d;
            }
            if (digits == 0 || !Take(U";"))
                return Fail("an incomplete character reference");
            if (!IsChar(value))
                return Fail("a character reference to " + Hex(value) + ", not an XML character");
            return true;
        }
        if (Take(U"#")) {
            uint32_t value = 0;
            size_t digits = 0;
            for (; !AtEnd() && t_[pos_] != ';'; ++pos_, ++digits) {
                const char32_t c = t_[pos_];
                if (c < '0' || c > '9')
                    return Fail("a decimal character reference with " + Hex(c));
                value = value > 0x10FFFF ? value : value * 10 + (c - '0');
            }
            if (digits == 0 || !Take(U";"))
                return Fail("an incomplete character reference");
            if (!IsChar(value))
                return Fail("a character reference to " + Hex(value) + ", not an XML character");
            return true;
        }
        std::u32string name;
        if (!Name(&name))
            return false;
        if (!Take(U";"))
            return Fail("an entity reference without ';'");
        if (name != U"amp" && name != U"lt" && name != U"gt" && name != U"quot" && name != U"apos")
            return Fail("an entity that is not declared");
        return true;
    }

    bool AttributeValue()
    {
        if (!At('"') && !At('\''))
            return Fail("an attribute value without quotes");
        const char32_t quote = t_[pos_++];
        for (;;) {
            if (AtEnd())
                return Fail("an unterminated attribute value");
            const char32_t c = t_[pos_];
            if (c == quote) {
                ++pos_;
                return true;
            }
            if (c == '<')
                return Fail("'<' in an attribute value");
            if (c == '&') {
                if (!Reference())
                    return false;
                continue;
            }
            ++pos_;
        }
    }

    // A start or empty-element tag; pushes the name of an open element.
    bool StartTag(std::vector<std::u32string>& open)
    {
        ++pos_;
        std::u32string name;
        if (!Name(&name))
            return false;
        std::set<std::u32string> seen;
        for (;;) {
            const size_t spaces = SkipSpace();
            if (Take(U"/>"))
                return true;
            if (Take(U">")) {
                open.push_back(name);
                return true;
            }
            if (spaces == 0)
                return Fail("white space expected before an attribute");
            std::u32string attribute;
            if (!Name(&attribute))
                return false;
            if (!seen.insert(attribute).second)
                return Fail("an attribute given twice");
            if (!Eq() || !AttributeValue())
                return false;
        }
    }

    bool EndTag(std::vector<std::u32string>& open)
    {
        pos_ += 2;
        std::u32string name;
        if (!Name(&name))
            return false;
        SkipSpace();
        if (!Take(U">"))
            return Fail("an end tag without '>'");
        if (open.empty() || open.back() != name)
            return Fail("an end tag that does not match the open element");
        open.pop_back();
        return true;
    }

    // The root element and everything in it, without a frame per level.
    bool Element()
    {
        std::vector<std::u32string> open;
        if (!StartTag(open))
            return false;
        while (!open.empty()) {
            if (AtEnd())
                return Fail("the document ends inside an element");
            if (Starts(U"</")) {
                if (!EndTag(open))
                    return false;
            } else if (Starts(U"<!--")) {
                if (!Comment())
                    return false;
            } else if (Take(U"<![CDATA[")) {
                while (!Take(U"]]>")) {
                    if (AtEnd())
                        return Fail("an unterminated CDATA section");
                    ++pos_;
                }
            } else if (Starts(U"<?")) {
                if (!Pi())
                    return false;
            } else if (At('<')) {
                if (!StartTag(open))
                    return false;
            } else if (At('&')) {
                if (!Reference())
                    return false;
            } else if (Starts(U"]]>")) {
                return Fail("\"]]>\" in character data");
            } else {
                ++pos_;
            }
        }
        return true;
    }

    const std::u32string& t_;
    size_t pos_ = 0;
    std::string fault_;
};

}  // namespace

std::string StrictXmlFault(const std::string& text)
{
    std::u32string decoded;
    const long long bad = Decode(text, decoded);
    if (bad >= 0) {
        std::string bytes;
        for (size_t k = static_cast<size_t>(bad); k < text.size() && k < static_cast<size_t>(bad) + 4; ++k)
            bytes += " " + Hex(static_cast<unsigned char>(text[k])).substr(2);
        return "not UTF-8 at byte " + std::to_string(bad) + ":" + bytes;
    }
    for (size_t k = 0; k < decoded.size(); ++k) {
        if (!IsChar(decoded[k]))
            return Hex(decoded[k]) + ", not an XML character, at character " + std::to_string(k) + " after: ..." +
                   Utf8Of(decoded.substr(k > 40 ? k - 40 : 0, k > 40 ? 40 : k));
    }
    return Checker(decoded).Run();
}

::testing::AssertionResult IsStrictXml(const std::string& text)
{
    const std::string fault = StrictXmlFault(text);
    if (fault.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fault << "\nin the document: " << text.substr(0, 600);
}

std::string Utf8OfUtf16Exactly(const std::wstring& text)
{
    std::u32string units;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[++i]) - 0xDC00);
        units.push_back(c);  // a lone surrogate stays as it is
    }
    return Utf8Of(units);
}

}  // namespace orva_test
