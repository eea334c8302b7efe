// Registration of the framework stand-in as a COM server, for tests and the
// demo: writes and removes HKEY_CLASSES_ROOT\CLSID\{clsid} with the binary
// path and value kind the caller chooses. Header-only.
//
// Test programs run in parallel against one Wine prefix. Use a class id of
// your own where the code under test lets you (the stand-in serves any class
// it is registered for); where it must be CLSID_VORNServer, hold a
// ScopedServerRegistration: it serialises the programs that register the same
// class id through a named mutex, so that one program's writes neither
// remove another's registration nor fire its registry watch.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

#include "common/guidtext.h"
#include "common/unique_handle.h"

namespace vornstandin {

// The folder of the running program, without a trailing backslash.
inline std::wstring ProgramFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0)
            return std::wstring();
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The stand-in DLL, built beside the test programs and the demo.
inline std::wstring StandinPath()
{
    return ProgramFolder() + L"\\vornserver.dll";
}

// "CLSID\{...}" under HKEY_CLASSES_ROOT.
inline std::wstring ClsidKeyPath(const GUID& clsid)
{
    return L"CLSID\\" + orva::GuidToRegistryText(clsid);
}

// Which server values the registration holds.
enum class ServerValue {
    InProcServer32,       // InProcServer32 = path, ThreadingModel "Both"
    LocalServer32,        // LocalServer32 = path
    LocalServer32Quoted,  // LocalServer32 = "path" (in double quotes)
    Both                  // both InProcServer32 and LocalServer32 = path
};

namespace detail {

inline LONG WriteDefault(const std::wstring& subkey, const std::wstring& value, const wchar_t* threadingModel)
{
    orva::unique_hkey key;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    const auto bytes = [](const std::wstring& s) { return static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t)); };
    rc = RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes(value));
    if (rc == ERROR_SUCCESS && threadingModel) {
        const std::wstring model = threadingModel;
        rc = RegSetValueExW(key.get(), L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model.c_str()),
                            bytes(model));
    }
    return rc;
}

}  // namespace detail

// Removes HKEY_CLASSES_ROOT\CLSID\{clsid} with everything below it; S_OK
// also when it did not exist.
inline HRESULT UnregisterServer(const GUID& clsid)
{
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClsidKeyPath(clsid).c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(rc);
}

// Writes the class's key anew with exactly these default values: an empty
// inprocValue or localValue leaves that subkey out. For texts such as a
// quoted path followed by arguments.
inline HRESULT RegisterServerValues(const GUID& clsid, const std::wstring& inprocValue, const std::wstring& localValue)
{
    HRESULT hr = UnregisterServer(clsid);
    if (FAILED(hr))
        return hr;
    const std::wstring key = ClsidKeyPath(clsid);
    LONG rc = ERROR_SUCCESS;
    if (!inprocValue.empty())
        rc = detail::WriteDefault(key + L"\\InProcServer32", inprocValue, L"Both");
    if (rc == ERROR_SUCCESS && !localValue.empty())
        rc = detail::WriteDefault(key + L"\\LocalServer32", localValue, nullptr);
    if (rc == ERROR_SUCCESS && inprocValue.empty() && localValue.empty())
        rc = detail::WriteDefault(key, L"", nullptr);
    if (rc != ERROR_SUCCESS) {
        UnregisterServer(clsid);
        return HRESULT_FROM_WIN32(rc);
    }
    return S_OK;
}

inline HRESULT RegisterServer(const GUID& clsid, const std::wstring& path, ServerValue kind)
{
    switch (kind) {
    case ServerValue::InProcServer32:
        return RegisterServerValues(clsid, path, L"");
    case ServerValue::LocalServer32:
        return RegisterServerValues(clsid, L"", path);
    case ServerValue::LocalServer32Quoted:
        return RegisterServerValues(clsid, L"", L"\"" + path + L"\"");
    case ServerValue::Both:
        return RegisterServerValues(clsid, path, path);
    }
    return E_INVALIDARG;
}

// Holds a registration for its lifetime, and with it the cross-process lock
// of that class id (waited for up to lockTimeoutMs). Create and destroy it
// on the same thread: the lock is a mutex.
class ScopedServerRegistration {
public:
    ScopedServerRegistration(const GUID& clsid, ServerValue kind, const std::wstring& path = StandinPath(),
                             DWORD lockTimeoutMs = 300000)
        : clsid_(clsid)
    {
        if (Lock(lockTimeoutMs))
            result_ = RegisterServer(clsid, path, kind);
    }
    ScopedServerRegistration(const GUID& clsid, const std::wstring& inprocValue, const std::wstring& localValue,
                             DWORD lockTimeoutMs = 300000)
        : clsid_(clsid)
    {
        if (Lock(lockTimeoutMs))
            result_ = RegisterServerValues(clsid, inprocValue, localValue);
    }
    ScopedServerRegistration(const ScopedServerRegistration&) = delete;
    ScopedServerRegistration& operator=(const ScopedServerRegistration&) = delete;
    ~ScopedServerRegistration()
    {
        if (SUCCEEDED(result_))
            UnregisterServer(clsid_);
        if (locked_)
            ReleaseMutex(mutex_.get());
    }

    // S_OK when the registration was written.
    HRESULT Result() const { return result_; }

private:
    bool Lock(DWORD timeoutMs)
    {
        const std::wstring name = L"Local\\OrvaVornStandinRegistration" + orva::GuidToRegistryText(clsid_);
        mutex_.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
        if (!mutex_) {
            result_ = HRESULT_FROM_WIN32(GetLastError());
            return false;
        }
        const DWORD wait = WaitForSingleObject(mutex_.get(), timeoutMs);
        locked_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        if (!locked_)
            result_ = HRESULT_FROM_WIN32(wait == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError());
        return locked_;
    }

    GUID clsid_;
    orva::unique_mutex mutex_;
    bool locked_ = false;
    HRESULT result_ = E_FAIL;
};

}  // namespace vornstandin
