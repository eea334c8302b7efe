// Provider information: validity, copies, the dump, and the two tables handed
// to the framework, read back cell by cell.
#include "vornadaptor/providerinfo.h"

#include <gtest/gtest.h>

#include <atlcomvariant.h>

#include <string>
#include <utility>
#include <vector>

#include "support/import_patch.h"
#include "support/ole_alloc_counter.h"

namespace {

using Entry = std::pair<std::wstring, std::wstring>;
using Entries = std::vector<Entry>;
using Texts = std::vector<std::wstring>;

// The length is passed on explicitly, so a NUL inside the text is kept; kNul must arrive as three
// characters.
CString C(const std::wstring& text)
{
    return CString(text.c_str(), static_cast<int>(text.size()));
}
// Takes the stored length and does not stop at the first NUL, so text that went through C comes
// back unchanged.
std::wstring W(const CString& text)
{
    return std::wstring(text.GetString(), text.GetLength());
}
// A null BSTR becomes an empty string here, so null and empty look alike afterwards. The table
// readers therefore check the pointer on its own before they rely on the text.
std::wstring W(BSTR text)
{
    return text ? std::wstring(text, ::SysStringLen(text)) : std::wstring();
}

// Fills a record in the order given and expects every Add to succeed. The tests compare tables
// with the same lists, so order and duplicates must be kept as passed in.
ProviderInfo Make(const std::wstring& name, const Entries& properties, const Entries& chunks,
                  const Texts& notifications)
{
    ProviderInfo info(C(name));
    for (const Entry& e : properties)
        EXPECT_TRUE(info.Properties.Add(C(e.first), C(e.second)));
    for (const Entry& e : chunks)
        EXPECT_TRUE(info.XmlChunks.Add(C(e.first), C(e.second)));
    for (const std::wstring& n : notifications)
        EXPECT_TRUE(info.Notifications.Add(C(n)));
    return info;
}

// One row of the properties table in plain owned values, so that whole tables can be compared as
// vectors and outlive the cells they were read from.
struct PropertyRow {
    std::wstring provider;
    std::wstring name;
    std::wstring value;
    // 0 for a property and 1 for an XML chunk; ReadProperties stores 99 when the cell is not
    // VT_UI4.
    ULONG kind;
    bool operator==(const PropertyRow& o) const
    {
        return provider == o.provider && name == o.name && value == o.value && kind == o.kind;
    }
};
using PropertyRows = std::vector<PropertyRow>;

struct NotificationRow {
    std::wstring provider;
    std::wstring text;
    bool operator==(const NotificationRow& o) const { return provider == o.provider && text == o.text; }
};
using NotificationRows = std::vector<NotificationRow>;

// Lets gtest print a row when a comparison fails. A narrow stream cannot take std::wstring, so the
// lengths are printed in place of the texts.
std::ostream& operator<<(std::ostream& os, const PropertyRow& r)
{
    return os << "(" << r.provider.size() << " chars, " << r.name.size() << " chars, " << r.value.size()
              << " chars, kind " << r.kind << ")";
}
std::ostream& operator<<(std::ostream& os, const NotificationRow& r)
{
    return os << "(" << r.provider.size() << " chars, " << r.text.size() << " chars)";
}

// The shape every table built here must have: element type, two dimensions,
// lower bounds 0, the column count, and one lock held by its owner.
void ExpectShape(SAFEARRAY* table, VARTYPE type, LONG columns, LONG rows)
{
    // A fatal assertion leaves only this helper, not the calling test. It has to come first
    // because cLocks is read straight from the array below.
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(2u, ::SafeArrayGetDim(table));
    VARTYPE actual = VT_EMPTY;
    EXPECT_EQ(S_OK, ::SafeArrayGetVartype(table, &actual));
    EXPECT_EQ(type, actual);
    // Starts at a value no check below expects, so a call that fails without writing the bound
    // cannot pass by chance.
    LONG bound = -7;
    // The automation functions count dimensions from 1: dimension 1 holds the columns, dimension 2
    // the rows.
    EXPECT_EQ(S_OK, ::SafeArrayGetLBound(table, 1, &bound));
    EXPECT_EQ(0, bound);
    EXPECT_EQ(S_OK, ::SafeArrayGetUBound(table, 1, &bound));
    EXPECT_EQ(columns - 1, bound);
    EXPECT_EQ(S_OK, ::SafeArrayGetLBound(table, 2, &bound));
    EXPECT_EQ(0, bound);
    EXPECT_EQ(S_OK, ::SafeArrayGetUBound(table, 2, &bound));
    // A table without rows has the upper bound -1, as in the case of a name without entries, where
    // rows is 0.
    EXPECT_EQ(rows - 1, bound);
    EXPECT_EQ(1u, table->cLocks);
}

// Reads every row, checking each cell's type: BSTR in columns 0 to 2, VT_UI4 in 3.
PropertyRows ReadProperties(const CComSafeArray<VARIANT>& table)
{
    PropertyRows rows;
    // CComSafeArray counts dimensions from 0, so 1 means the rows here, the same dimension
    // ExpectShape calls 2.
    const LONG count = static_cast<LONG>(table.GetCount(1));
    for (LONG r = 0; r < count; ++r) {
        PropertyRow row{};
        // Maps columns 0 to 2 onto the row's text fields, so one loop can read all three.
        std::wstring* texts[3] = {&row.provider, &row.name, &row.value};
        for (LONG c = 0; c < 4; ++c) {
            // Declared inside the loop so that each copied cell is cleared before the next one is
            // read.
            CComVariant cell;
            // The column comes first, then the row, the order in which the bounds are laid down
            // when a table is created.
            const LONG index[2] = {c, r};
            EXPECT_EQ(S_OK, table.MultiDimGetAt(index, cell));
            if (c < 3) {
                EXPECT_EQ(VT_BSTR, cell.vt) << "row " << r << " column " << c;
                // bstrVal is a union member and means a string only under VT_BSTR. For another
                // type the text stays empty, next to the failed check above.
                if (cell.vt == VT_BSTR) {
                    EXPECT_NE(nullptr, cell.bstrVal) << "row " << r << " column " << c;
                    *texts[c] = W(cell.bstrVal);
                }
            } else {
                EXPECT_EQ(VT_UI4, cell.vt) << "row " << r;
                // 99 matches no expected kind, so a cell of the wrong type also makes the
                // comparison of the rows fail.
                row.kind = cell.vt == VT_UI4 ? cell.ulVal : 99;
            }
        }
        rows.push_back(row);
    }
    return rows;
}

// Reads the two text columns of each row. The cells are raw BSTRs without a type tag, so only null
// can be checked for here, not a VARIANT type.
NotificationRows ReadNotifications(const CComSafeArray<BSTR>& table)
{
    NotificationRows rows;
    const LONG count = static_cast<LONG>(table.GetCount(1));
    for (LONG r = 0; r < count; ++r) {
        CComBSTR cells[2];
        for (LONG c = 0; c < 2; ++c) {
            BSTR got = nullptr;
            const LONG index[2] = {c, r};
            EXPECT_EQ(S_OK, table.MultiDimGetAt(index, got));
            // Reading an element yields a new copy of the string. Attach makes the CComBSTR its
            // owner; without it the copy would leak and TearDown would report it.
            cells[c].Attach(got);
            EXPECT_NE(nullptr, cells[c].m_str) << "row " << r << " column " << c;
        }
        rows.push_back({W(cells[0].m_str), W(cells[1].m_str)});
    }
    return rows;
}

// What the properties table must hold: properties in order with kind 0, then the
// XML chunks in order with kind 1, the provider name in every row.
PropertyRows ExpectedProperties(const std::wstring& name, const Entries& properties, const Entries& chunks)
{
    // Built from the lists given to the test and not from the record, so an entry lost or
    // reordered in the record shows up as a difference.
    PropertyRows rows;
    for (const Entry& e : properties)
        rows.push_back({name, e.first, e.second, 0});
    for (const Entry& e : chunks)
        rows.push_back({name, e.first, e.second, 1});
    return rows;
}

NotificationRows ExpectedNotifications(const std::wstring& name, const Texts& notifications)
{
    NotificationRows rows;
    for (const std::wstring& n : notifications)
        rows.push_back({name, n});
    return rows;
}

// Every test checks that what it allocated through OLE automation was freed,
// once, by its end.
class ProviderInfoTest : public ::testing::Test {
protected:
    // Runs after the test body has returned, when its local records, tables and strings are
    // already destroyed. Whatever is still allocated then is a leak.
    void TearDown() override
    {
        const orva::test::OleAllocReport report = m_allocations.finish();
        EXPECT_TRUE(report.clean()) << report.describe();
    }

