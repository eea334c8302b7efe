/*
 * Opens, reads, writes, enumerates and deletes registry keys through one handle, which is closed
 * on destruction or when another takes its place. Open, Create or Attach supplies the handle, and
 * the value and subkey methods pass it to the registry API. The typed readers and writers go
 * through QueryValue and SetValue and add checks on type or size. The WOW64 view travels beside
 * the handle: Open and Create take it from the access flags, and the helpers that open or delete
 * subkeys pass it on.
 */
#pragma once
// CRegKey: owner of one open registry key (m_hKey, null when none). Results
// are Win32 error codes, as from the registry API.
//
// Trap: Open and Create keep the old key when they fail. String values are
// counted in characters including the terminating NUL, and a value stored
// without one is terminated on reading when there is room.
#include <memory>
#include <windows.h>

class CRegKey {
public:
    HKEY m_hKey = nullptr;
    REGSAM m_samWOW64 = 0;  // the WOW64 view the key was opened in, used for deletes

    CRegKey() noexcept = default;
    // Takes ownership: the destructor closes key. The view stays 0, so deletes through this object
    // name no WOW64 view.
    explicit CRegKey(HKEY key) noexcept : m_hKey(key) {}
    CRegKey(CRegKey&& other) noexcept : m_hKey(other.m_hKey), m_samWOW64(other.m_samWOW64)
    {
        other.m_hKey = nullptr;
        other.m_samWOW64 = 0;
    }
    CRegKey& operator=(CRegKey&& other) noexcept
    {
        if (this != std::addressof(other)) {
            Close();
            // The view is copied before Detach, which zeroes it in other; Attach then carries it
            // over its own Close.
            m_samWOW64 = other.m_samWOW64;
            Attach(other.Detach());
        }
        return *this;
    }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    ~CRegKey() { Close(); }

    // Lends the handle, for instance as the parent of another Open. The caller must not close it.
    operator HKEY() const noexcept { return m_hKey; }

    // The new handle goes to a local first, and the old key is closed only after success. So
    // parent may be this object's own key.
    LONG Open(HKEY parent, LPCWSTR name, REGSAM access = KEY_READ | KEY_WRITE) noexcept
    {
        HKEY opened = nullptr;
        const LONG result = ::RegOpenKeyExW(parent, name, 0, access | m_samWOW64, &opened);
        if (result == ERROR_SUCCESS) {
            Close();
            m_hKey = opened;
            m_samWOW64 = access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
        }
        return result;
    }

    LONG Create(HKEY parent, LPCWSTR name, LPWSTR keyClass = nullptr, DWORD options = REG_OPTION_NON_VOLATILE,
                REGSAM access = KEY_READ | KEY_WRITE, LPSECURITY_ATTRIBUTES security = nullptr,
                LPDWORD disposition = nullptr) noexcept
    {
        HKEY created = nullptr;
        DWORD how = 0;
        const LONG result = ::RegCreateKeyExW(parent, name, 0, keyClass, options, access | m_samWOW64, security,
                                              &created, &how);
        // Written on failure too, so the caller's variable does not keep a stale value.
        if (disposition)
            *disposition = how;
        if (result == ERROR_SUCCESS) {
            Close();
            m_hKey = created;
            m_samWOW64 = access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
        }
        return result;
    }

    // Forgets the handle even if RegCloseKey fails, so it is not closed a second time. Without a
    // key it returns ERROR_SUCCESS.
    LONG Close() noexcept
    {
        LONG result = ERROR_SUCCESS;
        if (m_hKey) {
            result = ::RegCloseKey(m_hKey);
            m_hKey = nullptr;
        }
        m_samWOW64 = 0;
        return result;
    }

    void Attach(HKEY key) noexcept
    {
        // Attaching the handle already held must do nothing, since Close would leave a dead handle
        // in m_hKey.
        if (key != m_hKey) {
            // Close zeroes the view, so it is saved and put back for the new handle.
            const REGSAM view = m_samWOW64;
            Close();
            m_samWOW64 = view;
            m_hKey = key;
        }
    }
    // The caller must close the returned handle. The view is lost here, so read m_samWOW64 first
    // if it is needed.
    HKEY Detach() noexcept
    {
        HKEY held = m_hKey;
        m_hKey = nullptr;
        m_samWOW64 = 0;
        return held;
    }

    // A null name reads the key's default value. With null data, only the type and size come back.
    LONG QueryValue(LPCWSTR name, DWORD* type, void* data, ULONG* bytes) const noexcept
    {
        return ::RegQueryValueExW(m_hKey, name, nullptr, type, static_cast<BYTE*>(data), bytes);
    }

    // Reads into a local, so value is unchanged on any failure. A 4-byte REG_BINARY gives
    // ERROR_INVALID_DATA, while data longer than 4 bytes already fails in QueryValue with
    // ERROR_MORE_DATA.
    LONG QueryDWORDValue(LPCWSTR name, DWORD& value) const noexcept
    {
        DWORD type = 0;
        DWORD read = 0;
        ULONG bytes = sizeof(read);
        const LONG result = QueryValue(name, &type, &read, &bytes);
        if (result != ERROR_SUCCESS)
            return result;
        if (type != REG_DWORD || bytes != sizeof(read))
            return ERROR_INVALID_DATA;
        value = read;
        return ERROR_SUCCESS;
    }

    LONG QueryQWORDValue(LPCWSTR name, ULONGLONG& value) const noexcept
    {
        DWORD type = 0;
        ULONGLONG read = 0;
        ULONG bytes = sizeof(read);
        const LONG result = QueryValue(name, &type, &read, &bytes);
        if (result != ERROR_SUCCESS)
            return result;
        if (type != REG_QWORD || bytes != sizeof(read))
            return ERROR_INVALID_DATA;
        value = read;
        return ERROR_SUCCESS;
    }

