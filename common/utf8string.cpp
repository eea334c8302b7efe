/*
 * Keeps UTF-8 text in one heap block marked by three pointers (start, end of text, end of block)
 * and adds free functions for sequences, comparison, case, character classes and code page
 * conversion. Callers give positions and counts in code points; these become byte offsets by
 * walking from the start, so each lookup costs time linear in the text. Edits then meet in splice
 * or spliceRepeated, which let ReplaceBytes open a gap of the right size and fill it afterwards.
 * No terminator is kept: c_str writes one when asked. Conversions between UTF-8 and the ANSI code
 * page pass through UTF-16.
 */
#include "common/utf8string.h"

#include "common/codepage.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

using size_type = Utf8String::size_type;

// Plain char may be signed, in which case a byte such as C3 would widen to a negative number and
// spoil the shifts, masks and table index used below.
inline unsigned char byteAt(const char* p) noexcept
{
    return static_cast<unsigned char>(*p);
}
// The top two bits decide: A9 & C0 is 80, a continuation byte, while C3 & C0 is C0, a lead.
inline bool isContinuation(unsigned char b) noexcept
{
    return (b & 0xC0) == 0x80;
}

// The one rule by which every walk cuts text into sequences, valid or not. A
// byte below 80 is a sequence of its own. A lead byte (C0 to FF) announces a
// length by its high nibble (C, D: 2; E: 3; F: 4) and takes the continuation
// bytes (80 to BF) that follow it, at most that many less one: the sequence
// ends early at a byte that does not continue it, or at the end of the text,
// so a cut-off lead never swallows what comes after it. A continuation byte
// that no lead takes is a code point of its own. Hence every byte that is not
// a continuation byte starts a sequence, no sequence is longer than 4 bytes,
// and valid text is cut exactly at its code points.
constexpr unsigned char kAnnounced[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};

// Bytes of the sequence at p. Requires p < end; end null: NUL-terminated text,
// whose NUL, being no continuation byte, ends a sequence like any end.
inline size_type measure(const char* p, const char* end) noexcept
{
    // The high nibble is the index: for E2 82 41 the lead E2 gives row 14 and announces 3; 82 is
    // taken, 41 is not, so the result is 2.
    const size_type announced = kAnnounced[byteAt(p) >> 4];
    size_type length = 1;
    // The end test must come before the read, so that nothing at end is touched.
    while (length < announced && (end == nullptr || p + length < end) && isContinuation(byteAt(p + length))) {
        ++length;
    }
    return length;
}

// One sequence forward, never past end. Requires p < end.
inline const char* step(const char* p, const char* end) noexcept
{
    return p + measure(p, end);
}

// Moves over at most n sequences and stops at end, so npos means "to the end" and a position
// beyond the text is clamped, not refused. With p equal to end, two null pointers included, it
// returns p without reading.
inline const char* walk(const char* p, const char* end, size_type n) noexcept
{
    while (n != 0 && p < end) {
        p = step(p, end);
        --n;
    }
    return p;
}

// One sequence forward in NUL-terminated text, stopping at the NUL. Requires *p != 0.
inline const char* stepText(const char* p) noexcept
{
    return p + measure(p, nullptr);
}

// End of the first count code points of NUL-terminated text (npos: all of it).
const char* textEnd(const char* text, size_type count) noexcept
{
    // Null comes back as null, so a caller's textEnd(text, n) - text is 0 and a null text acts as
    // an empty one.
    if (text == nullptr) {
        return nullptr;
    }
    const char* p = text;
    // The NUL is tested before each step, because stepText must not start on the terminator; a
    // count larger than the text just ends there.
    while (count != 0 && *p != 0) {
        p = stepText(p);
        --count;
    }
    return p;
}

// A null text counts as empty, which lets the overloads taking a bare pointer skip their own
// check.
inline size_type textLength(const char* text) noexcept
{
    return text ? std::strlen(text) : 0;
}

// Compares addresses as integers, since ordering pointers into unrelated objects with < has no
// specified result. The range is half-open: last itself is outside.
inline bool pointsInto(const char* p, const char* first, const char* last) noexcept
{
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    return first != nullptr && v >= reinterpret_cast<std::uintptr_t>(first) &&
           v < reinterpret_cast<std::uintptr_t>(last);
}

// No object may be larger than PTRDIFF_MAX: pointer differences must stay defined.
char* allocate(size_type bytes)
{
    if (bytes > static_cast<size_type>(PTRDIFF_MAX)) {
        throw std::bad_alloc();
    }
    return static_cast<char*>(::operator new(bytes));
}

// Tests by subtracting from npos, as the sum itself could already have wrapped to a small number
// and led to a block that is too short.
size_type checkedAdd(size_type a, size_type b)
{
    if (a > Utf8String::npos - b) {
        throw std::bad_alloc();
    }
    return a + b;
}

// The test on a also keeps the division from dividing by zero.
size_type checkedMultiply(size_type a, size_type b)
{
    if (a != 0 && b > Utf8String::npos / a) {
        throw std::bad_alloc();
    }
    return a * b;
}

// Decodes the sequence [p, p + length), stopping at the first byte that does
// not continue it and reading nothing at or past end. Without an end (null) the
// NUL terminator stops it, being no continuation byte. mask keeps the lead byte's bits.
char32_t decodeBits(const char* p, const char* end, size_type length, unsigned char mask) noexcept
{
    // Each further byte adds six bits. E2 82 AC with mask 0F gives 2, then 82 hex, then 20AC hex.
    // A sequence that ends early yields the bits gathered so far, with no sign of an error.
    char32_t value = byteAt(p) & mask;
    for (size_type i = 1; i < length && (end == nullptr || p + i < end) && isContinuation(byteAt(p + i)); ++i) {
        value = (value << 6) | (byteAt(p + i) & 0x3F);
    }
    return value;
}

// Fixes the sign whatever the compiler's plain char is. Bytes from 80 up become negative, so they
// order before ASCII in the comparisons.
int signedByte(const char* p) noexcept
{
    return static_cast<signed char>(*p);
}

