// The demo module: one of the suite's modules that links the adaptor itself
// (Kelm 13, its own notification peer), against the framework's stand-in:
// it connects, the framework dies and comes back, the adaptor reconnects on
// its next cycle, a Kelm message goes out and is answered, a payload is
// pulled by the framework, and it stops; then what the adaptor logged.
#include "demo/demo_steps.h"
#include "vornadaptor/vornadaptor.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// A folder of the module's own, apart from the host's adaptor log.
constexpr char kAdaptorLogDir[] = "%ALLUSERSPROFILE%\\Kestrova\\Logs\\ModuleAdaptor";

// The notification peer of the module; it reports what the adaptor tells it.
class DemoPeer final : public VornNotificationPeer {
public:
    void OnConnect() override { std::printf("   peer: OnConnect\n"); }
    void OnAdaptorError(long hr, const CString& message) override
    {
        std::printf("   peer: OnAdaptorError 0x%08lx %ls\n", static_cast<unsigned long>(hr), message.GetString());
    }
    void OnBrokenConnection() override { std::printf("   peer: OnBrokenConnection\n"); }
};

struct Module {
    bool comEntered = false;
    std::string adaptorLogDir;
    DemoPeer peer;
    std::unique_ptr<VornAdaptor> adaptor;
    size_t callsShown = 0;
};

// The logging library writes each named logger of the adaptor to
// "<name>.log" in the folder that SCRIVEL_LOG_DIR names.
bool PointAdaptorLog(Module& module)
{
    module.adaptorLogDir = demo::Expand(kAdaptorLogDir);
    const bool set = SetEnvironmentVariableA("SCRIVEL_LOG_DIR", module.adaptorLogDir.c_str()) != FALSE;
    std::printf("   SCRIVEL_LOG_DIR = %s: %s\n", module.adaptorLogDir.c_str(), set ? "set" : "failed");
    return set;
}

bool EnterCom(Module& module)
{
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    module.comEntered = SUCCEEDED(hr);
    std::printf("   CoInitializeEx(multithreaded) -> 0x%08lx\n", static_cast<unsigned long>(hr));
    return module.comEntered;
}

// A short monitor cycle for the demo (the shipped one is 30 s).
bool AdaptorConnects(Module& module)
{
    vornstandin::Reset();
    module.callsShown = 0;
    module.adaptor = std::make_unique<VornAdaptor>();
    VornAdaptor::Seams seams;
    seams.period = std::chrono::milliseconds(500);
    module.adaptor->SetSeams(seams);
    ProviderInfo info(L"demo-module");
    info.Properties.Add(L"version", L"1.0");
    info.Notifications.Add(L"ready");
    std::printf("   CollectProviderInfo before connecting -> 0x%08lx (saved, sent on connection)\n",
                static_cast<unsigned long>(module.adaptor->CollectProviderInfo(info)));
    const HRESULT hr = module.adaptor->Init(13, &module.peer);
    std::printf("   Init(13, peer) -> 0x%08lx, cookie %lu\n", static_cast<unsigned long>(hr),
                static_cast<unsigned long>(module.adaptor->GetRegistrationCookie()));
    demo::ShowNewFrameworkCalls(module.callsShown);
    return SUCCEEDED(hr);
}

bool FrameworkDiesAdaptorReconnects(Module& module)
{
    if (!module.adaptor)
        return false;
    const size_t registered = vornstandin::CallsOf(L"Register").size();
    vornstandin::Die(0);
    std::printf("   the framework's server died (its objects answer 0x800706BA)\n");
    vornstandin::ComeBack();
    std::printf("   the framework's server came back (new objects only)\n");
    const bool again = vornstandin::WaitForCalls(L"Register", static_cast<int>(registered) + 1, 20000);
    std::printf("   the adaptor's next cycle %s\n", again ? "reconnected" : "did not reconnect within 20 s");
    demo::ShowNewFrameworkCalls(module.callsShown);
    return again;
}

