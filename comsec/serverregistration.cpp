/*
 * Turns a class GUID into the path and activation context of its registered COM server, and has
 * that binary judged. FindServer opens the class key, turns away redirected classes, then reads
 * the server subkeys through ReadServerValue. An empty path stands for every failed lookup, so
 * callers test it before using the context. Nothing is cached: each lookup reads the registry
 * again, which lets CEventMonitor compare two answers.
 */
#include "comsec/serverregistration.h"

#include <sstream>

#include "common/sentrel.h"
#include "common/win32helpers.h"
#include "comsec/trace.h"

namespace comsec {
namespace {

std::wstring RegistryForm(const GUID& clsid)
{
    std::wostringstream text;
    text << clsid;
    return text.str();
}

// The library's option values for judging a COM server binary.
constexpr DWORD kCheckOption1 = 1;
constexpr DWORD kCheckOption2 = 9;

}  // namespace

ServerRegistration FindServer(const GUID& clsid)
{
    ServerRegistration server;
    CRegKey key;
    if (!OpenClsidKey(clsid, key))
        return server;
    // COM follows a TreatAs redirection to another class, whose binary would
    // then be activated without having been checked.
    for (const wchar_t* redirect : {L"TreatAs", L"AutoTreatAs"}) {
        // The key's mere presence is enough, whatever it holds; the path stays empty, so
        // StartMonitor refuses the class.
        CRegKey redirection;
        if (redirection.Open(key, redirect, KEY_READ) == ERROR_SUCCESS) {
            Trace(L"Server of " + RegistryForm(clsid) + L" is redirected by " + redirect);
            return server;
        }
    }
    // The local server wins when both are registered; the in-process entry is read only if this
    // one is missing, unreadable or empty.
    server.path = ReadServerValue(key, L"LocalServer32");
    if (!server.path.empty()) {
        server.context = CLSCTX_LOCAL_SERVER;
        return server;
    }
    server.path = ReadServerValue(key, L"InProcServer32");
    if (!server.path.empty()) {
        server.context = CLSCTX_INPROC_SERVER;
        return server;
    }
    Trace(L"Server not found for " + RegistryForm(clsid));
    return server;
}

std::wstring GetServerPath(const GUID& clsid)
{
    return FindServer(clsid).path;
}

bool OpenClsidKey(const GUID& clsid, CRegKey& key)
{
    const std::wstring subkey = L"CLSID\\" + RegistryForm(clsid);
    if (key.Open(HKEY_CLASSES_ROOT, subkey.c_str(), KEY_READ) == ERROR_SUCCESS)
        return true;
    Trace(L"Failed to open class ID registry key for\"" + subkey + L"\"");
    return false;
}

std::wstring ReadServerValue(HKEY parent, const std::wstring& name)
{
    CRegKey key;
    if (key.Open(parent, name.c_str(), KEY_READ) != ERROR_SUCCESS)
        return std::wstring();
    std::wstring value;
    if (QueryRegValue(key, L"", value) != ERROR_SUCCESS) {
        Trace(L"RegQueryValue() for \"" + name + L"\" failed");
        return std::wstring();
    }
    // A lone quote is both first and last character, and size - 2 would wrap around, so it becomes
    // empty. A quoted path of 10 characters keeps the 8 inside; a quoted path followed by
    // arguments is left whole.
    if (!value.empty() && value.front() == L'"' && value.back() == L'"')
        value = value.size() < 2 ? std::wstring() : value.substr(1, value.size() - 2);
    return value;
}

bool IsServerFileValid(const std::wstring& path)
{
    if (SentrelIsPEFileValid(path.c_str(), kCheckOption1, kCheckOption2) != 0)
        return true;
    Trace(L"IsPEFileValidExT(" + path + L") failed");
    return false;
}

bool IsServerValid(const GUID& clsid)
{
    // The path is read once and that same text is checked, so the verdict holds for this reading
    // and not for a later registration.
    const std::wstring path = GetServerPath(clsid);
    return !path.empty() && IsServerFileValid(path);
}

}  // namespace comsec