// Where ptrdiff_t is wider than int, a plain cast could flip the sign or turn a difference of 2^32
// into 0, which would read as "equal".
int clampToInt(std::ptrdiff_t v) noexcept
{
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Length of a complete, allowed sequence at p, or 0. end null: NUL-terminated text.
size_type validSequenceLength(const char* p, const char* end) noexcept
{
    const unsigned char b = byteAt(p);
    if (b < 0x80) {
        return 1;
    }
    size_type length;
    char32_t minimum;
    if (b >= 0xC0 && b <= 0xDF) {
        length = 2;
        minimum = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        minimum = 0x800;
    } else if (b >= 0xF0 && b <= 0xF7) {
        length = 4;
        minimum = 0x10000;
    } else {
        // 80 to BF cannot lead a sequence, and F8 to FF would announce more than four bytes.
        return 0;
    }
    // Checked before the loop, which has no end test of its own. With no end given, the loop stops
    // at the NUL because that is no continuation byte.
    if (end != nullptr && static_cast<size_type>(end - p) < length) {
        return 0;
    }
    for (size_type i = 1; i < length; ++i) {
        if (!isContinuation(byteAt(p + i))) {
            return 0;
        }
    }
    // The shift leaves just the lead's payload bits: 1F for two bytes, 0F for three, 07 for four.
    const char32_t value = decodeBits(p, end, length, static_cast<unsigned char>(0x7F >> length));
    // The minimum refuses forms longer than needed: C0 80 decodes to 0, below 80 hex. ED A0 80
    // decodes to the surrogate D800 and F4 90 80 80 to 110000, so both are refused as well.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Well-formedness only: the lead byte's pattern and its continuation bytes.
bool wellFormed(const char* p, const char* end) noexcept
{
    // The value is not looked at, so C0 80 and ED A0 80 pass here although validSequenceLength
    // refuses them.
    const unsigned char b = byteAt(p);
    size_type length;
    if (b < 0x80) {
        return true;
    } else if ((b & 0xE0) == 0xC0) {
        length = 2;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4;
    } else {
        return false;
    }
    for (size_type i = 1; i < length; ++i) {
        // Without an end the NUL terminator is not a continuation byte, so this stops there.
        if ((end != nullptr && p + i >= end) || !isContinuation(byteAt(p + i))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// --- iterator ----------------------------------------------------------------------

Utf8String::size_type Utf8String::iterator::sequence_length() const noexcept
{
    // Zero at the end and also on a continuation byte, where operator++ would still move on by
    // one. erase(iterator) relies on this length and removes nothing in those cases.
    if (pos_ >= end_ || isContinuation(byteAt(pos_))) {
        return 0;
    }
    return measure(pos_, end_);
}

// At the end it stays put, so stepping too often cannot leave the text. The cast is needed because
// step works on const pointers while the iterator holds a writable one.
Utf8String::iterator& Utf8String::iterator::operator++() noexcept
{
    if (pos_ < end_) {
        pos_ = const_cast<char*>(step(pos_, end_));
    }
    return *this;
}

Utf8String::iterator Utf8String::iterator::operator++(int) noexcept
{
    iterator before = *this;
    ++*this;
    return before;
}

// --- construction ------------------------------------------------------------------

void Utf8String::adopt(const char* first, const char* last, size_type blockSize)
{
    // Requires blockSize to be at least last - first. An earlier block is not freed here, so this
    // is for constructors only. The three pointers are set after allocate has succeeded.
    const size_type size = static_cast<size_type>(last - first);
    char* block = allocate(blockSize);
    if (size != 0) {
        std::memcpy(block, first, size);
    }
    begin_ = block;
    end_ = block + size;
    capacityEnd_ = block + blockSize;
}

// A null text gives an empty string that still owns a block of one byte; the extra byte in each
// size leaves room for the terminator c_str may write.
Utf8String::Utf8String(const char* text)
{
    const size_type size = textLength(text);
    adopt(text, text + size, checkedAdd(size, 1));
}

// count is in code points, not bytes, and the copy ends early at the NUL.
Utf8String::Utf8String(const char* text, size_type count)
{
    const char* last = textEnd(text, count);
    adopt(text, last, checkedAdd(static_cast<size_type>(last - text), 1));
}

// An empty, reversed or null range allocates nothing, unlike the constructors that take text.
Utf8String::Utf8String(const char* first, const char* last)
{
    if (first != nullptr && last > first) {
        adopt(first, last, checkedAdd(static_cast<size_type>(last - first), 1));
    }
}

// A code point above 10FFFF encodes to length 0 and leaves the string empty.
Utf8String::Utf8String(size_type count, char32_t codePoint)
{
    char form[4];
    const size_type length = Utf8EncodeCodePoint(codePoint, form);
    const size_type total = checkedMultiply(count, length);
    // The empty range form..form copies nothing; the call just sets up the block. The loop then
    // writes through end_. Three times U+00E9, two bytes each, makes total 6 and a block of 7.
    adopt(form, form, checkedAdd(total, 1));
    for (size_type i = 0; i < count && length != 0; ++i) {
        std::memcpy(end_, form, length);
        end_ += length;
    }
}

// Copies the text but not the spare capacity: the new block holds the text and one byte more.
Utf8String::Utf8String(const Utf8String& other) : Utf8String(other.begin_, other.end_) {}

// Takes over the block and leaves other with three null pointers, a state all methods treat as
// empty, so other can be used again and its destructor frees nothing.
Utf8String::Utf8String(Utf8String&& other) noexcept
    : begin_(other.begin_), end_(other.end_), capacityEnd_(other.capacityEnd_)
{
    other.begin_ = other.end_ = other.capacityEnd_ = nullptr;
}

// Goes through splice so that the present block is used again when the new text fits.
Utf8String& Utf8String::operator=(const Utf8String& other)
{
    if (this != &other) {
        splice(0, size(), other.begin_, other.size());
    }
    return *this;
}

Utf8String& Utf8String::operator=(Utf8String&& other) noexcept
{
    // Without this test, moving a string onto itself would free the block and then keep pointing
    // at it.
    if (this != &other) {
        ::operator delete(begin_);
        begin_ = other.begin_;
        end_ = other.end_;
        capacityEnd_ = other.capacityEnd_;
        other.begin_ = other.end_ = other.capacityEnd_ = nullptr;
    }
    return *this;
}

Utf8String::~Utf8String()
{
    ::operator delete(begin_);
}

// --- access ------------------------------------------------------------------------

Utf8String::size_type Utf8String::length() const noexcept
{
    // Counts by walking, so the cost grows with the text; size() is the byte count. A stray byte
    // counts as one code point.
    size_type count = 0;
    for (const char* p = begin_; p < end_; p = step(p, end_)) {
        ++count;
    }
    return count;
}

// Past the end the result is 0, the same as for a NUL stored in the text. The decoder gets the end
// of this one sequence, so it cannot read on into the next even if the lead byte claims more.
char32_t Utf8String::at(size_type n) const noexcept
{
    const char* p = walk(begin_, end_, n);
    return p < end_ ? Utf8DecodeCodePoint(p, step(p, end_)) : 0;
}

// count and the result are code points, while the buffer is filled with bytes: it needs up to 4 *
// count of them. No terminator is written.
Utf8String::size_type Utf8String::copy(char* buffer, size_type count, size_type pos) const noexcept
{
    if (buffer == nullptr) {
        return 0;
    }
    const char* p = walk(begin_, end_, pos);
    size_type copied = 0;
    while (copied < count && p < end_) {
        const char* next = step(p, end_);
        std::memcpy(buffer, p, static_cast<size_type>(next - p));
        buffer += next - p;
        p = next;
        ++copied;
    }
    return copied;
}

const char* Utf8String::c_str() const
{
    // One spare byte is enough: the NUL goes just behind the text without being counted in it, so
    // a later edit may overwrite it.
    if (end_ != capacityEnd_) {
        *end_ = '\0';
        return begin_;
    }
    // The text fills its block, or there is no block yet. Although the method is const, it now
    // moves the text, so iterators and pointers taken earlier become stale.
    const size_type size = this->size();
    // Doubling leaves room for later growth: size 10 gives 20. For size 0 doubling gives 0, and
    // the first term supplies the one byte needed. Above half of npos the size is not doubled, as
    // that would wrap.
    const size_type blockSize = std::max(checkedAdd(size, 1), size > npos / 2 ? size : 2 * size);
    // The old block is freed after this has succeeded, so an exception leaves the string as it
    // was.
    char* block = allocate(blockSize);
    if (size != 0) {
        std::memcpy(block, begin_, size);
    }
    block[size] = '\0';
    ::operator delete(begin_);
    begin_ = block;
    end_ = block + size;
    capacityEnd_ = block + blockSize;
    return begin_;
}

void Utf8String::reserve(size_type bytes)
{
    // Never shrinks. A larger request is met exactly, with nothing added for a terminator, so a
    // text that fills it makes c_str allocate again.
    if (bytes <= capacity()) {
        return;
    }
    const size_type size = this->size();
    char* block = allocate(bytes);
    if (size != 0) {
        std::memcpy(block, begin_, size);
    }
    ::operator delete(begin_);
    begin_ = block;
    end_ = block + size;
    capacityEnd_ = block + bytes;
}

// --- the splice --------------------------------------------------------------------

void Utf8String::ReplaceBytes(size_type offset, size_type newLength, size_type oldLength)
{
    // Turns oldLength bytes at offset into a gap of newLength bytes and leaves the gap's content
    // to the caller. Size 10, offset 4, old 2, new 5: the tail of 4 bytes moves from 6 to 9 and
    // the size becomes 13.
    const size_type size = this->size();
    // The offset is clamped first, because size - offset in the next line would wrap if it were
    // larger than size.
    offset = std::min(offset, size);
    oldLength = std::min(oldLength, size - offset);
    const size_type tail = size - offset - oldLength;

    // Shrinking works in place and keeps the capacity. It cannot throw, so erasing by iterator or
    // position does not fail for lack of memory.
    if (oldLength > newLength) {
        if (tail != 0) {
            // memmove, not memcpy: the old and new places of the tail may overlap.
            std::memmove(begin_ + offset + newLength, begin_ + offset + oldLength, tail);
        }
        end_ -= oldLength - newLength;
        return;
    }
    const size_type growth = newLength - oldLength;
    // Also taken when both lengths are equal: growth is 0, nothing moves, and a string without a
    // block stays without one.
    if (static_cast<size_type>(capacityEnd_ - end_) >= growth) {
        if (growth != 0) {
            if (tail != 0) {
                std::memmove(begin_ + offset + newLength, begin_ + offset + oldLength, tail);
            }
            end_ += growth;
        }
        return;
    }
    const size_type newSize = checkedAdd(size, growth);
    const size_type capacity = this->capacity();
    // At least doubles, so repeated appends do not allocate each time: capacity 8 and new size 9
    // give 16, new size 40 gives 40. A capacity above half of npos is not doubled, to avoid
    // wrapping.
    const size_type blockSize = std::max(capacity > npos / 2 ? capacity : 2 * capacity, newSize);
    // Allocated before the old block is given up, so a throw changes nothing. Head and tail are
    // copied around the gap; the replaced bytes are dropped.
    char* block = allocate(blockSize);
    if (offset != 0) {
        std::memcpy(block, begin_, offset);
    }
    if (tail != 0) {
        std::memcpy(block + offset + newLength, begin_ + offset + oldLength, tail);
    }
    ::operator delete(begin_);
    begin_ = block;
    end_ = block + newSize;
    capacityEnd_ = block + blockSize;
}

// Replaces oldLength bytes at offset by length bytes from source, which may lie in this very
// string. The test covers the whole block up to capacityEnd_. The call on the copy cannot recurse
// again, since the copy has its own memory.
void Utf8String::splice(size_type offset, size_type oldLength, const char* source, size_type length)
{
    if (length != 0 && pointsInto(source, begin_, capacityEnd_)) {
        // The source is part of this string: the splice may move or free it.
        const std::string own(source, length);
        splice(offset, oldLength, own.data(), own.size());
        return;
    }
    // ReplaceBytes clamps its own copy of offset, so the same clamp is needed here for the memcpy
    // to hit the gap. begin_ is read after that call because the block may have moved.
    offset = std::min(offset, size());
    ReplaceBytes(offset, length, oldLength);
    if (length != 0) {
        std::memcpy(begin_ + offset, source, length);
    }
}

// Like splice, but the new bytes are one encoded code point repeated. They come from a local
// buffer, so there is no overlap with the string to look for.
void Utf8String::spliceRepeated(size_type offset, size_type oldLength, size_type count, char32_t codePoint)
{
    char form[4];
    const size_type length = Utf8EncodeCodePoint(codePoint, form);
    // For a code point that cannot be encoded, total is 0: the old bytes are still removed and
    // nothing is put in. The fill loop, whose stride would be 0, does not run.
    const size_type total = length == 0 ? 0 : checkedMultiply(count, length);
    offset = std::min(offset, size());
    ReplaceBytes(offset, total, oldLength);
    for (size_type i = 0; i < total; i += length) {
        std::memcpy(begin_ + offset + i, form, length);
    }
}

// Code point position to byte offset. In a text of one ASCII letter and one two-byte letter,
// position 1 gives 1, position 2 gives 3, and larger positions give 3 too.
Utf8String::size_type Utf8String::offsetOf(size_type pos) const noexcept
{
    return static_cast<size_type>(walk(begin_, end_, pos) - begin_);
}

// Byte length of count code points from offset, cut at the end of the text. offset must be at most
// size(), as the results of offsetOf are.
Utf8String::size_type Utf8String::bytesOf(size_type offset, size_type count) const noexcept
{
    const char* start = begin_ + offset;
    return static_cast<size_type>(walk(start, end_, count) - start);
}

Utf8String::size_type Utf8String::offsetOf(iterator where) const noexcept
{
    // An iterator of another string, or a stale one, must not make the splice write elsewhere.
    const auto p = reinterpret_cast<std::uintptr_t>(where.pos_);
    const auto b = reinterpret_cast<std::uintptr_t>(begin_);
    // Anything before the block becomes 0 and anything behind the text becomes size(); addresses
    // are compared as integers, as in pointsInto.
    if (begin_ == nullptr || p < b) {
        return 0;
    }
    return std::min(static_cast<size_type>(p - b), size());
}

// --- changing the text ------------------------------------------------------------

void Utf8String::push_back(char32_t codePoint)
{
    // Fast path for ASCII with a free byte. Everything else takes the general way, where a code
    // point above 10FFFF appends nothing.
    if (codePoint < 0x80 && end_ != capacityEnd_) {
        *end_++ = static_cast<char>(codePoint);
        return;
    }
    spliceRepeated(size(), 0, 1, codePoint);
}

// Inserting a string into itself works, because splice copies a source that lies in its own block
// first.
Utf8String& Utf8String::insert(size_type pos, const Utf8String& other)
{
    splice(offsetOf(pos), 0, other.begin_, other.size());
    return *this;
}

// subpos and sublen are code points of other. Values that are too large are clamped by walk; no
// range exception is thrown as std::string would do.
Utf8String& Utf8String::insert(size_type pos, const Utf8String& other, size_type subpos, size_type sublen)
{
    const char* first = walk(other.begin_, other.end_, subpos);
    const char* last = walk(first, other.end_, sublen);
    splice(offsetOf(pos), 0, first, static_cast<size_type>(last - first));
    return *this;
}

Utf8String& Utf8String::insert(size_type pos, const char* text)
{
    splice(offsetOf(pos), 0, text, textLength(text));
    return *this;
}

// count limits the code points taken from text, not its bytes.
Utf8String& Utf8String::insert(size_type pos, const char* text, size_type count)
{
    splice(offsetOf(pos), 0, text, static_cast<size_type>(textEnd(text, count) - text));
    return *this;
}

Utf8String& Utf8String::insert(size_type pos, size_type count, char32_t codePoint)
{
    spliceRepeated(offsetOf(pos), 0, count, codePoint);
    return *this;
}

Utf8String::iterator Utf8String::insert(iterator where, char32_t codePoint)
{
    return insert(where, 1, codePoint);
}

// The offset is taken before the edit and the result built from it afterwards, since the edit may
// move the block and make where stale. The returned iterator is on the first inserted code point.
Utf8String::iterator Utf8String::insert(iterator where, size_type count, char32_t codePoint)
{
    const size_type offset = offsetOf(where);
    spliceRepeated(offset, 0, count, codePoint);
    return iterator(begin_ + offset, end_);
}

Utf8String::iterator Utf8String::insert(iterator where, const char* first, const char* last)
{
    const size_type offset = offsetOf(where);
    // A null or reversed range counts as length 0, as the plain subtraction would wrap to a huge
    // size.
    splice(offset, 0, first, first != nullptr && last > first ? static_cast<size_type>(last - first) : 0);
    return iterator(begin_ + offset, end_);
}

Utf8String& Utf8String::append(const char* text)
{
    splice(size(), 0, text, textLength(text));
    return *this;
}

// other may be this string: splice then copies the chosen part before it overwrites the text.
Utf8String& Utf8String::assign(const Utf8String& other, size_type pos, size_type count)
{
    const char* first = walk(other.begin_, other.end_, pos);
    const char* last = walk(first, other.end_, count);
    splice(0, size(), first, static_cast<size_type>(last - first));
    return *this;
}

Utf8String& Utf8String::erase(size_type pos, size_type count)
{
    const size_type offset = offsetOf(pos);
    ReplaceBytes(offset, 0, bytesOf(offset, count));
    return *this;
}

Utf8String::iterator Utf8String::erase(iterator where)
{
    const size_type offset = offsetOf(where);
    // A fresh iterator with the current end, so the length is measured against the text as it is
    // now and not against where's own end.
    const iterator at(begin_ + offset, end_);
    ReplaceBytes(offset, 0, at.sequence_length());
    return iterator(begin_ + offset, end_);
}

Utf8String::iterator Utf8String::erase(iterator first, iterator last)
{
    const size_type from = offsetOf(first);
    // A reversed range becomes empty; otherwise to - from would wrap, and ReplaceBytes would
    // remove all that follows.
    const size_type to = std::max(from, offsetOf(last));
    ReplaceBytes(from, 0, to - from);
    return iterator(begin_ + from, end_);
}

Utf8String& Utf8String::replace(size_type pos, size_type count, const Utf8String& other)
{
    // The offset comes first, as bytesOf measures from it. With a two-byte letter at position 1
    // after one ASCII letter, replacing one code point there gives offset 1 and an old length of
    // 2.
    const size_type offset = offsetOf(pos);
    splice(offset, bytesOf(offset, count), other.begin_, other.size());
    return *this;
}

Utf8String& Utf8String::replace(size_type pos, size_type count, const Utf8String& other, size_type subpos,
                                size_type sublen)
{
    const char* first = walk(other.begin_, other.end_, subpos);
    const char* last = walk(first, other.end_, sublen);
    const size_type offset = offsetOf(pos);
    splice(offset, bytesOf(offset, count), first, static_cast<size_type>(last - first));
    return *this;
}

// count is measured in this string and n in text, both in code points.
Utf8String& Utf8String::replace(size_type pos, size_type count, const char* text, size_type n)
{
    const size_type offset = offsetOf(pos);
    splice(offset, bytesOf(offset, count), text, static_cast<size_type>(textEnd(text, n) - text));
    return *this;
}

Utf8String& Utf8String::replace(size_type pos, size_type count, const char* text)
{
    const size_type offset = offsetOf(pos);
    splice(offset, bytesOf(offset, count), text, textLength(text));
    return *this;
}

Utf8String& Utf8String::replace(size_type pos, size_type count, size_type n, char32_t codePoint)
{
    const size_type offset = offsetOf(pos);
    spliceRepeated(offset, bytesOf(offset, count), n, codePoint);
    return *this;
}

Utf8String& Utf8String::replace(iterator first, iterator last, const char* sourceBegin, const char* sourceEnd)
{
    const size_type from = offsetOf(first);
    const size_type to = std::max(from, offsetOf(last));
    // An empty, null or reversed source gives 0, and the call then just erases the range.
    const size_type length = sourceBegin != nullptr && sourceEnd > sourceBegin
                                 ? static_cast<size_type>(sourceEnd - sourceBegin)
                                 : 0;
    splice(from, to - from, sourceBegin, length);
    return *this;
}

// For a null text both pointers passed on are null, which the overload above takes as an empty
// source.
Utf8String& Utf8String::replace(iterator first, iterator last, const char* text, size_type n)
{
    return replace(first, last, text, textEnd(text, n));
}

Utf8String& Utf8String::replace(iterator first, iterator last, const char* text)
{
    return replace(first, last, text, text + textLength(text));
}

Utf8String& Utf8String::replace(iterator first, iterator last, size_type n, char32_t codePoint)
{
    const size_type from = offsetOf(first);
    const size_type to = std::max(from, offsetOf(last));
    spliceRepeated(from, to - from, n, codePoint);
    return *this;
}

Utf8String& Utf8String::truncate(size_type n, char32_t codePoint)
{
    const char* p = begin_;
    size_type walked = 0;
    while (walked < n && p < end_) {
        p = step(p, end_);
        ++walked;
    }
    // Also true when the text holds exactly n code points; p is then at end_ and zero bytes are
    // removed.
    if (walked == n) {
        ReplaceBytes(static_cast<size_type>(p - begin_), 0, static_cast<size_type>(end_ - p));
    } else {
        push_back(codePoint);
    }
    return *this;
}

Utf8String& Utf8String::to_upper()
{
    if (empty()) {
        return *this;
    }
    // Built apart from the text, because the mapped code point may take more or fewer bytes than
    // the old one, so writing in place could overrun what is still to be read.
    std::string upper;
    upper.reserve(size());
    for (const char* p = begin_; p < end_;) {
        const char* next = step(p, end_);
        const size_type length = static_cast<size_type>(next - p);
        // Only a valid sequence is mapped; other bytes are kept as they are.
        if (length > 1 && validSequenceLength(p, next) == length) {
            // Reached when the strict check accepts the whole sequence cut by step. A lone lead
            // byte has length 1 and falls through to the last branch unchanged.
            const char32_t codePoint = Utf8DecodeCodePoint(p, next);
            const char32_t mapped = Utf8ToUpper(codePoint);
            if (mapped != codePoint) {
                char form[4];
                upper.append(form, Utf8EncodeCodePoint(mapped, form));
            } else {
                upper.append(p, length);
            }
        } else if (byteAt(p) < 0x80) {
            upper.push_back(static_cast<char>(Utf8ToUpper(byteAt(p))));
        } else {
            upper.append(p, length);
        }
        p = next;
    }
    // The string is replaced once the whole result exists, so a failed allocation leaves it as it
    // was. Iterators into the old text are stale afterwards.
    Utf8String result(upper.data(), upper.data() + upper.size());
    *this = std::move(result);
    return *this;
}

// --- searching and comparing --------------------------------------------------------

Utf8String::size_type Utf8String::findBytes(const char* needle, size_type length, size_type pos) const noexcept
{
    // pos and the result are code points, so index must grow with every sequence passed.
    const char* start = walk(begin_, end_, pos);
    size_type index = pos;
    if (length == 1) {
        // A byte scan that only measures where a sequence starts.
        const char* next = start;
        for (const char* p = start; p < end_; ++p) {
            // For the bytes 61 C3 A9 and needle C3: at 61 index becomes 1, at C3 it becomes 2, and
            // the result is 1. Needle A9 also gives 1, as p is then inside the same sequence.
            if (p == next) {
                next = step(p, end_);
                ++index;
            }
            if (*p == *needle) {
                return index - 1;  // the sequence that holds the byte
            }
        }
        return npos;
    }
    // Must come before end_ - length is formed, which could otherwise point before the block.
    if (length > static_cast<size_type>(end_ - start)) {
        return npos;
    }
    // An empty needle matches without being read, so it may be a null pointer.
    if (length == 0) {
        return pos;
    }
    const char* last = end_ - length;
    // Tries the starts of sequences only, so a needle is not found in the middle of a longer
    // sequence.
    for (const char* p = start; p <= last; p = step(p, end_), ++index) {
        if (std::memcmp(p, needle, length) == 0) {
            return index;
        }
    }
    return npos;
}

Utf8String::size_type Utf8String::find(const Utf8String& needle, size_type pos) const noexcept
{
    return findBytes(needle.begin_, needle.size(), pos);
}

Utf8String::size_type Utf8String::find(const char* text, size_type pos, size_type count) const noexcept
{
    return findBytes(text, static_cast<size_type>(textEnd(text, count) - text), pos);
}

Utf8String::size_type Utf8String::find(const char* text, size_type pos) const noexcept
{
    return findBytes(text, textLength(text), pos);
}

Utf8String::size_type Utf8String::find(char32_t codePoint, size_type pos) const noexcept
{
    char form[4];
    const size_type length = Utf8EncodeCodePoint(codePoint, form);
    // Without the test a code point that cannot be encoded would act as an empty needle and seem
    // to be found at pos.
    return length == 0 ? npos : findBytes(form, length, pos);
}

// Positions select the part, but the comparison itself is by bytes. A pos beyond the text compares
// an empty part.
int Utf8String::compare(size_type pos, size_type count, const Utf8String& other) const noexcept
{
    const char* first = walk(begin_, end_, pos);
    const char* last = walk(first, end_, count);
    return Utf8Compare(first, last, other.begin_, other.end_);
}

int Utf8String::compare(size_type pos, size_type count, const Utf8String& other, size_type subpos,
                        size_type sublen) const noexcept
{
    const char* first = walk(begin_, end_, pos);
    const char* last = walk(first, end_, count);
    const char* otherFirst = walk(other.begin_, other.end_, subpos);
    const char* otherLast = walk(otherFirst, other.end_, sublen);
    return Utf8Compare(first, last, otherFirst, otherLast);
}

int Utf8String::compare(size_type pos, size_type count, const char* text, size_type n) const noexcept
{
    const char* first = walk(begin_, end_, pos);
    const char* last = walk(first, end_, count);
    return Utf8Compare(first, last, text, textEnd(text, n));
}

int Utf8String::compare(const char* text) const noexcept
{
    // Stands in for a null text, so the loop can read through t in either case.
    const char empty = '\0';
    const char* t = text ? text : &empty;
    // Walks both texts at once and so needs no strlen. t moves on only after an equal byte that is
    // not NUL, and thus never passes the terminator.
    for (const char* p = begin_; p < end_; ++p, ++t) {
        if (*p != *t) {
            return signedByte(p) - signedByte(t);
        }
        if (*t == '\0') {
            return 1;  // the text ended at a NUL byte of the string, which goes on
        }
    }
    // The string is used up: the text is either at its end as well, or longer and therefore
    // greater.
    return *t != '\0' ? -1 : 0;
}

// Two empty strings are equal even if one owns a block and the other has null pointers.
bool operator==(const Utf8String& a, const Utf8String& b) noexcept
{
    return Utf8Compare(a.data(), a.data() + a.size(), b.data(), b.data() + b.size()) == 0;
}

int Utf8Compare(const char* aBegin, const char* aEnd, const char* bBegin, const char* bEnd) noexcept
{
    // A null start counts as empty, whatever the end pointer is.
    const std::ptrdiff_t aSize = aBegin ? aEnd - aBegin : 0;
    const std::ptrdiff_t bSize = bBegin ? bEnd - bBegin : 0;
    const std::ptrdiff_t n = std::min(aSize, bSize);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (aBegin[i] != bBegin[i]) {
            // Signed difference, which memcmp would not give: byte E9 against 61 yields -23 - 97 =
            // -120, so non-ASCII text sorts before ASCII and the order is not that of code points.
            return signedByte(aBegin + i) - signedByte(bBegin + i);
        }
    }
    // With a common prefix the shorter text is smaller: sizes 2 and 4 give -2.
    return clampToInt(aSize - bSize);
}

// --- UTF-8 sequences ---------------------------------------------------------------

std::size_t Utf8EncodeCodePoint(char32_t codePoint, char* buffer) noexcept
{
    // The buffer must have room for four bytes, as the length is known only afterwards.
    if (codePoint < 0x80) {
        buffer[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        buffer[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        buffer[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    // U+20AC becomes E2 82 AC: the top four bits go into the lead, then six and six. Surrogates
    // (D800 to DFFF) are encoded too, although Utf8IsValid refuses the result.
    if (codePoint < 0x10000) {
        buffer[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        buffer[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        buffer[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    if (codePoint <= 0x10FFFF) {
        buffer[0] = static_cast<char>(0xF0 | (codePoint >> 18));
        buffer[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        buffer[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        buffer[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 4;
    }
    // Nothing has been written; callers take 0 to mean there is no encoded form.
    return 0;
}

bool Utf8EncodeCodePoint(char32_t codePoint, char* buffer, std::size_t bufferSize, std::size_t* written) noexcept
{
    // Encoded locally first, so on failure neither buffer nor *written is touched.
    char form[4];
    const std::size_t length = Utf8EncodeCodePoint(codePoint, form);
    if (length == 0 || buffer == nullptr || length > bufferSize) {
        return false;
    }
    std::memcpy(buffer, form, length);
    if (written) {
        *written = length;
    }
    return true;
}

// Needs no end, since the terminator stops decodeBits. p must not be null.
char32_t Utf8DecodeCodePoint(const char* p) noexcept
{
    const unsigned char b = byteAt(p);
    if (b < 0x80) {
        return b;
    }
    if ((b & 0xE0) == 0xC0) {
        return decodeBits(p, nullptr, 2, 0x1F);
    }
    if ((b & 0xF0) == 0xE0) {
        return decodeBits(p, nullptr, 3, 0x0F);
    }
    return decodeBits(p, nullptr, 4, 0x07);
}

char32_t Utf8DecodeCodePoint(const char* p, const char* end) noexcept
{
    if (p == nullptr || p >= end) {
        return 0;
    }
    const unsigned char b = byteAt(p);
    size_type ones = 0;
    // The run of leading one bits is the announced length: E2 is 1110 0010 and gives 3. The bound
    // of 8 stops the count for FF.
    while (ones < 8 && (b & (0x80 >> ones)) != 0) {
        ++ones;
    }
    if (ones == 0) {
        return b;
    }
    // A continuation byte standing alone gives its six payload bits.
    if (ones == 1) {
        return b & 0x3F;
    }
    // FE and FF have seven and eight leading ones; the cap keeps the value within 32 bits, as five
    // continuation bytes add 30. The mask follows the uncapped count: 0F for E2, 0 for FE and FF.
    const size_type length = std::min<size_type>(ones, 6);
    return decodeBits(p, end, length, static_cast<unsigned char>(0x7F >> ones));
}

bool Utf8IsValidSequence(const char* p) noexcept
{
    return p != nullptr && wellFormed(p, nullptr);
}

bool Utf8IsValidSequence(const char* p, const char* end) noexcept
{
    // The range is checked first, because wellFormed reads the byte at p at once.
    return p != nullptr && p < end && wellFormed(p, end);
}

bool Utf8IsValid(const char* begin, const char* end) noexcept
{
    if (begin == nullptr) {
        return true;
    }
    for (const char* p = begin; p < end;) {
        const size_type length = validSequenceLength(p, end);
        // Must leave the loop here, since adding a length of 0 would never advance. A sequence cut
        // off by end counts as invalid.
        if (length == 0) {
            return false;
        }
        p += length;
    }
    return true;
}

bool Utf8IsValidText(const char* text) noexcept
{
    if (text == nullptr) {
        return true;
    }
    for (const char* p = text; *p != '\0';) {
        // The null end makes the terminator the limit: a sequence cut off there fails at the NUL
        // and nothing beyond is read.
        const size_type length = validSequenceLength(p, nullptr);
        if (length == 0) {
            return false;
        }
        p += length;
    }
    return true;
}

std::size_t Utf8CountCodePoints(const char* text) noexcept
{
    std::size_t count = 0;
    // Stops at the first NUL, whereas Utf8String::length counts through any NUL stored in the
    // text.
    for (const char* p = text; p != nullptr && *p != '\0'; p = stepText(p)) {
        ++count;
    }
    return count;
}

// Returns -1 if the text has fewer than n code points. Exactly n gives the offset of the NUL: for
// 61 C3 A9, n = 2 gives 3 and n = 3 gives -1. For n = 0 the result is 0 even with a null text.
std::ptrdiff_t Utf8ByteOffset(const char* text, std::size_t n) noexcept
{
    if (n == 0) {
        return 0;
    }
    if (text == nullptr) {
        return -1;
    }
    const char* p = text;
    for (; n != 0; --n) {
        if (*p == '\0') {
            return -1;
        }
        p = stepText(p);
    }
    return p - text;
}

std::size_t Utf8SequenceLength(const char* p, const char* end) noexcept
{
    // A null end means NUL-terminated text, so the test for "nothing left" differs between the two
    // forms.
    if (p == nullptr || (end != nullptr ? p >= end : *p == '\0')) {
        return 0;
    }
    return measure(p, end);
}

// At the terminator it returns p itself, so a loop must test for the NUL and not for a changed
// pointer.
const char* Utf8NextSequence(const char* p) noexcept
{
    if (p == nullptr || *p == '\0') {
        return p;
    }
    return stepText(p);
}

const char* Utf8NextSequence(const char* p, const char* end) noexcept
{
    if (p == nullptr || p >= end) {
        return p;
    }
    return step(p, end);
}

const char* Utf8PrevSequence(const char* begin, const char* p) noexcept
{
    if (p == nullptr || p <= begin) {
        return p;
    }
    // Every byte that is not a continuation byte starts a sequence: the one
    // before p starts at the nearest such byte when its sequence reaches p;
    // otherwise the byte before p is a stray continuation byte of its own.
    const char* lead = p - 1;
    // Goes back at most four bytes, the longest sequence, and not before begin.
    while (lead > begin && isContinuation(byteAt(lead)) && p - lead < 4) {
        --lead;
    }
    // Measuring with p as the end shows whether the lead reaches it. E2 82 AC with p behind it:
    // the lead measures 3 and is returned. C3 A9 A9: C3 measures 2, falls short of p, and the last
    // A9 is returned alone.
    if (!isContinuation(byteAt(lead)) && lead + measure(lead, p) == p) {
        return lead;
    }
    return p - 1;
}

const char* Utf8Advance(const char* p, std::size_t n) noexcept
{
    if (p == nullptr) {
        return p;
    }
    for (; n != 0 && *p != '\0'; --n) {
        p = stepText(p);
    }
    return p;
}

const char* Utf8Advance(const char* p, const char* end, std::size_t n) noexcept
{
    if (p == nullptr) {
        return p;
    }
    return walk(p, end, n);
}

// --- case and character classes ----------------------------------------------------

char32_t Utf8ToUpper(char32_t codePoint) noexcept
{
    // Binary search, so the table must be sorted by lower in ascending order. One code point maps
    // to one; a code point without a row comes back unchanged.
    const Utf8CasePair* first = Utf8CaseTable;
    const Utf8CasePair* last = Utf8CaseTable + Utf8CaseTableSize;
    const Utf8CasePair* row = std::lower_bound(first, last, codePoint, [](const Utf8CasePair& pair, char32_t value) {
        return pair.lower < value;
    });
    // lower_bound gives the first row not below the value, which may be the table's end or a
    // larger entry, so both are tested before the row is used.
    return row != last && row->lower == codePoint ? row->upper : codePoint;
}

// Rows must be ascending and must not overlap. Each is half-open: low 30 and high 3A hold 39 but
// not 3A.
bool IsInRangeTable(std::int32_t codePoint, const Utf8Range* table, std::size_t count) noexcept
{
    if (table == nullptr) {
        return false;
    }
    std::size_t low = 0;
    std::size_t high = count;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (codePoint < table[middle].low) {
            high = middle;
        } else if (codePoint >= table[middle].high) {
            low = middle + 1;
        } else {
            return true;
        }
    }
    return false;
}

namespace {
// The limit is tested before the cast, as values above 7FFFFFFF would turn negative. The class
// functions below differ only in the table they pass.
bool inTable(char32_t codePoint, const Utf8RangeTable& table) noexcept
{
    return codePoint <= 0x10FFFF && IsInRangeTable(static_cast<std::int32_t>(codePoint), table.rows, table.count);
}
}  // namespace

bool Utf8IsLetter(char32_t codePoint) noexcept
{
    return inTable(codePoint, Utf8LetterTable);
}
bool Utf8IsUpper(char32_t codePoint) noexcept
{
    return inTable(codePoint, Utf8UpperTable);
}
bool Utf8IsLower(char32_t codePoint) noexcept
{
    return inTable(codePoint, Utf8LowerTable);
}
bool Utf8IsDigit(char32_t codePoint) noexcept
{
    return inTable(codePoint, Utf8DigitTable);
}
bool Utf8IsOtherNumeric(char32_t codePoint) noexcept
{
    return inTable(codePoint, Utf8OtherNumericTable);
}
bool Utf8IsWhiteSpace(char32_t codePoint) noexcept
{
    return inTable(codePoint, Utf8WhiteSpaceTable);
}
bool Utf8IsIdeograph(char32_t codePoint) noexcept
{
    return inTable(codePoint, Utf8IdeographTable);
}
bool Utf8IsEastAsian(char32_t codePoint) noexcept
{
    return inTable(codePoint, Utf8EastAsianTable);
}

// --- conversions -------------------------------------------------------------------

namespace {

// Both directions go through the tree's one pair of conversions; a failure,
// or a text too long for them, gives an empty result.
std::wstring toWide(UINT codePage, DWORD flags, const char* text, std::size_t length)
{
    std::wstring out;
    // Tested before the cast to int, which could otherwise yield a negative or shortened length.
    if (length > static_cast<std::size_t>(INT_MAX) ||
        !orva::TryWideFromCodePage(codePage, flags, text, static_cast<int>(length), out))
        return {};
    return out;
}

std::string toNarrow(UINT codePage, DWORD flags, const wchar_t* text, std::size_t length)
{
    std::string out;
    if (length > static_cast<std::size_t>(INT_MAX) ||
        !orva::TryCodePageFromWide(codePage, text, static_cast<int>(length), out, nullptr, flags))
        return {};
    return out;
}

std::size_t wideLength(const wchar_t* text) noexcept
{
    return text ? std::wcslen(text) : 0;
}

}  // namespace

Utf8String Utf8FromWide(const wchar_t* text, std::size_t length)
{
    if (text == nullptr || length == 0) {
        return Utf8String();
    }
    const std::string bytes = toNarrow(CP_UTF8, 0, text, length);
    // Empty input has returned above, so an empty result here means that the conversion failed.
    if (bytes.empty()) {
        return Utf8String("");
    }
    return Utf8String(bytes.data(), bytes.data() + bytes.size());
}

Utf8String Utf8FromWide(const wchar_t* text)
{
    return Utf8FromWide(text, wideLength(text));
}

Utf8String Utf8FromWide(const std::wstring& text)
{
    return Utf8FromWide(text.data(), text.size());
}

Utf8String Utf8FromAnsi(const char* text, std::size_t length)
{
    if (text == nullptr || length == 0) {
        return Utf8String();
    }
    // Windows converts code pages to and from UTF-16 only, hence the detour. MB_PRECOMPOSED asks
    // for accented letters as single characters where they exist.
    const std::wstring wide = toWide(CP_ACP, MB_PRECOMPOSED, text, length);
    if (wide.empty()) {
        return Utf8String("");
    }
    return Utf8FromWide(wide);
}

Utf8String Utf8FromAnsi(const char* text)
{
    return Utf8FromAnsi(text, textLength(text));
}

Utf8String Utf8FromAnsi(const std::string& text)
{
    return Utf8FromAnsi(text.data(), text.size());
}

std::wstring WideFromUtf8(const char* text, std::size_t length)
{
    // MB_ERR_INVALID_CHARS is not passed, so a failure on malformed bytes is not asked for; use
    // Utf8IsValid first where that matters.
    return toWide(CP_UTF8, 0, text, length);
}

std::wstring WideFromUtf8(const char* text)
{
    return WideFromUtf8(text, textLength(text));
}

std::wstring WideFromUtf8(const Utf8String& text)
{
    // The size bounds the text, so no terminator is needed and a NUL inside does not end it,
    // unlike the overload for a bare pointer.
    return WideFromUtf8(text.data(), text.size());
}

std::wstring WideFromUtf8(const std::string& text)
{
    return WideFromUtf8(text.data(), text.size());
}

std::vector<wchar_t> WideBufferFromUtf8(const Utf8String& text)
{
    const std::wstring wide = WideFromUtf8(text.c_str(), text.size());
    // Gives a writable, terminated buffer. It holds at least the NUL even when the text is empty
    // or the conversion fails, so its data can always be read as a string.
    std::vector<wchar_t> buffer(wide.begin(), wide.end());
    buffer.push_back(L'\0');
    return buffer;
}

std::wstring WideFromAnsi(const char* text, std::size_t length)
{
    return toWide(CP_ACP, MB_PRECOMPOSED, text, length);
}

std::wstring WideFromAnsi(const char* text)
{
    return WideFromAnsi(text, textLength(text));
}

std::wstring WideFromAnsi(const std::string& text)
{
    return WideFromAnsi(text.data(), text.size());
}

std::string AnsiFromUtf8(const char* text, std::size_t length)
{
    // If this first step fails, wide is empty and the second step gets a length of 0. Characters
    // the ANSI code page lacks cannot survive the second step.
    const std::wstring wide = WideFromUtf8(text, length);
    return toNarrow(CP_ACP, 0, wide.data(), wide.size());
}

std::string AnsiFromUtf8(const char* text)
{
    return AnsiFromUtf8(text, textLength(text));
}

std::string AnsiFromUtf8(const Utf8String& text)
{
    return AnsiFromUtf8(text.data(), text.size());
}

std::string AnsiFromUtf8(const std::string& text)
{
    return AnsiFromUtf8(text.data(), text.size());
}

std::string AnsiFromWide(const wchar_t* text, std::size_t length)
{
    // These flags ask for a base letter and its accent to be joined, and for the default character
    // where that is impossible. AnsiFromUtf8 passes none, so the two routes can give different
    // bytes for the same text.
    return toNarrow(CP_ACP, WC_COMPOSITECHECK | WC_DEFAULTCHAR, text, length);
}

std::string AnsiFromWide(const wchar_t* text)
{
    return AnsiFromWide(text, wideLength(text));
}

std::string AnsiFromWide(const std::wstring& text)
{
    return AnsiFromWide(text.data(), text.size());
}
