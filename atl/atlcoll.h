/*
 * Keeps elements in heap nodes chained both ways, with a head, a tail and a count that change
 * together. A POSITION is the address of a node, typed as its empty base, and node() turns it
 * back. Adding goes through insert, which builds the node and then has attach link it; removal
 * goes through unlink, which has detach take the node out of the chain before deleting it. Moves
 * relink the same node with detach and attach. A null neighbour stands for an end of the list.
 */
#pragma once
// CAtlList: a doubly linked list walked with POSITION values, with the ATL
// interface. Reading or removing at the head or tail of an empty list, and a
// null POSITION where one is needed, throw CAtlException(E_FAIL); a failed
// allocation throws E_OUTOFMEMORY.
//
// Trap: a POSITION stays valid only while its element is in the list;
// RemoveAt makes it dangling.
#include <cstddef>
#include <new>
#include <utility>
#include <windows.h>
#include "atlexcept.h"

struct __POSITION {};
typedef __POSITION* POSITION;

// Find compares through this class, so passing another ETraits changes what counts as equal. A
// type without operator== can still be stored as long as Find is not used.
template <class E>
class CElementTraits {
public:
    static bool CompareElements(const E& a, const E& b) { return a == b; }
};

template <class E, class ETraits = CElementTraits<E>>
class CAtlList {
    struct Node : __POSITION {
        // With no arguments the element is value-initialised, so AddHead() on a list of int stores
        // 0.
        template <class... A>
        explicit Node(A&&... args) : element(std::forward<A>(args)...)
        {
        }
        Node* prev = nullptr;
        Node* next = nullptr;
        E element;
    };

public:
    CAtlList() noexcept = default;
    CAtlList(const CAtlList&) = delete;
    CAtlList& operator=(const CAtlList&) = delete;
    ~CAtlList() { RemoveAll(); }

    size_t GetCount() const noexcept { return m_count; }
    bool IsEmpty() const noexcept { return m_count == 0; }

    E& GetHead() { return ensure(m_head)->element; }
    const E& GetHead() const { return ensure(m_head)->element; }
    E& GetTail() { return ensure(m_tail)->element; }
    const E& GetTail() const { return ensure(m_tail)->element; }

    POSITION GetHeadPosition() const noexcept { return m_head; }
    POSITION GetTailPosition() const noexcept { return m_tail; }

    POSITION AddHead() { return insert(nullptr, m_head); }
    POSITION AddHead(const E& element) { return insert(nullptr, m_head, element); }
    POSITION AddHead(E&& element) { return insert(nullptr, m_head, std::move(element)); }
    POSITION AddTail() { return insert(m_tail, nullptr); }
    POSITION AddTail(const E& element) { return insert(m_tail, nullptr, element); }
    POSITION AddTail(E&& element) { return insert(m_tail, nullptr, std::move(element)); }

    void AddHeadList(const CAtlList* other)
    {
        if (!other)
            AtlThrow(E_FAIL);
        // Walks backwards because each AddHead lands in front of the one before: with 1, 2 in
        // other and 3 here, adding 2 and then 1 gives 1, 2, 3.
        for (Node* n = other->m_tail; n; n = n->prev)
            AddHead(n->element);
    }
    void AddTailList(const CAtlList* other)
    {
        if (!other)
            AtlThrow(E_FAIL);
        for (Node* n = other->m_head; n; n = n->next)
            AddTail(n->element);
    }

    E RemoveHead()
    {
        Node* n = ensure(m_head);
        // Moved out before unlink deletes the node. If the move throws, the element is still in
        // the list.
        E element(std::move(n->element));
        unlink(n);
        return element;
    }
    E RemoveTail()
    {
        Node* n = ensure(m_tail);
        E element(std::move(n->element));
        unlink(n);
        return element;
    }
    void RemoveHeadNoReturn() { unlink(ensure(m_head)); }
    void RemoveTailNoReturn() { unlink(ensure(m_tail)); }
    void RemoveAt(POSITION pos) { unlink(node(pos)); }
    void RemoveAll() noexcept
    {
        // Each unlink advances m_head, and the last one also sets m_tail to null.
        while (m_head)
            unlink(m_head);
    }

