#pragma once
// The suite's feature-state library, tavkelmis.dll, as the adaptor reaches it:
// loaded from fixed folders only, its entry points looked up by name, its API
// version checked, an instance held for the wrapper's life. The wrapper lives
// for one use: load, register or remove the feature-event callback, unload.
//
// Registering a callback (the adaptor's side):
//
//   KelmIS::FeatureApiWrapper wrapper;                    // may throw std::exception
//   wrapper.RegisterLogEvent<&VornAdaptor::FeatureTelemetryCallback>(this);
//   ...
//   wrapper.UnregisterLogEvent(this);
//
// Removing it goes through RemoveLogEvent, which makes the removal also when
// the library then fails its checks: a library we refuse may still hold the
// callback.
//
// The library calls a thunk of ours, never the callback itself: the thunk runs
// the callback inside the adaptor's catch boundary, since an exception cannot
// cross into the library (each module has its own unwinder) and would end the
// process.

#include "common/sentrel.h"
#include "common/unique_handle.h"
#include "vornadaptor/catchboundary.h"

#include <windows.h>
#include <shlobj.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace KelmIS {

// What the library calls with each feature event; the texts are UTF-16 and
// may be null.
using FeatureEventCallback = HRESULT(__cdecl*)(void* context, const wchar_t* text1, const wchar_t* text2,
                                               std::int32_t value, const wchar_t* text3, const wchar_t* text4);

// The four entries the wrapper calls. The results of the last two are not
// examined.
using KisGetAPIVersionFn = const char*(__cdecl*)();
using KisGetInstanceFn = void*(__cdecl*)();
using KisReleaseInstanceFn = int(__cdecl*)(void* instance);
using KisSetLogEventFn = int(__cdecl*)(void* context, FeatureEventCallback callback);

// Indices of the entries the wrapper calls, in FeatureApiWrapper::EntryNames.
enum FeatureApiEntry : std::size_t {
    EntrySetLogger = 0,
    EntrySetLogEvent = 1,
    EntryGetInstance = 2,
    EntryReleaseInstance = 3,
    EntryGetAPIVersion = 36,
    EntrySetProvider = 39,
    EntryCount = 40,
};

// The instance and the entry that releases it, as one owner: a pair is
// released only when both halves are set.
class FeatureInstanceHolder {
public:
    FeatureInstanceHolder() noexcept = default;
    ~FeatureInstanceHolder() { Replace(nullptr, nullptr); }
    FeatureInstanceHolder(const FeatureInstanceHolder&) = delete;
    FeatureInstanceHolder& operator=(const FeatureInstanceHolder&) = delete;

    // Releases the pair held, then holds the new one.
    void Replace(void* instance, KisReleaseInstanceFn release) noexcept
    {
        void* const oldInstance = m_instance;
        const KisReleaseInstanceFn oldRelease = m_release;
        m_instance = nullptr;
        m_release = nullptr;
        if (oldInstance && oldRelease)
            oldRelease(oldInstance);
        m_instance = instance;
        m_release = release;
    }

    void* Instance() const noexcept { return m_instance; }
    KisReleaseInstanceFn Release() const noexcept { return m_release; }

private:
    void* m_instance = nullptr;
    KisReleaseInstanceFn m_release = nullptr;
};

class FeatureApiWrapper {
public:
    static constexpr const char* AdapterVersion = "2.0.1.0";
    static constexpr const wchar_t* DllName = L"tavkelmis.dll";
    // The entry names, looked up exactly as written, in index order.
    static const char* const EntryNames[EntryCount];

    // Loads the library and runs Init; throws std::runtime_error with the
    // reason, after freeing whatever it had taken.
    FeatureApiWrapper();
    // Releases the instance, then frees the library.
    virtual ~FeatureApiWrapper();
    FeatureApiWrapper(const FeatureApiWrapper&) = delete;
    FeatureApiWrapper& operator=(const FeatureApiWrapper&) = delete;

    // Resolves the entries, checks the version, takes an instance and logs
    // the report to the logger "kelmis"; throws std::runtime_error.
    void Init();

    // Removes the callback registered for context (kisSetLogEvent with null)
    // through a wrapper of its own. A library that loads and has the entry
    // gets the removal even when it then fails a check of Init (version,
    // instance entries, instance), whose failure is thrown afterwards as the
    // constructor throws it; removed tells whether the removal was made.
    static void RemoveLogEvent(void* context, bool& removed);

