// The demo host: loads OrvaclientCOM.dll at run time and drives it as the
// module's host service does, one named step after another: set-up (COM_Init,
// COM_InitClient, the library's adaptor, the export link), audit records,
// shutdown (COM_StopVornAdaptor, COM_UnregisterServer), with what the
// framework's stand-in saw after each step; then a module that links the
// adaptor itself, and what the library wrote to its logs.
//
// New roads of the system (the framework stand-in, device events, messages)
// join as further steps in BuildSteps().
#include "common/com_object_base.h"
#include "common/unique_handle.h"
#include "interfaces/vornframework.h"
#include "standins/qvtmis/qvtmis_test.h"
#include "vornadaptor/vornadaptor.h"
#include "standins/vornserver/control.h"
#include "standins/vornserver/registration.h"

#include <windows.h>

#include <atlbase.h>
#include <atlcomvariant.h>

#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kSwitchKey[] = "SOFTWARE\\Brinmor\\Vaultyne";
constexpr char kSwitchValue[] = "EnableDebugLogs";
constexpr char kLogFile[] = "%ALLUSERSPROFILE%\\Kestrova\\Logs\\OrvaCom.log";
constexpr char kAdaptorLogDir[] = "%ALLUSERSPROFILE%\\Kestrova\\Logs\\Adaptor";

// The host's own callback class, registered for this process only.
constexpr CLSID kHostClientClass = {0x3f1b6d2e, 0x58a4, 0x4d0b, {0x8e, 0x61, 0x2c, 0x9f, 0x47, 0x13, 0xa5, 0x0d}};

// The exports the host calls, as it declares them.
struct Exports {
    void(__cdecl* COM_Init)() = nullptr;
    bool(__cdecl* COM_InitClient)(const CLSID*) = nullptr;
    int(__cdecl* GetServerVersion)() = nullptr;
    void(__cdecl* SetServerVersion)(int) = nullptr;
    bool(__cdecl* GetGenerateKelmNotRunningReport)() = nullptr;
    void(__cdecl* SetGenerateKelmNotRunningReport)(bool) = nullptr;
    void(__cdecl* COM_NotifyVornAdaptorForRunning)() = nullptr;
    void(__cdecl* COM_StopVornAdaptor)() = nullptr;
    HRESULT(__cdecl* COM_InitServer)(void*) = nullptr;
    int(__cdecl* COM_UnregisterServer)() = nullptr;
    HRESULT(__cdecl* COM_TriggerSync)() = nullptr;
    HRESULT(__cdecl* LOG_VornAuditTOLVEvent)(const char*, const char*, DWORD, const char*, const char*,
                                             LONGLONG) = nullptr;
    HRESULT(__cdecl* LOG_VornRecordKAEvent)(DWORD, const char*, const char*, int, DWORD) = nullptr;
    int(__cdecl* LOG_SetMachineGUID)(const char*) = nullptr;
    int(__cdecl* LOG_SetUserSid)(const wchar_t*) = nullptr;
    int(__cdecl* LOG_commitLog)() = nullptr;
};

// The callback object the host hands to the library; it reports each call.
class HostClient final : public orva::ComObject<HostClient, orva::ComLifetime::DeleteAtZero, IVORNClient> {
public:
    HRESULT STDMETHODCALLTYPE PushData(SAFEARRAY*, BSTR) override { return Called("PushData"); }
    HRESULT STDMETHODCALLTYPE PullData(SAFEARRAY**, BSTR*) override { return Called("PullData", E_NOTIMPL); }
    HRESULT STDMETHODCALLTYPE ServerClosing() override { return Called("ServerClosing"); }
    HRESULT STDMETHODCALLTYPE ActivatePolicies(SAFEARRAY*) override { return Called("ActivatePolicies"); }
    HRESULT STDMETHODCALLTYPE GetAvailability() override { return Called("GetAvailability"); }
    HRESULT STDMETHODCALLTYPE PropertyChange(DWORD, DWORD, DWORD, DWORD, DWORD) override
    {
        return Called("PropertyChange");
    }
    HRESULT STDMETHODCALLTYPE GetActivePolicies(DWORD) override { return Called("GetActivePolicies"); }
    HRESULT STDMETHODCALLTYPE PolicyArrivalNotification(BSTR) override
    {
        return Called("PolicyArrivalNotification");
    }
    HRESULT STDMETHODCALLTYPE OperationArrivalNotification(GUID, DWORD, BSTR) override
    {
        return Called("OperationArrivalNotification");
    }

private:
    static HRESULT Called(const char* method, HRESULT result = S_OK)
    {
        std::printf("   host callback: %s\n", method);
        return result;
    }
};

