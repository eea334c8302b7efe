/*
 * Checks the reference counting of CComPtr and CComQIPtr by reading the count of a FakeUnknown
 * after each step. The object begins at a count of zero, stays on the stack and is declared before
 * its owners, so it outlives them and can still be read at 0. Inner blocks and explicit Release
 * calls end an owner early, to show what it gave back.
 */
#include <atlbase.h>
#include <gtest/gtest.h>
#include "fake_unknown.h"

namespace {

TEST(CComPtr, HoldsOneReferenceAndCopiesAddOne)
{
    FakeUnknown object;
    {
        CComPtr<IUnknown> first(&object);
        EXPECT_EQ(object.refs(), 1);
        CComPtr<IUnknown> copy(first);
        EXPECT_EQ(object.refs(), 2);
        CComPtr<IUnknown> assigned;
        assigned = copy;
        EXPECT_EQ(object.refs(), 3);
        assigned = assigned;  // self-assignment keeps the reference
        EXPECT_EQ(object.refs(), 3);
    }
    EXPECT_EQ(object.refs(), 0);
}

TEST(CComPtr, MoveTransfersWithoutTouchingTheCount)
{
    FakeUnknown object;
    CComPtr<IUnknown> source(&object);
    CComPtr<IUnknown> target(std::move(source));
    EXPECT_EQ(source.p, nullptr);
    EXPECT_EQ(object.refs(), 1);
    CComPtr<IUnknown> other;
    other = std::move(target);
    EXPECT_EQ(target.p, nullptr);
    EXPECT_EQ(object.refs(), 1);
    other.Release();
    EXPECT_EQ(object.refs(), 0);
    other.Release();  // a second release of an empty owner does nothing
    EXPECT_EQ(object.refs(), 0);
}

TEST(CComPtr, AttachAdoptsAndDetachHandsBack)
{
    FakeUnknown object;
    object.AddRef();  // the reference that Attach adopts
    CComPtr<IUnknown> owner;
    owner.Attach(&object);
    EXPECT_EQ(object.refs(), 1);

    object.AddRef();  // a second reference to the same object, handed over again
    // The owner holds one reference and is handed a second, so the count is 2 here. Attach gives
    // up the old one and keeps the new one without AddRef, which leaves 1.
    owner.Attach(&object);
    EXPECT_EQ(object.refs(), 1);

    // Detach empties the owner without a Release, so the caller now has to give back the remaining
    // reference.
    IUnknown* raw = owner.Detach();
    EXPECT_EQ(owner.p, nullptr);
    EXPECT_EQ(raw, &object);
    EXPECT_EQ(object.refs(), 1);
    raw->Release();
}

TEST(CComPtr, AddressForAnOutParameterReleasesTheOldReference)
{
    FakeUnknown oldObject;
    FakeUnknown newObject;
    CComPtr<IUnknown> owner(&oldObject);
    // Taking the address already drops the held reference: oldObject reads 0 before anything is
    // written through slot. Without this, the write below would overwrite the pointer and leak its
    // reference.
    IUnknown** slot = &owner;
    EXPECT_EQ(oldObject.refs(), 0);
    EXPECT_EQ(*slot, nullptr);
    ASSERT_EQ(newObject.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(slot)), S_OK);
    // The reference made by QueryInterface is the one the owner holds. Nothing adds another, so
    // the count is 1.
    EXPECT_EQ(newObject.refs(), 1);
    owner.Release();
    EXPECT_EQ(newObject.refs(), 0);
}

TEST(CComPtr, CopyToAndQueryInterfaceGiveTheirOwnReferences)
{
    FakeUnknown object(true);
    CComPtr<IUnknown> owner(&object);
    IUnknown* copied = nullptr;
    ASSERT_EQ(owner.CopyTo(&copied), S_OK);
    EXPECT_EQ(object.refs(), 2);
    copied->Release();

    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(owner.QueryInterface(&dispatch), S_OK);
    EXPECT_EQ(object.refs(), 2);
    EXPECT_TRUE(owner.IsEqualObject(dispatch));
    dispatch.Release();

    CComPtr<IUnknown> empty;
    // A start value other than null shows that the failing call writes null itself.
    IDispatch* none = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(empty.QueryInterface(&none), E_POINTER);
    EXPECT_EQ(none, nullptr);
}

struct QiCase {
    bool answersDispatch;
    bool expectHeld;
};

class CComQIPtrFromOtherInterface : public ::testing::TestWithParam<QiCase> {};

TEST_P(CComQIPtrFromOtherInterface, QueriesAndHoldsNullWhenRefused)
{
    FakeUnknown object(GetParam().answersDispatch);
    CComPtr<IUnknown> unknown(&object);
    {
        CComQIPtr<IDispatch> dispatch(unknown);
        EXPECT_EQ(dispatch.p != nullptr, GetParam().expectHeld);
        // Two when granted, for unknown and dispatch; one when refused, for unknown alone.
        EXPECT_EQ(object.refs(), GetParam().expectHeld ? 2 : 1);

        CComQIPtr<IDispatch> assigned;
        // Assigning a raw pointer of another interface has to query as well, not just copy the
        // pointer.
        assigned = unknown.p;
        EXPECT_EQ(assigned.p != nullptr, GetParam().expectHeld);
    }
    EXPECT_EQ(object.refs(), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, CComQIPtrFromOtherInterface,
                         ::testing::Values(QiCase{true, true}, QiCase{false, false}));

TEST(CComQIPtr, FromItsOwnInterfaceIsAPlainAddRef)
{
    FakeUnknown object;  // answers no IDispatch: a QueryInterface would fail
    IDispatch* raw = &object;
    CComQIPtr<IDispatch> held(raw);
    EXPECT_EQ(held.p, raw);
    EXPECT_EQ(object.refs(), 1);
    CComQIPtr<IUnknown> unknown(raw);
    EXPECT_EQ(object.refs(), 2);
}

}  // namespace
