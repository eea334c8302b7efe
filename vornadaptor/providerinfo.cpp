/*
 * Copies a provider record's text lists into the two-dimensional tables that the framework's
 * server object takes. Both builders follow one path: refuse an empty name, let PrepareTable
 * create or check the caller's table, then write cells until the first failing HRESULT ends the
 * loop. Failures of the safe-array calls come back as false, while a string that cannot be
 * allocated leaves by exception.
 */
#include "vornadaptor/providerinfo.h"

#include <atlcomvariant.h>

#include <utility>

namespace {

const ULONG kPropertyColumns = 4;
const ULONG kNotificationColumns = 2;
// ULONG, so that CComVariant(kind) makes the VT_UI4 cell the properties table needs in its last
// column.
const ULONG kKindProperty = 0;
const ULONG kKindXmlChunk = 1;

// AllocSysString keeps the whole text, embedded NULs included, and throws
// CAtlException(E_OUTOFMEMORY) when it cannot.
CComVariant BstrVariant(const CString& text)
{
    CComVariant value;
    // The type is set after the allocation: if AllocSysString throws, the variant is still
    // VT_EMPTY and its destructor frees nothing.
    value.bstrVal = text.AllocSysString();
    value.vt = VT_BSTR;
    return value;
}

// Takes the CString and not its pointer, because a CComBSTR made from a plain wide pointer would
// stop at the first NUL. Attach then takes over the new string without a second copy.
CComBSTR Bstr(const CString& text)
{
    CComBSTR value;
    value.Attach(text.AllocSysString());
    return value;
}

// Number of elements in one dimension, counted from 1 as the safe-array API does. Bounds 0 to 3
// give 4, and an empty dimension with bounds 0 to -1 gives 0, the same as a failed bound query.
ULONG Count(const SAFEARRAY* table, UINT dimension, LONG& lower)
{
    LONG upper = 0;
    if (FAILED(::SafeArrayGetLBound(const_cast<SAFEARRAY*>(table), dimension, &lower)) ||
        FAILED(::SafeArrayGetUBound(const_cast<SAFEARRAY*>(table), dimension, &upper)))
        return 0;
    return static_cast<ULONG>(upper - lower + 1);
}

// An empty holder gets a new table. A held one is written with two indices per
// cell, so it must have exactly two dimensions (another number would make the
// safe-array functions read past the indices), the element type of the holder,
// and room from 0 for every cell; otherwise nothing is written into it.
template <class T>
HRESULT PrepareTable(CComSafeArray<T>& table, ULONG columns, ULONG rows)
{
    if (!table.m_psa) {
        // The first bound is the column, so an index is {column, row}: with 4 columns and 3 rows
        // the last cell is {3, 2}.
        CComSafeArrayBound bounds[2] = {CComSafeArrayBound(columns), CComSafeArrayBound(rows)};
        return table.Create(bounds, 2);
    }
    VARTYPE type = VT_EMPTY;
    if (::SafeArrayGetDim(table.m_psa) != 2 || FAILED(atl_detail::actualVartype(table.m_psa, &type)) ||
        type != CComSafeArray<T>::ElementType() || ::SafeArrayGetElemsize(table.m_psa) != sizeof(T))
        return E_INVALIDARG;
    // Starting at -1 keeps a failed query from passing as lower bound 0, which matters when no
    // rows are asked for and a count of 0 would be enough.
    LONG columnLower = -1;
    LONG rowLower = -1;
    const ULONG columnCount = Count(table.m_psa, 1, columnLower);
    const ULONG rowCount = Count(table.m_psa, 2, rowLower);
    if (columnLower != 0 || rowLower != 0 || columnCount < columns || rowCount < rows)
        return E_INVALIDARG;
    return S_OK;
}

HRESULT PutPropertyRow(CComSafeArray<VARIANT>& table, LONG row, const CString& provider, const CString& name,
                       const CString& value, ULONG kind)
{
    // The cells own their strings and free them on return; MultiDimSetAt stores copies in the
    // table.
    const CComVariant cells[kPropertyColumns] = {BstrVariant(provider), BstrVariant(name), BstrVariant(value),
                                                 CComVariant(kind)};
    for (LONG column = 0; column < static_cast<LONG>(kPropertyColumns); ++column) {
        const LONG index[2] = {column, row};
        const HRESULT hr = table.MultiDimSetAt(index, cells[column]);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

void AppendQuoted(CString& text, const wchar_t* label, const CString& value)
{
    text += label;
    text += L"\"";
    text += value;
    text += L"\"";
}

}  // namespace

ProviderInfo::ProviderInfo(CString name) : Name(std::move(name)) {}

ProviderInfo::ProviderInfo(const ProviderInfo& other)
    : Name(other.Name), Properties(other.Properties), XmlChunks(other.XmlChunks), Notifications(other.Notifications)
{
}

ProviderInfo& ProviderInfo::operator=(const ProviderInfo& other)
{
    if (this != &other) {
        // All copying is done in a temporary, so an allocation that throws does so before a field
        // of this object is touched.
        ProviderInfo copy(other);
        Name = std::move(copy.Name);
        Properties = std::move(copy.Properties);
        XmlChunks = std::move(copy.XmlChunks);
        Notifications = std::move(copy.Notifications);
    }
    return *this;
}

bool ProviderInfo::IsValid() const
{
    return !Name.IsEmpty() && GetPropertyRowCount() + GetNotificationCount() >= 1;
}

CString ProviderInfo::ToString() const
{
    CString text(L"Provider:\n");
    AppendQuoted(text, L"\tName=", Name);
    text += L"\n\tProperties:\n";
    for (int i = 0; i < Properties.GetSize(); ++i) {
        AppendQuoted(text, L"\t\tName: ", Properties.GetKeyAt(i));
        AppendQuoted(text, L" Value: ", Properties.GetValueAt(i));
        text += L"\n";
    }
    text += L"\tXmlChunks:\n";
    for (int i = 0; i < XmlChunks.GetSize(); ++i) {
        AppendQuoted(text, L"\t\tXmlChunkName: ", XmlChunks.GetKeyAt(i));
        AppendQuoted(text, L" Value: ", XmlChunks.GetValueAt(i));
        text += L"\n";
    }
    text += L"\tNotifications:\n";
    for (int i = 0; i < Notifications.GetSize(); ++i) {
        CString label;
        label.Format(L"\t\tMessage[%d]: ", i);
        AppendQuoted(text, label.GetString(), Notifications[i]);
        text += L"\n";
    }
    return text;
}

int ProviderInfo::GetPropertyRowCount() const
{
    return Properties.GetSize() + XmlChunks.GetSize();
}

int ProviderInfo::GetNotificationCount() const
{
    return Notifications.GetSize();
}

bool ProviderInfo::GetPropertiesSafeArray(CComSafeArray<VARIANT>& out) const
{
    if (Name.IsEmpty())
        return false;
    const int properties = Properties.GetSize();
    HRESULT hr = PrepareTable(out, kPropertyColumns, static_cast<ULONG>(GetPropertyRowCount()));
    for (int i = 0; SUCCEEDED(hr) && i < properties; ++i)
        hr = PutPropertyRow(out, i, Name, Properties.GetKeyAt(i), Properties.GetValueAt(i), kKindProperty);
    // XML chunks continue after the properties: with 2 properties, chunk 0 goes into row 2.
    for (int i = 0; SUCCEEDED(hr) && i < XmlChunks.GetSize(); ++i)
        hr = PutPropertyRow(out, properties + i, Name, XmlChunks.GetKeyAt(i), XmlChunks.GetValueAt(i), kKindXmlChunk);
    return SUCCEEDED(hr);
}

bool ProviderInfo::GetNotificationsSafeArray(CComSafeArray<BSTR>& out) const
{
    if (Name.IsEmpty())
        return false;
    HRESULT hr = PrepareTable(out, kNotificationColumns, static_cast<ULONG>(GetNotificationCount()));
    if (FAILED(hr))
        return false;
    // Allocated once and written into column 0 of each row, since the table keeps its own copy per
    // cell.
    const CComBSTR provider = Bstr(Name);
    for (int i = 0; SUCCEEDED(hr) && i < Notifications.GetSize(); ++i) {
        const CComBSTR text = Bstr(Notifications[i]);
        const LONG nameCell[2] = {0, i};
        const LONG textCell[2] = {1, i};
        hr = out.MultiDimSetAt(nameCell, provider.m_str);
        if (SUCCEEDED(hr))
            hr = out.MultiDimSetAt(textCell, text.m_str);
    }
    return SUCCEEDED(hr);
}
