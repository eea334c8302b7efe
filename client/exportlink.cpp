#include "client/exportlink.h"

#include "client/exports.h"
#include "client/module_state.h"

#include "vornadaptor/vornadaptor.h"

#include "common/caught_exception.h"
#include "common/moduledebuglog.h"
#include "common/server_gone.h"
#include "common/unique_handle.h"
#include "comsec/securecreateinstance.h"

#include <atlsafe.h>

#include <atomic>
#include <cstdio>
#include <iterator>

namespace {

constexpr DWORD kProviderRetrySleepMs = 1000;
constexpr int kProviderRetries = 3;
constexpr UINT kExportLinkPolicyTypes[] = {30, 50};
constexpr const wchar_t* kExpectedMessageTypes[] = {L"UsmHalvexSsm", L"UsmKaSsm"};

std::atomic<DWORD> providerRetrySleepMs{kProviderRetrySleepMs};
// Set by tests only, while no adaptor is being made; read under adaptorLock.
std::function<void(VornAdaptor&)> adaptorPreparation;

unsigned Hex(HRESULT hr)
{
    return static_cast<unsigned>(hr);
}

// The probe of COM_InitServer, under serverLock. The proxy of an
// out-of-process server answers the QueryInterface for GUID_NULL with
// E_NOINTERFACE by itself, even once the server's process has ended; so that
// answer is confirmed by a keep-alive of the link's own registration, which
// only the server's process can answer. When the process is gone, the
// references it held on the host's object are dropped.
bool IsServerAlive(IVORNServer* server)
{
    CComPtr<IUnknown> probe;
    HRESULT hr = server->QueryInterface(GUID_NULL, reinterpret_cast<void**>(&probe));
    // Any other answer, even a success code, makes the probe fail, and COM_InitServer then
    // replaces the server.
    if (hr != E_NOINTERFACE) {
        ModuleDebugLog().Printf("COM_InitServer() QueryInterface result %08x\n", Hex(hr));
    } else {
        // Only a result that means the process is gone counts against the server. An ordinary
        // error, such as one about the cookie, still proves that somebody answered.
        hr = server->KeepAlive(registrationCookie.load());
        if (!orva::IsServerGone(hr))
            return true;
        ModuleDebugLog().Printf("COM_InitServer() KeepAlive result %08x\n", Hex(hr));
    }
    // A server that gave an unexpected answer but still runs keeps its references on clientObject.
    if (orva::IsServerGone(hr))
        orva::DropReferencesOfGoneProcess(clientObject);
    return false;
}

// ---- the adaptor, under adaptorLock ----

void StopAdaptorLocked()
{
    VornAdaptor* adaptor = vornAdaptorOwner.get();
    // Without an adaptor the flag is not set either, so a stop before the first start does not
    // block CreateServerInstance.
    if (adaptorStopped.load() || !adaptor)
        return;
    ModuleDebugLog() << "Stopping VornAdaptor\n";
    adaptor->Stop();
    ModuleDebugLog() << "VornAdaptor stopped\n";
    vornAdaptorOwner.DestroyOwned();
    ModuleDebugLog() << "VornAdaptor destroyed\n";
    // Set last: if Stop throws, the adaptor stays owned and the flag stays false, so a later call
    // tries again.
    adaptorStopped.store(true);
}

void StartAdaptorLocked()
{
    VornAdaptor* created = nullptr;
    try {
        created = new VornAdaptor();
    } catch (...) {
        orva::ClassifyCaughtException();
    }
    // Read before the assignment and the log can change the thread's last error.
    const DWORD error = GetLastError();
    vornAdaptorOwner.Assign(created);
    if (!created) {
        ModuleDebugLog().Printf("ERROR : [COM_NotifyVornAdaptorForRunning] vornAdaptorPtr is NULL error = 0x%x",
                                static_cast<unsigned>(error));
        // adaptorStopped keeps its value here; after a failed restart it is therefore still true.
        return;
    }
    if (adaptorPreparation)
        adaptorPreparation(*created);
    // A failed Init is only logged. The adaptor stays owned and counts as running, so another
    // COM_NotifyVornAdaptorForRunning does not replace it.
    const HRESULT hr = created->Init(0, nullptr);
    if (FAILED(hr))
        ModuleDebugLog().Printf("[COM_NotifyVornAdaptorForRunning] init VORNAdaptor FAILED, error = 0x%x \n", Hex(hr));
    else
        ModuleDebugLog() << "[COM_NotifyVornAdaptorForRunning] notifying VORNAdaptor for running \n";
    adaptorStopped.store(false);
}

// ---- the host's file version ----

using GetFileVersionInfoSizeAFn = DWORD(WINAPI*)(LPCSTR, LPDWORD);
using GetFileVersionInfoAFn = BOOL(WINAPI*)(LPCSTR, DWORD, DWORD, LPVOID);
using VerQueryValueAFn = BOOL(WINAPI*)(LPCVOID, LPCSTR, LPVOID*, PUINT);

struct VersionApi {
    GetFileVersionInfoSizeAFn size = nullptr;
    GetFileVersionInfoAFn info = nullptr;
    VerQueryValueAFn query = nullptr;
};

// Found on first use, never at load; the library stays loaded for the life of
// the process, as unloading it from a static destructor would run under the
// loader lock.
const VersionApi& Version()
{
    // The static is initialised once, even with several threads calling. A failed load is
    // remembered as three null pointers and not tried again.
    static const VersionApi api = [] {
        VersionApi found;
        // The flag limits the search to the System32 directory, so a version.dll lying beside the
        // host program is not picked up.
        HMODULE module = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module)
            return found;
        found.size = reinterpret_cast<GetFileVersionInfoSizeAFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "GetFileVersionInfoSizeA")));
        found.info = reinterpret_cast<GetFileVersionInfoAFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "GetFileVersionInfoA")));
        found.query = reinterpret_cast<VerQueryValueAFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "VerQueryValueA")));
        return found;
    }();
    return api;
}

