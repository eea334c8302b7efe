#include "vornadaptor/clientbridge.h"

#include "common/unique_handle.h"
#include "vornadaptor/catchboundary.h"
#include "vornadaptor/policyinfo.h"
#include "vornadaptor/vornadaptor.h"
#include "vornadaptor/vornlog.h"
#include "vornadaptor/vornnotificationpeer.h"
#include "vornadaptor/worker.h"

#include <atlbase.h>
#include <atlsafe.h>
#include <atlsimpcoll.h>
#include <atlstr.h>
#include <oleauto.h>
#include <process.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace clientbridge_detail {

// Holds an SRW lock exclusively for its lifetime. The bridge keeps to Win32
// locks: its methods run on the framework's threads and its own.
class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK& lock) : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&m_lock); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK& m_lock;
};

// Counts the calls that use the peer or the adaptor outside the bridge's lock
// (payload pulls, incident reports, operation threads), so that whoever takes
// them away can wait for those calls to finish; keeps the operation threads,
// so that tearing down also waits for them to end (their code must stay loaded
// until then). A thread never waits for itself: a peer that stops the adaptor
// from inside a delivery must not deadlock.
class CallsInFlight {
public:
    // A call that will use peer (null: the adaptor only) has started.
    void Enter(VornNotificationPeer* peer)
    {
        ExclusiveLock hold(m_lock);
        ++m_calls[peer];
    }

    void Leave(VornNotificationPeer* peer)
    {
        {
            ExclusiveLock hold(m_lock);
            auto found = m_calls.find(peer);
            if (found != m_calls.end() && --found->second == 0)
                m_calls.erase(found);
        }
        WakeAllConditionVariable(&m_changed);
    }

    void WaitForPeer(VornNotificationPeer* peer)
    {
        WaitUntil([&] {
            auto found = m_calls.find(peer);
            return found == m_calls.end() || found->second <= OwnCalls(peer, false);
        });
    }

    // A started operation thread.
    void AddThread(orva::unique_handle thread) noexcept
    {
        ExclusiveLock hold(m_lock);
        m_threads.erase(std::remove_if(m_threads.begin(), m_threads.end(),
                                       [](const orva::unique_handle& t) {
                                           return WaitForSingleObject(t.get(), 0) == WAIT_OBJECT_0;
                                       }),
                        m_threads.end());
        try {
            m_threads.push_back(std::move(thread));
        } catch (...) {
            // Out of memory: this one thread goes unwaited.
        }
    }

    // Waits until no call is in flight and every operation thread has ended.
    void WaitForAll()
    {
        WaitUntil([&] {
            int total = 0;
            for (auto& entry : m_calls)
                total += entry.second;
            return total <= OwnCalls(nullptr, true);
        });
        std::vector<orva::unique_handle> threads;
        {
            ExclusiveLock hold(m_lock);
            threads.swap(m_threads);
        }
        for (auto& thread : threads) {
            if (GetThreadId(thread.get()) != GetCurrentThreadId())
                WaitForSingleObject(thread.get(), INFINITE);
        }
    }

    // Marks the calling thread as running a counted call.
    class Inside {
    public:
        Inside(CallsInFlight* calls, VornNotificationPeer* peer) : m_calls(calls), m_peer(peer)
        {
            ExclusiveLock hold(m_calls->m_lock);
            m_calls->m_inside.push_back({GetCurrentThreadId(), m_peer});
        }
        ~Inside()
        {
            ExclusiveLock hold(m_calls->m_lock);
            auto& inside = m_calls->m_inside;
            auto mine = std::find_if(inside.rbegin(), inside.rend(), [&](const Mark& mark) {
                return mark.thread == GetCurrentThreadId() && mark.peer == m_peer;
            });
            if (mine != inside.rend())
                inside.erase(std::next(mine).base());
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        CallsInFlight* m_calls;
        VornNotificationPeer* m_peer;
    };

private:
    struct Mark {
        DWORD thread;
        VornNotificationPeer* peer;
    };

    template <class Done>
    void WaitUntil(Done done)
    {
        ExclusiveLock hold(m_lock);
        while (!done())
            SleepConditionVariableSRW(&m_changed, &m_lock, INFINITE, 0);
    }

