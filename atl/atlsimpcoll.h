/*
 * Keeps elements, or key and value pairs, in a std::vector in the order they were added, and finds
 * them by scanning from the front with a replaceable equality helper. Removal by content, and
 * lookup or replacement by key, go through the Find methods, so among duplicates the first match
 * is used. Methods returning BOOL report a bad index or a missing entry as FALSE, while element
 * access goes through checked and throws. Removing an entry moves the later ones down, so indexes
 * and pointers obtained earlier may no longer fit.
 */
#pragma once
// CSimpleArray and CSimpleMap: small ordered containers with the ATL
// interface. Unlike ATL's, both copy deeply, and an index outside the
// contents throws CAtlException(E_INVALIDARG) instead of ending the process.
//
// Trap: Add reports a failed allocation by returning FALSE, not by throwing;
// an exception from copying the element itself passes through.
#include <new>
#include <utility>
#include <vector>
#include <windows.h>
#include "atlexcept.h"

// Needs operator== on T only if Find or Remove is used. For pointer types it compares addresses,
// so C strings need a helper of their own.
template <class T>
class CSimpleArrayEqualHelper {
public:
    static bool IsEqual(const T& a, const T& b) { return a == b; }
};

template <class T, class TEqual = CSimpleArrayEqualHelper<T>>
class CSimpleArray {
public:
    CSimpleArray() noexcept = default;
    CSimpleArray(const CSimpleArray& other) { copyFrom(other); }
    CSimpleArray(CSimpleArray&& other) noexcept : m_items(std::move(other.m_items)) {}
    CSimpleArray& operator=(const CSimpleArray& other)
    {
        if (this != &other) {
            // The copy is finished before the swap, so if copying throws, this array keeps its old
            // contents.
            CSimpleArray copy(other);
            m_items.swap(copy.m_items);
        }
        return *this;
    }
    CSimpleArray& operator=(CSimpleArray&& other) noexcept
    {
        m_items = std::move(other.m_items);
        return *this;
    }

    int GetSize() const noexcept { return static_cast<int>(m_items.size()); }

    // May move the storage, which invalidates earlier references and GetData pointers. A
    // std::bad_alloc from the element's own copy is caught here as well and becomes FALSE.
    BOOL Add(const T& item)
    {
        try {
            m_items.push_back(item);
        } catch (const std::bad_alloc&) {
            return FALSE;
        }
        return TRUE;
    }

    // Removes the first element equal to item.
    BOOL Remove(const T& item)
    {
        const int index = Find(item);
        return index >= 0 ? RemoveAt(index) : FALSE;
    }
    BOOL RemoveAt(int index)
    {
        if (index < 0 || index >= GetSize())
            return FALSE;
        // With a, b, c, removing index 0 puts b at 0 and c at 1. A loop that removes while it
        // walks should therefore run from the end.
        m_items.erase(m_items.begin() + index);
        return TRUE;
    }
    void RemoveAll() noexcept { m_items.clear(); }

    T& operator[](int index) { return m_items[checked(index)]; }
    const T& operator[](int index) const { return m_items[checked(index)]; }
    // The empty case is tested because data() of an empty vector need not be null.
    T* GetData() noexcept { return m_items.empty() ? nullptr : m_items.data(); }
    const T* GetData() const noexcept { return m_items.empty() ? nullptr : m_items.data(); }

    // The index of the first element equal to item, or -1.
    int Find(const T& item) const
    {
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (TEqual::IsEqual(m_items[i], item))
                return static_cast<int>(i);
        }
        return -1;
    }

    // Replaces an existing element only; an index equal to GetSize() does not append but returns
    // FALSE.
    BOOL SetAtIndex(int index, const T& item)
    {
        if (index < 0 || index >= GetSize())
            return FALSE;
        m_items[static_cast<size_t>(index)] = item;
        return TRUE;
    }

private:
    std::vector<T> m_items;

    size_t checked(int index) const
    {
        // Tested while still signed: -1 cast to size_t would become a huge index. The vector's own
        // operator[] does no check.
        if (index < 0 || index >= GetSize())
            AtlThrow(E_INVALIDARG);
        return static_cast<size_t>(index);
    }
    void copyFrom(const CSimpleArray& other)
    {
        try {
            m_items = other.m_items;
        } catch (const std::bad_alloc&) {
            // Turns the library's exception into the layer's own type, so callers see an HRESULT
            // for lack of memory.
            AtlThrow(E_OUTOFMEMORY);
        }
    }
};

// Keys and values are compared separately. TVal needs operator== only if FindVal or ReverseLookup
// is used.
template <class TKey, class TVal>
class CSimpleMapEqualHelper {
public:
    static bool IsEqualKey(const TKey& a, const TKey& b) { return a == b; }
    static bool IsEqualValue(const TVal& a, const TVal& b) { return a == b; }
};

