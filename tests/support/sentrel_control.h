#pragma once
// The test's handle on the sentrel.dll stand-in: the same module instance the
// product's stubs load, so what a test sets here steers the product's calls.
#include <string>

#include "common/unique_handle.h"
#include "standins/sentrel/sentrel_test.h"

class SentrelControl {
public:
    // Loads the stand-in (or finds it loaded) and resets it.
    SentrelControl();
    ~SentrelControl();
    SentrelControl(const SentrelControl&) = delete;
    SentrelControl& operator=(const SentrelControl&) = delete;

    void Reset() { reset_(); }
    void Deny(const std::wstring& path) { deny_(path.c_str()); }
    void SetCheckHook(SentrelCheckHook hook, void* context) { setCheckHook_(hook, context); }
    void SetThreadHook(SentrelThreadHook hook, void* context) { setThreadHook_(hook, context); }
    long Calls(const char* entry) const { return callCount_(entry); }

    struct Check {
        bool happened = false;
        std::wstring path;
        DWORD option1 = 0;
        DWORD option2 = 0;
    };
    Check LastCheck() const;
    // Empty when no thread was asked for.
    std::string LastThreadName() const;

    // The stand-in's product entry points, called directly.
    SentrelIsPEFileValidFn isPEFileValid = nullptr;
    SentrelCreateNamedThreadFn createNamedThread = nullptr;

private:
    orva::unique_hmodule module_;
    SentrelTestResetFn reset_ = nullptr;
    SentrelTestDenyFileFn deny_ = nullptr;
    SentrelTestSetCheckHookFn setCheckHook_ = nullptr;
    SentrelTestSetThreadHookFn setThreadHook_ = nullptr;
    SentrelTestGetCallCountFn callCount_ = nullptr;
    SentrelTestGetLastCheckFn lastCheck_ = nullptr;
    SentrelTestGetLastThreadNameFn lastThreadName_ = nullptr;
};