    // The calling thread's own counted calls; under m_lock.
    int OwnCalls(VornNotificationPeer* peer, bool anyPeer) const
    {
        int own = 0;
        for (auto& mark : m_inside) {
            if (mark.thread == GetCurrentThreadId() && (anyPeer || mark.peer == peer))
                ++own;
        }
        return own;
    }

    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_changed = CONDITION_VARIABLE_INIT;
    std::map<VornNotificationPeer*, int> m_calls;
    std::vector<orva::unique_handle> m_threads;
    std::vector<Mark> m_inside; // threads running a counted call
};

} // namespace clientbridge_detail

using clientbridge_detail::CallsInFlight;
using clientbridge_detail::ExclusiveLock;

namespace {

// One counted call; leaves the count when it goes away.
class CallTicket {
public:
    CallTicket(std::shared_ptr<CallsInFlight> calls, VornNotificationPeer* peer)
        : m_calls(std::move(calls)), m_peer(peer)
    {
        m_calls->Enter(m_peer);
    }
    ~CallTicket() { m_calls->Leave(m_peer); }
    CallTicket(const CallTicket&) = delete;
    CallTicket& operator=(const CallTicket&) = delete;

    CallsInFlight::Inside MarkThread() const { return CallsInFlight::Inside(m_calls.get(), m_peer); }
    VornNotificationPeer* Peer() const { return m_peer; }

private:
    std::shared_ptr<CallsInFlight> m_calls;
    VornNotificationPeer* m_peer;
};

// A copy of a one-dimensional array of T's element type. A null array, another
// element type or another number of dimensions is refused.
template <class T>
HRESULT CopyVector(SAFEARRAY* array, CComSafeArray<T>& copy)
{
    if (!array || SafeArrayGetDim(array) != 1)
        return E_INVALIDARG;
    VARTYPE type = VT_EMPTY;
    HRESULT hr = SafeArrayGetVartype(array, &type);
    if (FAILED(hr))
        return hr;
    if (type != CComSafeArray<T>::ElementType())
        return E_INVALIDARG;
    return copy.CopyFrom(array);
}

// UTF-8 bytes up to the first zero byte, as UTF-16.
CString Utf8ToText(const char* bytes, size_t count)
{
    count = static_cast<size_t>(std::find(bytes, bytes + count, '\0') - bytes);
    if (count == 0)
        return CString();
    int length = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(count), nullptr, 0);
    if (length <= 0)
        return CString();
    std::wstring text(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(count), text.data(), length);
    return CString(text.c_str(), length);
}

CString TextOf(BSTR text)
{
    return text ? CString(text) : CString();
}

// The bridge's methods never let an exception reach the framework.
template <class Body>
HRESULT BridgeBoundary(const spdlog::source_loc& where, Body&& body) noexcept
{
    return CatchBoundary(where, [&]() -> HRESULT {
        try {
            return body();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    });
}

// What an operation thread owns: the record, its copy of the content, and its
// place among the calls in flight.
struct OperationArrivalContext {
    CallTicket ticket;
    VornNotificationPeer* peer;
    GUID opGuid;
    DWORD opType;
    CComBSTR opContent; // null when the framework passed null
};

unsigned __stdcall OperationArrivalThread(void* argument)
{
    std::unique_ptr<OperationArrivalContext> record(static_cast<OperationArrivalContext*>(argument));
    RunThreadGuarded(VORN_HERE("OperationArrivalThread"), [&] {
        VORN_LOG(LogDebug, "OperationArrivalThread", L"in thread function");
        auto inside = record->ticket.MarkThread();
        record->peer->OnNewOperation(record->opGuid, record->opType, TextOf(record->opContent));
    });
    record.reset();
    VORN_LOG(LogDebug, "OperationArrivalThread", L"exit from thread function");
    return 0;
}

} // namespace

VORNClientBridge::VORNClientBridge() : m_calls(std::make_shared<CallsInFlight>()) {}