    // A member of the fixture, so it exists before the test body starts and covers everything the
    // body allocates.
    orva::test::OleAllocScope m_allocations;
};

// ---------------------------------------------------------------------------
// The whole path from a record to both tables, for ordinary and odd input.

struct InfoCase {
    const char* label;
    std::wstring name;
    Entries properties;
    Entries chunks;
    Texts notifications;
    bool valid;
    bool propertiesBuilt;
    bool notificationsBuilt;
};

// The count of 3 keeps the embedded NUL; without it the constructor would stop after the first
// letter. It must be defined before kInfoCases, which copies it during initialisation in the same
// file.
const std::wstring kNul(L"a\0b", 3);

const InfoCase kInfoCases[] = {
    {"two properties and a chunk",
     L"kaldara",
     {{L"version", L"1.2.3"}, {L"build", L"77"}},
     {{L"caps", L"<caps a=\"1\"/>"}},
     {},
     true,
     true,
     true},
    {"one notification only", L"kaldara", {}, {}, {L"Device blocked"}, true, true, true},
    {"only chunks", L"kaldara", {}, {{L"a", L"<a/>"}, {L"b", L"<b/>"}}, {}, true, true, true},
    {"everything", L"kaldara", {{L"version", L"1"}}, {{L"x", L"<x/>"}}, {L"one", L"two", L"three"}, true, true, true},
    {"duplicate property names kept in order",
     L"kaldara",
     {{L"version", L"1"}, {L"version", L"2"}},
     {},
     {},
     true,
     true,
     true},
    {"property and chunk of one name", L"kaldara", {{L"same", L"p"}}, {{L"same", L"<c/>"}}, {}, true, true, true},
    {"duplicate chunks and notifications",
     L"kaldara",
     {},
     {{L"c", L"<1/>"}, {L"c", L"<2/>"}},
     {L"n", L"n"},
     true,
     true,
     true},
    {"empty entry names and texts", L"kaldara", {{L"", L""}}, {{L"", L""}}, {L""}, true, true, true},
    {"embedded NUL and non-ASCII",
     std::wstring(L"k\u00e4l") + kNul,
     {{kNul, kNul}},
     {{L"\u20ac", kNul}},
     {kNul},
     true,
     true,
     true},
    {"name without entries", L"kaldara", {}, {}, {}, false, true, true},
    {"empty name with properties", L"", {{L"version", L"1"}}, {{L"c", L"<c/>"}}, {L"n"}, false, false, false},
    {"empty name and nothing else", L"", {}, {}, {}, false, false, false},
};

TEST_F(ProviderInfoTest, TablesHoldEveryCellOfEveryCase)
{
    for (const InfoCase& c : kInfoCases) {
        SCOPED_TRACE(c.label);
        const ProviderInfo info = Make(c.name, c.properties, c.chunks, c.notifications);
        EXPECT_EQ(c.valid, info.IsValid());
        EXPECT_EQ(static_cast<int>(c.properties.size() + c.chunks.size()), info.GetPropertyRowCount());
        EXPECT_EQ(static_cast<int>(c.notifications.size()), info.GetNotificationCount());

        const orva::test::OleAllocReport before = m_allocations.report();
        {
            CComSafeArray<VARIANT> properties;
            EXPECT_EQ(c.propertiesBuilt, info.GetPropertiesSafeArray(properties));
            if (c.propertiesBuilt) {
                ExpectShape(properties.m_psa, VT_VARIANT, 4, info.GetPropertyRowCount());
                EXPECT_EQ(ExpectedProperties(c.name, c.properties, c.chunks), ReadProperties(properties));
            } else {
                EXPECT_EQ(nullptr, properties.m_psa);
            }

            CComSafeArray<BSTR> notifications;
            EXPECT_EQ(c.notificationsBuilt, info.GetNotificationsSafeArray(notifications));
            if (c.notificationsBuilt) {
                ExpectShape(notifications.m_psa, VT_BSTR, 2, info.GetNotificationCount());
                EXPECT_EQ(ExpectedNotifications(c.name, c.notifications), ReadNotifications(notifications));
            } else {
                EXPECT_EQ(nullptr, notifications.m_psa);
            }
        }
        // One array per table built and nothing else (no row arrays on the side),
        // every one destroyed with its owner.
        const orva::test::OleAllocReport after = m_allocations.report();
        const unsigned built = (c.propertiesBuilt ? 1u : 0u) + (c.notificationsBuilt ? 1u : 0u);
        EXPECT_EQ(built, after.arrayAllocations - before.arrayAllocations);
        EXPECT_EQ(built, after.arrayFrees - before.arrayFrees);
        EXPECT_TRUE(after.clean()) << after.describe();
    }
}

// The library's own provider, written out cell by cell without the helpers that
// derive the expected rows.
TEST_F(ProviderInfoTest, PropertiesTableOfTwoPropertiesAndOneChunkLiterally)
{
    ProviderInfo info(L"kaldara");
    info.Properties.Add(L"version", L"5.1");
    info.Properties.Add(L"lang", L"en");
    info.XmlChunks.Add(L"caps", L"<caps/>");
    CComSafeArray<VARIANT> table;
    ASSERT_TRUE(info.GetPropertiesSafeArray(table));
    ExpectShape(table.m_psa, VT_VARIANT, 4, 3);
    const wchar_t* texts[3][3] = {{L"kaldara", L"version", L"5.1"},
                                  {L"kaldara", L"lang", L"en"},
                                  {L"kaldara", L"caps", L"<caps/>"}};
    const ULONG kinds[3] = {0, 0, 1};
    for (LONG r = 0; r < 3; ++r) {
        for (LONG c = 0; c < 3; ++c) {
            CComVariant cell;
            const LONG index[2] = {c, r};
            ASSERT_EQ(S_OK, ::SafeArrayGetElement(table.m_psa, const_cast<LONG*>(index), &cell));
            ASSERT_EQ(VT_BSTR, cell.vt);
            EXPECT_STREQ(texts[r][c], cell.bstrVal) << r << "," << c;
        }
        CComVariant kind;
        const LONG index[2] = {3, r};
        ASSERT_EQ(S_OK, ::SafeArrayGetElement(table.m_psa, const_cast<LONG*>(index), &kind));
        EXPECT_EQ(VT_UI4, kind.vt);
        EXPECT_EQ(kinds[r], kind.ulVal);
    }
    // Column index first: a row index in the first place is out of range.
    CComVariant outside;
    const LONG rowFirst[2] = {0, 3};
    EXPECT_EQ(static_cast<HRESULT>(DISP_E_BADINDEX),
              ::SafeArrayGetElement(table.m_psa, const_cast<LONG*>(rowFirst), &outside));
}

TEST_F(ProviderInfoTest, NotificationsTableOfOneNotificationLiterally)
{
    ProviderInfo info(L"kaldara");
    info.Notifications.Add(L"Device blocked");
    CComSafeArray<BSTR> table;
    ASSERT_TRUE(info.GetNotificationsSafeArray(table));
    ExpectShape(table.m_psa, VT_BSTR, 2, 1);
    const wchar_t* cells[2] = {L"kaldara", L"Device blocked"};
    for (LONG c = 0; c < 2; ++c) {
        CComBSTR cell;
        const LONG index[2] = {c, 0};
        ASSERT_EQ(S_OK, ::SafeArrayGetElement(table.m_psa, const_cast<LONG*>(index), &cell.m_str));
        EXPECT_STREQ(cells[c], cell.m_str);
    }
}

// ---------------------------------------------------------------------------
// A table the caller already holds.

ProviderInfo Sample()
{
    // One property plus one chunk and two notifications: both tables need exactly two rows, so one
    // set of held cases fits both builders.
    return Make(L"kaldara", {{L"version", L"1"}}, {{L"c", L"<c/>"}}, {L"n1", L"n2"});
}

struct HeldCase {
    const char* label;
    UINT dimensions;  // 2 unless the case is about dimensions
    int columnDelta;  // columns beyond the builder's own count
    ULONG rows;       // the sample needs 2
    LONG columnLower;
    LONG rowLower;
    VARTYPE type;  // VT_EMPTY: the holder's own
    bool written;
};

const HeldCase kHeldCases[] = {
    {"exact shape", 2, 0, 2, 0, 0, VT_EMPTY, true},      {"more room than needed", 2, 1, 5, 0, 0, VT_EMPTY, true},
    {"one row too few", 2, 0, 1, 0, 0, VT_EMPTY, false}, {"one column too few", 2, -1, 2, 0, 0, VT_EMPTY, false},
    {"columns from 1", 2, 0, 2, 1, 0, VT_EMPTY, false},  {"rows from 1", 2, 0, 2, 0, 1, VT_EMPTY, false},
    {"one dimension", 1, 0, 2, 0, 0, VT_EMPTY, false},   {"three dimensions", 3, 0, 2, 0, 0, VT_EMPTY, false},
    {"other element type", 2, 0, 2, 0, 0, VT_I4, false},
};

template <class T>
void RunHeldCase(const HeldCase& c, ULONG columns, const ProviderInfo& info,
                 bool (ProviderInfo::*build)(CComSafeArray<T>&) const)
{
    SAFEARRAYBOUND bounds[3] = {{columns + c.columnDelta, c.columnLower}, {c.rows, c.rowLower}, {2, 0}};
    const VARTYPE type = c.type != VT_EMPTY ? c.type : CComSafeArray<T>::ElementType();
    CComSafeArray<T> held;
    // Adopted as a caller might hand it in: unlocked and of any element type.
    *held.GetSafeArrayPtr() = ::SafeArrayCreate(type, c.dimensions, bounds);
    ASSERT_NE(nullptr, held.m_psa);
    SAFEARRAY* const before = held.m_psa;

    EXPECT_EQ(c.written, (info.*build)(held));
    EXPECT_EQ(before, held.m_psa) << "a held table is used as it is";
    if (c.written || type != CComSafeArray<T>::ElementType() || c.dimensions != 2)
        return;
    // Nothing was written into a refused table.
    for (ULONG col = 0; col < bounds[0].cElements; ++col) {
        for (ULONG row = 0; row < bounds[1].cElements; ++row) {
            const LONG index[2] = {c.columnLower + static_cast<LONG>(col), c.rowLower + static_cast<LONG>(row)};
            T cell{};
            ASSERT_EQ(S_OK, held.MultiDimGetAt(index, cell));
            if constexpr (CComSafeArray<T>::ElementType() == VT_BSTR) {
                EXPECT_EQ(nullptr, cell);
                CComBSTR owner;
                owner.Attach(cell);
            } else {
                CComVariant owner;
                std::swap(static_cast<VARIANT&>(owner), cell);
                EXPECT_EQ(VT_EMPTY, owner.vt);
            }
        }
    }
}

// A module tests the builders as truth values, as in `if (!info.GetPropertiesSafeArray(table))`.
TEST_F(ProviderInfoTest, BuildersAnswerTrueForATableWrittenInFullAndFalseOtherwise)
{
    const ProviderInfo info = Sample();
    CComSafeArray<VARIANT> properties;
    if (!info.GetPropertiesSafeArray(properties))
        ADD_FAILURE() << "a properties table written in full reads as a failure";
    CComSafeArray<BSTR> notifications;
    if (!info.GetNotificationsSafeArray(notifications))
        ADD_FAILURE() << "a notifications table written in full reads as a failure";

    ProviderInfo unnamed = Sample();
    unnamed.Name.Empty();
    CComSafeArray<VARIANT> noProperties;
    if (unnamed.GetPropertiesSafeArray(noProperties))
        ADD_FAILURE() << "a refused properties table reads as a success";
    CComSafeArray<BSTR> noNotifications;
    if (unnamed.GetNotificationsSafeArray(noNotifications))
        ADD_FAILURE() << "a refused notifications table reads as a success";
}

// Runs each case against both builders, with their widths of 4 and 2. The nested traces tell which
// case and which table failed.
TEST_F(ProviderInfoTest, HeldTablesAreWrittenOnlyWhenTheyFit)
{
    const ProviderInfo info = Sample();
    for (const HeldCase& c : kHeldCases) {
        SCOPED_TRACE(c.label);
        {
            SCOPED_TRACE("properties");
            RunHeldCase<VARIANT>(c, 4, info, &ProviderInfo::GetPropertiesSafeArray);
        }
        {
            SCOPED_TRACE("notifications");
            RunHeldCase<BSTR>(c, 2, info, &ProviderInfo::GetNotificationsSafeArray);
        }
    }
}

TEST_F(ProviderInfoTest, HeldTableOfRoomReceivesTheRows)
{
    const ProviderInfo info = Sample();
    CComSafeArrayBound propertyBounds[2] = {CComSafeArrayBound(4), CComSafeArrayBound(2)};
    CComSafeArray<VARIANT> properties(propertyBounds, 2);
    ASSERT_TRUE(info.GetPropertiesSafeArray(properties));
    EXPECT_EQ(ExpectedProperties(L"kaldara", {{L"version", L"1"}}, {{L"c", L"<c/>"}}), ReadProperties(properties));

    CComSafeArrayBound notificationBounds[2] = {CComSafeArrayBound(2), CComSafeArrayBound(2)};
    CComSafeArray<BSTR> notifications(notificationBounds, 2);
    // Cells already filled are replaced, their old strings freed.
    CComBSTR old(L"old");
    const LONG first[2] = {1, 0};
    ASSERT_EQ(S_OK, notifications.MultiDimSetAt(first, old.m_str));
    ASSERT_TRUE(info.GetNotificationsSafeArray(notifications));
    EXPECT_EQ(ExpectedNotifications(L"kaldara", {L"n1", L"n2"}), ReadNotifications(notifications));
}

TEST_F(ProviderInfoTest, EmptyNameLeavesAHeldTableUntouched)
{
    ProviderInfo info = Sample();
    info.Name.Empty();
    CComSafeArrayBound propertyBounds[2] = {CComSafeArrayBound(4), CComSafeArrayBound(2)};
    CComSafeArray<VARIANT> properties(propertyBounds, 2);
    EXPECT_FALSE(info.GetPropertiesSafeArray(properties));
    for (LONG r = 0; r < 2; ++r) {
        for (LONG c = 0; c < 4; ++c) {
            CComVariant cell;
            const LONG index[2] = {c, r};
            EXPECT_EQ(S_OK, properties.MultiDimGetAt(index, cell));
            EXPECT_EQ(VT_EMPTY, cell.vt);
        }
    }
    CComSafeArrayBound notificationBounds[2] = {CComSafeArrayBound(2), CComSafeArrayBound(2)};
    CComSafeArray<BSTR> notifications(notificationBounds, 2);
    EXPECT_FALSE(info.GetNotificationsSafeArray(notifications));
    for (LONG r = 0; r < 2; ++r) {
        for (LONG c = 0; c < 2; ++c) {
            BSTR cell = nullptr;
            const LONG index[2] = {c, r};
            EXPECT_EQ(S_OK, notifications.MultiDimGetAt(index, cell));
            EXPECT_EQ(nullptr, cell);
            CComBSTR owner;
            owner.Attach(cell);
        }
    }
}

// ---------------------------------------------------------------------------
// Failures of the automation functions, each in turn.

int g_callsUntilFailure = 0;
// Counts the failures actually produced. Zero after a run means that the build made fewer calls
// than the number to fail.
int g_failures = 0;
// The address the replacement function forwards to when it does not fail. It must be set before
// the first call reaches that function.
void* g_originalSysAllocStringLen = nullptr;
void* g_originalPutElement = nullptr;

// Fails exactly one call per arming. With the counter at 3, two calls pass and take it to 1, the
// third takes it to 0 and fails; from then on 0 means switched off and later calls pass.
bool FailNow()
{
    if (g_callsUntilFailure > 0 && --g_callsUntilFailure == 0) {
        ++g_failures;
        return true;
    }
    return false;
}

// Signature and calling convention must equal those of the real function, since callers reach it
// through the same import. A null return is how that function reports lack of memory.
BSTR WINAPI FailingSysAllocStringLen(const OLECHAR* text, UINT length)
{
    if (FailNow())
        return nullptr;
    return reinterpret_cast<decltype(&::SysAllocStringLen)>(g_originalSysAllocStringLen)(text, length);
}

// Shares the counter with the string function; each test patches only one of the two, so their
// calls never mix.
HRESULT WINAPI FailingPutElement(SAFEARRAY* array, LONG* indices, void* value)
{
    if (FailNow())
        return E_OUTOFMEMORY;
    return reinterpret_cast<decltype(&::SafeArrayPutElement)>(g_originalPutElement)(array, indices, value);
}

SAFEARRAY* WINAPI FailingSafeArrayCreate(VARTYPE, UINT, SAFEARRAYBOUND*)
{
    return nullptr;
}

TEST_F(ProviderInfoTest, UnmadeTableIsReportedAndNothingIsHeld)
{
    orva_test::ImportPatch patch("oleaut32.dll", "SafeArrayCreate", reinterpret_cast<void*>(&FailingSafeArrayCreate));
    ASSERT_TRUE(patch.Applied());
    const ProviderInfo info = Sample();
    CComSafeArray<VARIANT> properties;
    EXPECT_FALSE(info.GetPropertiesSafeArray(properties));
    EXPECT_EQ(nullptr, properties.m_psa);
    CComSafeArray<BSTR> notifications;
    EXPECT_FALSE(info.GetNotificationsSafeArray(notifications));
    EXPECT_EQ(nullptr, notifications.m_psa);
}

// A string that cannot be allocated throws CAtlException(E_OUTOFMEMORY); the
// table stays with its owner and nothing leaks, whichever allocation fails.
TEST_F(ProviderInfoTest, EveryStringAllocationFailingInTurnThrowsOutOfMemoryAndLeaksNothing)
{
    orva_test::ImportPatch patch("oleaut32.dll", "SysAllocStringLen",
                                 reinterpret_cast<void*>(&FailingSysAllocStringLen));
    ASSERT_TRUE(patch.Applied());
    g_originalSysAllocStringLen = patch.Original();
    const ProviderInfo info = Sample();

    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "properties" : "notifications");
        int failed = 0;
        for (int k = 1;; ++k) {
            g_callsUntilFailure = k;
            g_failures = 0;
            bool built = false;
            HRESULT thrown = S_OK;
            try {
                if (which == 0) {
                    CComSafeArray<VARIANT> table;
                    built = info.GetPropertiesSafeArray(table);
                } else {
                    CComSafeArray<BSTR> table;
                    built = info.GetNotificationsSafeArray(table);
                }
            } catch (const CAtlException& e) {
                thrown = e;
            }
            g_callsUntilFailure = 0;
            if (g_failures == 0) {
                EXPECT_TRUE(built) << "after " << k - 1 << " allocations";
                break;
            }
            ++failed;
            EXPECT_EQ(E_OUTOFMEMORY, thrown) << "allocation " << k;
            ASSERT_LT(k, 100);
        }
        EXPECT_GE(failed, 2);
    }
}

