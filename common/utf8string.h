#pragma once
// Utf8String: a growable UTF-8 byte buffer whose positions and counts are code
// points while its storage and growth are bytes. Beside it: free functions on
// UTF-8 sequences, a case mapping and character-class predicates over Unicode
// range tables, and conversions between UTF-8, UTF-16 and the ANSI code page.
//
// Walks over the text never leave it: a text that ends inside a multi-byte
// sequence is walked to its end and no further, and positions or counts past
// the end stop there.
//
// Every walk (length, at, the iterator, copy, find, compare, the splices and
// the free functions) cuts text, valid or not, by one rule, Utf8SequenceLength:
// a lead byte takes the continuation bytes that follow it, at most as many as
// it announces, and a continuation byte that no lead takes is a code point of
// its own. A code point is therefore never longer than 4 bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Utf8String {
public:
    using size_type = std::size_t;
    static constexpr size_type npos = static_cast<size_type>(-1);

    // A byte position in the text. ++ steps one sequence and stops at the end
    // of the text it was taken from; any change to the string invalidates it.
    class iterator {
    public:
        iterator() = default;
        char* base() const noexcept { return pos_; }
        // Bytes of the sequence that starts here (Utf8SequenceLength): 0 at a
        // continuation byte or at the end.
        size_type sequence_length() const noexcept;
        iterator& operator++() noexcept;
        iterator operator++(int) noexcept;
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.pos_ == b.pos_; }
        friend bool operator!=(const iterator& a, const iterator& b) noexcept { return a.pos_ != b.pos_; }
        friend bool operator<(const iterator& a, const iterator& b) noexcept { return a.pos_ < b.pos_; }
        friend bool operator<=(const iterator& a, const iterator& b) noexcept { return a.pos_ <= b.pos_; }
        friend bool operator>(const iterator& a, const iterator& b) noexcept { return a.pos_ > b.pos_; }
        friend bool operator>=(const iterator& a, const iterator& b) noexcept { return a.pos_ >= b.pos_; }

    private:
        friend class Utf8String;
        iterator(char* pos, char* end) noexcept : pos_(pos), end_(end) {}
        char* pos_ = nullptr;
        char* end_ = nullptr;
    };

    Utf8String() noexcept = default;
    Utf8String(const char* text);                     // NUL-terminated; block of size + 1
    Utf8String(const char* text, size_type count);    // first count code points of a NUL-terminated text
    Utf8String(const char* first, const char* last);  // bytes [first, last)
    Utf8String(size_type count, char32_t codePoint);
    Utf8String(const Utf8String& other);
    Utf8String(Utf8String&& other) noexcept;
    Utf8String& operator=(const Utf8String& other);
    Utf8String& operator=(Utf8String&& other) noexcept;
    ~Utf8String();

    size_type size() const noexcept { return static_cast<size_type>(end_ - begin_); }
    size_type capacity() const noexcept { return static_cast<size_type>(capacityEnd_ - begin_); }
    bool empty() const noexcept { return end_ == begin_; }
    size_type length() const noexcept;  // code points
    // The bytes, not terminated; null when the string has no block.
    const char* data() const noexcept { return begin_; }
    iterator begin() noexcept { return iterator(begin_, end_); }
    iterator end() noexcept { return iterator(end_, end_); }
    // The code point at code-point index n; 0 past the end.
    char32_t at(size_type n) const noexcept;
    // Copies count code points from code point pos, each sequence whole; returns
    // the number of code points copied. Writes exactly the bytes the walks give
    // those code points (Utf8Advance), at most 4 per code point.
    size_type copy(char* buffer, size_type count, size_type pos = 0) const noexcept;
    // The text with a NUL after it; grows the block when there is no spare byte.
    const char* c_str() const;
    void reserve(size_type bytes);

    void push_back(char32_t codePoint);
    Utf8String& insert(size_type pos, const Utf8String& other);
    Utf8String& insert(size_type pos, const Utf8String& other, size_type subpos, size_type sublen);
    Utf8String& insert(size_type pos, const char* text);
    Utf8String& insert(size_type pos, const char* text, size_type count);
    Utf8String& insert(size_type pos, size_type count, char32_t codePoint);
    iterator insert(iterator where, char32_t codePoint);
    iterator insert(iterator where, size_type count, char32_t codePoint);
    iterator insert(iterator where, const char* first, const char* last);
    Utf8String& append(const char* text);
    Utf8String& assign(const Utf8String& other, size_type pos, size_type count);
    Utf8String& erase(size_type pos = 0, size_type count = npos);
    iterator erase(iterator where);
    iterator erase(iterator first, iterator last);
    Utf8String& replace(size_type pos, size_type count, const Utf8String& other);
    Utf8String& replace(size_type pos, size_type count, const Utf8String& other, size_type subpos, size_type sublen);
    Utf8String& replace(size_type pos, size_type count, const char* text, size_type n);
    Utf8String& replace(size_type pos, size_type count, const char* text);
    Utf8String& replace(size_type pos, size_type count, size_type n, char32_t codePoint);
    Utf8String& replace(iterator first, iterator last, const char* sourceBegin, const char* sourceEnd);
    Utf8String& replace(iterator first, iterator last, const char* text, size_type n);
    Utf8String& replace(iterator first, iterator last, const char* text);
    Utf8String& replace(iterator first, iterator last, size_type n, char32_t codePoint);
    // Keeps the first n code points when there are that many, else appends codePoint once.
    Utf8String& truncate(size_type n, char32_t codePoint);
    Utf8String& to_upper();

    // Code-point index of the first occurrence at or after code point pos, or npos.
    size_type find(const Utf8String& needle, size_type pos = 0) const noexcept;
    size_type find(const char* text, size_type pos, size_type count) const noexcept;
    size_type find(const char* text, size_type pos = 0) const noexcept;
    size_type find(char32_t codePoint, size_type pos = 0) const noexcept;

    // count and n of npos mean "to the end" (of the text, or up to the NUL).
    int compare(size_type pos, size_type count, const Utf8String& other) const noexcept;
    int compare(size_type pos, size_type count, const Utf8String& other, size_type subpos,
                size_type sublen) const noexcept;
    int compare(size_type pos, size_type count, const char* text, size_type n = npos) const noexcept;
    int compare(const char* text) const noexcept;

    // Makes room for newLength bytes at offset in place of oldLength bytes; the
    // caller writes the new bytes at data() + offset.
    void ReplaceBytes(size_type offset, size_type newLength, size_type oldLength);