VORNClientBridge::~VORNClientBridge()
{
    VORN_LOG(LogInfo, "VORNClientBridge::~VORNClientBridge", L"Called");
    // The last reference may go while a peer is still set: tear down as Terminate does.
    RunThreadGuarded(VORN_HERE("VORNClientBridge::~VORNClientBridge"), [&] {
        std::unique_ptr<Worker> worker;
        {
            ExclusiveLock hold(m_lock);
            worker = std::move(m_worker);
            worker.reset();
        }
        m_calls->WaitForAll();
    });
}

HRESULT VORNClientBridge::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVORNClient)) {
        *ppv = static_cast<IVORNClient*>(this);
        AddRef();
        return S_OK;
    }
    if (IsEqualIID(riid, IID_ITIBER)) {
        bool forensic = false;
        {
            ExclusiveLock hold(m_lock);
            forensic = m_adaptor && m_adaptor->GetKelmType() == 13;
        }
        if (forensic) {
            *ppv = static_cast<ITIBER*>(this);
            AddRef();
            return S_OK;
        }
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG VORNClientBridge::AddRef()
{
    LONG count = InterlockedIncrement(&m_refCount);
    VORN_LOG(LogInfo, "VORNClientBridge::AddRef", "Called, refCount=%d", count);
    return static_cast<ULONG>(count);
}

ULONG VORNClientBridge::Release()
{
    LONG count = InterlockedDecrement(&m_refCount);
    VORN_LOG(LogInfo, "VORNClientBridge::Release", "Called, refCount=%d", count);
    if (count == 0) {
        VORN_LOG(LogInfo, "VORNClientBridge::Release", "Going to destruct this=%p", this);
        delete this;
    }
    return static_cast<ULONG>(count);
}

HRESULT VORNClientBridge::PushData(SAFEARRAY* payload, BSTR type)
{
    return BridgeBoundary(VORN_HERE("VORNClientBridge::PushData"), [&]() -> HRESULT {
        {
            ExclusiveLock hold(m_lock);
            if (!m_peer)
                return S_OK;
        }
        VORN_LOG(LogInfo, "VORNClientBridge::PushData", L"Called");
        if (SysStringLen(type) == 0) {
            VORN_LOG(LogInfo, "VORNClientBridge::PushData", L"Payload type is empty, exiting");
            return S_OK;
        }
        CComSafeArray<BYTE> copy;
        HRESULT hr = CopyVector(payload, copy);
        if (FAILED(hr))
            return hr;
        const LONG lower = copy.GetLowerBound();
        const LONG upper = copy.GetUpperBound();
        if (lower > 0 || upper < 0)
            return E_INVALIDARG;
        // The copy stays locked while it is held, so its data can be read in place.
        CString text = Utf8ToText(static_cast<const char*>(copy.m_psa->pvData), copy.GetCount());
        if (text.IsEmpty()) {
            VORN_LOG(LogInfo, "VORNClientBridge::PushData", L"Payload response is empty, exiting");
            return S_OK;
        }
        CString typeText = TextOf(type);
        VORN_LOG(LogInfo, "VORNClientBridge::PushData", L"Payload response received, type: %s", typeText);
        const int shown = std::min(text.GetLength(), 1024);
        VORN_LOG(LogDebug, "VORNClientBridge::PushData", L"Payload response received, type: %s, data %*.*s%s",
                 typeText, shown, shown, text, text.GetLength() > 1024 ? L"..." : L"");

        ExclusiveLock hold(m_lock);
        if (m_worker && m_peer) {
            VornNotificationPeer* peer = m_peer;
            m_worker->PushItem(std::make_shared<Worker::Job>(
                [peer, typeText, text] { peer->OnPayloadResponse(typeText, text); }));
        }
        return S_OK;
    });
}

HRESULT VORNClientBridge::PullData(SAFEARRAY** payload, BSTR* type)
{
    return BridgeBoundary(VORN_HERE("VORNClientBridge::PullData"), [&]() -> HRESULT {
        VornAdaptor* adaptor = nullptr;
        std::unique_ptr<CallTicket> ticket;
        {
            ExclusiveLock hold(m_lock);
            adaptor = m_adaptor;
            if (adaptor)
                ticket = std::make_unique<CallTicket>(m_calls, nullptr);
        }
        if (!adaptor) {
            VORN_LOG(LogError, "VORNClientBridge::PullData", L"Adaptor pointer is missing");
            return E_FAIL;
        }
        if (!payload || !type)
            return E_POINTER;
        auto inside = ticket->MarkThread();
        return adaptor->GetPayload(payload, type);
    });
}

HRESULT VORNClientBridge::ServerClosing()
{
    VORN_LOG(LogWarn, "VORNClientBridge::ServerClosing", L"Called, Not implemented");
    return S_OK;
}

HRESULT VORNClientBridge::ActivatePolicies(SAFEARRAY* pacList)
{
    return BridgeBoundary(VORN_HERE("VORNClientBridge::ActivatePolicies"), [&]() -> HRESULT {
        {
            ExclusiveLock hold(m_lock);
            if (!m_peer)
                return S_OK;
        }
        CComSafeArray<LONG> copy;
        HRESULT hr = CopyVector(pacList, copy);
        if (FAILED(hr))
            return hr;
        const ULONG count = copy.GetCount();
        if (count == 0)
            return S_OK;
        if (copy.GetLowerBound() != 0)
            return E_INVALIDARG;
        auto list = std::make_shared<std::vector<int>>();
        list->reserve(count);
        for (LONG i = 0; i < static_cast<LONG>(count); ++i)
            list->push_back(copy.GetAt(i));

        std::wstring text = L"{";
        for (size_t i = 0; i < list->size(); ++i)
            text += std::to_wstring((*list)[i]) + (i + 1 < list->size() ? L", " : L"}");
        VORN_LOG(LogDebug, "VORNClientBridge::ActivatePolicies", L"Called, set policy activation list called with: %s",
                 text);

        ExclusiveLock hold(m_lock);
        if (m_worker && m_peer) {
            VornNotificationPeer* peer = m_peer;
            m_worker->PushItem(std::make_shared<Worker::Job>([peer, list] {
                CSimpleArray<int> copyForPeer;
                for (int value : *list)
                    copyForPeer.Add(value);
                peer->OnActivationStatusChanged(copyForPeer);
            }));
        }
        return S_OK;
    });
}

HRESULT VORNClientBridge::GetAvailability()
{
    VORN_LOG(LogWarn, "VORNClientBridge::GetAvailability", L"Called, Not implemented");
    return S_OK;
}

HRESULT VORNClientBridge::PropertyChange(DWORD, DWORD, DWORD, DWORD, DWORD)
{
    VORN_LOG(LogWarn, "VORNClientBridge::PropertyChange", L"Called, Not implemented");
    return S_OK;
}

HRESULT VORNClientBridge::GetActivePolicies(DWORD)
{
    VORN_LOG(LogWarn, "VORNClientBridge::GetActivePolicies", L"Called, Not implemented");
    return E_NOTIMPL;
}

HRESULT VORNClientBridge::PolicyArrivalNotification(BSTR policyXml)
{
    return BridgeBoundary(VORN_HERE("VORNClientBridge::PolicyArrivalNotification"), [&]() -> HRESULT {
        {
            ExclusiveLock hold(m_lock);
            if (!m_peer)
                return S_OK;
        }
        VORN_LOG(LogDebug, "VORNClientBridge::PolicyArrivalNotification", L"Policy arrived");
        auto policy = std::make_shared<PolicyInfo>();
        CString xml = TextOf(policyXml);
        if (xml.IsEmpty() || !policy->Parse(xml))
            return S_OK;
        VORN_LOG(LogDebug, "VORNClientBridge::PolicyArrivalNotification", L"Policy parsed - %s", xml);

        ExclusiveLock hold(m_lock);
        if (m_worker && m_peer) {
            VornNotificationPeer* peer = m_peer;
            m_worker->PushItem(std::make_shared<Worker::Job>([peer, policy] { peer->OnNewPolicy(*policy); }));
        }
        return S_OK;
    });
}

HRESULT VORNClientBridge::OperationArrivalNotification(GUID opGuid, DWORD opType, BSTR opContent)
{
    return BridgeBoundary(VORN_HERE("VORNClientBridge::OperationArrivalNotification"), [&]() -> HRESULT {
        std::unique_ptr<OperationArrivalContext> record;
        {
            // The thread's place among the calls in flight is taken with the
            // peer it will call, so that nobody takes that peer away unseen.
            ExclusiveLock hold(m_lock);
            if (!m_peer)
                return S_OK;
            record.reset(new OperationArrivalContext{{m_calls, m_peer}, m_peer, opGuid, opType, CComBSTR()});
        }
        VORN_LOG(LogDebug, "VORNClientBridge::OperationArrivalNotification", L"Operation arrived");
        if (opContent) {
            record->opContent.m_str = SysAllocStringLen(opContent, SysStringLen(opContent));
            if (!record->opContent.m_str)
                return E_OUTOFMEMORY;
        }
        orva::unique_handle thread(reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, &OperationArrivalThread, record.get(), 0, nullptr)));
        if (!thread)
            return E_FAIL;
        // The thread owns the record now. Only tearing down waits for it.
        record.release();
        m_calls->AddThread(std::move(thread));
        return S_OK;
    });
}

