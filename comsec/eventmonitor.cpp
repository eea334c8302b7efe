#include "comsec/eventmonitor.h"

#include <boost/format.hpp>

#include <utility>

#include "common/caught_exception.h"
#include "common/sentrel.h"
#include "common/win32helpers.h"
#include "comsec/trace.h"

namespace comsec {
namespace {

// File and folder names, attributes, size, last write, creation and security.
// Last-access changes are left out: the validity check's own read of the
// binary, and its loading, would trip them.
constexpr DWORD kFolderFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                                FILE_NOTIFY_CHANGE_SECURITY;
// Names, attributes, values and security, of the key and all below it.
constexpr DWORD kKeyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                             REG_NOTIFY_CHANGE_SECURITY;

constexpr DWORD kFailed = static_cast<DWORD>(E_FAIL);

}  // namespace

// The part of a watch that its thread uses. The thread holds its own handles
// on the stop event and the key, so that nothing it waits on is closed under it.
struct CEventMonitor::Watch {
    enum Arming { Pending, Armed, Failed };

    std::atomic<bool> changed{false};
    std::atomic<int> arming{Pending};
    HandleWrapper armedEvent;
    HandleWrapper stopEvent;
    CRegKey key;
    std::wstring serverPath;
    SECURITY_ATTRIBUTES* attributes = nullptr;
    std::function<DWORD(DWORD, const HANDLE*)> wait;

