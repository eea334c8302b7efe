#pragma once
// How a module describes itself to the framework as a provider, and the two
// tables the framework's server object takes from it:
//
// properties (IVORNServer::SetProperties): VARIANT, 2 dimensions, lower bounds 0,
//   indexed [column][row]; 4 columns, P + X rows (properties first, then XML
//   chunks, each in the order added):
//     0 VT_BSTR provider name   1 VT_BSTR entry name   2 VT_BSTR value or XML text
//     3 VT_UI4  0 property / 1 XML chunk
// notifications (IVORNServer::SetNotification): BSTR, 2 dimensions, lower
//   bounds 0, indexed [column][row]; 2 columns, N rows of (provider name, text).
//
// The table builders answer true when every row was written. A string that
// cannot be allocated throws CAtlException(E_OUTOFMEMORY) (also from the copy
// operations), which the adaptor's catch boundary turns into its result.

#include <atlbase.h>
#include <atlstr.h>
#include <atlsafe.h>
#include <atlsimpcoll.h>

// Plain record with public fields; callers fill them with Add. Duplicate names
// are kept as they were added (each becomes its own row). No lock: the
// adaptor reads and replaces its saved copy under its provider-info lock.
class ProviderInfo {
public:
    // The adaptor's saved copy starts as ProviderInfo(CString()): not valid, so
    // nothing is sent before the module has sent its own.
    explicit ProviderInfo(CString name);

    // Deep copies, entries in the same order. Assignment replaces all four fields
    // or, when a copy throws, none (the saved copy is never left half replaced);
    // assigning an object to itself is harmless.
    ProviderInfo(const ProviderInfo& other);
    ProviderInfo& operator=(const ProviderInfo& other);

    // Whether the information may be saved and sent: a non-empty Name and at
    // least one property, XML chunk or notification. False: nothing is saved or
    // sent (the adaptor answers E_VORN_INVALID_ARGUMENT).
    bool IsValid() const;

    // The dump the adaptor logs with "Provider info is not valid. Exiting".
    CString ToString() const;

    // P + X: the rows of the properties table. 0: SetProperties is not called.
    int GetPropertyRowCount() const;
    // N: the rows of the notifications table. 0: SetNotification is not called.
    int GetNotificationCount() const;

    // Fills `out` with the properties table for SetProperties. An empty `out`
    // receives a new table, locked once as CComSafeArray holds it; a table
    // already held is written into as it is. True when every row was written.
    // False (the adaptor logs "ProviderInfo::GetPropertiesSafeArray call
    // failed, ..."):
    // - `out` untouched: an empty Name (never sent), or a held table that is
    //   not a two-dimensional VARIANT table with room from 0 for every cell;
    // - the table could not be made, or a cell could not be written; rows
    //   written before stay in `out`, which the caller's owner destroys.
    // P + X = 0 gives true and a table of no rows.
    bool GetPropertiesSafeArray(CComSafeArray<VARIANT>& out) const;

    // Fills `out` with the notifications table for SetNotification, with the
    // same results as GetPropertiesSafeArray (a held table must be a
    // two-dimensional BSTR table). N = 0 gives true and a table of no rows.
    bool GetNotificationsSafeArray(CComSafeArray<BSTR>& out) const;

    CString Name;
    CSimpleMap<CString, CString> Properties;  // property name to value
    CSimpleMap<CString, CString> XmlChunks;   // XML chunk name to XML text
    CSimpleArray<CString> Notifications;      // notification texts
};