bool ReadHostFileVersion(DWORD& mostSignificant, DWORD& leastSignificant)
{
    const VersionApi& api = Version();
    if (!api.size || !api.info || !api.query)
        return false;
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A path that does not fit is cut short and reported with the full buffer size, so a length of
    // MAX_PATH is a failure too.
    if (length == 0 || length >= MAX_PATH)
        return false;
    DWORD handle = 0;
    const DWORD size = api.size(path, &handle);
    if (size == 0)
        return false;
    std::string block(size, '\0');
    if (!api.info(path, 0, size, &block[0]))
        return false;
    void* value = nullptr;
    UINT valueLength = 0;
    // The backslash asks for the root block, the fixed file information. The pointer returned
    // leads into block, so the two numbers are copied out before block goes.
    if (!api.query(block.data(), "\\", &value, &valueLength) || !value || valueLength < sizeof(VS_FIXEDFILEINFO))
        return false;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    mostSignificant = fixed->dwFileVersionMS;
    leastSignificant = fixed->dwFileVersionLS;
    return true;
}

// The provider information the export link sends through the adaptor; the
// adaptor taken under adaptorLock by the caller.
HRESULT SendProviderInfoLocked()
{
    VornAdaptor* adaptor = vornAdaptorOwner.get();
    if (!adaptor) {
        ModuleDebugLog() << "CreateServerInstance - ERROR, vornAdaptorPtr is NULL \n";
        // A missing adaptor is no failure: the link works without the provider information.
        return S_OK;
    }
    ProviderInfo info(L"kaldara");
    info.Properties.Add(L"version", CString(HostFileVersion().c_str()));
    HRESULT hr = adaptor->CollectProviderInfo(info);
    if (FAILED(hr))
        ModuleDebugLog().Printf("CreateServerInstance - CollectProviderInfo FAILED with HRESULT = 0x%x\n", Hex(hr));
    if (hr != E_VORN_CALL_FAILED)
        return hr;

    // A framework call failed: the adaptor is started anew once, then asked again.
    StopAdaptorLocked();
    // The stop above has left the owner empty and adaptorStopped true; a successful start clears
    // the flag. If generateKelmNotRunningReport forbids the start, the loop below only logs three
    // times, without sleeping, and the old failure is returned.
    if (!vornAdaptorOwner.get() && !generateKelmNotRunningReport.load())
        StartAdaptorLocked();
    for (int retry = 0; retry < kProviderRetries && FAILED(hr); ++retry) {
        adaptor = vornAdaptorOwner.get();
        if (!adaptor) {
            ModuleDebugLog() << "CreateServerInstance - ERROR after restart VORN, vornAdaptorPtr is NULL \n";
            continue;
        }
        hr = adaptor->CollectProviderInfo(info);
        if (FAILED(hr)) {
            ModuleDebugLog().Printf("CreateServerInstance - CollectProviderInfo retry FAILED with HRESULT = 0x%x\n",
                                    Hex(hr));
            // Each failed try is followed by the sleep, the last one included: three failures at
            // 1000 ms take 3 seconds. adaptorLock is held all that time, so COM_StopVornAdaptor
            // waits as well.
            Sleep(providerRetrySleepMs.load());
        }
    }
    return hr;
}

}  // namespace