// Lives as long as the host.
class HostClientFactory final
    : public orva::ComObject<HostClientFactory, orva::ComLifetime::Owned, IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        CComPtr<HostClient> client(new HostClient);
        return client->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// The notification peer of a module that links the adaptor; it reports what
// the adaptor tells it.
class DemoPeer final : public VornNotificationPeer {
public:
    void OnConnect() override { std::printf("   peer: OnConnect\n"); }
    void OnAdaptorError(long hr, const CString& message) override
    {
        std::printf("   peer: OnAdaptorError 0x%08lx %ls\n", static_cast<unsigned long>(hr), message.GetString());
    }
    void OnBrokenConnection() override { std::printf("   peer: OnBrokenConnection\n"); }
};

struct Host {
    orva::unique_hmodule dll;
    Exports exports;
    HostClientFactory factory;
    DWORD factoryCookie = 0;
    bool comEntered = false;
    std::string logPath;
    std::string adaptorLogDir;
    DemoPeer peer;
    std::unique_ptr<VornAdaptor> adaptor;
    size_t callsShown = 0;
};

struct Step {
    const char* name;
    std::function<bool(Host&)> run;
    bool required;  // a failed required step ends the run
};

template <typename Fn>
bool Resolve(HMODULE dll, const char* name, Fn& fn)
{
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    if (!fn)
        std::printf("   missing export %s\n", name);
    return fn != nullptr;
}

bool SwitchDebugLogOn(Host&)
{
    orva::unique_hkey key;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSwitchKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                              nullptr);
    if (rc == ERROR_SUCCESS) {
        const DWORD on = 1;
        rc = RegSetValueExA(key.get(), kSwitchValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    }
    std::printf("   HKLM\\%s\\%s = 1 (REG_DWORD): %s\n", kSwitchKey, kSwitchValue, rc == ERROR_SUCCESS ? "set" : "failed");
    return rc == ERROR_SUCCESS;
}

// The framework's server class, served here by the stand-in beside the demo.
bool RegisterFramework(Host&)
{
    const std::wstring path = vornstandin::StandinPath();
    const HRESULT hr = vornstandin::RegisterServer(CLSID_VORNServer, path, vornstandin::ServerValue::InProcServer32);
    std::printf("   HKCR\\%ls\\InProcServer32 = %ls -> 0x%08lx\n", vornstandin::ClsidKeyPath(CLSID_VORNServer).c_str(),
                path.c_str(), static_cast<unsigned long>(hr));
    return SUCCEEDED(hr);
}