    // The element at pos; pos moves to the next (or previous) one, null after the last.
    E& GetNext(POSITION& pos)
    {
        Node* n = node(pos);
        // Advanced before returning, so the caller may remove the element just returned and still
        // go on from pos.
        pos = n->next;
        return n->element;
    }
    const E& GetNext(POSITION& pos) const
    {
        Node* n = node(pos);
        pos = n->next;
        return n->element;
    }
    E& GetPrev(POSITION& pos)
    {
        Node* n = node(pos);
        pos = n->prev;
        return n->element;
    }
    const E& GetPrev(POSITION& pos) const
    {
        Node* n = node(pos);
        pos = n->prev;
        return n->element;
    }

    E& GetAt(POSITION pos) { return node(pos)->element; }
    const E& GetAt(POSITION pos) const { return node(pos)->element; }
    void SetAt(POSITION pos, const E& element) { node(pos)->element = element; }

    POSITION InsertBefore(POSITION pos, const E& element)
    {
        // Null means the head here, and the tail in InsertAfter, instead of the E_FAIL that node()
        // throws.
        if (!pos)
            return AddHead(element);
        Node* n = node(pos);
        return insert(n->prev, n, element);
    }
    POSITION InsertAfter(POSITION pos, const E& element)
    {
        if (!pos)
            return AddTail(element);
        Node* n = node(pos);
        return insert(n, n->next, element);
    }

    // The first element equal to element after startAfter (from the head when null).
    POSITION Find(const E& element, POSITION startAfter = nullptr) const
    {
        // Starting after the tail gives null at once, so feeding each result back in as startAfter
        // visits the matches in order and then ends.
        for (Node* n = startAfter ? node(startAfter)->next : m_head; n; n = n->next) {
            if (ETraits::CompareElements(n->element, element))
                return n;
        }
        return nullptr;
    }
    // The position of the index-th element, null past the end.
    POSITION FindIndex(size_t index) const noexcept
    {
        // Keeps the walk inside the chain: with three elements, index 2 takes two steps to the
        // tail and index 3 gives null.
        if (index >= m_count)
            return nullptr;
        Node* n = m_head;
        while (index--)
            n = n->next;
        return n;
    }

    void MoveToHead(POSITION pos)
    {
        Node* n = node(pos);
        if (n == m_head)
            return;
        // The node itself is relinked, so pos and references to its element stay valid. The count
        // drops by one here and attach restores it.
        detach(n);
        attach(nullptr, m_head, n);
    }
    void MoveToTail(POSITION pos)
    {
        Node* n = node(pos);
        if (n == m_tail)
            return;
        detach(n);
        attach(m_tail, nullptr, n);
    }
    void SwapElements(POSITION a, POSITION b)
    {
        using std::swap;
        // Only the values trade places: afterwards a names the same spot in the list but holds
        // what b held.
        swap(node(a)->element, node(b)->element);
    }

private:
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    size_t m_count = 0;

    static Node* ensure(Node* n)
    {
        if (!n)
            AtlThrow(E_FAIL);
        return n;
    }
    static Node* node(POSITION pos)
    {
        if (!pos)
            AtlThrow(E_FAIL);
        return static_cast<Node*>(pos);
    }

    template <class... A>
    POSITION insert(Node* before, Node* after, A&&... args)
    {
        Node* n = nullptr;
        try {
            // The list is untouched until the node is complete, so a throwing element constructor
            // changes nothing. A bad_alloc from that constructor also ends as E_OUTOFMEMORY; other
            // exceptions pass through.
            n = new Node(std::forward<A>(args)...);
        } catch (const std::bad_alloc&) {
            AtlThrow(E_OUTOFMEMORY);
        }
        attach(before, after, n);
        return n;
    }
    // before and after must be adjacent nodes, or null at an end. On an empty list both are null,
    // so m_head and m_tail both become n.
    void attach(Node* before, Node* after, Node* n) noexcept
    {
        n->prev = before;
        n->next = after;
        (before ? before->next : m_head) = n;
        (after ? after->prev : m_tail) = n;
        ++m_count;
    }
    void detach(Node* n) noexcept
    {
        (n->prev ? n->prev->next : m_head) = n->next;
        (n->next ? n->next->prev : m_tail) = n->prev;
        n->prev = n->next = nullptr;
        --m_count;
    }
    void unlink(Node* n) noexcept
    {
        // Out of the chain first, so the element's destructor runs when the list is already
        // consistent.
        detach(n);
        delete n;
    }
};
