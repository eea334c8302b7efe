// The demo host: built as the module's host service is, against the hosts'
// header and the import library only, it drives OrvaclientCOM.dll one named
// step after another against the framework's stand-in: set-up (COM_Init,
// COM_InitClient, the library's adaptor, the export link), audit records,
// both message carriers taken out and answered the host's way, the road of a
// device event, an incident, a settings round trip, a feature event, then
// shutdown (COM_StopVornAdaptor, COM_UnregisterServer) and what the library
// wrote to its logs. After each step it shows what the host received and
// what the framework's stand-in saw.
#include <orvaclientcom.h>

#include "demo/demo_steps.h"
#include "interfaces/vornframework.h"
#include "standins/qvtmis/qvtmis_test.h"
#include "standins/tavkelmis/tavkelmis_test.h"

#include <tinyxml.h>

#include <windows.h>

#include <atlbase.h>
#include <atlcomvariant.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kSwitchKey[] = "SOFTWARE\\Brinmor\\Vaultyne";
constexpr char kSwitchValue[] = "EnableDebugLogs";
// Both log paths still hold an environment variable; demo::Expand resolves it and the results are
// kept in Host for later steps.
constexpr char kLogFile[] = "%ALLUSERSPROFILE%\\Kestrova\\Logs\\OrvaCom.log";
constexpr char kAdaptorLogDir[] = "%ALLUSERSPROFILE%\\Kestrova\\Logs\\Adaptor";
// How long the host waits for a sender or a message before it gives up.
constexpr DWORD kWaitMs = 20000;

// The host's own callback class, registered for this process only.
constexpr CLSID kHostClientClass = {0x3f1b6d2e, 0x58a4, 0x4d0b, {0x8e, 0x61, 0x2c, 0x9f, 0x47, 0x13, 0xa5, 0x0d}};

// The demo's data encryption keys, the host's and the server's reply's: fake,
// and never to be seen in the debug log.
constexpr wchar_t kDemoKey[] = L"6b3f9a0c2e71d4586b3f9a0c2e71d458";
// Narrow, unlike the host's key, because it is pasted into the reply's XML; SettingsRoundTrip
// searches the debug log for both.
constexpr char kDemoReplyKey[] = "0f1e2d3c4b5a69780f1e2d3c4b5a6978";

// The callback object the host hands to the library; it reports each call.
class HostClient final : public IVORNClient {
public:
    // A successful query hands out a new reference that the caller must release; an unknown
    // interface leaves null in ppv, as COM requires.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IVORNClient) {
            *ppv = static_cast<IVORNClient*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // Kept in a local because the object may be gone after delete this; reading m_references
        // for the return value would touch freed memory.
        const ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE PushData(SAFEARRAY*, BSTR) override { return Called("PushData"); }
    // The one callback that refuses: it fills neither output, so it must not report success.
    HRESULT STDMETHODCALLTYPE PullData(SAFEARRAY**, BSTR*) override { return Called("PullData", E_NOTIMPL); }
    HRESULT STDMETHODCALLTYPE ServerClosing() override { return Called("ServerClosing"); }
    HRESULT STDMETHODCALLTYPE ActivatePolicies(SAFEARRAY*) override { return Called("ActivatePolicies"); }
    HRESULT STDMETHODCALLTYPE GetAvailability() override { return Called("GetAvailability"); }
    HRESULT STDMETHODCALLTYPE PropertyChange(DWORD, DWORD, DWORD, DWORD, DWORD) override
    {
        return Called("PropertyChange");
    }
    HRESULT STDMETHODCALLTYPE GetActivePolicies(DWORD) override { return Called("GetActivePolicies"); }
    HRESULT STDMETHODCALLTYPE PolicyArrivalNotification(BSTR) override { return Called("PolicyArrivalNotification"); }
    HRESULT STDMETHODCALLTYPE OperationArrivalNotification(GUID, DWORD, BSTR) override
    {
        return Called("OperationArrivalNotification");
    }

private:
    // Static and without state of its own, so callbacks may come in on several threads at once.
    static HRESULT Called(const char* method, HRESULT result = S_OK)
    {
        std::printf("   host callback: %s\n", method);
        return result;
    }
    // Starts at 1, the reference CreateInstance holds until its own Release. Atomic because the
    // host joins the multithreaded apartment, where calls may arrive on different threads.
    std::atomic<ULONG> m_references{1};
};

// Lives as long as the host.
class HostClientFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            // No AddRef here: the factory is a member of Host and keeps no count, so AddRef and
            // Release return fixed nonzero values and delete nothing.
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // The new object starts with one reference. A successful query takes the count to 2 and
        // Release back to 1, which the caller then owns. When the interface is refused the count
        // goes from 1 to 0 and Release deletes the object, so the failure path leaks nothing.
        HostClient* client = new HostClient;
        const HRESULT hr = client->QueryInterface(riid, ppv);
        client->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// State carried from step to step; RunSteps hands the same object to each one. The class factory
// is registered by its address, so a Host must stay in place until LeaveComNow has revoked it.
struct Host {
    HostClientFactory factory;
    // 0 while no class object is registered; LeaveComNow revokes only a nonzero cookie.
    DWORD factoryCookie = 0;
    // True only after CoInitializeEx succeeded, so that CoUninitialize balances exactly that call.
    bool comEntered = false;
    std::string logPath;
    size_t logShown = 0;  // bytes of the debug log already shown
    std::string adaptorLogDir;
    orva::unique_hmodule features;  // the feature-state library's stand-in
    // Index of the first framework call not printed yet; ShowNewFrameworkCalls moves it forward.
    size_t callsShown = 0;
};

