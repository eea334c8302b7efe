#pragma once
// One copy of the tavkelmis.dll stand-in, loaded by the test from a full path
// so that the test and the wrapper share its state. When the test lets it go,
// the copy must leave the process: whatever the wrapper loaded it has freed.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>

#include "common/unique_handle.h"
#include "standins/tavkelmis/tavkelmis_test.h"

namespace kelmis_test {

// The folder of this program, with a trailing backslash.
inline std::wstring ProgramFolder()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // On truncation the call returns the buffer size, not zero, so a length of MAX_PATH or more is
    // a failure too.
    if (length == 0 || length >= MAX_PATH)
        throw std::runtime_error("cannot read the program's path");
    std::wstring path(buffer, length);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path;
}

inline std::wstring ModulePath(HMODULE module)
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
    // A failed or truncated read gives an empty string, which then matches no real path in
    // SamePath.
    return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

inline bool SamePath(const std::wstring& a, const std::wstring& b)
{
    // Ordinal comparison that ignores case, as TRUE asks; it compares spelling only and resolves
    // no short names or relative parts.
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

class FeatureStandIn {
public:
    explicit FeatureStandIn(std::wstring path = ProgramFolder() + L"tavkelmis.dll") : m_path(std::move(path))
    {
        m_module.reset(LoadLibraryExW(m_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
        if (!m_module)
            throw std::runtime_error("the tavkelmis.dll stand-in cannot be loaded");
        reset = Resolve<TavkelmisTestResetFn>("TavkelmisTestReset");
        setVersion = Resolve<TavkelmisTestSetVersionFn>("TavkelmisTestSetVersion");
        hideEntry = Resolve<TavkelmisTestHideEntryFn>("TavkelmisTestHideEntry");
        setNullInstance = Resolve<TavkelmisTestSetNullInstanceFn>("TavkelmisTestSetNullInstance");
        setWaitForCallbacks = Resolve<TavkelmisTestSetWaitForCallbacksFn>("TavkelmisTestSetWaitForCallbacks");
        holdEvents = Resolve<TavkelmisTestHoldEventsFn>("TavkelmisTestHoldEvents");
        fireEvent = Resolve<TavkelmisTestFireEventFn>("TavkelmisTestFireEvent");
        fireEventOnThread = Resolve<TavkelmisTestFireEventOnThreadFn>("TavkelmisTestFireEventOnThread");
        callCount = Resolve<TavkelmisTestGetCallCountFn>("TavkelmisTestGetCallCount");
        registration = Resolve<TavkelmisTestGetRegistrationFn>("TavkelmisTestGetRegistration");
        liveInstances = Resolve<TavkelmisTestGetLiveInstancesFn>("TavkelmisTestGetLiveInstances");
        badReleases = Resolve<TavkelmisTestGetBadReleasesFn>("TavkelmisTestGetBadReleases");
        reset();
    }

    ~FeatureStandIn()
    {
        EXPECT_EQ(liveInstances(), 0) << "instances were not released";
        EXPECT_EQ(badReleases(), 0) << "a release named no live instance";
        reset();
        // The function pointers above dangle from here on, so every call through them has to come
        // first.
        m_module.reset();
        // GetModuleHandleW adds no reference, so the check cannot itself keep the DLL loaded.
        EXPECT_EQ(GetModuleHandleW(m_path.c_str()), nullptr) << "the wrapper did not free the library";
    }
    FeatureStandIn(const FeatureStandIn&) = delete;
    FeatureStandIn& operator=(const FeatureStandIn&) = delete;

    HMODULE module() const { return m_module.get(); }
    const std::wstring& path() const { return m_path; }

    TavkelmisTestResetFn reset = nullptr;
    TavkelmisTestSetVersionFn setVersion = nullptr;
    TavkelmisTestHideEntryFn hideEntry = nullptr;
    TavkelmisTestSetNullInstanceFn setNullInstance = nullptr;
    TavkelmisTestSetWaitForCallbacksFn setWaitForCallbacks = nullptr;
    TavkelmisTestHoldEventsFn holdEvents = nullptr;
    TavkelmisTestFireEventFn fireEvent = nullptr;
    TavkelmisTestFireEventOnThreadFn fireEventOnThread = nullptr;
    TavkelmisTestGetCallCountFn callCount = nullptr;
    TavkelmisTestGetRegistrationFn registration = nullptr;
    TavkelmisTestGetLiveInstancesFn liveInstances = nullptr;
    TavkelmisTestGetBadReleasesFn badReleases = nullptr;

private:
    template <class Fn>
    Fn Resolve(const char* name)
    {
        auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_module.get(), name)));
        if (!fn)
            throw std::runtime_error(std::string("the stand-in lacks ") + name);
        return fn;
    }

    std::wstring m_path;
    orva::unique_hmodule m_module;
};

}  // namespace kelmis_test