bool LoadLibraryStep(Host& host)
{
    host.dll.reset(LoadLibraryW(L"OrvaclientCOM.dll"));
    if (!host.dll) {
        std::printf("   LoadLibrary failed: %lu\n", GetLastError());
        return false;
    }
    Exports& e = host.exports;
    bool ok = Resolve(host.dll.get(), "COM_Init", e.COM_Init);
    ok = Resolve(host.dll.get(), "COM_InitClient", e.COM_InitClient) && ok;
    ok = Resolve(host.dll.get(), "GetServerVersion", e.GetServerVersion) && ok;
    ok = Resolve(host.dll.get(), "SetServerVersion", e.SetServerVersion) && ok;
    ok = Resolve(host.dll.get(), "GetGenerateKelmNotRunningReport", e.GetGenerateKelmNotRunningReport) && ok;
    ok = Resolve(host.dll.get(), "SetGenerateKelmNotRunningReport", e.SetGenerateKelmNotRunningReport) && ok;
    ok = Resolve(host.dll.get(), "COM_NotifyVornAdaptorForRunning", e.COM_NotifyVornAdaptorForRunning) && ok;
    ok = Resolve(host.dll.get(), "COM_StopVornAdaptor", e.COM_StopVornAdaptor) && ok;
    ok = Resolve(host.dll.get(), "COM_InitServer", e.COM_InitServer) && ok;
    ok = Resolve(host.dll.get(), "COM_UnregisterServer", e.COM_UnregisterServer) && ok;
    ok = Resolve(host.dll.get(), "COM_TriggerSync", e.COM_TriggerSync) && ok;
    ok = Resolve(host.dll.get(), "LOG_VornAuditTOLVEvent", e.LOG_VornAuditTOLVEvent) && ok;
    ok = Resolve(host.dll.get(), "LOG_VornRecordKAEvent", e.LOG_VornRecordKAEvent) && ok;
    ok = Resolve(host.dll.get(), "LOG_SetMachineGUID", e.LOG_SetMachineGUID) && ok;
    ok = Resolve(host.dll.get(), "LOG_SetUserSid", e.LOG_SetUserSid) && ok;
    ok = Resolve(host.dll.get(), "LOG_commitLog", e.LOG_commitLog) && ok;
    std::printf("   loaded, exports %s\n", ok ? "resolved" : "incomplete");
    return ok;
}

bool EnterCom(Host& host)
{
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    host.comEntered = SUCCEEDED(hr);
    std::printf("   CoInitializeEx(multithreaded) -> 0x%08lx\n", static_cast<unsigned long>(hr));
    if (!host.comEntered)
        return false;
    const HRESULT reg = CoRegisterClassObject(kHostClientClass, &host.factory, CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &host.factoryCookie);
    std::printf("   host callback class registered -> 0x%08lx\n", static_cast<unsigned long>(reg));
    return SUCCEEDED(reg);
}

bool ComInit(Host& host)
{
    host.exports.COM_Init();
    std::printf("   COM_Init()\n");
    return true;
}

bool ComInitClient(Host& host)
{
    const bool created = host.exports.COM_InitClient(&kHostClientClass);
    std::printf("   COM_InitClient(host callback class) -> %s\n", created ? "true" : "false");
    return created;
}

// A text of the stand-in's call log with control bytes (the record
// separators 0x1E and 0x1A among them) shown as \xNN.
std::string Printable(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        if (c == L'\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char code[12];
            std::snprintf(code, sizeof code, c < 0x100 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c));
            out += code;
        }
    }
    return out;
}

// The calls the framework's server received since the last time they were shown.
void ShowNewFrameworkCalls(Host& host)
{
    const std::vector<vornstandin::Call> calls = vornstandin::Calls();
    for (size_t i = host.callsShown; i < calls.size(); ++i)
        std::printf("   framework saw: #%u %s -> 0x%08lx\n", calls[i].object, Printable(calls[i].text).c_str(),
                    static_cast<unsigned long>(calls[i].result));
    host.callsShown = calls.size();
}

// The host's own file version, from its version resource.
std::string OwnFileVersion()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &handle);
    std::string block(size, '\0');
    void* value = nullptr;
    UINT length = 0;
    if (!size || !GetFileVersionInfoA(path, 0, size, &block[0]) || !VerQueryValueA(block.data(), "\\", &value, &length))
        return "(no version resource)";
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                  HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    return text;
}