    HANDLE OpenDirChangeHandle() const;
    HANDLE CreateRegistryChangeEvent() const;
    DWORD Run() noexcept;
    void Arm(Arming result) noexcept;
    DWORD Fail() noexcept;
};

HANDLE CEventMonitor::Watch::OpenDirChangeHandle() const
{
    const std::wstring folder = GetPathDirectory(serverPath);
    if (folder.empty())
        return INVALID_HANDLE_VALUE;
    return FindFirstChangeNotificationW(folder.c_str(), FALSE, kFolderFilter);
}

HANDLE CEventMonitor::Watch::CreateRegistryChangeEvent() const
{
    HandleWrapper event(CreateEventW(attributes, TRUE, FALSE, nullptr));
    if (!event)
        return nullptr;
    if (RegNotifyChangeKeyValue(key, TRUE, kKeyFilter, event.Get(), TRUE) != ERROR_SUCCESS)
        return nullptr;
    return event.Detach();
}

void CEventMonitor::Watch::Arm(Arming result) noexcept
{
    int pending = Pending;
    if (arming.compare_exchange_strong(pending, result))
        SetEvent(armedEvent.Get());
}

// A watch that failed is never read as no change.
DWORD CEventMonitor::Watch::Fail() noexcept
{
    changed = true;
    Arm(Failed);
    return kFailed;
}

DWORD CEventMonitor::Watch::Run() noexcept
{
    try {
        CloseFileChangeHandleWrapper folder(OpenDirChangeHandle());
        if (!folder)
            return Fail();
        HandleWrapper registry(CreateRegistryChangeEvent());
        if (!registry)
            return Fail();
        Arm(Armed);

        const HANDLE handles[] = {stopEvent.Get(), folder.Get(), registry.Get()};
        const DWORD result = wait ? wait(3, handles) : WaitForMultipleObjects(3, handles, FALSE, INFINITE);
        switch (result) {
        case WAIT_OBJECT_0:
            // The creator stops the watch before it reads the flag: a change
            // signalled before the stop must still count.
            if (WaitForMultipleObjects(2, handles + 1, FALSE, 0) != WAIT_TIMEOUT)
                changed = true;
            return 0;
        case WAIT_OBJECT_0 + 1:
        case WAIT_OBJECT_0 + 2:
            changed = true;
            return 0;
        default:
            return Fail();
        }
    } catch (...) {
        // The thread's exit code stays the watch's own failure code; the kind
        // of exception only chooses the trace text.
        const orva::CaughtException caught = orva::ClassifyCaughtException();
        if (*caught.what)
            TraceNoThrow([&] { return (boost::wformat(L"std::exception():  %1%") % ToWide(caught.what)).str(); });
    }
    return Fail();
}

CEventMonitor::CEventMonitor() : CEventMonitor(MonitorOptions{}) {}

CEventMonitor::CEventMonitor(MonitorOptions options) : options_(std::move(options)), clsid_(GUID_NULL), iid_(GUID_NULL)
{
}

CEventMonitor::~CEventMonitor()
{
    if (thread_)
        Stop();
}

bool CEventMonitor::StartMonitor(const GUID& clsid, const GUID& iid)
{
    // A watch that exists is left as it is, with its registration, key and flag.
    if (thread_ || stopEvent_)
        return false;
    watch_.reset();
    clsid_ = clsid;
    iid_ = iid;
    server_ = FindServer(clsid);
    if (server_.path.empty())
        return false;
    if (!OpenClsidKey(clsid, key_))
        return false;
    if (!StartThread())
        return false;
    // The registration was read before the watch was armed. Read again under
    // the watch, another answer means it moved in between: the binary about to
    // be checked is not the one COM would activate.
    if (FindServer(clsid) != server_) {
        watch_->changed = true;
        return false;
    }
    return true;
}

bool CEventMonitor::StartThread()
{
    if (thread_ || stopEvent_)
        return false;
    SECURITY_ATTRIBUTES* attributes = SentrelGetSecurityAttributes();
    stopEvent_.Reset(CreateEventW(attributes, TRUE, FALSE, nullptr));
    if (!stopEvent_)
        return false;

    auto watch = std::make_shared<Watch>();
    watch->attributes = attributes;
    watch->serverPath = server_.path;
    watch->wait = options_.wait;
    watch->armedEvent.Reset(CreateEventW(attributes, TRUE, FALSE, nullptr));
    HANDLE stopCopy = nullptr;
    if (!watch->armedEvent || !DuplicateHandle(GetCurrentProcess(), stopEvent_.Get(), GetCurrentProcess(), &stopCopy, 0,
                                               FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    watch->stopEvent.Reset(stopCopy);
    if (key_.m_hKey)
        watch->key.Open(key_, L"", KEY_READ);
    watch_ = watch;

    auto parameter = std::make_unique<std::shared_ptr<Watch>>(watch);
    DWORD threadId = 0;
    thread_.Reset(SentrelCreateNamedThread(attributes, 0, &CEventMonitor::ThreadProc, parameter.get(), 0, &threadId,
                                           "COMSecEventMon"));
    if (!thread_)
        return false;
    parameter.release();  // the thread owns it now

    // The check and the activation must run watched: wait until the thread has
    // armed both watches, or has given up, or has ended.
    const HANDLE armedOrEnded[] = {watch->armedEvent.Get(), thread_.Get()};
    WaitForMultipleObjects(2, armedOrEnded, FALSE, options_.armTimeoutMs);
    if (watch->arming != Watch::Armed) {
        watch->changed = true;
        return false;
    }
    return true;
}

DWORD WINAPI CEventMonitor::ThreadProc(void* watch)
{
    if (!watch)
        return ERROR_INVALID_PARAMETER;
    std::unique_ptr<std::shared_ptr<Watch>> owned(static_cast<std::shared_ptr<Watch>*>(watch));
    return (*owned)->Run();
}

void CEventMonitor::StopMonitor()
{
    if (!stopEvent_)
        return;
    if (thread_) {
        SetEvent(stopEvent_.Get());
        const DWORD result = WaitForSingleObject(thread_.Get(), options_.stopTimeoutMs);
        if (result != WAIT_OBJECT_0) {
            // What the watch saw is unknown until it ends: count it as a change.
            if (watch_)
                watch_->changed = true;
            TraceNoThrow(
                [&] { return (boost::wformat(L"CEventMonitor::StopMonitor():  wait result = %1%") % result).str(); });
        }
        DWORD exitCode = kFailed;
        if (!GetExitCodeThread(thread_.Get(), &exitCode)) {
            const DWORD error = GetLastError();
            TraceNoThrow([&] { return FormatWin32Error(L"comsec::CEventMonitor() GetExitCodeThread", error); });
        } else if (exitCode != 0) {
            TraceNoThrow([&] {
                return (boost::wformat(L"comsec::CEventMonitor() GetExitCodeThread returned %1%") % exitCode).str();
            });
        }
    }
    // Never terminated: a thread still running keeps its watch alive itself.
    thread_.Close();
    stopEvent_.Close();
}

bool CEventMonitor::IsChanged() const
{
    return watch_ && watch_->changed;
}

LONG CEventMonitor::Stop()
{
    StopMonitor();
    const LONG closed = key_.Close();
    clsid_ = GUID_NULL;
    iid_ = GUID_NULL;
    return closed;
}

}  // namespace comsec