// Keys in the order added; Add does not look for an existing key.
template <class TKey, class TVal, class TEqual = CSimpleMapEqualHelper<TKey, TVal>>
class CSimpleMap {
public:
    CSimpleMap() noexcept = default;
    CSimpleMap(const CSimpleMap& other) { copyFrom(other); }
    CSimpleMap(CSimpleMap&& other) noexcept : m_items(std::move(other.m_items)) {}
    CSimpleMap& operator=(const CSimpleMap& other)
    {
        if (this != &other) {
            // As in CSimpleArray, a throw while copying leaves this map unchanged.
            CSimpleMap copy(other);
            m_items.swap(copy.m_items);
        }
        return *this;
    }
    CSimpleMap& operator=(CSimpleMap&& other) noexcept
    {
        m_items = std::move(other.m_items);
        return *this;
    }

    int GetSize() const noexcept { return static_cast<int>(m_items.size()); }

    BOOL Add(const TKey& key, const TVal& value)
    {
        try {
            // A repeated key makes a second entry. After adding (1, a) and (1, b), Lookup(1) gives
            // a; after Remove(1) it gives b.
            m_items.emplace_back(key, value);
        } catch (const std::bad_alloc&) {
            return FALSE;
        }
        return TRUE;
    }
    // Removes the first entry with this key.
    BOOL Remove(const TKey& key)
    {
        const int index = FindKey(key);
        return index >= 0 ? RemoveAt(index) : FALSE;
    }
    BOOL RemoveAt(int index)
    {
        if (index < 0 || index >= GetSize())
            return FALSE;
        m_items.erase(m_items.begin() + index);
        return TRUE;
    }
    void RemoveAll() noexcept { m_items.clear(); }

    // Replaces the value of the first entry with this key; FALSE when there is none.
    BOOL SetAt(const TKey& key, const TVal& value)
    {
        const int index = FindKey(key);
        // Does not add the pair; a caller who wants insert-or-replace calls Add after FALSE.
        if (index < 0)
            return FALSE;
        m_items[static_cast<size_t>(index)].second = value;
        return TRUE;
    }
    // Replaces key and value together. The new key is not compared with the others, so it can
    // duplicate one.
    BOOL SetAtIndex(int index, const TKey& key, const TVal& value)
    {
        if (index < 0 || index >= GetSize())
            return FALSE;
        auto& item = m_items[static_cast<size_t>(index)];
        item.first = key;
        item.second = value;
        return TRUE;
    }

    // The value of the first entry with this key, or TVal() when there is none.
    TVal Lookup(const TKey& key) const
    {
        // Returns a copy. A stored value equal to TVal() looks the same as a missing key; use
        // FindKey to tell them apart.
        const int index = FindKey(key);
        return index >= 0 ? m_items[static_cast<size_t>(index)].second : TVal();
    }
    // The same scan by value: returns a copy of the first matching entry's key, or TKey() when
    // there is none.
    TKey ReverseLookup(const TVal& value) const
    {
        const int index = FindVal(value);
        return index >= 0 ? m_items[static_cast<size_t>(index)].first : TKey();
    }

    // The key may be changed through this reference, since entries are not sorted or hashed by
    // key. The reference lasts until an Add or removal moves the storage.
    TKey& GetKeyAt(int index) { return m_items[checked(index)].first; }
    const TKey& GetKeyAt(int index) const { return m_items[checked(index)].first; }
    TVal& GetValueAt(int index) { return m_items[checked(index)].second; }
    const TVal& GetValueAt(int index) const { return m_items[checked(index)].second; }

    int FindKey(const TKey& key) const
    {
        for (size_t i = 0; i < m_items.size(); ++i) {
            // The stored key is the first argument and the sought one the second, which matters to
            // a helper that treats them differently.
            if (TEqual::IsEqualKey(m_items[i].first, key))
                return static_cast<int>(i);
        }
        return -1;
    }
    int FindVal(const TVal& value) const
    {
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (TEqual::IsEqualValue(m_items[i].second, value))
                return static_cast<int>(i);
        }
        return -1;
    }

private:
    // Position in the vector is the index used throughout the interface, so key and value of an
    // entry always move together.
    std::vector<std::pair<TKey, TVal>> m_items;

    size_t checked(int index) const
    {
        if (index < 0 || index >= GetSize())
            AtlThrow(E_INVALIDARG);
        return static_cast<size_t>(index);
    }
    void copyFrom(const CSimpleMap& other)
    {
        try {
            m_items = other.m_items;
        } catch (const std::bad_alloc&) {
            AtlThrow(E_OUTOFMEMORY);
        }
    }
};