// A cell that cannot be written ends the build with false; the rows written
// before stay in the table.
TEST_F(ProviderInfoTest, EveryCellWriteFailingInTurnIsReported)
{
    orva_test::ImportPatch patch("oleaut32.dll", "SafeArrayPutElement", reinterpret_cast<void*>(&FailingPutElement));
    ASSERT_TRUE(patch.Applied());
    g_originalPutElement = patch.Original();
    const ProviderInfo info = Sample();

    const int propertyCells = 4 * info.GetPropertyRowCount();
    for (int k = 1; k <= propertyCells; ++k) {
        SCOPED_TRACE(k);
        g_callsUntilFailure = k;
        CComSafeArray<VARIANT> table;
        EXPECT_FALSE(info.GetPropertiesSafeArray(table));
        g_callsUntilFailure = 0;
        ASSERT_NE(nullptr, table.m_psa);
        // Cells written before the failed one hold their values, the rest are empty.
        for (int cell = 0; cell < propertyCells; ++cell) {
            CComVariant value;
            const LONG index[2] = {cell % 4, cell / 4};
            ASSERT_EQ(S_OK, table.MultiDimGetAt(index, value));
            EXPECT_EQ(cell >= k - 1 ? VT_EMPTY : (cell % 4 < 3 ? VT_BSTR : VT_UI4), value.vt) << cell;
        }
    }
    const int notificationCells = 2 * info.GetNotificationCount();
    for (int k = 1; k <= notificationCells; ++k) {
        SCOPED_TRACE(k);
        g_callsUntilFailure = k;
        CComSafeArray<BSTR> table;
        EXPECT_FALSE(info.GetNotificationsSafeArray(table));
        g_callsUntilFailure = 0;
        EXPECT_NE(nullptr, table.m_psa);
    }
}

