/*
 * Registers a COM class under a newly made class id. The constructor only makes the id and key
 * path; the registry is written by CreateKey and SetValue, on which SetDefault and RegisterInProc
 * build, and the destructor calls Remove.
 */
#include "test_class.h"

#include <objbase.h>

#include <stdexcept>

#include "common/guidtext.h"
#include "common/unique_handle.h"

TestClass::TestClass()
{
    if (FAILED(CoCreateGuid(&clsid_)))
        throw std::runtime_error("CoCreateGuid failed");
    keyPath_ = L"CLSID\\" + orva::GuidToRegistryText(clsid_);
}

TestClass::~TestClass()
{
    Remove();
}

void TestClass::Remove() const
{
    // Results are ignored, so Remove may run when no key was created, or again from the destructor
    // after an explicit call.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, keyPath_.c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, keyPath_.c_str());
}

void TestClass::CreateKey(const std::wstring& subkey) const
{
    const std::wstring path = subkey.empty() ? keyPath_ : keyPath_ + L"\\" + subkey;
    orva::unique_hkey key;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("RegCreateKeyEx failed");
}

void TestClass::SetValue(const std::wstring& subkey, const std::wstring& name, const std::wstring& value) const
{
    const std::wstring path = subkey.empty() ? keyPath_ : keyPath_ + L"\\" + subkey;
    orva::unique_hkey key;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("RegCreateKeyEx failed");
    // REG_SZ data is sized in bytes with its terminator: "Both" takes (4 + 1) * 2 = 10. A null
    // name selects the key's default value.
    if (RegSetValueExW(key.get(), name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
        throw std::runtime_error("RegSetValueEx failed");
}

void TestClass::RegisterInProc(const std::wstring& path) const
{
    SetDefault(L"InProcServer32", path);
    SetValue(L"InProcServer32", L"ThreadingModel", L"Both");
}
