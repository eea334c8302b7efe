#pragma once
// Where a COM class's server binary is registered, and the init-and-security
// library's judgement of that binary.
#include <windows.h>

#include <string>

#include <atlbase.h>

namespace comsec {

// The server binary registered for a class and the kind of server it is:
// CLSCTX_LOCAL_SERVER for a "LocalServer32" value, CLSCTX_INPROC_SERVER for an
// "InProcServer32" one, 0 with an empty path when neither is registered.
// Activation asks COM for exactly that kind, so that the binary checked is
// the binary activated.
struct ServerRegistration {
    std::wstring path;
    DWORD context = 0;

    bool operator==(const ServerRegistration& other) const { return context == other.context && path == other.path; }
    bool operator!=(const ServerRegistration& other) const { return !(*this == other); }
};

// "LocalServer32" first, then "InProcServer32"; one reading of the registry.
ServerRegistration FindServer(const GUID& clsid);
// The server binary registered for the class; empty when none.
std::wstring GetServerPath(const GUID& clsid);
// Opens HKEY_CLASSES_ROOT\CLSID\{clsid} for reading.
bool OpenClsidKey(const GUID& clsid, CRegKey& key);
// The default value of the subkey name of parent, without the double quotes
// around it; empty when the subkey or its value cannot be read.
std::wstring ReadServerValue(HKEY parent, const std::wstring& name);
// The init-and-security library's check of the file.
bool IsServerFileValid(const std::wstring& path);
// The registered server binary exists and passes the check.
bool IsServerValid(const GUID& clsid);

}  // namespace comsec