// ---------------------------------------------------------------------------
// Copies: the adaptor's saved copy.

void ExpectSameInfo(const ProviderInfo& expected, const ProviderInfo& actual)
{
    // Compares by position, not by looking names up, because names may repeat and the order
    // matters.
    EXPECT_EQ(W(expected.Name), W(actual.Name));
    // The sizes must agree before the loop, or it would index past the end of the shorter list.
    ASSERT_EQ(expected.Properties.GetSize(), actual.Properties.GetSize());
    for (int i = 0; i < expected.Properties.GetSize(); ++i) {
        EXPECT_EQ(W(expected.Properties.GetKeyAt(i)), W(actual.Properties.GetKeyAt(i)));
        EXPECT_EQ(W(expected.Properties.GetValueAt(i)), W(actual.Properties.GetValueAt(i)));
    }
    ASSERT_EQ(expected.XmlChunks.GetSize(), actual.XmlChunks.GetSize());
    for (int i = 0; i < expected.XmlChunks.GetSize(); ++i) {
        EXPECT_EQ(W(expected.XmlChunks.GetKeyAt(i)), W(actual.XmlChunks.GetKeyAt(i)));
        EXPECT_EQ(W(expected.XmlChunks.GetValueAt(i)), W(actual.XmlChunks.GetValueAt(i)));
    }
    ASSERT_EQ(expected.Notifications.GetSize(), actual.Notifications.GetSize());
    for (int i = 0; i < expected.Notifications.GetSize(); ++i)
        EXPECT_EQ(W(expected.Notifications[i]), W(actual.Notifications[i]));
}

