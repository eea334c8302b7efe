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
#include <list>
#include <new>
#include <string>
#include <vector>

namespace clientbridge_detail {

// The deliveries in flight: every call that uses the peer or the adaptor
// outside the bridge's lock (worker jobs, operation threads, incident reports,
// payload pulls, the Kelm type check), with the thread it runs on, so that
// whoever takes peer and adaptor away can wait for them; the threads that may
// still run the library's code after their delivery (operation threads,
// workers stopped from inside a job), so that the last tear-down waits for
// them to end; and the workers' turns.
//
// Workers take turns: each one a replacement puts in place runs its first job
// only once the jobs of the workers before it have all run, so that the peer
// sees the worker's deliveries one at a time and in arrival order across
// replacements. A worker thus waits for the ones before it, and a job must
// never wait for a worker: it stops the one it takes out without waiting and
// parks it here.
//
// A tear-down from inside a delivery is one of the calls it would wait for,
// and other deliveries may be tearing down as well and waiting in turn. So a
// tear-down marks its thread's calls as tearing down, and one that runs inside
// a delivery waits only for calls that are neither its own nor tearing down
// themselves; inside a job it joins no thread, inside another delivery none
// but the worker it took out, which waits for nobody but the workers before
// it. Only a tear-down from outside every delivery (the adaptor's owner)
// waits for everything.
class CallsInFlight {
public:
    struct Call {
        VornNotificationPeer* peer;  // null: the adaptor only
        DWORD thread;                // 0: an operation thread that has not started yet
        bool job;                    // a worker's job
        int tearingDown;             // tear-downs running on that thread now
    };
    using CallList = std::list<Call>;

    CallsInFlight() = default;
    CallsInFlight(const CallsInFlight&) = delete;
    CallsInFlight& operator=(const CallsInFlight&) = delete;
    // The last one out: a worker parked here may be running this very code
    // (its last job let go); its destructor then does not wait for itself.
    // Every other parked worker has had its turn (a worker waiting for its
    // turn holds this object) and ends by itself.
    ~CallsInFlight() = default;

    CallList::iterator Enter(VornNotificationPeer* peer, DWORD thread, bool job)
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        return m_calls.insert(m_calls.end(), Call{peer, thread, job, 0});
    }

    void Leave(CallList::iterator call) noexcept
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        m_calls.erase(call);
        m_changed.notify_all();
    }

    void RunsOnThisThread(CallList::iterator call) noexcept
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        call->thread = GetCurrentThreadId();
        m_changed.notify_all();
    }

    // Lists an operation thread made suspended, then lets it run, so that
    // every tear-down from now on waits for it; threads that have ended are
    // let go. False when it could not be let run; it has then been ended
    // without having run.
    bool StartListed(orva::unique_handle thread) noexcept
    {
        const HANDLE handle = thread.get();
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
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
        // The handle stays open until the thread has ended, which it cannot before this.
        if (ResumeThread(handle) != static_cast<DWORD>(-1))
            return true;
        TerminateThread(handle, 0);
        return false;
    }

    // A worker stopped from inside a job: its thread runs the rest of its
    // queue in its turn; the next tear-down from outside waits for it.
    // Workers parked earlier whose threads have ended go now.
    void Park(std::unique_ptr<Worker> worker) noexcept
    {
        std::vector<std::unique_ptr<Worker>> ended;
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        try {
            for (auto& parked : m_parked) {
                if (parked && parked->HasEnded())
                    ended.push_back(std::move(parked));
            }
            m_parked.erase(std::remove(m_parked.begin(), m_parked.end(), nullptr), m_parked.end());
            m_parked.push_back(std::move(worker));
        } catch (...) {
            // Out of memory. A worker stopped from its own job goes now (it
            // does not wait for itself); another is left to end by itself, as
            // waiting for it could be waiting for this very job.
            if (!worker->IsCurrentThread())
                worker.release();
        }
        // The ended ones are destroyed after the lock is left (declared first).
    }

    // The jobs of the worker with that turn have all run (its last job).
    void EndTurn(uint64_t turn) noexcept
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        m_turnsOver = std::max(m_turnsOver, turn);
        m_changed.notify_all();
    }

    // Waits until the jobs of the worker with that turn, and so of every
    // worker before it, have run; turn 0 is over from the start.
    void WaitForTurn(uint64_t turn)
    {
        std::unique_lock<orva::SrwMutex> hold(m_lock);
        while (!m_changed.wait_for(hold, INFINITE, [&] { return m_turnsOver >= turn; })) {
        }
    }