    // *bytes: in, the room of data; out, the size of the value.
    LONG QueryBinaryValue(LPCWSTR name, void* data, ULONG* bytes) const noexcept
    {
        if (!bytes)
            return ERROR_INVALID_PARAMETER;
        DWORD type = 0;
        const LONG result = QueryValue(name, &type, data, bytes);
        if (result != ERROR_SUCCESS)
            return result;
        // The type is checked after the read, so on ERROR_INVALID_DATA data and *bytes may already
        // have been overwritten.
        return type == REG_BINARY ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    }

    // *chars: in, the room of value in characters; out, the characters the
    // text needs including its NUL. A null value asks only for that size.
    LONG QueryStringValue(LPCWSTR name, LPWSTR value, ULONG* chars) const noexcept
    {
        if (!chars)
            return ERROR_INVALID_PARAMETER;
        // With a null value the incoming *chars is ignored, so it need not be initialised.
        const ULONG room = value ? *chars : 0;
        DWORD type = 0;
        ULONG bytes = room * sizeof(WCHAR);
        const LONG result = QueryValue(name, &type, value, &bytes);
        // ERROR_MORE_DATA goes on, because bytes then holds the stored size from which *chars is
        // worked out.
        if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) {
            *chars = 0;
            return result;
        }
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            *chars = 0;
            return ERROR_INVALID_DATA;
        }
        const ULONG stored = bytes / sizeof(WCHAR);
        // The last character can be inspected only after a complete read. Otherwise one extra
        // character is counted for a possible missing NUL: "ab" stored with its NUL takes 6 bytes,
        // and a size query reports 4.
        const bool terminated = result == ERROR_SUCCESS && value && stored > 0 && value[stored - 1] == L'\0';
        const ULONG needed = terminated ? stored : stored + 1;
        *chars = needed;
        if (!value)
            return ERROR_SUCCESS;
        if (result == ERROR_MORE_DATA || needed > room)
            return ERROR_MORE_DATA;
        // "ab" stored without a NUL is 4 bytes: stored is 2, needed is 3, and with room for 3 the
        // NUL goes to value[2]. With room for 2 the test above has already returned
        // ERROR_MORE_DATA.
        value[needed - 1] = L'\0';
        return ERROR_SUCCESS;
    }

    LONG SetValue(LPCWSTR name, DWORD type, const void* data, ULONG bytes) noexcept
    {
        return ::RegSetValueExW(m_hKey, name, 0, type, static_cast<const BYTE*>(data), bytes);
    }
    LONG SetDWORDValue(LPCWSTR name, DWORD value) noexcept { return SetValue(name, REG_DWORD, &value, sizeof(value)); }
    LONG SetQWORDValue(LPCWSTR name, ULONGLONG value) noexcept
    {
        return SetValue(name, REG_QWORD, &value, sizeof(value));
    }
    LONG SetBinaryValue(LPCWSTR name, const void* data, ULONG bytes) noexcept
    {
        return SetValue(name, REG_BINARY, data, bytes);
    }
    LONG SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type = REG_SZ) noexcept
    {
        if (!value || (type != REG_SZ && type != REG_EXPAND_SZ))
            return ERROR_INVALID_PARAMETER;
        // The size is in bytes and includes the NUL: "ab" gives (2 + 1) * 2 = 6.
        return SetValue(name, type, value, static_cast<ULONG>((::lstrlenW(value) + 1) * sizeof(WCHAR)));
    }
    // Creates (or opens) the subkey keyName and sets its value valueName.
    LONG SetKeyValue(LPCWSTR keyName, LPCWSTR value, LPCWSTR valueName = nullptr) noexcept
    {
        CRegKey key;
        // The view is passed on so that the subkey lands in the same registry view as this key.
        // The local key closes itself on return.
        LONG result = key.Create(m_hKey, keyName, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE | m_samWOW64);
        if (result == ERROR_SUCCESS)
            result = key.SetStringValue(valueName, value);
        return result;
    }

    LONG DeleteValue(LPCWSTR name) noexcept { return ::RegDeleteValueW(m_hKey, name); }
    // The subkey must have no subkeys of its own.
    LONG DeleteSubKey(LPCWSTR name) noexcept { return ::RegDeleteKeyExW(m_hKey, name, m_samWOW64, 0); }
    // The subkey with everything below it.
    LONG RecurseDeleteKey(LPCWSTR name) noexcept
    {
        CRegKey key;
        LONG result = key.Open(m_hKey, name, KEY_READ | KEY_WRITE | m_samWOW64);
        if (result != ERROR_SUCCESS)
            return result;
        // A null subkey name empties the opened key but leaves the key itself, which DeleteSubKey
        // then removes through the parent.
        result = ::RegDeleteTreeW(key.m_hKey, nullptr);
        key.Close();
        return result == ERROR_SUCCESS ? DeleteSubKey(name) : result;
    }

    // *chars: in, the room of name; out, the length of the name without NUL.
    LONG EnumKey(DWORD index, LPWSTR name, LPDWORD chars, FILETIME* lastWrite = nullptr) const noexcept
    {
        FILETIME written{};
        return ::RegEnumKeyExW(m_hKey, index, name, chars, nullptr, nullptr, nullptr, lastWrite ? lastWrite : &written);
    }

    // With async TRUE the call returns at once and event is signalled on a change; with FALSE it
    // blocks until one. One call reports one change, so call again to keep watching.
    LONG NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async = TRUE) noexcept
    {
        return ::RegNotifyChangeKeyValue(m_hKey, watchSubtree, filter, event, async);
    }
};