// The library reads the switch once, when it loads, and it loads with the
// host: run-demo.sh turns it on in the prefix before the host starts, as the
// suite's installer does. When it is off the host turns it on for its next start.
bool DebugLogSwitch(Host& host)
{
    // Set before the switch is looked at, because later steps need the path even when this one
    // fails.
    host.logPath = demo::Expand(kLogFile);
    orva::unique_hkey key;
    // Creates the key when it is absent and asks for write access too, since the value may have to
    // be set below.
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSwitchKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                              key.put(), nullptr);
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    // The key must open, the value must be readable, its type must be REG_DWORD and it must equal
    // 1. A missing value, a string "1" or a number such as 2 counts as off.
    const bool on = rc == ERROR_SUCCESS &&
                    RegQueryValueExA(key.get(), kSwitchValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                        ERROR_SUCCESS &&
                    type == REG_DWORD && value == 1;
    if (on) {
        std::printf("   HKLM\\%s\\%s = 1 (REG_DWORD): on when the library loaded\n", kSwitchKey, kSwitchValue);
        return true;
    }
    const DWORD one = 1;
    // From here rc also carries the outcome of the write. If the key could not be opened it keeps
    // that error, so the text below says "set" only when both calls worked.
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExA(key.get(), kSwitchValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    std::printf("   HKLM\\%s\\%s was off when the library loaded: no debug log this run; %s for the next\n", kSwitchKey,
                kSwitchValue, rc == ERROR_SUCCESS ? "set" : "could not be set");
    // Fails even when the value was just written, because this run still has no log. The step is
    // not required, so the run goes on, but the exit code becomes 1.
    return false;
}

// The logging library writes each named logger of the adaptor to
// "<name>.log" in the folder that SCRIVEL_LOG_DIR names.
bool PointAdaptorLog(Host& host)
{
    host.adaptorLogDir = demo::Expand(kAdaptorLogDir);
    // Changes the environment of this process only, and has to come before
    // COM_NotifyVornAdaptorForRunning so that the folder is named when the adaptor starts.
    const bool set = SetEnvironmentVariableA("SCRIVEL_LOG_DIR", host.adaptorLogDir.c_str()) != FALSE;
    std::printf("   SCRIVEL_LOG_DIR = %s: %s\n", host.adaptorLogDir.c_str(), set ? "set" : "failed");
    return set;
}

// The library was loaded with the host: it is linked through its import library.
bool LibraryLoaded(Host&)
{
    wchar_t path[MAX_PATH] = {};
    // GetModuleHandleW adds no reference, so there is nothing to free. path stays empty when the
    // library is not found.
    const HMODULE library = GetModuleHandleW(L"OrvaclientCOM.dll");
    if (library)
        GetModuleFileNameW(library, path, MAX_PATH);
    std::printf("   OrvaclientCOM.dll %s%ls\n", library ? "loaded with the host from " : "not loaded", path);
    return library != nullptr;
}

// The adaptor registers its feature-event callback with tavkelmis.dll when it
// starts and lets the library go again; the host keeps the stand-in loaded
// so that the registration stays and the host can fire an event through it.
bool LoadFeatureStandIn(Host& host)
{
    const std::wstring path = vornstandin::ProgramFolder() + L"\\tavkelmis.dll";
    // With a full path, this flag makes the loader look for the library's own dependencies in its
    // folder rather than the host's. The module stays loaded until Host is destroyed at the end of
    // main.
    host.features.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    std::printf("   %ls %s\n", path.c_str(), host.features ? "loaded" : "could not be loaded");
    return static_cast<bool>(host.features);
}

// Joins the multithreaded apartment, so callbacks can arrive without the host pumping messages,
// then makes the callback class known to COM. The registration needs COM to be entered first.
bool EnterCom(Host& host)
{
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, COM already entered on this thread, counts as success and must be balanced by
    // CoUninitialize as well; a failure such as RPC_E_CHANGED_MODE must not be.
    host.comEntered = SUCCEEDED(hr);
    std::printf("   CoInitializeEx(multithreaded) -> 0x%08lx\n", static_cast<unsigned long>(hr));
    if (!host.comEntered)
        return false;
    // REGCLS_MULTIPLEUSE lets the one factory serve repeated activations, and the class needs no
    // registry entry to be found inside this process.
    const HRESULT reg = CoRegisterClassObject(kHostClientClass, &host.factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                              &host.factoryCookie);
    std::printf("   host callback class registered -> 0x%08lx\n", static_cast<unsigned long>(reg));
    return SUCCEEDED(reg);
}

bool ComInit(Host&)
{
    // Nothing is checked here: the step passes once the call returns.
    COM_Init();
    std::printf("   COM_Init()\n");
    return true;
}

bool ComInitClient(Host&)
{
    // Needs the registration made by EnterCom, since the class can be activated only while its
    // factory is registered.
    const bool created = COM_InitClient(&kHostClientClass);
    std::printf("   COM_InitClient(host callback class) -> %s\n", created ? "true" : "false");
    return created;
}

// The host's own file version, from its version resource.
std::string OwnFileVersion()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    DWORD handle = 0;
    // 0 means there is no version resource. The condition below tests it first, so &block[0] is
    // not reached with an empty buffer.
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
    // Runs backwards to meet the latest SetProperties call first. The condition compares before it
    // decrements, so the unsigned index still visits element 0 and then stops, and an empty list
    // skips the loop.
    for (size_t i = calls.size(); i-- > 0;) {
        if (calls[i].method != L"SetProperties")
            continue;
        SAFEARRAY* copy = nullptr;
        // copy starts as null, so an array that is not delivered ends at the !table check below; a
        // delivered one is released by table.
        VORN_STANDIN(CallArray)(static_cast<int>(i), 1, &copy);
        const orva::unique_safearray table(copy);
        LONG rows = -1;
        // Dimensions are counted from 1, and the upper bound is the last valid index rather than a
        // size, hence the <= in the loops.
        if (!table || SafeArrayGetDim(table.get()) != 2 || FAILED(SafeArrayGetUBound(table.get(), 1, &rows)))
            return;
        // Starts at -1, so a failed query leaves a loop that runs zero times.
        LONG columns = -1;
        SafeArrayGetUBound(table.get(), 2, &columns);
        // The second dimension is what gets printed as a row: the elements (0,0), (1,0) and (2,0)
        // share the line of row 0.
        for (LONG column = 0; column <= columns; ++column) {
            std::printf("   provider information row %ld:", static_cast<long>(column));
            for (LONG row = 0; row <= rows; ++row) {
                LONG at[2] = {row, column};
                // A fresh variant for each cell: SafeArrayGetElement copies the element into it,
                // and its destructor frees a copied string at the end of the pass.
                CComVariant cell;
                // A null BSTR is COM's other form of the empty string and is printed as one.
                // Signed and unsigned 32-bit values share the variant's storage, so lVal reads
                // both; cells of other types are left out of the line.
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

bool NotifyAdaptor(Host& host)
{
    vornstandin::Reset();
    host.callsShown = 0;
    COM_NotifyVornAdaptorForRunning();
    std::printf("   COM_NotifyVornAdaptorForRunning()\n");
    demo::ShowNewFrameworkCalls(host.callsShown);
    // The step is judged by its effect: at least one Register call must have been recorded.
    return !vornstandin::CallsOf(L"Register").empty();
}

bool InitServer(Host& host)
{
    const HRESULT hr = COM_InitServer(nullptr);
    std::printf("   COM_InitServer(null) -> 0x%08lx\n", static_cast<unsigned long>(hr));
    demo::ShowNewFrameworkCalls(host.callsShown);
    std::printf("   the host's own file version: %s\n", OwnFileVersion().c_str());
    ShowProviderProperties();
    const HRESULT again = COM_InitServer(nullptr);
    std::printf("   COM_InitServer(null) again -> 0x%08lx (a live server is only probed)\n",
                static_cast<unsigned long>(again));
    demo::ShowNewFrameworkCalls(host.callsShown);
    // Both results must be exactly S_OK; another success code such as S_FALSE fails this required
    // step and ends the run.
    return hr == S_OK && again == S_OK;
}

// Only the version read back decides the step; the flag and the initial version are just printed.
// The version stays at 3 afterwards.
bool VersionAndFlags(Host&)
{
    std::printf("   GetGenerateKelmNotRunningReport() -> %s\n", GetGenerateKelmNotRunningReport() ? "true" : "false");
    std::printf("   GetServerVersion() -> %d\n", GetServerVersion());
    SetServerVersion(3);
    std::printf("   SetServerVersion(3); GetServerVersion() -> %d\n", GetServerVersion());
    return GetServerVersion() == 3;
}

// The results of the two identity calls are printed but not judged; the step stands or falls with
// COM_TriggerSync.
bool IdentityAndSync(Host& host)
{
    std::printf("   LOG_SetMachineGUID -> %d\n", LOG_SetMachineGUID("{6E1F2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7}"));
    std::printf("   LOG_SetUserSid -> %d\n", LOG_SetUserSid(L"S-1-5-21-1000"));
    const HRESULT hr = COM_TriggerSync();
    std::printf("   COM_TriggerSync() -> 0x%08lx\n", static_cast<unsigned long>(hr));
    demo::ShowNewFrameworkCalls(host.callsShown);
    return hr == S_OK;
}

// Writes one record through each of two exports and then commits them. Both records must return
// S_OK, while the value of LOG_commitLog is only shown.
bool AuditRecords(Host& host)
{
    const HRESULT tolv = LOG_VornAuditTOLVEvent("USB drive blocked", "E:\\", 0, "demo-user", "policy 7",
                                                13358000000000LL);
    std::printf("   LOG_VornAuditTOLVEvent(...) -> 0x%08lx\n", static_cast<unsigned long>(tolv));
    const HRESULT ka = LOG_VornRecordKAEvent(1200, "Device Control", "Demo audit record", 1, 0);
    std::printf("   LOG_VornRecordKAEvent(1200, ...) -> 0x%08lx\n", static_cast<unsigned long>(ka));
    std::printf("   LOG_commitLog() -> %d\n", LOG_commitLog());
    demo::ShowNewFrameworkCalls(host.callsShown);
    return tolv == S_OK && ka == S_OK;
}

// ---- the management server's messages, the host's way ----

std::string Print(const TiXmlDocument& document)
{
    // Accept walks the document's nodes into the printer. A document without nodes, such as a
    // reply that was not filled, gives an empty text.
    TiXmlPrinter printer;
    printer.SetIndent("  ");
    document.Accept(&printer);
    return printer.CStr();
}

// One message as the host took it out of the server communicator.
struct ServerMessage {
    std::string text;
    // 0 when the message has no sequenceID element or its param is not a number.
    int sequence = 0;
    std::string command;  // the "command" attribute of the command element
};

// Looks the two fields up under the root element, passing a null along at each missing part
// instead of following it. A sequenceID with param 7 and a command element whose attribute says
// StoreDevice give 7 and "StoreDevice"; a notice without a command element gives an empty command,
// and text that is not XML gives 0 and an empty command.
ServerMessage Parse(const std::string& text)
{
    ServerMessage message;
    message.text = text;
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    const TiXmlElement* root = document.FirstChildElement("brinmor");
    const TiXmlElement* sequence = root ? root->FirstChildElement("sequenceID") : nullptr;
    const char* number = sequence ? sequence->Attribute("param") : nullptr;
    message.sequence = number ? std::atoi(number) : 0;
    const TiXmlElement* command = root ? root->FirstChildElement("command") : nullptr;
    const char* name = command ? command->Attribute("command") : nullptr;
    message.command = name ? name : "";
    return message;
}

// Lock, ReadMessage until there is none (each text released with
// FreeMessage), Unlock: the texts are answered only after the Unlock.
std::vector<ServerMessage> TakeServerMessages(ServerCommunicator& server)
{
    std::vector<ServerMessage> taken;
    server.Lock();
    char* text = nullptr;
    unsigned int length = 0;
    // Runs until the library has no further message. The text is copied by its length before
    // FreeMessage gives the buffer back, so the returned messages do not refer to the library's
    // memory.
    while (server.ReadMessage(&text, &length, true)) {
        taken.push_back(Parse(std::string(text, length)));
        server.FreeMessage(text);
    }
    server.Unlock();
    return taken;
}

// A reply body for a message (what follows its sequenceID), or none.
using Answerer = std::function<std::optional<std::string>(const ServerMessage&)>;

// Sends the reply under the sequence number of the message it belongs to. body goes in as it
// stands, without escaping, so it must already be well-formed XML.
void Answer(ServerCommunicator& server, const ServerMessage& message, const std::string& body)
{
    const std::string reply = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><brinmor><sequenceID param=\"" +
                              std::to_string(message.sequence) + "\" />" + body + "</brinmor>";
    std::printf("   host answered #%d:\n", message.sequence);
    demo::PrintLines("   > ", reply);
    server.Respond(reply.c_str());
}

// The host's loop while a sender works: every message is taken out, shown and
// answered, until the sender is done. How many messages came.
size_t ServeServerMessages(ServerCommunicator& server, const demo::Thread& sender, const Answerer& answerer)
{
    size_t received = 0;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // Read before the messages are taken, not after: one sent just before the sender ended is
        // then still collected in this pass. Asking afterwards could miss a message that came
        // between the last read and the end of the thread.
        const bool senderDone = sender.Finished();
        for (const ServerMessage& message : TakeServerMessages(server)) {
            ++received;
            std::printf("   host received #%d%s%s:\n", message.sequence, message.command.empty() ? "" : ", command ",
                        message.command.c_str());
            demo::PrintLines("   < ", message.text);
            // The answerer decides whether a reply goes out; without a body the message is shown
            // and counted but stays unanswered.
            if (const std::optional<std::string> body = answerer(message))
                Answer(server, message, *body);
        }
        if (senderDone)
            return received;
        // Checked only between rounds, so the limit is approximate. Giving up does not stop the
        // sender: the caller's demo::Thread still joins it in its destructor, without a time
        // limit.
        if (GetTickCount64() - start > kWaitMs) {
            std::printf("   the sender did not finish within %lu ms\n", static_cast<unsigned long>(kWaitMs));
            return received;
        }
        // The loop polls, as nothing signals a new message here; the pause keeps it from occupying
        // a processor.
        Sleep(5);
    }
}

// The part of a reply that reports the outcome. status is inserted unescaped as the param
// attribute of the status element.
std::string StatusBody(const char* status)
{
    return std::string("<errorInfo><status param=\"") + status + "\" /></errorInfo>";
}

// Plays both ends of the exchange. The sender waits in SendWithResponse until the host answers, so
// it needs a thread of its own while the host's loop runs on this one.
bool ServerCommunicatorRoundTrip(Host&)
{
    ServerCommunicator& server = *COM_GetServerCommunicator();
    TiXmlDocument notice;
    // InsertEndChild stores a copy of the element, so passing a temporary here, or the local
    // command below, is fine.
    server.PrepareMessageHeader(&notice)->InsertEndChild(TiXmlElement("notice"));
    TiXmlDocument question;
    TiXmlElement command("command");
    // The element and its attribute are both named command; Parse takes the attribute's value as
    // the message's command.
    command.SetAttribute("command", "DemoQuestion");
    server.PrepareMessageHeader(&question)->InsertEndChild(command);

    // Declared before the thread that writes to them: locals are destroyed in reverse order, so
    // the sender is joined before these go away.
    bool queued = false;
    bool answered = false;
    TiXmlDocument reply;
    demo::Thread sender([&] {
        queued = server.Send(notice, true);
        answered = server.SendWithResponse(question, &reply, true);
    });
    std::printf("   a module's sender: Send(notice), then SendWithResponse(DemoQuestion) waiting for its reply\n");
    // The notice has no command, so it fails the comparison and gets no reply; only the question
    // is answered.
    const size_t received = ServeServerMessages(server, sender, [](const ServerMessage& message) {
        return message.command == "DemoQuestion" ? std::optional<std::string>(StatusBody("XML_STATUS_SUCCESS"))
                                                 : std::nullopt;
    });
    std::printf("   Send -> %s; SendWithResponse -> %s; the sender's reply:\n", queued ? "true" : "false",
                answered ? "true" : "false");
    demo::PrintLines("   | ", Print(reply));
    // Exactly two messages must have come, the notice and the question; a lost or repeated one
    // fails the step.
    return queued && answered && received == 2;
}

// ---- the Lurn event monitor's messages, the host's way ----

// LockMessage; the text is shown and forwarded while held; UnlockMessage on
// the same thread, also after a null result. Waits up to kWaitMs for one.
std::optional<std::string> TakeVornMessage(KA_VORN_Communicator& vorn, DWORD waitMs = kWaitMs)
{
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const char* text = vorn.LockMessage();
        // An optional keeps an empty message apart from no message. It takes a copy while the lock
        // is held, because the library's pointer is not used after UnlockMessage.
        std::optional<std::string> taken;
        if (text)
            taken = text;
        vorn.UnlockMessage();
        // Tested after the attempt, so a waitMs of 0 still makes exactly one try: the elapsed time
        // is at least 0 and the loop ends. DrainVorn relies on this.
        if (taken || GetTickCount64() - start >= waitMs)
            return taken;
        Sleep(5);
    }
}

// Messages left from earlier roads are answered first, so that every later
// reply goes to the message it belongs to.
void DrainVorn(KA_VORN_Communicator& vorn)
{
    // Stops at the first try that finds nothing. Each message gets its empty response before the
    // next one is taken, which keeps messages and replies paired.
    while (const std::optional<std::string> left = TakeVornMessage(vorn, 0)) {
        std::printf("   host took an earlier message: %s\n", left->c_str());
        vorn.SetResponse("");
    }
}

bool VornCommunicatorRoundTrip(Host&)
{
    KA_VORN_Communicator& vorn = *COM_GetVORNCommunicator();
    DrainVorn(vorn);
    std::string reply;
    bool gotReply = false;
    demo::Thread sender([&] {
        const char* text = vorn.SendMessageAndWaitForReply("<DemoQuestion>state of the monitor</DemoQuestion>");
        gotReply = text != nullptr;
        // The reply is copied before UnlockResponse, and the pointer is not used after it. A null
        // result has nothing to copy and is not followed by an unlock.
        if (text) {
            reply = text;
            vorn.UnlockResponse();
        }
    });
    std::printf("   a module's sender: SendMessageAndWaitForReply(<DemoQuestion>...)\n");
    // Waits on the host's thread while the sender is blocked. The early return below still joins
    // the sender when its demo::Thread is destroyed.
    const std::optional<std::string> message = TakeVornMessage(vorn);
    if (!message) {
        std::printf("   no message reached the host\n");
        return false;
    }
    std::printf("   host received (LockMessage/UnlockMessage): %s\n", message->c_str());
    const char answer[] = "<DemoAnswer>running</DemoAnswer>";
    vorn.SetResponse(answer);
    std::printf("   host answered (SetResponse): %s\n", answer);
    // The sender writes reply and gotReply, so its end is awaited before they are read. A sender
    // still running after kWaitMs fails the step.
    const bool finished = sender.Finished(kWaitMs);
    std::printf("   the sender's reply: %s\n", gotReply ? reply.c_str() : "(none)");
    return finished && gotReply && reply == answer;
}

// ---- the road of a device event ----

// One USB stick arriving (event 11), as the device monitor reports it.
int AuditDeviceArrival(LONGLONG time)
{
    // Both device steps report this same event, so the server version set beforehand is what
    // decides the route it takes.
    return LOG_VornAuditDevice(static_cast<int>(time), 11, L"USB", L"Device arrived", 0, L"USBSTOR", nullptr,
                               L"{4D36E967-E325-11CE-BFC1-08002BE10318}", L"Disk drive", L"Brinco",
                               L"Brinco Stick 16GB USB Device", L"USBSTOR\\Disk",
                               L"USBSTOR\\DISK&VEN_BRINCO&PROD_STICK\\7&1A2B3C4D&0", L"none", L"enabled");
}

bool DeviceEventVersion3(Host& host)
{
    SetServerVersion(3);
    std::printf("   SetServerVersion(3): the management server's route\n");
    ServerCommunicator& server = *COM_GetServerCommunicator();
    // Starts at a value other than 0, the success value, so a call that has not returned cannot
    // pass for a good one.
    int result = -1;
    demo::Thread monitor([&] { result = AuditDeviceArrival(static_cast<LONGLONG>(std::time(nullptr))); });
    std::printf("   the device monitor: LOG_VornAuditDevice(event 11, \"Brinco Stick 16GB USB Device\")\n");
    const char deviceGuid[] = "{9C1D7E52-0B3A-4F68-A5E1-3D2C4B6F8A90}";
    // Filled by the answerer, which ServeServerMessages calls on this thread, so it needs no lock.
    std::vector<std::string> commands;
    // StoreDevice is answered with the status and a device identifier, LogDeviceEvent with the
    // status alone. Another command would be recorded but left unanswered, and would fail the
    // comparison at the end.
    ServeServerMessages(server, monitor, [&](const ServerMessage& message) -> std::optional<std::string> {
        commands.push_back(message.command);
        if (message.command == "StoreDevice")
            return StatusBody("XML_STATUS_SUCCESS") + "<device>" + deviceGuid + "</device>";
        if (message.command == "LogDeviceEvent")
            return StatusBody("XML_STATUS_SUCCESS");
        return std::nullopt;
    });
    std::printf("   LOG_VornAuditDevice -> %d\n", result);
    demo::ShowNewFrameworkCalls(host.callsShown);
    // Order counts as well as content: the device has to be stored before its event is logged, and
    // an extra or repeated command fails the step.
    return result == 0 && commands == std::vector<std::string>{"StoreDevice", "LogDeviceEvent"};
}

bool DeviceEventOtherVersion(Host&)
{
    KA_VORN_Communicator& vorn = *COM_GetVORNCommunicator();
    // Without this, the message taken below could be one left by an earlier step.
    DrainVorn(vorn);
    SetServerVersion(2);
    std::printf("   SetServerVersion(2): the Lurn route\n");
    // Called without a second thread: on this route the call does not wait for the host's answer,
    // so the message can be picked up after it returns.
    const int result = AuditDeviceArrival(static_cast<LONGLONG>(std::time(nullptr)));
    std::printf("   LOG_VornAuditDevice(event 11, \"Brinco Stick 16GB USB Device\") -> %d\n", result);
    const std::optional<std::string> message = TakeVornMessage(vorn);
    if (message) {
        std::printf("   host received (LockMessage/UnlockMessage):\n");
        demo::PrintLines("   < ", *message);
        vorn.SetResponse("<ok/>");
        std::printf("   host answered (SetResponse): <ok/> (nobody waits for it: the library drops it)\n");
    } else {
        std::printf("   no Lurn message reached the host\n");
    }
    // Back to the version that the earlier steps left in place, whatever the outcome here.
    SetServerVersion(3);
    // The device's name must appear in the text, so an unrelated message does not pass.
    return result == 0 && message && message->find("Brinco Stick 16GB USB Device") != std::string::npos;
}

// ---- an incident ----

// A file record's incident fields, each behind a 0x1E after the record's
// own text: a file copied to a protected stick, allowed.
std::string IncidentRecordText()
{
    // Fields are told apart by position, so unused ones stay as empty strings; dropping one would
    // shift those behind it. Four empty fields lie between "Stick 16GB" and "Allow", which puts
    // five 0x1E characters in a row there.
    const char* fields[] = {"Removable Media Devices",
                            "Brinco",
                            "Stick 16GB",
                            "",
                            "",
                            "",
                            "",
                            "Allow",
                            "",
                            "1234",
                            "explorer.exe",
                            "",
                            "C:\\Data\\plan.txt",
                            "E:\\plan.txt",
                            "2048",
                            "",
                            "",
                            "",
                            "Copy",
                            "Document",
                            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                            ""};
    std::string text = "File copied to protected media;plan.txt";
    // A separator goes in front of each field rather than between them: 22 fields add 22
    // separators, and as the last field is empty the text ends with one.
    for (const char* field : fields)
        text += std::string("\x1E") + field;
    return text;
}

// The framework's ReportIncident call carries the printed TIBEREvent document
// as its last text.
bool ShowReportedIncident(size_t from)
{
    const std::vector<vornstandin::Call> calls = vornstandin::Calls();
    // Starts at from, the number of calls before the record was written, so that a report from an
    // earlier step is not taken for this one.
    for (size_t i = from; i < calls.size(); ++i) {
        if (calls[i].method != L"ReportIncident")
            continue;
        std::printf("   the framework received through ITIBER (ReportIncident -> 0x%08lx):\n",
                    static_cast<unsigned long>(calls[i].result));
        std::wstring xml = calls[i].args.empty() ? std::wstring() : calls[i].args.back();
        // The quotes around the argument's text are removed only as a pair. Five characters, a
        // quote, abc and a quote, become substr(1, 3), which is abc; the size test keeps a lone
        // quote from matching as both ends.
        if (xml.size() >= 2 && xml.front() == L'"' && xml.back() == L'"')
            xml = xml.substr(1, xml.size() - 2);
        // This first call only measures. With an explicit length no terminating zero is counted,
        // so the string gets exactly the size of the UTF-8 text. An empty text measures 0 and
        // skips the conversion below.
        std::string lines(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, xml.c_str(), static_cast<int>(xml.size()),
                                                                  nullptr, 0, nullptr, nullptr)),
                          '\0');
        if (!lines.empty())
            WideCharToMultiByte(CP_UTF8, 0, xml.c_str(), static_cast<int>(xml.size()), &lines[0],
                                static_cast<int>(lines.size()), nullptr, nullptr);
        demo::PrintLines("   | ", lines);
        return true;
    }
    return false;
}