// One Kelm message answered by the framework, and one payload the framework
// pulls after the module collected it.
bool KelmMessageAndPayload(Module& module)
{
    if (!module.adaptor)
        return false;
    CSimpleArray<MessageTransportProps> messages;
    MessageTransportProps status;
    status.SetAll(L"DemoStatus", L"HTTPS", 443, L"DEVICE", L"/status");
    messages.Add(status);
    module.adaptor->SetSupportedKelmMessages(messages);
    vornstandin::SetKelmResponse(L"{\"state\":\"ok\"}", 200, 0, L"", L"Etag=demo-1");
    std::printf("   the framework will answer DemoStatus with HTTP 200, {\"state\":\"ok\"}, Etag=demo-1\n");
    PayloadRequest request(L"DemoStatus");
    request.SetDestination(L"INTERNAL");
    request.SetData(L"{\"ask\":\"state\"}");
    MessageResponse response;
    const HRESULT sent = module.adaptor->SendKelmMessage(request, response);
    std::printf("   SendKelmMessage(DemoStatus, {\"ask\":\"state\"}) -> 0x%08lx: HTTP %d, data %ls, Etag %ls\n",
                static_cast<unsigned long>(sent), response.GetHttpCode(), response.GetData().GetString(),
                response.GetHeader(L"Etag").GetString());
    demo::ShowNewFrameworkCalls(module.callsShown);

    vornstandin::SetPullOnPayloadPoll(true);
    const HRESULT collected = module.adaptor->CollectPayload(L"DemoPayload", L"status: ready");
    std::printf("   CollectPayload(DemoPayload, \"status: ready\") -> 0x%08lx\n",
                static_cast<unsigned long>(collected));
    const bool pulled = vornstandin::WaitForCalls(L"client.PullData", 1, 20000);
    vornstandin::SetPullOnPayloadPoll(false);
    std::printf("   the framework %s\n", pulled ? "pulled the payload" : "did not pull within 20 s");
    demo::ShowNewFrameworkCalls(module.callsShown);
    return SUCCEEDED(sent) && SUCCEEDED(collected) && pulled;
}

bool AdaptorStops(Module& module)
{
    if (!module.adaptor)
        return false;
    const HRESULT hr = module.adaptor->Stop();
    std::printf("   Stop() -> 0x%08lx\n", static_cast<unsigned long>(hr));
    module.adaptor.reset();
    demo::ShowNewFrameworkCalls(module.callsShown);
    std::printf("   client references the framework still holds: %d\n", vornstandin::ClientReferencesHeld());
    return SUCCEEDED(hr);
}

void LeaveComNow(Module& module)
{
    module.adaptor.reset();
    if (module.comEntered)
        CoUninitialize();
    module.comEntered = false;
}

bool LeaveCom(Module& module)
{
    LeaveComNow(module);
    std::printf("   CoUninitialize()\n");
    return true;
}

bool ShowAdaptorLog(Module& module)
{
    return demo::PrintLogFolder(module.adaptorLogDir);
}

std::vector<demo::Step<Module>> BuildSteps()
{
    return {
        {"Register the framework's server (stand-in)", [](Module&) { return demo::RegisterFramework(); }, true},
        {"Point the logging library at the module's adaptor log folder", PointAdaptorLog, false},
        {"Enter COM", EnterCom, true},
        {"The module's adaptor connects to the framework", AdaptorConnects, true},
        {"The framework dies; the adaptor reconnects on its next cycle", FrameworkDiesAdaptorReconnects, false},
        {"A Kelm message round trip and a payload the framework pulls", KelmMessageAndPayload, false},
        {"The adaptor stops", AdaptorStops, false},
        {"Leave COM", LeaveCom, true},
        {"Adaptor log written through the logging library", ShowAdaptorLog, false},
    };
}

}  // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Module module;
    return demo::RunSteps<Module>(module, BuildSteps(), LeaveComNow);
}