TEST_F(ProviderInfoTest, CopiesKeepEveryEntryInOrderAndAreIndependent)
{
    const ProviderInfo original = Make(L"kaldara", {{L"b", L"2"}, {L"a", L"1"}, {L"b", L"3"}},
                                       {{L"z", kNul}, {L"y", L"<y/>"}}, {L"second", L"first", L"second"});

    ProviderInfo constructed(original);
    ExpectSameInfo(original, constructed);

    // The saved copy starts empty and is replaced whole, old entries gone.
    ProviderInfo saved(CString{});
    EXPECT_FALSE(saved.IsValid());
    saved = Make(L"old", {{L"old", L"old"}, {L"old2", L"x"}, {L"o", L"o"}, {L"p", L"p"}}, {}, {L"old"});
    saved = original;
    ExpectSameInfo(original, saved);

    saved.Properties.Add(L"later", L"x");
    saved.Notifications.SetAtIndex(0, L"changed");
    saved.Name = L"other";
    EXPECT_EQ(3, original.Properties.GetSize());
    EXPECT_EQ(L"second", W(original.Notifications[0]));
    EXPECT_EQ(L"kaldara", W(original.Name));

    ProviderInfo& self = saved;
    saved = self;
    EXPECT_EQ(L"other", W(saved.Name));
    EXPECT_EQ(4, saved.Properties.GetSize());

    // Tables built from a copy equal those of the original.
    CComSafeArray<VARIANT> a, b;
    ASSERT_TRUE(original.GetPropertiesSafeArray(a));
    ASSERT_TRUE(constructed.GetPropertiesSafeArray(b));
    EXPECT_EQ(ReadProperties(a), ReadProperties(b));
}

