#include "include/kelmis/featureapiwrapper.h"

#include "common/suite_library.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace KelmIS {

// Position matters: the name at index i fills m_entries[i], and Entry<>() reads that slot through
// the matching Entry... index. Reordering one side alone would call a function through the wrong
// signature.
const char* const FeatureApiWrapper::EntryNames[EntryCount] = {
    "kisSetLogger",
    "kisSetLogEvent",
    "kisGetInstance",
    "kisReleaseInstance",
    "kisRegisterFeature_v2",
    "kisRegisterFeatureW_v2",
    "kisIsFeatureEnabled_v2",
    "kisIsFeatureEnabledW_v2",
    "kisGetFeatureState_v2",
    "kisGetFeatureStateW_v2",
    "kisGetFeatureStateLength_v2",
    "kisGetFeatureStateLengthW_v2",
    "kisUpdateFeatureParameters_v2",
    "kisUpdateFeatureParametersW_v2",
    "kisSetAllFeaturesPolicy_v2",
    "kisSetAllFeaturesPolicyW_v2",
    "kisSetFeaturePolicy_v2",
    "kisSetFeaturePolicyW_v2",
    "kisGetFeatureParamsLength_v2",
    "kisGetFeatureParamsValue_v2",
    "kisGetFeatureParamsLengthW_v2",
    "kisGetFeatureParamsValueW_v2",
    "kisGetFeatureParameterLength_v2",
    "kisGetFeatureParameterValue_v2",
    "kisGetFeatureParameterLengthW_v2",
    "kisGetFeatureParameterValueW_v2",
    "kisSetFeatureStatus_v2",
    "kisSetFeatureStatusW_v2",
    "kisGetFeatureStatus_v2",
    "kisGetFeatureStatusLength_v2",
    "kisGetFeatureStatusW_v2",
    "kisGetFeatureStatusLengthW_v2",
    "kisAddFeatureEventW",
    "kisAddFeatureEvent",
    "kisSetDorwickPolicy_v2",
    "kisSetDorwickPolicyW_v2",
    "kisGetAPIVersion",
    "kisSetDefaultPolicy_v2",
    "kisSetDefaultPolicyW_v2",
    "kisSetProvider",
};

namespace {

// The library and what it imports come from its own folder and the system
// folder only: a full path keeps a module of the same name that is already
// loaded from elsewhere from being handed back, and these flags keep the
// working folder and PATH out of the search for its imports.
constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// An empty path gives null without calling the loader. The path must be absolute, because
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR requires it.
HMODULE LoadByFullPath(const std::wstring& path)
{
    return path.empty() ? nullptr : LoadLibraryExW(path.c_str(), nullptr, kLoadFlags);
}

HMODULE LoadLibraryFromFixedFolders()
{
    // The folder of the host's executable first.
    const std::wstring applicationFolder = orva::ModuleFolder(nullptr);
    if (!applicationFolder.empty()) {
        // A missing or unloadable copy here is not an error; the search moves on to GetDllPath(),
        // whose failure is final and throws.
        if (HMODULE module = LoadByFullPath(applicationFolder + FeatureApiWrapper::DllName))
            return module;
    }
    const std::wstring path = FeatureApiWrapper::GetDllPath();
    if (path.empty())
        throw std::runtime_error("Failed to get path of tavkelmis.dll");
    HMODULE module = LoadByFullPath(path);
    if (!module)
        throw std::runtime_error("Failed to load tavkelmis.dll");
    return module;
}

}  // namespace

// The module is owned before the body runs, so Init can already resolve entries from it.
FeatureApiWrapper::FeatureApiWrapper() : m_module(LoadLibraryFromFixedFolders())
{
    // A throw from Init leaves through the members' owners: the instance is
    // released, then the library freed.
    Init();
}

FeatureApiWrapper::FeatureApiWrapper(Unchecked) : m_module(LoadLibraryFromFixedFolders()) {}

FeatureApiWrapper::~FeatureApiWrapper() = default;