private:
    // What the calls of a thread are.
    struct Inside {
        bool any = false;  // it has calls
        bool job = false;  // one of them is a job
    };

public:
    // Marks the calling thread's calls as tearing down while it lives.
    class Teardown {
    public:
        explicit Teardown(CallsInFlight& calls) : m_calls(calls) { m_inside = m_calls.Mark(+1); }
        ~Teardown() { m_calls.Mark(-1); }
        Teardown(const Teardown&) = delete;
        Teardown& operator=(const Teardown&) = delete;

        // Inside a delivery of this bridge.
        bool Nested() const { return m_inside.any; }
        // Inside one of its workers' jobs.
        bool InsideJob() const { return m_inside.job; }

    private:
        CallsInFlight& m_calls;
        Inside m_inside;
    };

    // Waits for the calls that use peer, as the tear-down may.
    void WaitForPeer(VornNotificationPeer* peer, const Teardown& teardown)
    {
        WaitWhileAny([&](const Call& call) { return call.peer == peer && Awaited(call, teardown); });
    }

    // Waits for every call, as the tear-down may; from outside every delivery
    // also for the operation threads and parked workers to end.
    void WaitForAll(const Teardown& teardown)
    {
        WaitWhileAny([&](const Call& call) { return Awaited(call, teardown); });
        if (teardown.Nested())
            return;
        std::vector<orva::unique_handle> threads;
        std::vector<std::unique_ptr<Worker>> parked;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            threads.swap(m_threads);
            parked.swap(m_parked);
        }
        for (auto& thread : threads) {
            if (GetThreadId(thread.get()) != GetCurrentThreadId())
                WaitForSingleObject(thread.get(), INFINITE);
        }
        parked.clear();  // each runs its queue to the end
    }

private:
    // Under m_lock.
    static bool Awaited(const Call& call, const Teardown& teardown)
    {
        if (!teardown.Nested())
            return true;
        return call.thread != GetCurrentThreadId() && call.tearingDown == 0;
    }

    template <class Pending>
    void WaitWhileAny(Pending pending)
    {
        std::unique_lock<orva::SrwMutex> hold(m_lock);
        auto done = [&] { return std::none_of(m_calls.begin(), m_calls.end(), pending); };
        while (!m_changed.wait_for(hold, INFINITE, done)) {
        }
    }

    // Adds step to the tear-down count of the calling thread's calls and says
    // what they are. The set cannot change meanwhile: the thread is here.
    Inside Mark(int step) noexcept
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        Inside inside;
        for (auto& call : m_calls) {
            if (call.thread == GetCurrentThreadId()) {
                call.tearingDown += step;
                inside.any = true;
                inside.job = inside.job || call.job;
            }
        }
        if (inside.any)
            m_changed.notify_all();
        return inside;
    }

    orva::SrwMutex m_lock;
    orva::SrwConditionVariable m_changed;
    CallList m_calls;
    std::vector<orva::unique_handle> m_threads;
    std::vector<std::unique_ptr<Worker>> m_parked;
    uint64_t m_turnsOver = 0;  // the last turn whose jobs have all run
};

}  // namespace clientbridge_detail

using clientbridge_detail::CallsInFlight;

namespace {

// Set by tests only, while no operation arrives.
std::function<void()> operationThreadMade;

// One counted call; leaves the count when it goes away.
class CallTicket {
public:
    // thread 0: the call will run on a thread that calls RunsOnThisThread.
    CallTicket(std::shared_ptr<CallsInFlight> calls, VornNotificationPeer* peer, DWORD thread, bool job = false)
        : m_calls(std::move(calls)), m_peer(peer), m_call(m_calls->Enter(peer, thread, job))
    {
    }
    ~CallTicket() { m_calls->Leave(m_call); }
    CallTicket(const CallTicket&) = delete;
    CallTicket& operator=(const CallTicket&) = delete;

