/*
 * Runs the host service as a separate COM server process and points the tests' control functions
 * at it. A LocalStandin takes a cross-process lock, registers the classes and proxy/stub DLLs,
 * loads the remote library and then attaches: it activates the steering object, opens the server's
 * process and switches the shared module slot to the remote library. Kill and Stop both detach
 * before they wait for the process to end, and WaitForRestart attaches again to a successor.
 */
#include "local_server.h"

#include <psapi.h>

#include <atlbase.h>

#include "interfaces/vornframework.h"
#include "standins/vornserver/control.h"
#include "standins/vornserver/localserver/remote.h"

namespace orva::test {
namespace {

constexpr wchar_t kImageName[] = L"IVORNServerHostService.exe";
// The exit code of a host service process ended as in a crash.
constexpr UINT kCrashExitCode = 0xDEAD;

HRESULT RegisterProxyDll(const std::wstring& name)
{
    const orva::unique_hmodule dll(LoadLibraryW((vornstandin::ProgramFolder() + L"\\" + name).c_str()));
    if (!dll)
        return HRESULT_FROM_WIN32(GetLastError());
    using Register = HRESULT(STDAPICALLTYPE*)();
    const auto reg = reinterpret_cast<Register>(
        reinterpret_cast<void*>(GetProcAddress(dll.get(), "DllRegisterServer")));
    return reg ? reg() : E_NOINTERFACE;
}

template <class F>
F* Export(HMODULE module, const char* name)
{
    return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The steering object of the running server, started by COM when none runs.
HRESULT Steering(CComPtr<IVornStandinControl>& control)
{
    // CoCreateInstance overwrites the pointer, so a reference still held here would leak.
    control.Release();
    return CoCreateInstance(CLSID_VornStandinControl, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IVornStandinControl),
                            reinterpret_cast<void**>(&control));
}

bool WaitForExit(HANDLE process, DWORD timeoutMs)
{
    return process && WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace

std::wstring HostServicePath()
{
    return vornstandin::ProgramFolder() + L"\\" + kImageName;
}

HRESULT RegisterProxyStubs()
{
    // The static runs the registration on the first call; later calls get the same result, a
    // failure included.
    static HRESULT result = [] {
        HRESULT hr = RegisterProxyDll(L"vornframework_ps.dll");
        if (SUCCEEDED(hr))
            hr = RegisterProxyDll(L"vornstandin_control_ps.dll");
        return hr;
    }();
    return result;
}

std::vector<DWORD> HostServiceProcesses()
{
    std::vector<DWORD> ids(1024, 0);
    DWORD bytes = 0;
    if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes))
        return {};
    // EnumProcesses reports bytes, not ids: 400 bytes are 100 ids of 4 bytes.
    ids.resize(bytes / sizeof(DWORD));
    std::vector<DWORD> found;
    for (DWORD id : ids) {
        const orva::unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
        // A process that has ended or denies access is passed over.
        if (!process)
            continue;
        wchar_t path[MAX_PATH] = {};
        DWORD length = MAX_PATH;
        if (!QueryFullProcessImageNameW(process.get(), 0, path, &length))
            continue;
        const std::wstring whole(path, length);
        const size_t slash = whole.find_last_of(L"\\/");
        // Compares just the file name, ignoring case: in "C:\t\a.exe" the last slash is at 4, so
        // the name starts at 5.
        if (_wcsicmp(whole.substr(slash == std::wstring::npos ? 0 : slash + 1).c_str(), kImageName) == 0)
            found.push_back(id);
    }
    return found;
}

HostServiceLock::HostServiceLock(DWORD timeoutMs)
    : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\OrvaHostServiceProcess"))
{
    if (!mutex_)
        return;
    const DWORD wait = WaitForSingleObject(mutex_.get(), timeoutMs);
    // An abandoned mutex is owned as well: its last holder ended without releasing it.
    held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

HostServiceLock::~HostServiceLock()
{
    if (held_)
        ReleaseMutex(mutex_.get());
}

// lock_ is declared before the registrations, so its wait comes first and its release last. In the
// body each step runs only if those before it succeeded, which leaves the first failure in
// result_.
LocalStandin::LocalStandin(const GUID& clsid, bool quoted)
    : steeringClass_(CLSID_VornStandinControl, vornstandin::ServerValue::LocalServer32, HostServicePath()),
      servedClass_(clsid,
                   quoted ? vornstandin::ServerValue::LocalServer32Quoted : vornstandin::ServerValue::LocalServer32,
                   HostServicePath()),
      clsid_(clsid)
{
    result_ = lock_.Held() ? steeringClass_.Result() : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    if (SUCCEEDED(result_))
        result_ = servedClass_.Result();
    if (SUCCEEDED(result_))
        result_ = RegisterProxyStubs();
    if (SUCCEEDED(result_)) {
        remote_.reset(LoadLibraryW((vornstandin::ProgramFolder() + L"\\vornstandin_remote.dll").c_str()));
        if (!remote_)
            result_ = HRESULT_FROM_WIN32(GetLastError());
    }
    if (SUCCEEDED(result_))
        result_ = Attach();
}

LocalStandin::~LocalStandin()
{
    // Must come before the library is freed, because Detach calls an export of it.
    Stop();
    remote_.reset();
}

HRESULT LocalStandin::Attach()
{
    CComPtr<IVornStandinControl> control;
    HRESULT hr = Steering(control);
    if (FAILED(hr))
        return hr;
    hr = control->Serve(clsid_);
    if (FAILED(hr))
        return hr;
    DWORD pid = 0;
    hr = control->ProcessId(&pid);
    if (FAILED(hr))
        return hr;
    process_.reset(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    if (!process_)
        return HRESULT_FROM_WIN32(GetLastError());
    pid_ = pid;
    // Process and control are stored before the remote library is attached, so Stop can still end
    // the server if that step fails.
    control_ = control;
    hr = Export<decltype(VornRemote_Attach)>(remote_.get(), "VornRemote_Attach")(control);
    if (FAILED(hr))
        return hr;
    // A saved module is kept when Attach runs twice without a Detach, as it can in WaitForRestart;
    // the slot then holds the remote library already.
    if (!previousModule_)
        previousModule_ = vornstandin::ModuleSlot();
    vornstandin::ModuleSlot() = remote_.get();
    return S_OK;
}

void LocalStandin::Detach()
{
    control_.Release();
    if (remote_)
        Export<decltype(VornRemote_Attach)>(remote_.get(), "VornRemote_Attach")(nullptr);
    // Leaves the slot alone if nothing was saved and it points elsewhere, as when construction
    // failed before attaching.
    if (previousModule_ || vornstandin::ModuleSlot() == remote_.get())
        vornstandin::ModuleSlot() = previousModule_;
    previousModule_ = nullptr;
}

bool LocalStandin::Kill(DWORD timeoutMs)
{
    // Keeps a reference of its own, since Detach drops control_ and Crash is still to be called.
    CComPtr<IVornStandinControl> control = control_;
    Detach();
    if (!process_)
        return true;
    // Revoked first (see Crash in vornstandin_control.idl), then ended from
    // outside.
    const HRESULT revoked = control ? control->Crash() : E_POINTER;
    // Let go while the server still runs, so that no release goes to an ended process. pid_ keeps
    // its value and can serve as oldPid for WaitForRestart.
    control.Release();
    TerminateProcess(process_.get(), kCrashExitCode);
    const bool ended = WaitForExit(process_.get(), timeoutMs);
    process_.reset();
    return SUCCEEDED(revoked) && ended;
}

DWORD LocalStandin::WaitForRestart(DWORD oldPid, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        for (DWORD pid : HostServiceProcesses()) {
            if (pid == oldPid)
                continue;
            // Only once it serves its classes: before, the steering's
            // activation would start a second process.
            const orva::unique_event ready(
                OpenEventW(SYNCHRONIZE, FALSE, vornstandin::HostServiceReadyEventName(pid).c_str()));
            if (!ready)
                continue;
            // A running server that serves the steering class: attach to it.
            if (SUCCEEDED(Attach()) && pid_ != oldPid)
                return pid_;
        }
        // Tested after a full scan, so a limit of 0 still looks once. The unsigned difference
        // survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        if (GetTickCount() - start >= timeoutMs)
            return 0;
        // Polled: nothing signals the start of a process started by COM.
        const orva::unique_event never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        WaitForSingleObject(never.get(), 50);
    }
}

bool LocalStandin::Stop(DWORD timeoutMs)
{
    if (control_)
        control_->Exit();
    Detach();
    // Nothing is left to wait for after a Kill or an earlier Stop, so the destructor can call this
    // again.
    if (!process_)
        return true;
    const bool exited = WaitForExit(process_.get(), timeoutMs);
    if (!exited) {
        TerminateProcess(process_.get(), 1);
        // Termination is asynchronous, hence a second wait; with 20000 the two can take 40 seconds
        // together. The result stays false.
        WaitForExit(process_.get(), timeoutMs);
    }
    process_.reset();
    return exited;
}

}  // namespace orva::test