// The texts in the provider-information table of the last SetProperties call.
void ShowProviderProperties()
{
    const std::vector<vornstandin::Call> calls = vornstandin::Calls();
    for (size_t i = calls.size(); i-- > 0;) {
        if (calls[i].method != L"SetProperties")
            continue;
        SAFEARRAY* copy = nullptr;
        VORN_STANDIN(CallArray)(static_cast<int>(i), 1, &copy);
        const orva::unique_safearray table(copy);
        LONG rows = -1;
        if (!table || SafeArrayGetDim(table.get()) != 2 || FAILED(SafeArrayGetUBound(table.get(), 1, &rows)))
            return;
        LONG columns = -1;
        SafeArrayGetUBound(table.get(), 2, &columns);
        for (LONG column = 0; column <= columns; ++column) {
            std::printf("   provider information row %ld:", static_cast<long>(column));
            for (LONG row = 0; row <= rows; ++row) {
                LONG at[2] = {row, column};
                CComVariant cell;
                if (SUCCEEDED(SafeArrayGetElement(table.get(), at, &cell)) && cell.vt == VT_BSTR)
                    std::printf(" \"%ls\"", cell.bstrVal ? cell.bstrVal : L"");
                else if (cell.vt == VT_UI4 || cell.vt == VT_I4)
                    std::printf(" %ld", static_cast<long>(cell.lVal));
            }
            std::printf("\n");
        }
        return;
    }
    std::printf("   no provider information reached the framework\n");
}

template <class Body>
bool Guarded(Body body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        std::printf("   %s\n", e.what());
        return false;
    }
}

bool NotifyAdaptor(Host& host)
{
    return Guarded([&] {
        vornstandin::Reset();
        host.callsShown = 0;
        host.exports.COM_NotifyVornAdaptorForRunning();
        std::printf("   COM_NotifyVornAdaptorForRunning()\n");
        ShowNewFrameworkCalls(host);
        return !vornstandin::CallsOf(L"Register").empty();
    });
}

bool InitServer(Host& host)
{
    return Guarded([&] {
        const HRESULT hr = host.exports.COM_InitServer(nullptr);
        std::printf("   COM_InitServer(null) -> 0x%08lx\n", static_cast<unsigned long>(hr));
        ShowNewFrameworkCalls(host);
        std::printf("   the host's own file version: %s\n", OwnFileVersion().c_str());
        ShowProviderProperties();
        const HRESULT again = host.exports.COM_InitServer(nullptr);
        std::printf("   COM_InitServer(null) again -> 0x%08lx (a live server is only probed)\n",
                    static_cast<unsigned long>(again));
        ShowNewFrameworkCalls(host);
        return hr == S_OK && again == S_OK;
    });
}

bool IdentityAndSync(Host& host)
{
    return Guarded([&] {
        Exports& e = host.exports;
        std::printf("   LOG_SetMachineGUID -> %d\n", e.LOG_SetMachineGUID("{6E1F2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7}"));
        std::printf("   LOG_SetUserSid -> %d\n", e.LOG_SetUserSid(L"S-1-5-21-1000"));
        const HRESULT hr = e.COM_TriggerSync();
        std::printf("   COM_TriggerSync() -> 0x%08lx\n", static_cast<unsigned long>(hr));
        ShowNewFrameworkCalls(host);
        return hr == S_OK;
    });
}

bool AuditRecords(Host& host)
{
    return Guarded([&] {
        Exports& e = host.exports;
        const HRESULT tolv = e.LOG_VornAuditTOLVEvent("USB drive blocked", "E:\\", 0, "demo-user", "policy 7",
                                                     13358000000000LL);
        std::printf("   LOG_VornAuditTOLVEvent(...) -> 0x%08lx\n", static_cast<unsigned long>(tolv));
        const HRESULT ka = e.LOG_VornRecordKAEvent(1200, "Device Control", "Demo audit record", 1, 0);
        std::printf("   LOG_VornRecordKAEvent(1200, ...) -> 0x%08lx\n", static_cast<unsigned long>(ka));
        std::printf("   LOG_commitLog() -> %d\n", e.LOG_commitLog());
        ShowNewFrameworkCalls(host);
        return tolv == S_OK && ka == S_OK;
    });
}

bool StopAdaptor(Host& host)
{
    return Guarded([&] {
        host.exports.COM_StopVornAdaptor();
        std::printf("   COM_StopVornAdaptor()\n");
        ShowNewFrameworkCalls(host);
        return true;
    });
}

