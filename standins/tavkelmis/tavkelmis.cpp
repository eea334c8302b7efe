// Stand-in of the suite's feature-state library. It has the library's 40
// entries; the four the product calls do what it relies on (version text,
// instances, the feature-event registration), the others only count their
// calls. Tests steer it through the control entries of tavkelmis_test.h.
// Nothing here throws into a caller: an exception cannot cross modules.
#include <windows.h>
#include <process.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/srwlock.h"
#include "common/unique_handle.h"
#include "standins/tavkelmis/tavkelmis_test.h"

// Puts an entry in the export table under C linkage, which exportSlot and a test's look-up by name
// both depend on.
#define TAVKELMIS_EXPORT extern "C" __declspec(dllexport)

namespace {

using orva::SrwMutex;

// Used by the initial State and by TavkelmisTestReset, so a freshly loaded module and a reset one
// report the same text.
constexpr const char* kDefaultVersion = "2.0.1.0";

struct State {
    SrwMutex lock;
    orva::SrwConditionVariable callbackDone;
    std::string version = kDefaultVersion;
    bool nullVersion = false;
    bool nullInstance = false;
    bool waitForCallbacks = true;
    // Events that took the registration set heldEntered and wait for heldRelease.
    orva::unique_handle heldEntered;
    orva::unique_handle heldRelease;
    void* context = nullptr;
    TavkelmisEventCallback callback = nullptr;
    // One element per callback call in progress, holding the id of its thread. A thread whose
    // callback fires another event is in here twice, which a plain set could not show.
    std::multiset<DWORD> threadsInCallback;
    // Addresses given out by kisGetInstance. Membership decides whether a release is good, so an
    // unknown pointer is neither read nor deleted.
    std::set<void*> liveInstances;
    LONG badReleases = 0;
    std::map<std::string, LONG> calls;
    std::map<DWORD*, DWORD> hiddenEntries;  // export-table slot -> its original address
};

// Built on first use; the language makes the construction of a local static thread-safe, so
// entries need no set-up call before them.
State& state()
{
    static State s;
    return s;
}

// Takes the lock itself, so entries call it before they take the lock, not under it. If the lock
// or the map throws, the exception is swallowed and that call goes uncounted.
void count(const char* entry) noexcept
{
    try {
        std::lock_guard<SrwMutex> hold(state().lock);
        ++state().calls[entry];
    } catch (...) {
    }
}

// Makes the slot writable for this one write, then gives the page its old protection back. Both
// callers hold the state lock, so two writers cannot restore the protection of a shared page in
// the wrong order.
void writeSlot(DWORD* slot, DWORD value)
{
    DWORD old = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old))
        return;
    *slot = value;
    // VirtualProtect fails without a valid pointer for the previous protection, so old is passed
    // again although its new value is not used.
    VirtualProtect(slot, sizeof *slot, old, &old);
}

// The export-table slot of a named entry of this module; null when none.
DWORD* exportSlot(const char* name)
{
    // Finds the module from the address of this very function, so each loaded copy gets its own
    // export table. The reference count stays unchanged, and there is nothing to free.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&exportSlot), &self))
        return nullptr;
    auto* base = reinterpret_cast<BYTE*>(self);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!directory.VirtualAddress || !name)
        return nullptr;
    auto* exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    // AddressOfNames and AddressOfNameOrdinals run in parallel, and the ordinal found is an index
    // into the function table, not the position of the name. If the name matches at i = 5 and
    // ordinals[5] is 7, the slot is functions[7].
    auto* names = reinterpret_cast<DWORD*>(base + exports->AddressOfNames);
    auto* ordinals = reinterpret_cast<WORD*>(base + exports->AddressOfNameOrdinals);
    auto* functions = reinterpret_cast<DWORD*>(base + exports->AddressOfFunctions);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        if (std::strcmp(reinterpret_cast<const char*>(base + names[i]), name) == 0)
            return ordinals[i] < exports->NumberOfFunctions ? &functions[ordinals[i]] : nullptr;
    }
    return nullptr;
}