void FeatureApiWrapper::RemoveLogEvent(void* context, bool& removed)
{
    removed = false;
    FeatureApiWrapper wrapper{Unchecked{}};
    wrapper.ResolveEntries();
    try {
        wrapper.CheckAndReport();
    } catch (...) {
        removed = wrapper.UnregisterLogEvent(context);
        throw;
    }
    removed = wrapper.UnregisterLogEvent(context);
}

// Returns an empty string when the folder is unknown, never a bare file name, which the caller
// tests for.
std::wstring FeatureApiWrapper::GetDllPath()
{
    std::wstring path = GetDllFolder();
    if (path.empty())
        return path;
    if (path.back() != L'\\' && path.back() != L'/')
        path += L'\\';
    return path + DllName;
}

// Compares everything before the last dot and ignores what follows. "2.1.7" and "2.1.9" share the
// stem "2.1" and match; "2.10.1" and "2.1.1" have stems of 4 and 3 characters and do not. A null
// or a version without a dot is unsupported.
bool FeatureApiWrapper::IsVersionSupported(const char* dllVersion, const char* adapterVersion)
{
    if (!dllVersion || !adapterVersion)
        return false;
    const char* dllDot = std::strrchr(dllVersion, '.');
    const char* adapterDot = std::strrchr(adapterVersion, '.');
    if (!dllDot || !adapterDot)
        return false;
    const std::size_t dllStem = static_cast<std::size_t>(dllDot - dllVersion);
    const std::size_t adapterStem = static_cast<std::size_t>(adapterDot - adapterVersion);
    // Equal lengths are checked first, so memcmp stays inside both strings and a mere prefix
    // cannot match.
    return dllStem == adapterStem && std::memcmp(dllVersion, adapterVersion, dllStem) == 0;
}

// Sets result to 0 when every entry resolved and to -3 when at least one is missing.
std::string FeatureApiWrapper::GetMissingEntriesReport(int& result) const
{
    std::string report = "Dll API version: ";
    report += m_dllApiVersion ? m_dllApiVersion : "";
    report += ", Adapter API version: ";
    report += AdapterVersion;
    result = 0;
    for (std::size_t i = 0; i < EntryCount; ++i) {
        if (m_entries[i])
            continue;
        // result is still 0 only at the first gap, so the introduction is written once and later
        // names follow a comma.
        report += result == 0 ? ", Failed to GetProcAddress of " : ", ";
        report += EntryNames[i];
        result = -3;
    }
    return report;
}

void FeatureApiWrapper::Init()
{
    ResolveEntries();
    CheckAndReport();
}

void FeatureApiWrapper::ResolveEntries()
{
    for (std::size_t i = 0; i < EntryCount; ++i)
        m_entries[i] = SentrelGetProcAddress(m_module.get(), EntryNames[i]);
}

void FeatureApiWrapper::CheckAndReport()
{
    const auto getAPIVersion = Entry<KisGetAPIVersionFn>(EntryGetAPIVersion);
    if (!getAPIVersion)
        throw std::runtime_error("GetAPIVersion not found");
    // A library that gives no version text has no version we support.
    const char* version = getAPIVersion();
    m_dllApiVersion = version ? version : "";
    m_versionSupported = version != nullptr && IsVersionSupported(version, AdapterVersion);
    if (!m_versionSupported)
        throw std::runtime_error("Non-supported tavkelmis.dll version");

    const auto getInstance = Entry<KisGetInstanceFn>(EntryGetInstance);
    const auto releaseInstance = Entry<KisReleaseInstanceFn>(EntryReleaseInstance);
    if (!getInstance || !releaseInstance)
        throw std::runtime_error("kisGetInstance/kisReleaseInstance not found");
    void* instance = getInstance();
    if (!instance)
        throw std::runtime_error("kisGetInstance failed");
    m_instance.Replace(instance, releaseInstance);

    int result = 0;
    const std::string report = GetMissingEntriesReport(result);
    WriteReport(result == 0 ? LogInfo : LogError, report);
}

}  // namespace KelmIS