private:
    size_type offsetOf(size_type pos) const noexcept;
    size_type bytesOf(size_type offset, size_type count) const noexcept;
    size_type offsetOf(iterator where) const noexcept;
    void splice(size_type offset, size_type oldLength, const char* source, size_type length);
    void spliceRepeated(size_type offset, size_type oldLength, size_type count, char32_t codePoint);
    size_type findBytes(const char* needle, size_type length, size_type pos) const noexcept;
    void adopt(const char* first, const char* last, size_type blockSize);

    // c_str() writes the terminator and may replace the block of a const string.
    mutable char* begin_ = nullptr;
    mutable char* end_ = nullptr;
    mutable char* capacityEnd_ = nullptr;
};

bool operator==(const Utf8String& a, const Utf8String& b) noexcept;

// Byte-wise comparison; bytes are taken as signed, so non-ASCII sorts before ASCII.
int Utf8Compare(const char* aBegin, const char* aEnd, const char* bBegin, const char* bEnd) noexcept;

// --- UTF-8 sequences ---------------------------------------------------------------
// The forms without an end pointer take NUL-terminated text and stop at its NUL.

// Writes the UTF-8 form of a code point up to 10FFFF (4 bytes at most) and
// returns its length; 0 for a value above 10FFFF.
std::size_t Utf8EncodeCodePoint(char32_t codePoint, char* buffer) noexcept;
// Returns false, writing nothing, when the form does not fit into bufferSize bytes.
bool Utf8EncodeCodePoint(char32_t codePoint, char* buffer, std::size_t bufferSize,
                         std::size_t* written = nullptr) noexcept;