// The debug log's lines written since the host last looked, those that hold
// one of the words; all of them for none.
std::vector<std::string> NewDebugLogLines(Host& host, const std::vector<const char*>& words)
{
    std::string content;
    std::vector<std::string> lines;
    // A log that cannot be read gives no lines and leaves logShown where it was.
    if (!demo::ReadFileFrom(host.logPath, host.logShown, content))
        return lines;
    // Moves past all bytes read, including lines the filter drops: at 1000 with 250 new bytes it
    // becomes 1250. A caller that ignores the result therefore skips what was logged so far.
    host.logShown += content.size();
    for (size_t at = 0; at < content.size();) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // An empty word list accepts every line; otherwise one matching word is enough.
        bool wanted = words.empty();
        for (const char* word : words)
            wanted = wanted || line.find(word) != std::string::npos;
        if (wanted)
            lines.push_back(line);
        // Steps over the line feed. After a last line without one this lands past the end, and the
        // loop stops.
        at = end + 1;
    }
    return lines;
}

bool IncidentRecord(Host& host)
{
    // The result is dropped on purpose: it moves logShown past the lines of earlier steps, so that
    // only those about this record are shown below.
    NewDebugLogLines(host, {});
    // Taken before the record is written; ShowReportedIncident searches from this index.
    const size_t from = vornstandin::Calls().size();
    const std::string text = IncidentRecordText();
    const HRESULT hr = LOG_VornRecordKAEvent(0x40007, "Device Control", text.c_str(), 2, 4242);
    std::printf("   LOG_VornRecordKAEvent(0x40007: a file operation on protected media, ...) -> 0x%08lx\n",
                static_cast<unsigned long>(hr));
    std::printf("   LOG_commitLog() -> %d\n", LOG_commitLog());
    demo::ShowNewFrameworkCalls(host.callsShown);
    const bool reported = ShowReportedIncident(from);
    if (!reported)
        std::printf("   the report was not handed over: ITIBER received nothing; the document the library built is "
                    "in its debug log:\n");
    // Once the framework has shown the document, the library's own lines about the report suffice.
    const std::vector<const char*> words = reported ? std::vector<const char*>{"[LOG_TIBER_Incident]",
                                                                               "[KA_COM_Forensic_Report]",
                                                                               "[ReportIncident]"}
                                                    : std::vector<const char*>{};
    for (const std::string& line : NewDebugLogLines(host, words))
        std::printf("   debug log | %s\n", line.c_str());
    // Only the export's result decides. Whether the report reached the framework is shown but does
    // not fail the step.
    return hr == S_OK;
}