std::string HostFileVersion()
{
    DWORD most = 0, least = 0;
    if (!ReadHostFileVersion(most, least))
        most = least = 0;
    char text[64] = {};
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(HIWORD(most)), static_cast<int>(LOWORD(most)),
                  static_cast<int>(HIWORD(least)), static_cast<int>(LOWORD(least)));
    return text;
}

HRESULT CreateServerInstance()
{
    {
        CBlyCritSectionLock hold(adaptorLock);
        if (adaptorStopped.load()) {
            ModuleDebugLog() << "No VORN - Don't try to recreate as shutdown of service is ongoing\n";
            return E_INVALIDARG;
        }
    }
    ModuleDebugLog() << "No VORN - try to recreate\n";
    // The audit-log queue belongs to the object it was opened on.
    vornLogData.ForgetQueue();
    // The new object becomes the link's current one only once it is
    // registered, together with its cookie; until then readers find none.
    CComPtr<IVORNServer> server;
    HRESULT hr = comsec::SecureCreateInstance(CLSID_VORNServer, &server, 0);
    if (FAILED(hr)) {
        ModuleDebugLog().Printf("after SecureCreateInstance  - FAILED, error = 0x%x\n", Hex(hr));
        return hr;
    }
    if (!server)
        return 0;

    ModuleDebugLog() << "Cast MainServer : IVORNServer\n";
    {
        // VT_UINT cells, which the array holder does not make.
        const orva::unique_safearray typed(
            SafeArrayCreateVector(VT_UINT, 0, static_cast<ULONG>(std::size(kExportLinkPolicyTypes))));
        SAFEARRAY* types = typed.get();
        if (!types)
            return E_OUTOFMEMORY;
        for (LONG i = 0; i < static_cast<LONG>(std::size(kExportLinkPolicyTypes)); ++i) {
            UINT value = kExportLinkPolicyTypes[i];
            hr = SafeArrayPutElement(types, &i, &value);
            if (FAILED(hr))
                return hr;
        }
        DWORD cookie = registrationCookie.load();
        hr = server->Register(clientObject, &cookie, 0, types);
        if (hr != S_OK) {
            ModuleDebugLog().Printf("MainServer::Register() failed, result %08x\n", Hex(hr));
            // A success code other than S_OK is no registration, but it may
            // hold the client: hand the cookie back before letting go.
            if (SUCCEEDED(hr))
                server->Unregister(cookie);
            server.Release();
            vornLogData.ForgetQueue();
            // A success code other than S_OK left no registered server: still a failure.
            return FAILED(hr) ? hr : E_FAIL;
        }
        // Nothing is current here: COM_InitServer withdrew a dead object.
        PublishMainServer(server, cookie);
        ModuleDebugLog().Printf("MainServer::Register() succeeded :%d\n", static_cast<int>(cookie));
    }

    {
        CBlyCritSectionLock hold(adaptorLock);
        SendProviderInfoLocked();
    }

    {
        CComSafeArray<BSTR> messageTypes(static_cast<ULONG>(std::size(kExpectedMessageTypes)));
        for (LONG i = 0; i < static_cast<LONG>(std::size(kExpectedMessageTypes)); ++i)
            messageTypes.SetAt(i, CComBSTR(kExpectedMessageTypes[i]));
        server->AddExpectedMessageTypes(registrationCookie.load(), messageTypes.m_psa);
    }
    vornLogData.Init();
    server->TriggerSync();
    return 0;
}