HRESULT VORNClientBridge::ReportIncident(BSTR incidentId, DWORD incidentType, BSTR text3, BSTR text4, BSTR text5,
                                         DWORD value6, DWORD value7, DWORD value8, BSTR text9)
{
    return BridgeBoundary(VORN_HERE("VORNClientBridge::ReportIncident"), [&]() -> HRESULT {
        std::unique_ptr<CallTicket> ticket;
        {
            ExclusiveLock hold(m_lock);
            if (!m_adaptor) {
                VORN_LOG(LogError, "VORNClientBridge::ReportIncident", L"Adaptor pointer i smissing");
                return E_FAIL;
            }
            if (m_adaptor->GetKelmType() != 13) {
                VORN_LOG(LogError, "VORNClientBridge::ReportIncident",
                         L"Not an TIBER kelm, incident report is not supported");
                return E_FAIL;
            }
            if (!m_peer) {
                VORN_LOG(LogError, "VORNClientBridge::ReportIncident",
                         L"TIBER kelm, but no notification peer exist, can't deliver incident report");
                return E_FAIL;
            }
            ticket = std::make_unique<CallTicket>(m_calls, m_peer);
        }
        VORN_LOG(LogDebug, "VORNClientBridge::ReportIncident", L"Report incident arrived, calling OnReportIncident");
        auto inside = ticket->MarkThread();
        ticket->Peer()->OnReportIncident(TextOf(incidentId), incidentType, TextOf(text3), TextOf(text4),
                                         TextOf(text5), value6, value7, value8, TextOf(text9));
        return S_OK;
    });
}