// ---- a settings round trip ----

bool SettingsRoundTrip(Host& host)
{
    NewDebugLogLines(host, {});
    // The nodes are given pointers to these names and to their child arrays, so the locals must
    // live until SendBlySettings has returned. They are declared before the sender thread, whose
    // destructor joins it.
    BlyStr topName("deviceSettings");
    BlyStr versionName(".version");
    BlyStr policyName("policy");
    BlyStr modeName(".mode");
    BlyStr keyName("DEK");
    BlyStr paramName(".param");
    // Nodes with a dotted name hold a value, the others only children. The second field goes with
    // the kind of value: 1 with a number, 2 with a text, 0 with none.
    BlySettings version = {versionName.c_str(), 1, nullptr, 2, nullptr, 0};
    BlySettings mode = {modeName.c_str(), 2, L"block-unknown", 0, nullptr, 0};
    BlySettings* policyChildren[] = {&mode};
    BlySettings policy = {policyName.c_str(), 0, nullptr, 0, policyChildren, 1};
    BlySettings param = {paramName.c_str(), 2, kDemoKey, 0, nullptr, 0};
    BlySettings* keyChildren[] = {&param};
    BlySettings key = {keyName.c_str(), 0, nullptr, 0, keyChildren, 1};
    BlySettings* topChildren[] = {&version, &policy, &key};
    // The finished tree: deviceSettings over .version, policy and DEK, with .mode under policy and
    // .param, the key, under DEK. It is built from the leaves up because a parent needs its
    // children's addresses, and the last number must match the length of the child array.
    BlySettings top = {topName.c_str(), 0, nullptr, 0, topChildren, 3};

    ServerCommunicator& server = *COM_GetServerCommunicator();
    char* out = nullptr;
    unsigned outLength = 0;
    int result = -1;
    demo::Thread sender([&] { result = SendBlySettings(&top, &out, &outLength); });
    std::printf("   SendBlySettings(deviceSettings version=2, policy mode=block-unknown, DEK param=<key>)\n");
    // Whatever message comes gets the same answer, success and settings with a second key, so the
    // library handles both a key it sends and a key it receives.
    const size_t received = ServeServerMessages(server, sender, [](const ServerMessage&) {
        return std::optional<std::string>(StatusBody("XML_STATUS_SUCCESS") +
                                          "<deviceSettings version=\"3\"><DEK param=\"" + kDemoReplyKey +
                                          "\" /></deviceSettings>");
    });
    std::printf("   SendBlySettings -> %d, the reply (%u bytes):\n", result, outLength);
    if (out)
        demo::PrintLines("   | ", std::string(out, outLength));
    // The buffer goes back to the library only after its text was copied and printed; out is not
    // used afterwards.
    FreeBlySettingsResponse(out);

    // Narrowed because the log is read as bytes. The key's 32 characters and the terminator fit in
    // the 64 bytes.
    char hostKey[64];
    std::snprintf(hostKey, sizeof hostKey, "%ls", kDemoKey);
    bool keyLogged = false;
    for (const std::string& line : NewDebugLogLines(host, {})) {
        std::printf("   debug log | %s\n", line.c_str());
        // Stays true once set, so one line holding either key in full fails the step; without new
        // log lines it stays false.
        keyLogged = keyLogged || line.find(hostKey) != std::string::npos ||
                    line.find(kDemoReplyKey) != std::string::npos;
    }
    std::printf("   a key in the debug log: %s\n", keyLogged ? "YES" : "none, every key masked");
    return result == 0 && received == 1 && !keyLogged;
}

