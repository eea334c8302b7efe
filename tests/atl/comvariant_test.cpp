/*
 * Checks CComVariant: which VARTYPE each C++ source type gives, who owns the contents after a
 * copy, Detach, Attach or move, and how arrays and conversions behave. Copies are told from moves
 * by comparing the stored pointers and by looking for VT_EMPTY in the source.
 */
#include <atlbase.h>
#include <atlsafe.h>
#include <gtest/gtest.h>

namespace {

struct TypeCase {
    CComVariant value;
    VARTYPE expected;
};

TEST(CComVariant, EachSourceGivesItsType)
{
    // The argument type decides the VARTYPE: 5 and 5L both give VT_I4, and VT_INT has to be asked
    // for.
    const TypeCase cases[] = {
        {CComVariant(), VT_EMPTY},
        {CComVariant(5), VT_I4},
        {CComVariant(5, VT_INT), VT_INT},
        {CComVariant(5L), VT_I4},
        {CComVariant(5u), VT_UI4},
        {CComVariant(5ul), VT_UI4},
        {CComVariant(static_cast<BYTE>(5)), VT_UI1},
        {CComVariant(true), VT_BOOL},
        {CComVariant(2.5), VT_R8},
        {CComVariant(L"text"), VT_BSTR},
        {CComVariant("text"), VT_BSTR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.vt, c.expected);
    // An int cannot be stored as a string, so asking for VT_BSTR throws.
    EXPECT_THROW(CComVariant(5, VT_BSTR), CAtlException);
}

TEST(CComVariant, CopiesOwnTheirTextAndAttachMovesIt)
{
    CComVariant text(L"abc");
    CComVariant copy(text);
    ASSERT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    // The pointers differ, so equality must come from comparing the text.
    EXPECT_TRUE(copy == text);

    VARIANT raw;
    VariantInit(&raw);
    ASSERT_EQ(text.Detach(&raw), S_OK);
    EXPECT_EQ(text.vt, VT_EMPTY);
    EXPECT_EQ(raw.vt, VT_BSTR);

    CComVariant owner;
    ASSERT_EQ(owner.Attach(&raw), S_OK);
    // The text has moved on to owner, so raw needs no VariantClear.
    EXPECT_EQ(raw.vt, VT_EMPTY);
    EXPECT_STREQ(owner.bstrVal, L"abc");

    CComVariant moved(std::move(owner));
    EXPECT_EQ(owner.vt, VT_EMPTY);
    EXPECT_STREQ(moved.bstrVal, L"abc");
    moved = 7;
    EXPECT_EQ(moved.vt, VT_I4);
}

TEST(CComVariant, ArrayIsCopiedWithItsElementType)
{
    CComSafeArray<BYTE> bytes(3u);
    bytes[0] = 0x61;
    CComVariant holder(bytes.m_psa);
    EXPECT_EQ(holder.vt, VT_ARRAY | VT_UI1);
    // The variant holds its own copy, so it and bytes can each destroy their array.
    EXPECT_NE(holder.parray, bytes.m_psa);
    EXPECT_THROW(CComVariant(static_cast<const SAFEARRAY*>(nullptr)), CAtlException);
}

TEST(CComVariant, ChangeTypeConvertsInPlace)
{
    CComVariant number(42);
    ASSERT_EQ(number.ChangeType(VT_BSTR), S_OK);
    EXPECT_STREQ(number.bstrVal, L"42");
}

}  // namespace
