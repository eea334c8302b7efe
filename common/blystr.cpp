#include "common/blystr.h"

#include "common/blyexception.h"
#include "common/wipe.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

std::atomic<bly_testing::BlockFreeHook> g_freeHook{nullptr};

// One static block per width: count -1, length 0, capacity 0, one NUL.
template <typename Ch>
struct EmptyRep {
    BlyStrHeader header;
    Ch chars[1];
};
static_assert(offsetof(EmptyRep<char>, chars) == sizeof(BlyStrHeader), "characters follow the header");
static_assert(offsetof(EmptyRep<wchar_t>, chars) == sizeof(BlyStrHeader), "characters follow the header");

template <typename Ch>
size_t BlockBytes(int capacity)
{
    return sizeof(BlyStrHeader) + (static_cast<size_t>(capacity) + 1) * sizeof(Ch);
}

template <typename Ch>
BlyStrHeader* HeaderOf(Ch* chars)
{
    return reinterpret_cast<BlyStrHeader*>(reinterpret_cast<char*>(chars) - sizeof(BlyStrHeader));
}

int LoadResource(UINT id, char* buffer, int size) { return LoadStringA(nullptr, id, buffer, size); }
int LoadResource(UINT id, wchar_t* buffer, int size) { return LoadStringW(nullptr, id, buffer, size); }

// Narrow resources may end in a double-byte character that did not fit.
template <typename Ch>
constexpr int kLoadSlack = sizeof(Ch) == 1 ? 2 : 1;

}  // namespace

bly_testing::BlockFreeHook bly_testing::SetBlockFreeHook(BlockFreeHook hook)
{
    return g_freeHook.exchange(hook);
}

template <typename Ch>
Ch* BlyStringBase<Ch>::EmptyChars()
{
    // Constant-initialised: in place before any string exists, on every thread.
    static EmptyRep<Ch> rep = {{-1, 0, 0}, {0}};
    return rep.chars;
}

template <typename Ch>
Ch* BlyStringBase<Ch>::NewBlock(int n)
{
    return n == 0 ? EmptyChars() : NewOwnBlock(n);
}

template <typename Ch>
Ch* BlyStringBase<Ch>::NewOwnBlock(int n)
{
    // 32-bit sizes: a wide block of INT_MAX characters would wrap.
    if (n < 0 || static_cast<unsigned long long>(n) + 1 > (SIZE_MAX - sizeof(BlyStrHeader)) / sizeof(Ch))
        throw CBlyMemoryException();
    void* block = std::malloc(BlockBytes<Ch>(n));
    if (!block)
        throw CBlyMemoryException();
    auto* header = static_cast<BlyStrHeader*>(block);
    header->refs = 1;
    header->length = n;
    header->capacity = n;
    Ch* chars = reinterpret_cast<Ch*>(header + 1);
    chars[n] = 0;
    return chars;
}

template <typename Ch>
void BlyStringBase<Ch>::ReleaseBlock(Ch* chars)
{
    BlyStrHeader* header = HeaderOf(chars);
    if (header->refs < 0)
        return;
    if (InterlockedDecrement(&header->refs) > 0)
        return;
    const size_t bytes = BlockBytes<Ch>(header->capacity);
    orva::WipeMemory(header, bytes);
    if (auto hook = g_freeHook.load())
        hook(header, bytes);
    else
        std::free(header);
}

template <typename Ch>
BlyStringBase<Ch>::BlyStringBase() : m_pchData(EmptyChars())
{
}

template <typename Ch>
BlyStringBase<Ch>::BlyStringBase(const BlyStringBase& other) : m_pchData(EmptyChars())
{
    BlyStrHeader* source = other.Header();
    if (source->refs >= 0) {
        InterlockedIncrement(&source->refs);
        m_pchData = other.m_pchData;
    } else {
        Assign(source->length, other.m_pchData);
    }
}

template <typename Ch>
BlyStringBase<Ch>::~BlyStringBase()
{
    ReleaseBlock(m_pchData);
}