// ---- a feature event ----

template <typename Fn>
Fn Entry(HMODULE module, const char* name)
{
    // The cast checks nothing, so Fn must match the export's real signature. A missing export
    // throws, which RunSteps catches and counts as a failed step.
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!fn)
        throw std::runtime_error(std::string("the stand-in lacks ") + name);
    return fn;
}

bool FeatureEvent(Host& host)
{
    if (!host.features)
        return false;
    const auto registration = Entry<TavkelmisTestGetRegistrationFn>(host.features.get(),
                                                                    "TavkelmisTestGetRegistration");
    const auto fire = Entry<TavkelmisTestFireEventOnThreadFn>(host.features.get(), "TavkelmisTestFireEventOnThread");
    void* context = nullptr;
    TavkelmisEventCallback callback = nullptr;
    const bool registered = registration(&context, &callback) != FALSE;
    std::printf("   the library's adaptor %s a feature-event callback with tavkelmis.dll\n",
                registered ? "registered" : "did not register");
    // A failure value until the callback has run, so an event that was not delivered cannot read
    // as success.
    HRESULT hr = E_UNEXPECTED;
    // Two separate outcomes: fired tells whether the event was delivered, hr what the adaptor's
    // callback returned.
    const bool fired = fire(L"DeviceControl", L"UsbBlocking", 1, L"policy 7", L"enabled", kWaitMs, &hr) != FALSE;
    std::printf("   tavkelmis.dll fired (\"DeviceControl\", \"UsbBlocking\", 1, \"policy 7\", \"enabled\") on its "
                "own thread: %s, the callback returned 0x%08lx\n",
                fired ? "delivered" : "not delivered", static_cast<unsigned long>(hr));
    // Saved first, because ShowNewFrameworkCalls moves callsShown to the end and the search for
    // LogFeatureEvent needs the old start.
    const size_t before = host.callsShown;
    demo::ShowNewFrameworkCalls(host.callsShown);
    bool reached = false;
    const std::vector<vornstandin::Call> calls = vornstandin::Calls();
    for (size_t i = before; i < calls.size(); ++i)
        reached = reached || calls[i].method == L"LogFeatureEvent";
    return registered && fired && hr == S_OK && reached;
}