void VORNClientBridge::SetAdaptor(VornAdaptor* adaptor)
{
    ExclusiveLock hold(m_lock);
    m_adaptor = adaptor;
}

void VORNClientBridge::SetNotificationPeer(VornNotificationPeer* peer)
{
    VORN_LOG(LogInfo, "VORNClientBridge::SetNotificationPeer", L"Called");
    VornNotificationPeer* previous = nullptr;
    {
        ExclusiveLock hold(m_lock);
        previous = m_peer;
        auto worker = std::make_unique<Worker>([peer](long code, const CString& message) {
            if (peer)
                peer->OnAdaptorError(code, message);
        });
        m_peer = peer;
        std::swap(worker, m_worker);
        // The previous worker runs the jobs it still holds for the previous peer.
        worker.reset();
    }
    if (previous && previous != peer)
        m_calls->WaitForPeer(previous);
}

void VORNClientBridge::Terminate()
{
    VORN_LOG(LogInfo, "VORNClientBridge::Terminate", L"Called");
    {
        ExclusiveLock hold(m_lock);
        m_peer = nullptr;
        m_adaptor = nullptr;
        std::unique_ptr<Worker> worker = std::move(m_worker);
        worker.reset();
    }
    // Outside the lock: a delivery still running may call back into the bridge.
    m_calls->WaitForAll();
}

bool VORNClientBridge::HasSingleReference() const
{
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_refCount), 0, 0) == 1;
}