template <typename Ch>
BlyStringBase<Ch>& BlyStringBase<Ch>::operator=(const BlyStringBase& other)
{
    if (m_pchData == other.m_pchData)
        return *this;
    BlyStrHeader* source = other.Header();
    if (source->refs >= 0) {
        InterlockedIncrement(&source->refs);
        ReleaseBlock(m_pchData);
        m_pchData = other.m_pchData;
    } else {
        Assign(source->length, other.m_pchData);
    }
    return *this;
}

template <typename Ch>
void BlyStringBase<Ch>::Release()
{
    Ch* old = m_pchData;
    m_pchData = EmptyChars();
    ReleaseBlock(old);
}

template <typename Ch>
void BlyStringBase<Ch>::InitEmpty()
{
    m_pchData = EmptyChars();
}

template <typename Ch>
void BlyStringBase<Ch>::Allocate(int n)
{
    Release();
    m_pchData = NewBlock(n);
}

template <typename Ch>
void BlyStringBase<Ch>::Assign(int n, const Ch* text)
{
    if (!text || n < 0)
        n = 0;
    BlyStrHeader* header = Header();
    // A block with a negative count belongs to no string of ours (the shared
    // empty one, or one the host keeps): never written, whatever its capacity.
    if (header->refs < 0 || header->refs > 1 || n > header->capacity) {
        // The source may lie in the block being let go: copy before releasing.
        Ch* fresh;
        try {
            fresh = NewBlock(n);
        } catch (...) {
            Release();
            throw;
        }
        if (n > 0)
            std::memcpy(fresh, text, n * sizeof(Ch));
        ReleaseBlock(m_pchData);
        m_pchData = fresh;
        return;
    }
    std::memmove(m_pchData, text, n * sizeof(Ch));
    header->length = n;
    m_pchData[n] = 0;
}

template <typename Ch>
Ch* BlyStringBase<Ch>::GetBuffer(int n)
{
    BlyStrHeader* header = Header();
    if (header->refs >= 0 && header->refs <= 1 && n <= header->capacity)
        return m_pchData;
    // The caller writes into what it gets, so even an empty buffer is a block
    // of this string's own, never the shared empty one.
    const int oldLength = header->length;
    Ch* fresh = NewOwnBlock(n > oldLength ? n : oldLength);
    std::memcpy(fresh, m_pchData, oldLength * sizeof(Ch));
    fresh[oldLength] = 0;
    HeaderOf(fresh)->length = oldLength;
    ReleaseBlock(m_pchData);
    m_pchData = fresh;
    return m_pchData;
}

template <typename Ch>
void BlyStringBase<Ch>::ReleaseBuffer(int n)
{
    if (Header()->refs < 0 || Header()->refs > 1) {
        const int oldLength = Header()->length;
        Ch* fresh = NewBlock(oldLength);
        if (HeaderOf(fresh)->refs > 0)
            std::memcpy(fresh, m_pchData, (oldLength + 1) * sizeof(Ch));
        ReleaseBlock(m_pchData);
        m_pchData = fresh;
    }
    BlyStrHeader* header = Header();
    if (header->refs < 0)
        return;  // an empty text on the shared empty block: nothing to change
    // A length past the capacity would write the terminator outside the block.
    const int capacity = header->capacity;
    int length = 0;
    if (n < 0) {
        while (length < capacity && m_pchData[length] != 0)
            ++length;
    } else {
        length = n < capacity ? n : capacity;
    }
    header->length = length;
    m_pchData[length] = 0;
}

template <typename Ch>
bool BlyStringBase<Ch>::LoadString(UINT id)
{
    constexpr int kFirstSize = 256;
    Ch local[kFirstSize] = {};
    int loaded = LoadResource(id, local, kFirstSize);
    if (loaded < 0)
        loaded = 0;
    if (kFirstSize - loaded > kLoadSlack<Ch>) {
        Assign(loaded, local);
        return loaded > 0;
    }
    // The resource may have been cut: grow until it fits with room to spare.
    int size = 2 * kFirstSize;
    for (;;) {
        Ch* buffer = GetBuffer(size - 1);
        buffer[0] = 0;
        loaded = LoadResource(id, buffer, size);
        if (loaded <= 0) {
            loaded = 0;
            buffer[0] = 0;
        }
        if (size - loaded > kLoadSlack<Ch>)
            break;
        size += kFirstSize;
    }
    ReleaseBuffer(-1);
    return loaded > 0;
}

