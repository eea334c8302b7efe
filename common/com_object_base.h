#pragma once
// IUnknown for the hand-written COM objects of the tests, the stand-ins and
// the demo host, written once: reference counting and QueryInterface over a
// list of interfaces. Header-only, so that stand-in DLLs use it too. The
// library's own callback object keeps its own IUnknown.
//
//   class Client final : public orva::ComObject<Client, orva::ComLifetime::Owned, IVORNClient, ITIBER> {
//       ...the interfaces' methods...
//   };
//
// IID_IUnknown gives the first interface of the list. A class that offers an
// interface of its list only at times defines a public
// `bool Answers(REFIID iid) const` (never asked for IID_IUnknown).
// Trap: the list names the interfaces QueryInterface answers, not the bases of
// those interfaces (an object listing IDispatch-derived IFoo answers IFoo only).
#include <windows.h>
#include <unknwn.h>

namespace orva {

// What the last Release does.
enum class ComLifetime {
    DeleteAtZero,  // made with new: the last Release deletes it
    Owned,         // on a stack, static or a member: its owner ends it; the count is only watched
};

template <class Derived, ComLifetime Lifetime, class First, class... Others>
class ComObject : public First, public Others... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        return Lookup(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = InterlockedDecrement(&m_refs);
        if constexpr (Lifetime == ComLifetime::DeleteAtZero) {
            if (left == 0)
                delete static_cast<Derived*>(this);
        }
        return static_cast<ULONG>(left);
    }

    // The references held now.
    LONG RefCount() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_refs), 0, 0); }

    // Every interface of the list is offered.
    bool Answers(REFIID) const { return true; }

protected:
    explicit ComObject(LONG initialRefs = 0) noexcept : m_refs(initialRefs) {}
    ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // QueryInterface over the list, for a class whose own QueryInterface adds
    // to it (a log, another face); ppv is not null.
    HRESULT Lookup(REFIID riid, void** ppv)
    {
        *ppv = nullptr;
        void* found = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            found = static_cast<First*>(this);
        } else if (static_cast<const Derived*>(this)->Answers(riid)) {
            found = Find<First, Others...>(riid);
        }
        if (!found)
            return E_NOINTERFACE;
        *ppv = found;
        AddRef();
        return S_OK;
    }

private:
    template <class Interface, class... Rest>
    void* Find(REFIID riid)
    {
        if (IsEqualIID(riid, __uuidof(Interface)))
            return static_cast<Interface*>(this);
        if constexpr (sizeof...(Rest) > 0)
            return Find<Rest...>(riid);
        else
            return nullptr;
    }

    volatile LONG m_refs;
};

}  // namespace orva