    void RunsOnThisThread() { m_calls->RunsOnThisThread(m_call); }
    VornNotificationPeer* Peer() const { return m_peer; }

private:
    std::shared_ptr<CallsInFlight> m_calls;
    VornNotificationPeer* m_peer;
    CallsInFlight::CallList::iterator m_call;
};

// Stops a worker taken out of the bridge; never under the bridge's lock.
// Inside a job it only queues the worker's stop and parks it: the worker runs
// the rest of its queue in its turn, which may come only after this job.
void Retire(std::unique_ptr<Worker> worker, CallsInFlight& calls, const CallsInFlight::Teardown& teardown)
{
    if (!worker)
        return;
    if (teardown.InsideJob()) {
        worker->RequestStop();
        calls.Park(std::move(worker));
        return;
    }
    worker.reset();  // runs the jobs it holds in its turn, then its thread ends
}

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
    CComBSTR opContent;  // null when the framework passed null
};

unsigned __stdcall OperationArrivalThread(void* argument)
{
    std::unique_ptr<OperationArrivalContext> record(static_cast<OperationArrivalContext*>(argument));
    RunThreadGuarded(VORN_HERE("OperationArrivalThread"), [&] {
        VORN_LOG(LogDebug, "OperationArrivalThread", L"in thread function");
        record->ticket.RunsOnThisThread();
        record->peer->OnNewOperation(record->opGuid, record->opType, TextOf(record->opContent));
    });
    record.reset();
    VORN_LOG(LogDebug, "OperationArrivalThread", L"exit from thread function");
    return 0;
}

}  // namespace

VORNClientBridge::VORNClientBridge() : m_calls(std::make_shared<CallsInFlight>()) {}

VORNClientBridge::~VORNClientBridge()
{
    VORN_LOG(LogInfo, "VORNClientBridge::~VORNClientBridge", L"Called");
    // The last reference may go while a peer is still set, also inside one of
    // its deliveries: tear down as Terminate does.
    RunThreadGuarded(VORN_HERE("VORNClientBridge::~VORNClientBridge"), [&] { TearDown(); });
}

bool VORNClientBridge::HasPeer()
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    return m_peer != nullptr;
}

// Each job counts as a delivery while it runs on the worker's thread, so that
// a tear-down from inside it knows where it is.
template <class Deliver>
void VORNClientBridge::QueueDelivery(Deliver deliver)
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    if (!m_worker || !m_peer)
        return;
    m_worker->PushItem(std::make_shared<Worker::Job>([calls = m_calls, peer = m_peer, deliver] {
        CallTicket ticket(calls, peer, GetCurrentThreadId(), true);
        deliver(*peer);
    }));
}

// What may throw comes first, so that the bridge stays as it was; only the
// last push, once the current worker's end is queued, needs putting right.
std::unique_ptr<Worker> VORNClientBridge::ReplaceWorker(std::unique_ptr<Worker> next, bool nextRuns)
{
    const bool ends = m_worker && m_workerTurn != 0;
    const bool waits = next && nextRuns && m_lastTurn != 0;
    Worker::JobPtr endTurn, waitForTurn;
    if (ends)
        endTurn = std::make_shared<Worker::Job>([calls = m_calls, turn = m_workerTurn] { calls->EndTurn(turn); });
    if (waits)
        waitForTurn = std::make_shared<Worker::Job>([calls = m_calls, turn = m_lastTurn] { calls->WaitForTurn(turn); });
    if (ends)
        m_worker->PushItem(endTurn);
    if (waits) {
        try {
            next->PushItem(waitForTurn);
        } catch (...) {
            // The current worker stays; the turn it has queued the end of is
            // over early, and what it runs from now on is a turn of its own.
            if (ends)
                m_workerTurn = ++m_lastTurn;
            throw;
        }
    }
    m_workerTurn = next && nextRuns ? ++m_lastTurn : 0;
    m_worker.swap(next);
    return next;
}

