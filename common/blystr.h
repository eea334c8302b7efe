#pragma once
// Reference-counted strings whose memory layout is shared with the host:
// the object is one pointer to the first character, and a 12-byte header
// (reference count, length, capacity) sits right in front of it. Blocks come
// from malloc and go back to free, so either side of the export boundary may
// free what the other made. Every block is zeroed before it is freed.
#include <windows.h>
#include <cstddef>
#include <cstdint>

// The Win32 macro would rename the member below; callers use LoadStringA/W.
#ifdef LoadString
#undef LoadString
#endif

struct BlyStrHeader {
    LONG refs;     // negative: a static block, never counted, freed or written into
    int length;    // characters, terminator not counted
    int capacity;  // characters the block holds, terminator not counted
};
static_assert(sizeof(BlyStrHeader) == 12, "header layout is shared with the host");
static_assert(offsetof(BlyStrHeader, refs) == 0, "header layout is shared with the host");
static_assert(offsetof(BlyStrHeader, length) == 4, "header layout is shared with the host");
static_assert(offsetof(BlyStrHeader, capacity) == 8, "header layout is shared with the host");
static_assert(sizeof(wchar_t) == 2, "BlyWStr holds 16-bit characters");

template <typename Ch>
class BlyStringBase {
public:
    const Ch* c_str() const { return m_pchData; }
    operator const Ch*() const { return m_pchData; }
    int GetLength() const { return Header()->length; }
    bool IsEmpty() const { return Header()->length == 0; }

    // Drops this string's reference and leaves the string empty.
    void Release();
    // Points at the shared empty block without releasing anything (fresh objects only).
    void InitEmpty();
    // Replaces the block by a new one of n characters, count 1; the characters
    // before the terminator are not initialised. Throws CBlyMemoryException.
    void Allocate(int n);
    // Copy-on-write assignment of n characters.
    void Assign(int n, const Ch* text);
    // Ends a direct write into the buffer: n = -1 takes the length up to the first NUL.
    void ReleaseBuffer(int n = -1);
    // Replaces the text by a string resource of the process's executable;
    // false (and an empty text) when there is none or it is empty.
    bool LoadString(UINT id);

protected:
    BlyStringBase();
    BlyStringBase(const BlyStringBase& other);
    ~BlyStringBase();
    BlyStringBase& operator=(const BlyStringBase& other);

    // Unshares the block and grows it to at least n characters, keeping the text.
    Ch* GetBuffer(int n);

    BlyStrHeader* Header() const
    {
        return reinterpret_cast<BlyStrHeader*>(reinterpret_cast<char*>(m_pchData) - sizeof(BlyStrHeader));
    }
    static Ch* EmptyChars();
    // n = 0: the shared empty block.
    static Ch* NewBlock(int n);
    // A block of this string's own even for n = 0 (for a caller that writes into it).
    static Ch* NewOwnBlock(int n);
    static void ReleaseBlock(Ch* chars);

    Ch* m_pchData;
};

class BlyStr : public BlyStringBase<char> {
public:
    BlyStr() = default;
    BlyStr(const BlyStr& other) = default;
    BlyStr& operator=(const BlyStr& other) = default;
    ~BlyStr() = default;
};

class BlyWStr : public BlyStringBase<wchar_t> {
public:
    BlyWStr() = default;
    BlyWStr(const BlyWStr& other) = default;
    BlyWStr& operator=(const BlyWStr& other) = default;
    ~BlyWStr() = default;
    // null: empty; a value below 0x10000: the id of a string resource; else a copy.
    BlyWStr(const wchar_t* text);

    using BlyStringBase<wchar_t>::GetBuffer;
    // Replaces every occurrence of oldText by newText (null: removes them);
    // returns the number of occurrences.
    int Replace(const wchar_t* oldText, const wchar_t* newText);
};

static_assert(sizeof(BlyStr) == sizeof(void*), "a BlyStr is one pointer, shared with the host");
static_assert(sizeof(BlyWStr) == sizeof(void*), "a BlyWStr is one pointer");

// Release the blocks of n consecutive strings / of the strings in [first, last);
// each string is left empty.
void DestroyBlyStrArray(BlyStr* first, int n);
void DestroyBlyWStrRange(BlyWStr* first, BlyWStr* last);

namespace bly_testing {
// Called instead of free for every block a string frees; the hook must free it.
// Lets tests look at a block right before it goes back to the heap.
using BlockFreeHook = void (*)(void* block, size_t bytes);
BlockFreeHook SetBlockFreeHook(BlockFreeHook hook);
}