// A handle of our own to the same object; empty when it cannot be made.
orva::unique_handle copyHandle(HANDLE handle)
{
    HANDLE copy = nullptr;
    if (!handle ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return orva::unique_handle();
    return orva::unique_handle(copy);
}

BOOL fire(const wchar_t* text1, const wchar_t* text2, std::int32_t value, const wchar_t* text3, const wchar_t* text4,
          HRESULT* result) noexcept
{
    State& s = state();
    TavkelmisEventCallback callback;
    void* context;
    const DWORD self = GetCurrentThreadId();
    std::multiset<DWORD>::iterator mark;
    orva::unique_handle entered;
    orva::unique_handle release;
    try {
        std::lock_guard<SrwMutex> hold(s.lock);
        callback = s.callback;
        context = s.context;
        if (!callback)
            return FALSE;
        mark = s.threadsInCallback.insert(self);
        if (s.heldRelease) {
            entered = copyHandle(s.heldEntered.get());
            release = copyHandle(s.heldRelease.get());
        }
    } catch (...) {
        return FALSE;
    }
    if (release) {
        // The registration is taken: a removal from now on finds this event under way.
        SetEvent(entered.get());
        WaitForSingleObject(release.get(), 30000);
    }
    // No lock held while the callback runs: it may call back into the library.
    const HRESULT hr = callback(context, text1, text2, value, text3, text4);
    {
        std::lock_guard<SrwMutex> hold(s.lock);
        s.threadsInCallback.erase(mark);
        s.callbackDone.notify_all();
    }
    if (result)
        *result = hr;
    return TRUE;
}

// Its own copies of the texts: a thread that outlives the caller's wait
// still reads valid ones.
struct FireJob {
    // Records null separately from the text, because a std::wstring cannot hold a null pointer;
    // Text() then gives the callback null exactly where the caller passed it.
    FireJob(const wchar_t* const (&texts)[4], std::int32_t v) : value(v)
    {
        for (int i = 0; i < 4; ++i) {
            isNull[i] = texts[i] == nullptr;
            text[i] = texts[i] ? texts[i] : L"";
        }
    }
    const wchar_t* Text(int i) const { return isNull[i] ? nullptr : text[i].c_str(); }

    std::wstring text[4];
    bool isNull[4];
    std::int32_t value;
    // Stays E_FAIL when no callback was registered, since fire then writes nothing to it.
    HRESULT result = E_FAIL;
    BOOL fired = FALSE;
};

unsigned __stdcall fireThread(void* parameter)
{
    auto* job = static_cast<FireJob*>(parameter);
    job->fired = fire(job->Text(0), job->Text(1), job->value, job->Text(2), job->Text(3), &job->result);
    return 0;
}

}  // namespace

// The entries the product calls.

TAVKELMIS_EXPORT const char* __cdecl kisGetAPIVersion()
{
    count("kisGetAPIVersion");
    std::lock_guard<SrwMutex> hold(state().lock);
    // The pointer leads into the shared string, so a caller may use it only until
    // TavkelmisTestSetVersion or TavkelmisTestReset assigns a new text.
    return state().nullVersion ? nullptr : state().version.c_str();
}

TAVKELMIS_EXPORT void* __cdecl kisGetInstance()
{
    count("kisGetInstance");
    try {
        std::lock_guard<SrwMutex> hold(state().lock);
        if (state().nullInstance)
            return nullptr;
        // A separate allocation per call gives each live instance its own address, so two calls
        // need two releases.
        void* instance = new int(0);
        state().liveInstances.insert(instance);
        return instance;
    } catch (...) {
        return nullptr;
    }
}

TAVKELMIS_EXPORT int __cdecl kisReleaseInstance(void* instance)
{
    count("kisReleaseInstance");
    std::lock_guard<SrwMutex> hold(state().lock);
    // Null, a foreign pointer and a second release of the same instance all miss the set and count
    // as bad releases. Only a pointer erased here reaches the delete below.
    if (state().liveInstances.erase(instance) == 0) {
        ++state().badReleases;
        return E_INVALIDARG;
    }
    delete static_cast<int*>(instance);
    return S_OK;
}

// Keeps one registration. Removing it waits (unless steered not to) until
// callbacks running on other threads have returned, so that none runs once
// the removal has returned.
TAVKELMIS_EXPORT int __cdecl kisSetLogEvent(void* context, TavkelmisEventCallback callback)
{
    count("kisSetLogEvent");
    State& s = state();
    std::unique_lock<SrwMutex> hold(s.lock);
    s.context = callback ? context : nullptr;
    s.callback = callback;
    if (!callback && s.waitForCallbacks) {
        const DWORD self = GetCurrentThreadId();
        s.callbackDone.wait_for(hold, 30000, [&] {
            for (DWORD id : s.threadsInCallback) {
                if (id != self)
                    return false;
            }
            return true;
        });
    }
    return S_OK;
}