bool UnregisterServer(Host& host)
{
    return Guarded([&] {
        const int first = host.exports.COM_UnregisterServer();
        std::printf("   COM_UnregisterServer() -> %d\n", first);
        ShowNewFrameworkCalls(host);
        const int second = host.exports.COM_UnregisterServer();
        std::printf("   COM_UnregisterServer() again -> %d (no server)\n", second);
        std::printf("   client references the framework still holds: %d\n", vornstandin::ClientReferencesHeld());
        return first == 0 && second == 1;
    });
}

bool VersionAndFlags(Host& host)
{
    Exports& e = host.exports;
    std::printf("   GetGenerateKelmNotRunningReport() -> %s\n", e.GetGenerateKelmNotRunningReport() ? "true" : "false");
    std::printf("   GetServerVersion() -> %d\n", e.GetServerVersion());
    e.SetServerVersion(3);
    std::printf("   SetServerVersion(3); GetServerVersion() -> %d\n", e.GetServerVersion());
    return e.GetServerVersion() == 3;
}

bool Unload(Host& host)
{
    host.dll.reset();
    host.exports = Exports{};
    if (host.factoryCookie)
        CoRevokeClassObject(host.factoryCookie);
    host.factoryCookie = 0;
    if (host.comEntered)
        CoUninitialize();
    host.comEntered = false;
    std::printf("   unloaded\n");
    return true;
}

// Prints a text file of the library's, one line at a time; false when it is not there.
bool PrintFile(const std::string& path)
{
    orva::unique_file file(
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) {
        std::printf("   %s: not there (%lu)\n", path.c_str(), GetLastError());
        return false;
    }
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);

    std::printf("   %s (%u bytes):\n", path.c_str(), static_cast<unsigned>(content.size()));
    for (size_t at = 0; at < content.size();) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::printf("   | %s\n", line.c_str());
        at = end + 1;
    }
    return !content.empty();
}

std::string Expand(const char* text)
{
    char path[MAX_PATH] = {};
    ExpandEnvironmentStringsA(text, path, MAX_PATH);
    return path;
}

bool ShowDebugLog(Host& host)
{
    host.logPath = Expand(kLogFile);
    return PrintFile(host.logPath);
}

// The logging library writes each named logger of the adaptor to
// "<name>.log" in the folder that SCRIVEL_LOG_DIR names.
bool PointAdaptorLog(Host& host)
{
    host.adaptorLogDir = Expand(kAdaptorLogDir);
    const bool set = SetEnvironmentVariableA("SCRIVEL_LOG_DIR", host.adaptorLogDir.c_str()) != FALSE;
    std::printf("   SCRIVEL_LOG_DIR = %s: %s\n", host.adaptorLogDir.c_str(), set ? "set" : "failed");
    return set;
}

bool ShowAdaptorLog(Host& host)
{
    WIN32_FIND_DATAA found{};
    const std::string pattern = host.adaptorLogDir + "\\*.log";
    orva::unique_find search(FindFirstFileA(pattern.c_str(), &found));
    if (!search) {
        std::printf("   %s: nothing logged\n", host.adaptorLogDir.c_str());
        return true;
    }
    do
        PrintFile(host.adaptorLogDir + "\\" + found.cFileName);
    while (FindNextFileA(search.get(), &found));
    return true;
}

// Every call that reached the framework's server object, in order.
bool ShowFrameworkCalls(Host&)
{
    try {
        const std::vector<vornstandin::Call> calls = vornstandin::Calls();
        if (calls.empty())
            std::printf("   no call reached the framework\n");
        for (const vornstandin::Call& call : calls)
            std::printf("   | %ls -> 0x%08lx\n", call.text.c_str(), static_cast<unsigned long>(call.result));
        return true;
    } catch (const std::exception& e) {
        std::printf("   %s\n", e.what());
        return false;
    }
}

