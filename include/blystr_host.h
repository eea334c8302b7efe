#pragma once
// The host's BlyStr, for COM_GetLurnMessageAsBlyStr: the library assigns
// into it. Its layout is shared with the library field for field: the object
// is one pointer to the first character, and a 12-byte header (reference
// count, length, capacity) sits right in front of it. Blocks come from the C
// run-time heap (malloc/free), so the host frees what the library made; a
// negative count marks a static block (an empty string), never counted or
// freed. Every block is zeroed before it is freed.
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

struct BlyStrHeader {
    LONG refs;     // negative: a static block
    int length;    // characters, terminator not counted
    int capacity;  // characters the block holds, terminator not counted
};
static_assert(sizeof(BlyStrHeader) == 12, "header layout is shared with the library");

class BlyStr {
public:
    BlyStr() noexcept : m_pchData(EmptyChars()) {}
    // A copy of the text up to its NUL (null or empty: the empty string; an
    // allocation that fails leaves it empty too, the host's string never throws).
    explicit BlyStr(const char* text) noexcept : m_pchData(EmptyChars())
    {
        if (text)
            Copy(text, static_cast<int>(std::strlen(text)));
    }
    // Shares the other's block; a static block is never shared by count.
    BlyStr(const BlyStr& other) noexcept : m_pchData(EmptyChars()) { Share(other); }
    BlyStr& operator=(const BlyStr& other) noexcept
    {
        if (m_pchData != other.m_pchData) {
            char* old = m_pchData;
            m_pchData = EmptyChars();
            Share(other);
            ReleaseBlock(old);
        }
        return *this;
    }
    ~BlyStr() { ReleaseBlock(m_pchData); }

    const char* c_str() const noexcept { return m_pchData; }
    operator const char*() const noexcept { return m_pchData; }
    int GetLength() const noexcept { return Header(m_pchData)->length; }
    bool IsEmpty() const noexcept { return GetLength() == 0; }
    // Drops this string's reference and leaves the string empty.
    void Release() noexcept
    {
        char* old = m_pchData;
        m_pchData = EmptyChars();
        ReleaseBlock(old);
    }

private:
    struct EmptyBlock {
        BlyStrHeader header;
        char chars[4];
    };

    static BlyStrHeader* Header(char* chars) noexcept
    {
        return reinterpret_cast<BlyStrHeader*>(chars - sizeof(BlyStrHeader));
    }
    static char* EmptyChars() noexcept
    {
        static EmptyBlock empty = {{-1, 0, 0}, {0, 0, 0, 0}};
        // Read back through a volatile pointer, so that the compiler does not
        // take the static block for one that may reach free (its count keeps
        // it from ever doing so).
        static char* volatile chars = empty.chars;
        return chars;
    }
    // A counted block is shared; a static one is copied (it holds no text
    // unless another module made it with one).
    void Share(const BlyStr& other) noexcept
    {
        BlyStrHeader* source = Header(other.m_pchData);
        if (source->refs >= 0) {
            InterlockedIncrement(&source->refs);
            m_pchData = other.m_pchData;
            return;
        }
        Copy(other.m_pchData, source->length);
    }
    // On an empty string: a block of its own with n characters of text.
    void Copy(const char* text, int n) noexcept
    {
        if (n <= 0)
            return;
        void* block = std::malloc(sizeof(BlyStrHeader) + static_cast<std::size_t>(n) + 1);
        if (!block)
            return;
        BlyStrHeader* header = static_cast<BlyStrHeader*>(block);
        header->refs = 1;
        header->length = n;
        header->capacity = n;
        char* chars = reinterpret_cast<char*>(header + 1);
        std::memcpy(chars, text, static_cast<std::size_t>(n));
        chars[n] = 0;
        m_pchData = chars;
    }
    static void ReleaseBlock(char* chars) noexcept
    {
        BlyStrHeader* header = Header(chars);
        if (header->refs < 0 || InterlockedDecrement(&header->refs) > 0)
            return;
        const std::size_t bytes = sizeof(BlyStrHeader) + static_cast<std::size_t>(header->capacity) + 1;
        SecureZeroMemory(header, bytes);
        std::free(header);
    }

    char* m_pchData;
};