// The entries the product only looks up: cdecl, so whatever arguments a
// caller passes, it removes them itself.
#define TAVKELMIS_UNUSED_ENTRY(name) \
    TAVKELMIS_EXPORT int __cdecl name() \
    { \
        count(#name); \
        return static_cast<int>(E_NOTIMPL); \
    }

// Each of these 36 lines defines an exported function that counts itself under its own name, the
// text TavkelmisTestGetCallCount expects, and returns E_NOTIMPL.
TAVKELMIS_UNUSED_ENTRY(kisSetLogger)
TAVKELMIS_UNUSED_ENTRY(kisRegisterFeature_v2)
TAVKELMIS_UNUSED_ENTRY(kisRegisterFeatureW_v2)
TAVKELMIS_UNUSED_ENTRY(kisIsFeatureEnabled_v2)
TAVKELMIS_UNUSED_ENTRY(kisIsFeatureEnabledW_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureState_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureStateW_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureStateLength_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureStateLengthW_v2)
TAVKELMIS_UNUSED_ENTRY(kisUpdateFeatureParameters_v2)
TAVKELMIS_UNUSED_ENTRY(kisUpdateFeatureParametersW_v2)
TAVKELMIS_UNUSED_ENTRY(kisSetAllFeaturesPolicy_v2)
TAVKELMIS_UNUSED_ENTRY(kisSetAllFeaturesPolicyW_v2)
TAVKELMIS_UNUSED_ENTRY(kisSetFeaturePolicy_v2)
TAVKELMIS_UNUSED_ENTRY(kisSetFeaturePolicyW_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureParamsLength_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureParamsValue_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureParamsLengthW_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureParamsValueW_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureParameterLength_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureParameterValue_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureParameterLengthW_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureParameterValueW_v2)
TAVKELMIS_UNUSED_ENTRY(kisSetFeatureStatus_v2)
TAVKELMIS_UNUSED_ENTRY(kisSetFeatureStatusW_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureStatus_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureStatusLength_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureStatusW_v2)
TAVKELMIS_UNUSED_ENTRY(kisGetFeatureStatusLengthW_v2)
TAVKELMIS_UNUSED_ENTRY(kisAddFeatureEventW)
TAVKELMIS_UNUSED_ENTRY(kisAddFeatureEvent)
TAVKELMIS_UNUSED_ENTRY(kisSetDorwickPolicy_v2)
TAVKELMIS_UNUSED_ENTRY(kisSetDorwickPolicyW_v2)
TAVKELMIS_UNUSED_ENTRY(kisSetDefaultPolicy_v2)
TAVKELMIS_UNUSED_ENTRY(kisSetDefaultPolicyW_v2)
TAVKELMIS_UNUSED_ENTRY(kisSetProvider)

// Control entries.

TAVKELMIS_EXPORT void WINAPI TavkelmisTestReset()
{
    State& s = state();
    std::lock_guard<SrwMutex> hold(s.lock);
    for (const auto& hidden : s.hiddenEntries)
        writeSlot(hidden.first, hidden.second);
    s.hiddenEntries.clear();
    s.version = kDefaultVersion;
    s.nullVersion = false;
    s.nullInstance = false;
    s.waitForCallbacks = true;
    s.heldEntered.reset();
    s.heldRelease.reset();
    s.context = nullptr;
    s.callback = nullptr;
    s.badReleases = 0;
    s.calls.clear();
}

TAVKELMIS_EXPORT void WINAPI TavkelmisTestSetVersion(const char* version)
{
    std::lock_guard<SrwMutex> hold(state().lock);
    // Null is kept as a flag beside the text, so a later call with a text also ends the null
    // answer.
    state().nullVersion = version == nullptr;
    state().version = version ? version : "";
}

TAVKELMIS_EXPORT BOOL WINAPI TavkelmisTestHideEntry(const char* name)
{
    std::lock_guard<SrwMutex> hold(state().lock);
    DWORD* slot = exportSlot(name);
    if (!slot)
        return FALSE;
    // A slot that is already 0 is left alone, so hiding an entry twice keeps its real address in
    // hiddenEntries and still returns TRUE.
    if (*slot != 0) {
        state().hiddenEntries.emplace(slot, *slot);
        writeSlot(slot, 0);
    }
    return TRUE;
}

TAVKELMIS_EXPORT void WINAPI TavkelmisTestSetNullInstance(BOOL nullInstance)
{
    std::lock_guard<SrwMutex> hold(state().lock);
    state().nullInstance = nullInstance != FALSE;
}

TAVKELMIS_EXPORT void WINAPI TavkelmisTestSetWaitForCallbacks(BOOL wait)
{
    std::lock_guard<SrwMutex> hold(state().lock);
    state().waitForCallbacks = wait != FALSE;
}

TAVKELMIS_EXPORT BOOL WINAPI TavkelmisTestHoldEvents(HANDLE entered, HANDLE release)
{
    State& s = state();
    orva::unique_handle enteredCopy;
    orva::unique_handle releaseCopy;
    if (release) {
        enteredCopy = copyHandle(entered);
        releaseCopy = copyHandle(release);
        if (!enteredCopy || !releaseCopy)
            return FALSE;
    }
    std::lock_guard<SrwMutex> hold(s.lock);
    s.heldEntered = std::move(enteredCopy);
    s.heldRelease = std::move(releaseCopy);
    return TRUE;
}

TAVKELMIS_EXPORT BOOL WINAPI TavkelmisTestFireEvent(const wchar_t* text1, const wchar_t* text2, std::int32_t value,
                                                    const wchar_t* text3, const wchar_t* text4, HRESULT* result)
{
    return fire(text1, text2, value, text3, text4, result);
}

TAVKELMIS_EXPORT BOOL WINAPI TavkelmisTestFireEventOnThread(const wchar_t* text1, const wchar_t* text2,
                                                            std::int32_t value, const wchar_t* text3,
                                                            const wchar_t* text4, DWORD timeoutMs, HRESULT* result)
{
    const wchar_t* const texts[4] = {text1, text2, text3, text4};
    FireJob* job = nullptr;
    try {
        job = new FireJob(texts, value);
    } catch (...) {
        return FALSE;
    }
    // The new thread works on the job, not on the caller's texts or result, so nothing of the
    // caller's is touched after a time-out.
    orva::unique_handle thread(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &fireThread, job, 0, nullptr)));
    if (!thread) {
        delete job;
        return FALSE;
    }
    if (WaitForSingleObject(thread.get(), timeoutMs) != WAIT_OBJECT_0)
        return FALSE;  // the thread still uses the job: it is left to it
    // The wait has shown that the thread ended, so the job can be read without a lock and then
    // deleted. With no callback registered the result is still written, as E_FAIL, unlike in
    // TavkelmisTestFireEvent.
    const BOOL fired = job->fired;
    if (result)
        *result = job->result;
    delete job;
    return fired;
}

TAVKELMIS_EXPORT LONG WINAPI TavkelmisTestGetCallCount(const char* entry)
{
    std::lock_guard<SrwMutex> hold(state().lock);
    // Uses find, not the index operator, so asking about an entry that was never called returns 0
    // without adding it to the map.
    auto found = state().calls.find(entry ? entry : "");
    return found == state().calls.end() ? 0 : found->second;
}

TAVKELMIS_EXPORT BOOL WINAPI TavkelmisTestGetRegistration(void** context, TavkelmisEventCallback* callback)
{
    // One lock covers both reads, so context and callback come from the same registration. Either
    // pointer may be null when the caller wants only the other value or just the answer.
    std::lock_guard<SrwMutex> hold(state().lock);
    if (context)
        *context = state().context;
    if (callback)
        *callback = state().callback;
    return state().callback != nullptr;
}

TAVKELMIS_EXPORT LONG WINAPI TavkelmisTestGetLiveInstances()
{
    std::lock_guard<SrwMutex> hold(state().lock);
    return static_cast<LONG>(state().liveInstances.size());
}

TAVKELMIS_EXPORT LONG WINAPI TavkelmisTestGetBadReleases()
{
    std::lock_guard<SrwMutex> hold(state().lock);
    return state().badReleases;
}
