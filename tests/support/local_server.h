#pragma once
// The framework stand-in as a real local server for a test:
// IVORNServerHostService.exe, started by COM from a "LocalServer32"
// registration, its calls marshalled by the proxy/stub DLLs built from the
// IDL files.
//
//     orva::test::LocalStandin server;          // registers, starts, steers
//     ASSERT_EQ(server.Result(), S_OK);
//     vornstandin::Reset();                     // reaches the server's process
//     ... SecureCreateInstance(CLSID_VORNServer, ...) ...
//     // the destructor tells the server to exit and waits for it
//
// While one exists, control.h's wrappers (vornstandin::Reset, CallsOf, Die,
// ...) talk to the server process (through vornstandin_remote.dll); before
// and after, to the in-process vornserver.dll. It holds the registrations of
// the steering class and of the served class, and with them their
// cross-process locks, so that two test programs never share one server.
// Create it and end it on one thread, in the multithreaded apartment.
#include <windows.h>

#include <string>
#include <vector>

#include <atlbase.h>

#include "common/unique_handle.h"
#include "standins/vornserver/registration.h"
#include "vornstandin_control.h"

namespace orva::test {

// IVORNServerHostService.exe beside the test program.
std::wstring HostServicePath();

// Registers the proxy/stub DLLs of the framework's interfaces and of the
// steering interface (their DllRegisterServer); once per program.
HRESULT RegisterProxyStubs();

// The process ids of the running processes with the host service's image name.
std::vector<DWORD> HostServiceProcesses();

// While one is held, no test program runs a host service process of its own
// (every LocalStandin holds one): for tests that look for processes by the
// host service's image name. A mutex: create and end it on one thread.
class HostServiceLock {
public:
    explicit HostServiceLock(DWORD timeoutMs = 300000);
    ~HostServiceLock();
    HostServiceLock(const HostServiceLock&) = delete;
    HostServiceLock& operator=(const HostServiceLock&) = delete;
    bool Held() const { return held_; }

private:
    orva::unique_mutex mutex_;
    bool held_ = false;
};

class LocalStandin {
public:
    // Serves clsid (registered under "LocalServer32" as the host service,
    // quoted when quoted is set) in a server started for this object.
    explicit LocalStandin(const GUID& clsid, bool quoted = false);
    ~LocalStandin();
    LocalStandin(const LocalStandin&) = delete;
    LocalStandin& operator=(const LocalStandin&) = delete;

    // S_OK when the server runs and is steered.
    HRESULT Result() const { return result_; }
    DWORD ProcessId() const { return pid_; }

    // Ends the server process at once, as a crash would (the steering is
    // detached): its objects are never released, calls on them fail. Its
    // class registrations are revoked first (see Crash in
    // vornstandin_control.idl: a process killed from outside stays
    // registered in Wine's rpcss, and COM would never start the server again
    // in this prefix). True when it ended within timeoutMs.
    bool Kill(DWORD timeoutMs = 20000);
    // After an activation reached a server started anew by COM (once the old
    // one was killed): waits until a host service process other than oldPid
    // serves its classes, then steers that one. Its process id, 0 at the limit.
    DWORD WaitForRestart(DWORD oldPid, DWORD timeoutMs = 20000);
    // Tells the server to exit and waits for its process (at most timeoutMs,
    // then it is terminated). True when it exited by itself.
    bool Stop(DWORD timeoutMs = 20000);

private:
    HRESULT Attach();
    void Detach();

    HostServiceLock lock_;
    vornstandin::ScopedServerRegistration steeringClass_;
    vornstandin::ScopedServerRegistration servedClass_;
    GUID clsid_;
    HRESULT result_ = E_FAIL;
    DWORD pid_ = 0;
    orva::unique_handle process_;
    CComPtr<IVornStandinControl> control_;
    orva::unique_hmodule remote_;
    HMODULE previousModule_ = nullptr;
};

}  // namespace orva::test