bool StopAdaptor(Host& host)
{
    COM_StopVornAdaptor();
    std::printf("   COM_StopVornAdaptor()\n");
    demo::ShowNewFrameworkCalls(host.callsShown);
    if (host.features) {
        const auto registration = Entry<TavkelmisTestGetRegistrationFn>(host.features.get(),
                                                                        "TavkelmisTestGetRegistration");
        void* context = nullptr;
        TavkelmisEventCallback callback = nullptr;
        std::printf("   feature-event callback with tavkelmis.dll: %s\n",
                    registration(&context, &callback) ? "still registered" : "removed");
    }
    return true;
}

bool UnregisterServer(Host& host)
{
    const int first = COM_UnregisterServer();
    std::printf("   COM_UnregisterServer() -> %d\n", first);
    demo::ShowNewFrameworkCalls(host.callsShown);
    const int second = COM_UnregisterServer();
    std::printf("   COM_UnregisterServer() again -> %d (no server)\n", second);
    std::printf("   client references the framework still holds: %d\n", vornstandin::ClientReferencesHeld());
    // The step expects 0 while there is a server and 1 once it is gone; the count of client
    // references is only shown.
    return first == 0 && second == 1;
}

// Serves both the LeaveCom step and RunSteps' clean-up after a failed required step. The fields
// are reset, so a second call, or one made before EnterCom, does nothing.
void LeaveComNow(Host& host)
{
    // Revoking needs COM, so it comes before CoUninitialize; afterwards COM no longer holds the
    // address of the factory inside Host.
    if (host.factoryCookie)
        CoRevokeClassObject(host.factoryCookie);
    host.factoryCookie = 0;
    if (host.comEntered)
        CoUninitialize();
    host.comEntered = false;
}

