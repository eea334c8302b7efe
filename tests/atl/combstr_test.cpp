/*
 * Checks how CComBSTR owns and compares its text: when it copies, when it takes over or hands on
 * the same BSTR, and how null differs from empty. Pointer comparisons on m_str show whether a text
 * was copied or moved, which comparing contents could not. Any BSTR that a test detaches or
 * allocates ends up in an owner again, so nothing has to be freed by hand.
 */
#include <atlbase.h>
#include <gtest/gtest.h>

namespace {

TEST(CComBSTR, NullAndEmptyAreDifferentButCompareEqual)
{
    CComBSTR null;
    // The cast picks the wide-string constructor; a bare nullptr would fit the narrow one as well.
    CComBSTR fromNull(static_cast<LPCOLESTR>(nullptr));
    CComBSTR empty(L"");

    EXPECT_EQ(null.m_str, nullptr);
    EXPECT_EQ(fromNull.m_str, nullptr);
    ASSERT_NE(empty.m_str, nullptr);
    EXPECT_TRUE(!null);
    EXPECT_FALSE(!empty);
    EXPECT_EQ(null.Length(), 0u);
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_TRUE(null == empty);
    EXPECT_TRUE(null == L"");
    // Against nullptr the pointer itself is tested, while against a text null counts as empty.
    EXPECT_TRUE(null == nullptr);
    EXPECT_FALSE(empty == nullptr);

    CComBSTR copyOfEmpty(empty);  // a copy of an empty text stays non-null
    EXPECT_NE(copyOfEmpty.m_str, nullptr);
    CComBSTR copyOfNull(null);
    EXPECT_EQ(copyOfNull.m_str, nullptr);
}

TEST(CComBSTR, ConstructionFromABstrCopiesUpToTheFirstNul)
{
    BSTR raw = SysAllocStringLen(L"ab\0cd", 5);
    // A plain BSTR is read as a C string, so of the five characters only the two before the NUL
    // are copied.
    CComBSTR fromRaw(raw);
    EXPECT_NE(fromRaw.m_str, raw);
    EXPECT_EQ(fromRaw.Length(), 2u);

    CComBSTR adopted;
    // From here adopted owns raw and frees it.
    adopted.Attach(raw);
    EXPECT_EQ(adopted.m_str, raw);
    CComBSTR copy(adopted);  // a copy of an owner keeps the full length
    EXPECT_EQ(copy.Length(), 5u);
    EXPECT_TRUE(copy == adopted);
    EXPECT_FALSE(copy == fromRaw);
}

TEST(CComBSTR, DetachHandsOverAndAddressFreesTheOldText)
{
    CComBSTR text(L"first");
    BSTR raw = text.Detach();
    EXPECT_EQ(text.m_str, nullptr);
    EXPECT_STREQ(raw, L"first");
    CComBSTR adoptedBack;
    adoptedBack.Attach(raw);

    CComBSTR out(L"old");
    // Taking the address frees "old" and leaves a null slot; a callee writing an out parameter
    // would otherwise overwrite the pointer and leak the text.
    BSTR* slot = &out;
    EXPECT_EQ(*slot, nullptr);
    *slot = SysAllocString(L"new");
    EXPECT_STREQ(out, L"new");
}

TEST(CComBSTR, MoveAndAssignment)
{
    CComBSTR source(L"text");
    BSTR held = source.m_str;
    CComBSTR moved(std::move(source));
    EXPECT_EQ(moved.m_str, held);
    EXPECT_EQ(source.m_str, nullptr);

    CComBSTR assigned;
    assigned = moved;
    EXPECT_NE(assigned.m_str, moved.m_str);
    EXPECT_TRUE(assigned == moved);
    // The source is the object's own buffer, so it must be copied before the old text is freed.
    assigned = assigned.m_str;  // assigning its own text keeps it
    EXPECT_STREQ(assigned, L"text");
    assigned = static_cast<LPCOLESTR>(nullptr);
    EXPECT_EQ(assigned.m_str, nullptr);
}

struct AppendCase {
    const wchar_t* start;  // null: a null BSTR
    const wchar_t* added;
    const wchar_t* expected;
};

class CComBSTRAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(CComBSTRAppend, JoinsTexts)
{
    CComBSTR text(GetParam().start);
    EXPECT_EQ(text.Append(GetParam().added), S_OK);
    EXPECT_TRUE(text == GetParam().expected);
}

// Covers a null start, an empty addition, two real texts and an empty but non-null start.
INSTANTIATE_TEST_SUITE_P(Cases, CComBSTRAppend,
                         ::testing::Values(AppendCase{nullptr, L"ab", L"ab"}, AppendCase{L"ab", L"", L"ab"},
                                           AppendCase{L"ab", L"cd", L"abcd"}, AppendCase{L"", L"x", L"x"}));

TEST(CComBSTR, AppendingItselfIsSafe)
{
    CComBSTR text(L"ab");
    // The appended text lies in the buffer being replaced, so it has to be read before that buffer
    // is freed.
    text += text;
    EXPECT_TRUE(text == L"abab");
    EXPECT_EQ(text.Append(nullptr, 3), E_INVALIDARG);
    EXPECT_EQ(text.Append(L"x", -1), E_INVALIDARG);
}

TEST(CComBSTR, CopyToVariantAndAnsiConstruction)
{
    CComBSTR text("narrow");
    EXPECT_TRUE(text == L"narrow");
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(text.CopyTo(&v), S_OK);
    EXPECT_EQ(V_VT(&v), VT_BSTR);
    EXPECT_STREQ(V_BSTR(&v), L"narrow");
    // The variant holds its own copy, so VariantClear does not touch text.
    EXPECT_NE(V_BSTR(&v), text.m_str);
    VariantClear(&v);
}

TEST(CComBSTR, NegativeSizeThrows)
{
    try {
        CComBSTR bad(-1);
        FAIL() << "no exception";
    } catch (const CAtlException& e) {
        EXPECT_EQ(static_cast<HRESULT>(e), E_INVALIDARG);
    }
    // A size of 0 gives a null BSTR, unlike construction from L"", which gives an empty one.
    CComBSTR none(0);
    EXPECT_EQ(none.m_str, nullptr);
}

}  // namespace