// By the lead byte: 110xxxxx two bytes, 1110xxxx three, otherwise four.
char32_t Utf8DecodeCodePoint(const char* p) noexcept;
// By the run of 1 bits in the lead byte; a lone continuation byte gives its low six bits.
char32_t Utf8DecodeCodePoint(const char* p, const char* end) noexcept;
// Bytes of the sequence that starts at p by the rule every walk follows (see the
// top of this file): 1 to 4, 0 at the end (end null: at the NUL of the text).
std::size_t Utf8SequenceLength(const char* p, const char* end) noexcept;
bool Utf8IsValidSequence(const char* p) noexcept;
bool Utf8IsValidSequence(const char* p, const char* end) noexcept;
// Well formed, complete, shortest form, at most 10FFFF, no surrogates.
bool Utf8IsValid(const char* begin, const char* end) noexcept;
bool Utf8IsValidText(const char* text) noexcept;
std::size_t Utf8CountCodePoints(const char* text) noexcept;
// Byte offset just past the n-th code point; -1 when the text ends first.
std::ptrdiff_t Utf8ByteOffset(const char* text, std::size_t n) noexcept;
const char* Utf8NextSequence(const char* p) noexcept;
const char* Utf8NextSequence(const char* p, const char* end) noexcept;
const char* Utf8PrevSequence(const char* begin, const char* p) noexcept;
const char* Utf8Advance(const char* p, std::size_t n) noexcept;
// n of Utf8String::npos goes to the end.
const char* Utf8Advance(const char* p, const char* end, std::size_t n) noexcept;

// --- Case and character classes ----------------------------------------------------

struct Utf8CasePair {
    std::uint32_t lower;
    std::uint32_t upper;
};

struct Utf8Range {  // [low, high)
    std::int32_t low;
    std::int32_t high;
};

struct Utf8RangeTable {
    const Utf8Range* rows;
    std::size_t count;
};

// Generated from the Unicode character database (tools/gen_utf8tables.py).
extern const Utf8CasePair Utf8CaseTable[];  // sorted by lower
extern const std::size_t Utf8CaseTableSize;
extern const Utf8RangeTable Utf8LetterTable;
extern const Utf8RangeTable Utf8UpperTable;
extern const Utf8RangeTable Utf8LowerTable;
extern const Utf8RangeTable Utf8DigitTable;
extern const Utf8RangeTable Utf8OtherNumericTable;
extern const Utf8RangeTable Utf8WhiteSpaceTable;
extern const Utf8RangeTable Utf8IdeographTable;
extern const Utf8RangeTable Utf8EastAsianTable;

char32_t Utf8ToUpper(char32_t codePoint) noexcept;
bool IsInRangeTable(std::int32_t codePoint, const Utf8Range* table, std::size_t count) noexcept;
bool Utf8IsLetter(char32_t codePoint) noexcept;
bool Utf8IsUpper(char32_t codePoint) noexcept;
bool Utf8IsLower(char32_t codePoint) noexcept;
bool Utf8IsDigit(char32_t codePoint) noexcept;
bool Utf8IsOtherNumeric(char32_t codePoint) noexcept;
bool Utf8IsWhiteSpace(char32_t codePoint) noexcept;
bool Utf8IsIdeograph(char32_t codePoint) noexcept;
bool Utf8IsEastAsian(char32_t codePoint) noexcept;

// --- Conversions -------------------------------------------------------------------
// A conversion that fails gives an empty result; none of them throws for it.
// Invalid input is handled as the system converter handles it.

Utf8String Utf8FromWide(const wchar_t* text, std::size_t length);
Utf8String Utf8FromWide(const wchar_t* text);
Utf8String Utf8FromWide(const std::wstring& text);
Utf8String Utf8FromAnsi(const char* text, std::size_t length);
Utf8String Utf8FromAnsi(const char* text);
Utf8String Utf8FromAnsi(const std::string& text);
std::wstring WideFromUtf8(const char* text, std::size_t length);
std::wstring WideFromUtf8(const char* text);
std::wstring WideFromUtf8(const Utf8String& text);
std::wstring WideFromUtf8(const std::string& text);
std::vector<wchar_t> WideBufferFromUtf8(const Utf8String& text);  // NUL-terminated
std::wstring WideFromAnsi(const char* text, std::size_t length);
std::wstring WideFromAnsi(const char* text);
std::wstring WideFromAnsi(const std::string& text);
std::string AnsiFromUtf8(const char* text, std::size_t length);
std::string AnsiFromUtf8(const char* text);
std::string AnsiFromUtf8(const Utf8String& text);
std::string AnsiFromUtf8(const std::string& text);
std::string AnsiFromWide(const wchar_t* text, std::size_t length);
std::string AnsiFromWide(const wchar_t* text);
std::string AnsiFromWide(const std::wstring& text);