// ---------------------------------------------------------------------------
// Validity and the dump.

TEST_F(ProviderInfoTest, ValidNeedsANameAndAtLeastOneEntry)
{
    struct Case {
        const char* label;
        std::wstring name;
        // How many dummy entries go into each list. Their content plays no part; one entry in any
        // of the three lists is enough.
        int properties, chunks, notifications;
        bool valid;
    } const cases[] = {
        {"nothing", L"", 0, 0, 0, false},
        {"only a name", L"p", 0, 0, 0, false},
        {"empty name, a property", L"", 1, 0, 0, false},
        {"empty name, everything", L"", 2, 2, 2, false},
        {"a property", L"p", 1, 0, 0, true},
        {"a chunk", L"p", 0, 1, 0, true},
        {"a notification", L"p", 0, 0, 1, true},
        {"a blank name counts as a name", L" ", 1, 0, 0, true},
    };
    // The record is built directly and not through Make, since only the number of entries matters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProviderInfo info(C(c.name));
        for (int i = 0; i < c.properties; ++i)
            info.Properties.Add(L"n", L"v");
        for (int i = 0; i < c.chunks; ++i)
            info.XmlChunks.Add(L"n", L"<v/>");
        for (int i = 0; i < c.notifications; ++i)
            info.Notifications.Add(L"t");
        EXPECT_EQ(c.valid, info.IsValid());
    }
}