bool LeaveCom(Host& host)
{
    LeaveComNow(host);
    std::printf("   host callback class revoked, CoUninitialize()\n");
    return true;
}

bool ShowDebugLog(Host& host)
{
    // Prints the file from its first byte, including lines that earlier steps showed. An absent or
    // empty log fails the step.
    return demo::PrintFile(host.logPath);
}

bool ShowAdaptorLog(Host& host)
{
    // Passes even when nothing was logged, as PrintLogFolder returns true in that case too.
    return demo::PrintLogFolder(host.adaptorLogDir);
}

// Every call that reached the framework's server object, in order.
bool ShowFrameworkCalls(Host&)
{
    // Takes the whole record, regardless of callsShown, so calls printed after earlier steps
    // appear here again.
    const std::vector<vornstandin::Call> calls = vornstandin::Calls();
    if (calls.empty())
        std::printf("   no call reached the framework\n");
    for (const vornstandin::Call& call : calls)
        std::printf("   | %s -> 0x%08lx\n", demo::Printable(call.text).c_str(),
                    static_cast<unsigned long>(call.result));
    return true;
}

// One telemetry status update through the library's export, and what the
// telemetry library's stand-in received for it. The host holds the stand-in
// itself, so that its record outlives the library's own use of it.
bool TelemetryStatus(Host&)
{
    // A failed load is caught by the Valid test below. standIn is declared before control, so the
    // module is still loaded as long as control exists.
    orva::unique_hmodule standIn(LoadLibraryW((vornstandin::ProgramFolder() + L"\\qvtmis.dll").c_str()));
    const qvtmis_test::Control control(standIn.get());
    if (!control.Valid()) {
        std::printf("   telemetry stand-in not reachable\n");
        return false;
    }
    // Done right before the export is called, so that the calls listed below belong to this one
    // update.
    control.reset();
    const int code = ka_daily_telemetry_str("DeviceControl.Demo", "Running");
    std::printf("   ka_daily_telemetry_str(\"DeviceControl.Demo\", \"Running\") -> %d\n", code);
    for (const qvtmis_test::Call& call : control.Calls()) {
        std::printf("   | %s(", call.entry.c_str());
        if (call.entry != "getDailyEventId")
            std::printf("%ld", static_cast<long>(call.eventId));
        // A missing text is printed as (null), which keeps it apart from an empty one.
        for (const auto& text : call.texts)
            std::printf(", \"%ls\"", text ? text->c_str() : L"(null)");
        std::printf(")\n");
    }
    return code == 0;
}

