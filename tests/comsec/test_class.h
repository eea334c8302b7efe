#pragma once
// A COM class registration of the test's own under HKEY_CLASSES_ROOT\CLSID,
// with a fresh class id, removed with everything below it when the owner goes.
#include <windows.h>

#include <string>

class TestClass {
public:
    TestClass();
    ~TestClass();
    TestClass(const TestClass&) = delete;
    TestClass& operator=(const TestClass&) = delete;

    const GUID& Clsid() const { return clsid_; }
    // "CLSID\{...}" under HKEY_CLASSES_ROOT.
    const std::wstring& KeyPath() const { return keyPath_; }

    // Creates the class key, and subkey below it when given.
    void CreateKey(const std::wstring& subkey = L"") const;
    // Sets a value (the default one for an empty name) of subkey, creating it.
    void SetValue(const std::wstring& subkey, const std::wstring& name, const std::wstring& value) const;
    void SetDefault(const std::wstring& subkey, const std::wstring& value) const { SetValue(subkey, L"", value); }
    // A registration of a server binary as COM reads it.
    void RegisterInProc(const std::wstring& path) const;
    void Remove() const;

private:
    GUID clsid_;
    std::wstring keyPath_;
};
