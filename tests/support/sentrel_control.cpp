/*
 * Binds the test and product entry points of sentrel.dll to typed function pointers and turns what
 * they write into raw buffers into strings. The constructor binds every pointer before its closing
 * reset, and one missing export ends it with an exception. The destructor resets once more in its
 * body, while module_ still keeps the DLL loaded.
 */
#include "sentrel_control.h"

#include <stdexcept>

namespace {
template <typename Fn>
Fn Resolve(HMODULE module, const char* name)
{
    // The step through void* avoids the compiler's warning about casting between unrelated
    // function pointer types.
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!fn)
        throw std::runtime_error(std::string("sentrel.dll lacks ") + name);
    return fn;
}
}  // namespace

SentrelControl::SentrelControl()
{
    module_.reset(LoadLibraryW(L"sentrel.dll"));
    if (!module_)
        throw std::runtime_error("sentrel.dll cannot be loaded");
    reset_ = Resolve<SentrelTestResetFn>(module_.get(), "SentrelTestReset");
    deny_ = Resolve<SentrelTestDenyFileFn>(module_.get(), "SentrelTestDenyFile");
    setCheckHook_ = Resolve<SentrelTestSetCheckHookFn>(module_.get(), "SentrelTestSetCheckHook");
    setThreadHook_ = Resolve<SentrelTestSetThreadHookFn>(module_.get(), "SentrelTestSetThreadHook");
    callCount_ = Resolve<SentrelTestGetCallCountFn>(module_.get(), "SentrelTestGetCallCount");
    lastCheck_ = Resolve<SentrelTestGetLastCheckFn>(module_.get(), "SentrelTestGetLastCheck");
    lastThreadName_ = Resolve<SentrelTestGetLastThreadNameFn>(module_.get(), "SentrelTestGetLastThreadName");
    isPEFileValid = Resolve<SentrelIsPEFileValidFn>(module_.get(), "SentrelIsPEFileValid");
    createNamedThread = Resolve<SentrelCreateNamedThreadFn>(module_.get(), "SentrelCreateNamedThread");
    reset_();
}

SentrelControl::~SentrelControl()
{
    reset_();
}

SentrelControl::Check SentrelControl::LastCheck() const
{
    Check check;
    wchar_t path[1024] = {};
    // The size counts characters, not bytes, and must match path. The array starts zeroed, so path
    // stays an empty string if the call writes nothing.
    check.happened = lastCheck_(path, 1024, &check.option1, &check.option2) != FALSE;
    check.path = path;
    return check;
}

std::string SentrelControl::LastThreadName() const
{
    char name[256] = {};
    if (!lastThreadName_(name, sizeof name))
        return std::string();
    return name;
}
