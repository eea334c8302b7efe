#pragma once
// What XML 1.0 can carry, for every document the library writes: the Lurn
// texts written by hand and the TinyXML documents (the management server's
// requests, the settings message, the incident report). A character it cannot
// carry is replaced by U+FFFD, so that no host text makes a message
// ill-formed; a name it cannot carry is refused by the caller.
#include "common/utf8string.h"

// Written for every character XML cannot carry.
constexpr wchar_t kXmlReplacementChar = 0xFFFD;

// The Char production: tab, line feed, carriage return, U+0020 to U+D7FF,
// U+E000 to U+FFFD and U+10000 to U+10FFFF.
bool IsXmlChar(char32_t c) noexcept;

// The text as it goes into a document: every sequence that is not well-formed
// UTF-8 or not an XML character replaced by U+FFFD, the rest unchanged. The
// document printer escapes the markup characters.
Utf8String XmlCarriableText(const Utf8String& text);

// A NUL-terminated name in well-formed UTF-8 that the Name production takes
// (a name start character, then name characters); false for null or empty.
bool IsXmlName(const char* name) noexcept;