std::vector<demo::Step<Host>> BuildSteps()
{
    // The order carries dependencies: the framework's server is registered and the feature library
    // loaded before the adaptor connects, COM is entered before COM_Init, and the logs are shown
    // after COM is left. A failed required step ends the run after LeaveComNow, so later steps,
    // the log output among them, do not run; another failure is counted and the run goes on.
    return {
        {"The debug log switch", DebugLogSwitch, false},
        {"Register the framework's server (stand-in)", [](Host&) { return demo::RegisterFramework(); }, true},
        {"Point the logging library at the adaptor's log folder", PointAdaptorLog, false},
        {"The library, linked through its import library", LibraryLoaded, true},
        {"Load the feature-state library (stand-in)", LoadFeatureStandIn, false},
        {"Enter COM, register the host's callback class", EnterCom, true},
        {"COM_Init", ComInit, true},
        {"COM_InitClient", ComInitClient, false},
        {"COM_NotifyVornAdaptorForRunning: the library's adaptor connects", NotifyAdaptor, true},
        {"COM_InitServer: the export link registers the host's callback object", InitServer, true},
        {"Server version and flags", VersionAndFlags, false},
        {"Machine GUID, user SID and a sync", IdentityAndSync, false},
        {"Audit records written and committed", AuditRecords, false},
        {"A message through ServerCommunicator, taken out and answered the host's way", ServerCommunicatorRoundTrip,
         false},
        {"A message through KA_VORN_Communicator, taken out and answered the host's way", VornCommunicatorRoundTrip,
         false},
        {"A device event, server version 3: StoreDevice and LogDeviceEvent answered by the host", DeviceEventVersion3,
         false},
        {"A device event, server version 2: the Lurn route through KA_VORN_Communicator", DeviceEventOtherVersion,
         false},
        {"An audit record that qualifies as an incident", IncidentRecord, false},
        {"A settings round trip through SendBlySettings, the key masked in the debug log", SettingsRoundTrip, false},
        {"A feature event reaches the framework through the library's adaptor", FeatureEvent, false},
        {"COM_StopVornAdaptor", StopAdaptor, false},
        {"COM_UnregisterServer", UnregisterServer, false},
        {"Leave COM", LeaveCom, true},
        {"Debug log written by the library", ShowDebugLog, false},
        {"Adaptor log written through the logging library", ShowAdaptorLog, false},
        {"Calls the framework's server received", ShowFrameworkCalls, false},
        {"Telemetry status through the telemetry library (stand-in)", TelemetryStatus, false},
    };
}

}  // namespace

int main()
{
    // Unbuffered, so lines from the host and its threads appear as they are printed, and none is
    // lost in a buffer if the process ends abruptly.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Host host;
    // LeaveComNow is called here only after a failed required step; on a full run the LeaveCom
    // step has done that work. The exit code is 0 only when no step failed, required or not.
    return demo::RunSteps<Host>(host, BuildSteps(), LeaveComNow);
}
