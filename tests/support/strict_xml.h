#pragma once
// A strict judge of the documents the library writes: XML 1.0 as its
// productions and well-formedness constraints say, without a document type
// declaration. TinyXML's parser takes what XML forbids (character references
// to controls, names with any bytes, ill-formed UTF-8), so tests that must know
// whether a strict parser takes a document ask this one instead.
//
// Checked: well-formed UTF-8 (shortest form, no surrogates, at most 10FFFF);
// every character, also every one a character reference names, an XML Char;
// element, attribute and processing-instruction names per the Name
// production; only the five predefined entities; attribute values quoted,
// without '<', each name once per element; "]]>" only as a CDATA end; comments
// without "--"; the XML declaration only first, with its version, an encoding
// of UTF-8 and an optional standalone; one root element, its tags balanced,
// and nothing but comments, processing instructions and white space around it.
#include <gtest/gtest.h>

#include <string>

namespace orva_test {

// Empty when text is a well-formed XML 1.0 document in UTF-8; otherwise the
// first fault found and where (a character offset and the text around it).
std::string StrictXmlFault(const std::string& text);

// For EXPECT_TRUE / ASSERT_TRUE: the fault and the start of the document.
::testing::AssertionResult IsStrictXml(const std::string& text);

// UTF-16 to UTF-8 unit by unit, hiding nothing: a pair becomes its code
// point, a lone surrogate its own three bytes, which are not UTF-8 and so
// fail the check (a system conversion would quietly write U+FFFD instead).
std::string Utf8OfUtf16Exactly(const std::wstring& text);

}  // namespace orva_test