void VORNClientBridge::TearDown()
{
    std::unique_ptr<Worker> worker;
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        m_peer = nullptr;
        m_adaptor = nullptr;
        try {
            worker = ReplaceWorker(nullptr, false);
        } catch (...) {
            // No memory for the worker's last job: its turn is over now.
            m_calls->EndTurn(m_workerTurn);
            m_workerTurn = 0;
            worker = std::move(m_worker);
        }
    }
    // From here on only locals: a callback reached while waiting may let the
    // last reference go.
    std::shared_ptr<CallsInFlight> calls = m_calls;
    CallsInFlight::Teardown teardown(*calls);
    Retire(std::move(worker), *calls, teardown);
    calls->WaitForAll(teardown);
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
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_ITIBER))
        return E_NOINTERFACE;
    return BridgeBoundary(VORN_HERE("VORNClientBridge::QueryInterface"), [&]() -> HRESULT {
        VornAdaptor* adaptor = nullptr;
        std::unique_ptr<CallTicket> ticket;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            adaptor = m_adaptor;
            if (adaptor)
                ticket = std::make_unique<CallTicket>(m_calls, nullptr, GetCurrentThreadId());
        }
        // The adaptor is asked outside the lock: it may take locks of its own.
        if (!adaptor || adaptor->GetKelmType() != 13)
            return E_NOINTERFACE;
        *ppv = static_cast<ITIBER*>(this);
        AddRef();
        return S_OK;
    });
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
        if (!HasPeer())
            return S_OK;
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
        VORN_LOG(LogDebug, "VORNClientBridge::PushData", L"Payload response received, type: %s, data %*.*s%s", typeText,
                 shown, shown, text, text.GetLength() > 1024 ? L"..." : L"");

        QueueDelivery([typeText, text](VornNotificationPeer& peer) { peer.OnPayloadResponse(typeText, text); });
        return S_OK;
    });
}

HRESULT VORNClientBridge::PullData(SAFEARRAY** payload, BSTR* type)
{
    return BridgeBoundary(VORN_HERE("VORNClientBridge::PullData"), [&]() -> HRESULT {
        VornAdaptor* adaptor = nullptr;
        std::unique_ptr<CallTicket> ticket;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            adaptor = m_adaptor;
            if (adaptor)
                ticket = std::make_unique<CallTicket>(m_calls, nullptr, GetCurrentThreadId());
        }
        if (!adaptor) {
            VORN_LOG(LogError, "VORNClientBridge::PullData", L"Adaptor pointer is missing");
            return E_FAIL;
        }
        if (!payload || !type)
            return E_POINTER;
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
        if (!HasPeer())
            return S_OK;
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

        QueueDelivery([list](VornNotificationPeer& peer) {
            CSimpleArray<int> copyForPeer;
            for (int value : *list)
                copyForPeer.Add(value);
            peer.OnActivationStatusChanged(copyForPeer);
        });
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
        if (!HasPeer())
            return S_OK;
        VORN_LOG(LogDebug, "VORNClientBridge::PolicyArrivalNotification", L"Policy arrived");
        auto policy = std::make_shared<PolicyInfo>();
        CString xml = TextOf(policyXml);
        if (xml.IsEmpty() || !policy->Parse(xml))
            return S_OK;
        VORN_LOG(LogDebug, "VORNClientBridge::PolicyArrivalNotification", L"Policy parsed - %s", xml);

        QueueDelivery([policy](VornNotificationPeer& peer) { peer.OnNewPolicy(*policy); });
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
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            if (!m_peer)
                return S_OK;
            record.reset(new OperationArrivalContext{{m_calls, m_peer, 0}, m_peer, opGuid, opType, CComBSTR()});
        }
        VORN_LOG(LogDebug, "VORNClientBridge::OperationArrivalNotification", L"Operation arrived");
        if (opContent) {
            record->opContent.m_str = SysAllocStringLen(opContent, SysStringLen(opContent));
            if (!record->opContent.m_str)
                return E_OUTOFMEMORY;
        }
        // Made suspended and listed before it runs: a tear-down that comes in
        // between waits for it to end, not only for its call of the peer.
        orva::unique_handle thread(reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, &OperationArrivalThread, record.get(), CREATE_SUSPENDED, nullptr)));
        if (!thread)
            return E_FAIL;
        if (operationThreadMade)
            operationThreadMade();
        if (!m_calls->StartListed(std::move(thread)))
            return E_FAIL;  // it never ran: the record is still ours
        // The thread owns the record now (nothing between its start and here throws).
        record.release();
        return S_OK;
    });
}