void exportlink_test::SetProviderRetrySleep(DWORD milliseconds)
{
    providerRetrySleepMs.store(milliseconds);
}

void exportlink_test::SetAdaptorPreparation(std::function<void(VornAdaptor&)> prepare)
{
    CBlyCritSectionLock hold(adaptorLock);
    adaptorPreparation = std::move(prepare);
}

// ---- the exports ----

void COM_NotifyVornAdaptorForRunning()
{
    try {
        CBlyCritSectionLock hold(adaptorLock);
        // Repeated calls leave a running adaptor alone. After a stop the owner is empty, so a call
        // starts a new one and thereby lets CreateServerInstance work again.
        if (vornAdaptorOwner.get() || generateKelmNotRunningReport.load())
            return;
        StartAdaptorLocked();
    } catch (...) {
        orva::ClassifyCaughtException();
    }
}

void COM_StopVornAdaptor()
{
    try {
        CBlyCritSectionLock hold(adaptorLock);
        StopAdaptorLocked();
    } catch (...) {
        orva::ClassifyCaughtException();
    }
}

HRESULT COM_InitServer(void*)
{
    try {
        CBlyCritSectionLock hold(serverLock);
        if (const CComPtr<IVORNServer> current = CurrentMainServer()) {
            if (IsServerAlive(current))
                return 0;
            // Readers find none from here on; the queue went with the object.
            WithdrawMainServer();
            vornLogData.ForgetQueue();
        }
        const HRESULT hr = CreateServerInstance();
        return FAILED(hr) ? hr : 0;
    } catch (...) {
        return orva::ClassifyCaughtException().hr;
    }
}

int COM_UnregisterServer()
{
    try {
        CBlyCritSectionLock hold(serverLock);
        const DWORD cookie = registrationCookie.load();
        ModuleDebugLog().Printf("UnRegister server: %d\n", static_cast<int>(cookie));
        CComPtr<IVORNServer> server = WithdrawMainServer();
        if (!server)
            return 1;
        vornLogData.ForgetQueue();
        server->Unregister(cookie);
        server.Release();
        return 0;
    } catch (...) {
        orva::ClassifyCaughtException();
        return 1;
    }
}

HRESULT COM_TriggerSync()
{
    // The local pointer holds its own reference, so the object stays valid if another thread
    // releases MainServer during the call. The 1 returned without a server equals S_FALSE, which
    // FAILED does not catch.
    const CComPtr<IVORNServer> server = CurrentMainServer();
    if (!server)
        return 1;
    return server->TriggerSync();
}

HRESULT COM_GetActivations(SAFEARRAY** activations)
{
    const CComPtr<IVORNServer> server = CurrentMainServer();
    if (!server)
        return 1;
    if (!activations)
        return E_POINTER;
    return server->GetActivations(activations);
}

HRESULT COM_GetPolicyContent(int policyType, int activation, BSTR* content)
{
    const CComPtr<IVORNServer> server = CurrentMainServer();
    if (!server)
        return 1;
    if (!content)
        return E_POINTER;
    *content = nullptr;
    SAFEARRAY* raw = nullptr;
    const HRESULT hr = server->GetPolicyContent(policyType, activation, &raw);
    const orva::unique_safearray bytes(raw);
    // An array written before a failure is ours to destroy: a caller frees
    // nothing that comes with a failure.
    if (!bytes || FAILED(hr))
        return hr;
    CComBSTR text;
    const HRESULT converted = BstrFromVector(bytes.get(), &text.m_str);
    if (FAILED(converted))
        return converted;
    *content = text.Detach();
    return hr;
}