template class BlyStringBase<char>;
template class BlyStringBase<wchar_t>;

BlyWStr::BlyWStr(const wchar_t* text)
{
    if (!text)
        return;
    if (reinterpret_cast<uintptr_t>(text) < 0x10000) {
        LoadString(static_cast<UINT>(reinterpret_cast<uintptr_t>(text) & 0xFFFF));
        return;
    }
    const size_t length = std::wcslen(text);
    if (length > INT_MAX)
        throw CBlyMemoryException();
    Assign(static_cast<int>(length), text);
}

namespace {

// Occurrences in [text, text + length), searched segment by segment: a NUL
// inside the length ends a segment and the search goes on after it.
// length is read anew at each step: the visitor may change it.
template <typename Visit>
void ForEachOccurrence(const wchar_t* text, const int& length, const wchar_t* what, Visit visit)
{
    int pos = 0;
    while (pos < length) {
        const wchar_t* found = std::wcsstr(text + pos, what);
        if (found && found < text + length) {
            pos = visit(static_cast<int>(found - text));
            continue;
        }
        pos += static_cast<int>(std::wcslen(text + pos)) + 1;
    }
}

}  // namespace

int BlyWStr::Replace(const wchar_t* oldText, const wchar_t* newText)
{
    if (!oldText || !*oldText)
        return 0;
    if (!newText)
        newText = L"";

    // Texts that live in this string's own block would move under our feet.
    std::wstring oldCopy, newCopy;
    const wchar_t* blockEnd = m_pchData + Header()->capacity + 1;
    if (oldText >= m_pchData && oldText < blockEnd) {
        oldCopy = oldText;
        oldText = oldCopy.c_str();
    }
    if (newText >= m_pchData && newText < blockEnd) {
        newCopy = newText;
        newText = newCopy.c_str();
    }

    const int oldLength = static_cast<int>(std::wcslen(oldText));
    const int newLength = static_cast<int>(std::wcslen(newText));
    const int startLength = GetLength();
    int count = 0;
    ForEachOccurrence(m_pchData, startLength, oldText, [&](int at) {
        ++count;
        return at + oldLength;
    });
    if (count == 0)
        return 0;

    const long long grown = static_cast<long long>(GetLength()) +
                            static_cast<long long>(newLength - oldLength) * count;
    if (grown > INT_MAX)
        throw CBlyMemoryException();
    const int finalLength = static_cast<int>(grown);

    // Unshared and large enough for every intermediate length (all lie between
    // the old and the final one).
    const int needed = finalLength > GetLength() ? finalLength : GetLength();
    if (Header()->refs < 0 || Header()->refs > 1 || Header()->capacity < needed) {
        const int oldTotal = GetLength();
        wchar_t* fresh = NewBlock(needed);
        std::memcpy(fresh, m_pchData, (oldTotal + 1) * sizeof(wchar_t));
        HeaderOf(fresh)->length = oldTotal;
        ReleaseBlock(m_pchData);
        m_pchData = fresh;
    }

    int current = GetLength();
    int replaced = 0;
    ForEachOccurrence(m_pchData, current, oldText, [&](int at) {
        const int restStart = at + oldLength;
        const int rest = current - restStart;
        std::memmove(m_pchData + at + newLength, m_pchData + restStart, rest * sizeof(wchar_t));
        std::memcpy(m_pchData + at, newText, newLength * sizeof(wchar_t));
        current += newLength - oldLength;
        m_pchData[current] = 0;
        ++replaced;
        return at + newLength;
    });
    Header()->length = current;
    return replaced;
}

void DestroyBlyStrArray(BlyStr* first, int n)
{
    if (!first)
        return;
    for (int i = 0; i < n; ++i)
        first[i].Release();
}

void DestroyBlyWStrRange(BlyWStr* first, BlyWStr* last)
{
    if (!first || !last)
        return;
    for (BlyWStr* it = first; it < last; ++it)
        it->Release();
}