HRESULT VORNClientBridge::ReportIncident(BSTR incidentId, DWORD incidentType, BSTR text3, BSTR text4, BSTR text5,
                                         DWORD value6, DWORD value7, DWORD value8, BSTR text9)
{
    return BridgeBoundary(VORN_HERE("VORNClientBridge::ReportIncident"), [&]() -> HRESULT {
        VornAdaptor* adaptor = nullptr;
        std::unique_ptr<CallTicket> ticket;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            adaptor = m_adaptor;
            if (adaptor)
                ticket = std::make_unique<CallTicket>(m_calls, m_peer, GetCurrentThreadId());
        }
        // Adaptor and peer are used outside the lock; the ticket keeps tear-downs waiting.
        if (!adaptor) {
            VORN_LOG(LogError, "VORNClientBridge::ReportIncident", L"Adaptor pointer i smissing");
            return E_FAIL;
        }
        if (adaptor->GetKelmType() != 13) {
            VORN_LOG(LogError, "VORNClientBridge::ReportIncident",
                     L"Not an TIBER kelm, incident report is not supported");
            return E_FAIL;
        }
        VornNotificationPeer* peer = ticket->Peer();
        if (!peer) {
            VORN_LOG(LogError, "VORNClientBridge::ReportIncident",
                     L"TIBER kelm, but no notification peer exist, can't deliver incident report");
            return E_FAIL;
        }
        VORN_LOG(LogDebug, "VORNClientBridge::ReportIncident", L"Report incident arrived, calling OnReportIncident");
        peer->OnReportIncident(TextOf(incidentId), incidentType, TextOf(text3), TextOf(text4), TextOf(text5), value6,
                               value7, value8, TextOf(text9));
        return S_OK;
    });
}

void VORNClientBridge::SetAdaptor(VornAdaptor* adaptor)
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    m_adaptor = adaptor;
}

void VORNClientBridge::SetNotificationPeer(VornNotificationPeer* peer)
{
    VORN_LOG(LogInfo, "VORNClientBridge::SetNotificationPeer", L"Called");
    // Made outside the lock: a worker that cannot start tells the peer at once.
    auto worker = std::make_unique<Worker>([peer](long code, const CString& message) {
        if (peer)
            peer->OnAdaptorError(code, message);
    });
    // A new worker that has ended never started: its jobs never run, and it takes no turn.
    const bool runs = !worker->HasEnded();
    VornNotificationPeer* previous = nullptr;
    uint64_t queuedBefore = 0;  // over once every job queued so far has run
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        queuedBefore = m_lastTurn;
        worker = ReplaceWorker(std::move(worker), runs);
        previous = m_peer;
        m_peer = peer;
    }
    // From here on only locals, as in TearDown.
    std::shared_ptr<CallsInFlight> calls = m_calls;
    CallsInFlight::Teardown teardown(*calls);
    // The previous worker runs the jobs it still holds, in its turn.
    Retire(std::move(worker), *calls, teardown);
    // Inside a job those jobs may have to wait for this one: they follow it.
    if (!teardown.InsideJob())
        calls->WaitForTurn(queuedBefore);
    if (previous && previous != peer)
        calls->WaitForPeer(previous, teardown);
}

void VORNClientBridge::Terminate()
{
    VORN_LOG(LogInfo, "VORNClientBridge::Terminate", L"Called");
    TearDown();
}

bool VORNClientBridge::HasSingleReference() const
{
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_refCount), 0, 0) == 1;
}

void clientbridge_test::SetOperationThreadMade(std::function<void()> steer)
{
    operationThreadMade = std::move(steer);
}