    // Supported when both texts have a '.' and agree byte for byte up to their
    // last one. A null text is never supported.
    static bool IsVersionSupported(const char* dllVersion, const char* adapterVersion);

    // The report of the entries found; result is -3 when one is missing, else 0.
    std::string GetMissingEntriesReport(int& result) const;

    // The library's full path in the 32-bit program files folder; empty when
    // that folder cannot be read.
    static std::wstring GetDllPath();

    // The folder part of GetDllPath(); empty when the known folder cannot be read.
    static std::wstring GetDllFolder()
    {
        PWSTR known = nullptr;
        const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, 0, nullptr, &known);
        const orva::unique_any<PWSTR, &::CoTaskMemFree> owner(known);
        if (FAILED(hr) || !known)
            return std::wstring();
        return std::wstring(known) + L"\\Kestrova\\Tessaline\\Tessaline Common\\bin";
    }

    // One entry of the loaded library by name; null when it has none.
    FARPROC LookUpEntry(const char* name) const { return SentrelGetProcAddress(m_module.get(), name); }

    // What RegisterLogEvent hands the library for Callback: Callback inside the
    // adaptor's catch boundary, so that what it throws ends as an HRESULT.
    template <FeatureEventCallback Callback>
    static HRESULT __cdecl ContainedLogEvent(void* context, const wchar_t* text1, const wchar_t* text2,
                                             std::int32_t value, const wchar_t* text3, const wchar_t* text4) noexcept
    {
        return CatchBoundary(VORN_HERE("KelmIS::FeatureApiWrapper::LogEventCallback"),
                             [&] { return Callback(context, text1, text2, value, text3, text4); });
    }

    // Calls kisSetLogEvent when the library has it; 0 otherwise. A callback
    // passed here must not throw: prefer RegisterLogEvent.
    int SetLogEvent(void* context, FeatureEventCallback callback) const
    {
        const auto setLogEvent = Entry<KisSetLogEventFn>(EntrySetLogEvent);
        return setLogEvent ? setLogEvent(context, callback) : 0;
    }

    // Hands the library a thunk that runs Callback with the event inside the
    // catch boundary; false when the library has no kisSetLogEvent.
    template <FeatureEventCallback Callback>
    bool RegisterLogEvent(void* context) const
    {
        if (!m_entries[EntrySetLogEvent])
            return false;
        SetLogEvent(context, &ContainedLogEvent<Callback>);
        return true;
    }

    // Removes the callback registered for context; false when the library has
    // no kisSetLogEvent.
    bool UnregisterLogEvent(void* context) const
    {
        if (!m_entries[EntrySetLogEvent])
            return false;
        SetLogEvent(context, nullptr);
        return true;
    }

    // Releases the instance held, then holds the new one.
    void ReplaceInstance(void* instance, KisReleaseInstanceFn release) noexcept
    {
        m_instance.Replace(instance, release);
    }

    HMODULE Module() const noexcept { return m_module.get(); }
    FARPROC EntryAt(std::size_t index) const noexcept { return index < EntryCount ? m_entries[index] : nullptr; }
    const char* DllApiVersion() const noexcept { return m_dllApiVersion; }
    bool VersionSupported() const noexcept { return m_versionSupported; }
    void* Instance() const noexcept { return m_instance.Instance(); }

private:
    struct Unchecked {};
    // Loads the library and nothing more.
    explicit FeatureApiWrapper(Unchecked);
    // Init's steps: the look-ups, then the checks, the instance and the report.
    void ResolveEntries();
    void CheckAndReport();

    template <class Fn>
    Fn Entry(std::size_t index) const noexcept
    {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(m_entries[index]));
    }

    // To the logger "kelmis", asked for afresh each time; a library that
    // refuses gives no logger, and nothing is written.
    static void WriteReport(int level, const std::string& report) noexcept
    {
        std::shared_ptr<spdlog::logger> logger;
        try {
            logger = Scrivel_spdlog::setup::v1::getLogger("kelmis");
        } catch (...) {
            return;
        }
        LogPreformatted(level, "{}", std::move(logger), VORN_HERE("KelmIS::FeatureApiWrapper::Init"), report);
    }

    orva::unique_hmodule m_module;
    FARPROC m_entries[EntryCount] = {};
    const char* m_dllApiVersion = "";
    bool m_versionSupported = false;
    FeatureInstanceHolder m_instance;
};

}  // namespace KelmIS
