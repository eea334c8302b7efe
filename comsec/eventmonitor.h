#pragma once
// Watches, for the length of one activation, what would have to change for
// another binary to take the registered server's place: the folder of the
// server binary and the class's registry key with everything below it.
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <atlbase.h>

#include "comsec/handlewrapper.h"
#include "comsec/serverregistration.h"

namespace comsec {

struct MonitorOptions {
    // How long StartMonitor waits for the watch thread to arm its watch.
    DWORD armTimeoutMs = 90000;
    // How long StopMonitor waits for the watch thread to end.
    DWORD stopTimeoutMs = 90000;
    // The watch thread's one wait on (stop event, folder, registry event);
    // empty: WaitForMultipleObjects for any of them, without limit.
    std::function<DWORD(DWORD count, const HANDLE* handles)> wait;
};

class CEventMonitor {
public:
    CEventMonitor();
    explicit CEventMonitor(MonitorOptions options);
    ~CEventMonitor();
    CEventMonitor(const CEventMonitor&) = delete;
    CEventMonitor& operator=(const CEventMonitor&) = delete;

    // Reads the class's server registration, opens its key and starts the watch
    // thread; true only once the thread has armed both watches and the
    // registration is still the one read.
    bool StartMonitor(const GUID& clsid, const GUID& iid);
    // Ends the watch and closes both handles. A change signalled before the
    // stop is still counted, and so is a thread that does not end in time.
    void StopMonitor();
    bool IsChanged() const;
    // StopMonitor, then closes the key and clears both GUIDs; the key's close result.
    LONG Stop();
    // The event-and-thread tail of StartMonitor.
    bool StartThread();
    // The watch thread; its parameter is the watch it shares with the monitor.
    static DWORD WINAPI ThreadProc(void* watch);

    // The registration read by StartMonitor: the binary to check and activate.
    const ServerRegistration& Server() const { return server_; }

private:
    struct Watch;

    MonitorOptions options_;
    // What the watch thread touches lives here, owned jointly by the monitor and
    // the thread, so a thread that outlives the monitor writes nothing freed.
    std::shared_ptr<Watch> watch_;
    GUID clsid_;
    GUID iid_;
    ServerRegistration server_;
    CRegKey key_;
    HandleWrapper thread_;
    HandleWrapper stopEvent_;
};

}  // namespace comsec