// One telemetry status update through the library's export, and what the
// telemetry library's stand-in received for it. The host holds the stand-in
// itself, so that its record outlives the library's own use of it.
bool TelemetryStatus(Host&)
{
    orva::unique_hmodule standIn(LoadLibraryW((vornstandin::ProgramFolder() + L"\\qvtmis.dll").c_str()));
    const qvtmis_test::Control control(standIn.get());
    orva::unique_hmodule dll(LoadLibraryW(L"OrvaclientCOM.dll"));
    using DailyTelemetryStr = int(__cdecl*)(const std::string&, const std::string&);
    DailyTelemetryStr update = nullptr;
    if (!control.Valid() || !dll || !Resolve(dll.get(), "ka_daily_telemetry_str", update)) {
        std::printf("   telemetry stand-in or library not reachable\n");
        return false;
    }
    control.reset();
    const int code = update("DeviceControl.Demo", "Running");
    std::printf("   ka_daily_telemetry_str(\"DeviceControl.Demo\", \"Running\") -> %d\n", code);
    for (const qvtmis_test::Call& call : control.Calls()) {
        std::printf("   | %s(", call.entry.c_str());
        if (call.entry != "getDailyEventId")
            std::printf("%ld", static_cast<long>(call.eventId));
        for (const auto& text : call.texts)
            std::printf(", \"%ls\"", text ? text->c_str() : L"(null)");
        std::printf(")\n");
    }
    return code == 0;
}

// A module that links the adaptor: Kelm 13 with its own peer and a short
// monitor cycle for the demo (the shipped one is 30 s).
bool AdaptorConnects(Host& host)
{
    try {
        vornstandin::Reset();
        host.callsShown = 0;
        host.adaptor = std::make_unique<VornAdaptor>();
        VornAdaptor::Seams seams;
        seams.period = std::chrono::milliseconds(500);
        host.adaptor->SetSeams(seams);
        ProviderInfo info(L"demo-module");
        info.Properties.Add(L"version", L"1.0");
        info.Notifications.Add(L"ready");
        std::printf("   CollectProviderInfo before connecting -> 0x%08lx (saved, sent on connection)\n",
                    static_cast<unsigned long>(host.adaptor->CollectProviderInfo(info)));
        const HRESULT hr = host.adaptor->Init(13, &host.peer);
        std::printf("   Init(13, peer) -> 0x%08lx, cookie %lu\n", static_cast<unsigned long>(hr),
                    static_cast<unsigned long>(host.adaptor->GetRegistrationCookie()));
        ShowNewFrameworkCalls(host);
        return SUCCEEDED(hr);
    } catch (const std::exception& e) {
        std::printf("   %s\n", e.what());
        return false;
    }
}

bool FrameworkDiesAdaptorReconnects(Host& host)
{
    if (!host.adaptor)
        return false;
    try {
        const size_t registered = vornstandin::CallsOf(L"Register").size();
        vornstandin::Die(0);
        std::printf("   the framework's server died (its objects answer 0x800706BA)\n");
        vornstandin::ComeBack();
        std::printf("   the framework's server came back (new objects only)\n");
        const bool again = vornstandin::WaitForCalls(L"Register", static_cast<int>(registered) + 1, 20000);
        std::printf("   the adaptor's next cycle %s\n", again ? "reconnected" : "did not reconnect within 20 s");
        ShowNewFrameworkCalls(host);
        return again;
    } catch (const std::exception& e) {
        std::printf("   %s\n", e.what());
        return false;
    }
}

