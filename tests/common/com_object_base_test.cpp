// The COM object base of the tests, stand-ins and demo: one IUnknown.
#include "common/com_object_base.h"

#include <atlbase.h>
#include <gtest/gtest.h>
#include <objbase.h>

namespace {

// Both interfaces bring their own IUnknown base, so the object has two different interface
// pointers. The lifetime parameter selects whether the last Release deletes it.
template <orva::ComLifetime Lifetime>
class TwoFaces final : public orva::ComObject<TwoFaces<Lifetime>, Lifetime, IClassFactory, IPersist> {
public:
    explicit TwoFaces(bool* destroyed = nullptr, bool offerPersist = true)
        : m_destroyed(destroyed), m_offerPersist(offerPersist)
    {
    }
    ~TwoFaces()
    {
        // Written from the destructor, so the caller's flag has to outlive the object.
        if (m_destroyed)
            *m_destroyed = true;
    }
    // Lets an object turn down an interface from its own list; with offerPersist false that is
    // IPersist alone.
    bool Answers(REFIID iid) const { return m_offerPersist || !IsEqualIID(iid, IID_IPersist); }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }

private:
    bool* m_destroyed;
    bool m_offerPersist;
};

using Owned = TwoFaces<orva::ComLifetime::Owned>;
using Heap = TwoFaces<orva::ComLifetime::DeleteAtZero>;

TEST(ComObjectBase, AnswersEachListedInterfaceWithOneIdentity)
{
    Owned object;
    void* unknown = nullptr;
    void* factory = nullptr;
    void* persist = nullptr;
    // Starts as a value other than null, so the check below proves that a refused query clears the
    // pointer.
    void* other = reinterpret_cast<void*>(1);
    ASSERT_EQ(object.QueryInterface(IID_IUnknown, &unknown), S_OK);
    ASSERT_EQ(object.QueryInterface(IID_IClassFactory, &factory), S_OK);
    ASSERT_EQ(object.QueryInterface(IID_IPersist, &persist), S_OK);
    EXPECT_EQ(object.QueryInterface(IID_IDispatch, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(object.QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // COM identity needs one fixed IUnknown pointer. A plain cast to IUnknown would be ambiguous
    // here, so the first listed interface stands for it.
    EXPECT_EQ(unknown, static_cast<IClassFactory*>(&object));  // the first interface
    EXPECT_EQ(factory, static_cast<IClassFactory*>(&object));
    EXPECT_EQ(persist, static_cast<IPersist*>(&object));
    // IUnknown asked through the second face is the same object.
    void* again = nullptr;
    ASSERT_EQ(static_cast<IPersist*>(persist)->QueryInterface(IID_IUnknown, &again), S_OK);
    EXPECT_EQ(again, unknown);
    // The count starts at 0 and four queries succeeded; the refused query and the one with a null
    // pointer add nothing.
    EXPECT_EQ(object.RefCount(), 4);
    for (int i = 0; i < 4; ++i)
        object.Release();
    EXPECT_EQ(object.RefCount(), 0);  // owned: still here, only counted
}

TEST(ComObjectBase, AnInterfaceOfferedOnlyAtTimesIsRefused)
{
    Owned object(nullptr, false);
    void* persist = reinterpret_cast<void*>(1);
    EXPECT_EQ(object.QueryInterface(IID_IPersist, &persist), E_NOINTERFACE);
    EXPECT_EQ(persist, nullptr);
    EXPECT_EQ(object.RefCount(), 0);
    // Declared after the object and therefore destroyed before it, so its Release still meets a
    // living object.
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(object.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
}

TEST(ComObjectBase, TheLastReleaseDeletesAHeapObject)
{
    bool destroyed = false;
    {
        // The new object has count 0 and the smart pointer takes the first reference. The query
        // makes it 2, and the release of the factory brings it back to 1.
        CComPtr<IClassFactory> factory(new Heap(&destroyed));
        CComPtr<IPersist> persist;
        ASSERT_EQ(factory->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist)), S_OK);
        factory.Release();
        EXPECT_FALSE(destroyed);
    }
    // The last reference was dropped through the second interface, which must destroy the whole
    // object just as the first would.
    EXPECT_TRUE(destroyed);
}

}  // namespace