TEST_F(ProviderInfoTest, DumpOfAnEmptyRecordIsTheFiveHeadings)
{
    // The headings appear even when their lists are empty, and an empty name still gets its
    // quotes.
    EXPECT_EQ(L"Provider:\n\tName=\"\"\n\tProperties:\n\tXmlChunks:\n\tNotifications:\n",
              W(ProviderInfo(CString{}).ToString()));
}

TEST_F(ProviderInfoTest, DumpListsEveryEntryInOrder)
{
    // The percent signs must appear literally, so entry text may only be an argument and never the
    // format string. Quotes inside a value are not escaped, and only notifications are numbered,
    // from 0.
    const ProviderInfo info = Make(L"kaldara", {{L"version", L"1"}, {L"%s", L"%d"}}, {{L"caps", L"<c a=\"1\"/>"}},
                                   {L"one", L"two"});
    EXPECT_EQ(L"Provider:\n"
              L"\tName=\"kaldara\"\n"
              L"\tProperties:\n"
              L"\t\tName: \"version\" Value: \"1\"\n"
              L"\t\tName: \"%s\" Value: \"%d\"\n"
              L"\tXmlChunks:\n"
              L"\t\tXmlChunkName: \"caps\" Value: \"<c a=\"1\"/>\"\n"
              L"\tNotifications:\n"
              L"\t\tMessage[0]: \"one\"\n"
              L"\t\tMessage[1]: \"two\"\n",
              W(info.ToString()));
}

}  // namespace