// One Kelm message answered by the framework, and one payload the framework
// pulls after the module queued it.
bool KelmMessageAndPayload(Host& host)
{
    if (!host.adaptor)
        return false;
    try {
        CSimpleArray<MessageTransportProps> messages;
        MessageTransportProps status;
        status.SetAll(L"DemoStatus", L"HTTPS", 443, L"DEVICE", L"/status");
        messages.Add(status);
        host.adaptor->SetSupportedKelmMessages(messages);
        vornstandin::SetKelmResponse(L"{\"state\":\"ok\"}", 200, 0, L"", L"Etag=demo-1");
        PayloadRequest request(L"DemoStatus");
        request.SetDestination(L"INTERNAL");
        request.SetData(L"{\"ask\":\"state\"}");
        MessageResponse response;
        const HRESULT sent = host.adaptor->SendKelmMessage(request, response);
        std::printf("   SendKelmMessage(DemoStatus) -> 0x%08lx: HTTP %d, data %ls, Etag %ls\n",
                    static_cast<unsigned long>(sent), response.GetHttpCode(), response.GetData().GetString(),
                    response.GetHeader(L"Etag").GetString());

        vornstandin::SetPullOnPayloadPoll(true);
        const HRESULT collected = host.adaptor->CollectPayload(L"DemoPayload", L"status: ready");
        std::printf("   CollectPayload(DemoPayload) -> 0x%08lx\n", static_cast<unsigned long>(collected));
        const bool pulled = vornstandin::WaitForCalls(L"client.PullData", 1, 20000);
        vornstandin::SetPullOnPayloadPoll(false);
        std::printf("   the framework %s\n", pulled ? "pulled the payload" : "did not pull within 20 s");
        ShowNewFrameworkCalls(host);
        return SUCCEEDED(sent) && SUCCEEDED(collected) && pulled;
    } catch (const std::exception& e) {
        std::printf("   %s\n", e.what());
        return false;
    }
}

bool AdaptorStops(Host& host)
{
    if (!host.adaptor)
        return false;
    const HRESULT hr = host.adaptor->Stop();
    std::printf("   Stop() -> 0x%08lx\n", static_cast<unsigned long>(hr));
    host.adaptor.reset();
    try {
        ShowNewFrameworkCalls(host);
        std::printf("   client references the framework still holds: %d\n", vornstandin::ClientReferencesHeld());
    } catch (const std::exception& e) {
        std::printf("   %s\n", e.what());
    }
    return SUCCEEDED(hr);
}

std::vector<Step> BuildSteps()
{
    return {
        {"Switch the debug log on", SwitchDebugLogOn, true},
        {"Register the framework's server (stand-in)", RegisterFramework, true},
        {"Point the logging library at the adaptor's log folder", PointAdaptorLog, false},
        {"Load the library", LoadLibraryStep, true},
        {"Enter COM, register the host's callback class", EnterCom, true},
        {"COM_Init", ComInit, true},
        {"COM_InitClient", ComInitClient, false},
        {"COM_NotifyVornAdaptorForRunning: the library's adaptor connects", NotifyAdaptor, true},
        {"COM_InitServer: the export link registers the host's callback object", InitServer, true},
        {"Server version and flags", VersionAndFlags, false},
        {"Machine GUID, user SID and a sync", IdentityAndSync, false},
        {"Audit records written and committed", AuditRecords, false},
        {"COM_StopVornAdaptor", StopAdaptor, false},
        {"COM_UnregisterServer", UnregisterServer, false},
        {"A module's adaptor connects to the framework", AdaptorConnects, false},
        {"The framework dies; the adaptor reconnects on its next cycle", FrameworkDiesAdaptorReconnects, false},
        {"A Kelm message round trip and a payload the framework pulls", KelmMessageAndPayload, false},
        {"The adaptor stops", AdaptorStops, false},
        {"Unload the library", Unload, true},
        {"Debug log written by the library", ShowDebugLog, false},
        {"Adaptor log written through the logging library", ShowAdaptorLog, false},
        {"Calls the framework's server received", ShowFrameworkCalls, false},
        {"Telemetry status through the telemetry library (stand-in)", TelemetryStatus, false},
    };
}

}  // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Host host;
    int failed = 0;
    const std::vector<Step> steps = BuildSteps();
    for (size_t i = 0; i < steps.size(); ++i) {
        std::printf("[%zu] %s\n", i + 1, steps[i].name);
        if (steps[i].run(host))
            continue;
        ++failed;
        std::printf("   FAILED\n");
        if (steps[i].required) {
            host.adaptor.reset();
            Unload(host);
            break;
        }
    }
    std::printf("%s\n", failed ? "demo finished with failures" : "demo finished");
    return failed ? 1 : 0;
}
