#pragma once
// VORNClientBridge: the callback object the adaptor registers with the
// framework. It copies what the framework pushes and hands it to the module's
// notification peer: policies, activation lists and payload responses through
// its Worker (one after another in arrival order, also across a change of
// peer, which brings a new Worker), each operation on a thread of its own,
// incident requests on the framework's thread; payload pulls go to the
// adaptor. It counts its references and deletes itself at zero.

#include "common/srwlock.h"
#include "interfaces/vornframework.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>

class VornAdaptor;
class VornNotificationPeer;
class Worker;

namespace clientbridge_detail {
class CallsInFlight;
}

class VORNClientBridge final : public IVORNClient, public ITIBER {
public:
    // Count 0, no adaptor, no peer, no worker; the creator takes the first reference.
    VORNClientBridge();
    VORNClientBridge(const VORNClientBridge&) = delete;
    VORNClientBridge& operator=(const VORNClientBridge&) = delete;

    // IUnknown, shared by both faces.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IVORNClient
    HRESULT STDMETHODCALLTYPE PushData(SAFEARRAY* payload, BSTR type) override;
    HRESULT STDMETHODCALLTYPE PullData(SAFEARRAY** payload, BSTR* type) override;
    HRESULT STDMETHODCALLTYPE ServerClosing() override;
    HRESULT STDMETHODCALLTYPE ActivatePolicies(SAFEARRAY* pacList) override;
    HRESULT STDMETHODCALLTYPE GetAvailability() override;
    HRESULT STDMETHODCALLTYPE PropertyChange(DWORD param1, DWORD param2, DWORD param3, DWORD param4,
                                             DWORD param5) override;
    HRESULT STDMETHODCALLTYPE GetActivePolicies(DWORD param) override;
    HRESULT STDMETHODCALLTYPE PolicyArrivalNotification(BSTR policyXml) override;
    HRESULT STDMETHODCALLTYPE OperationArrivalNotification(GUID opGuid, DWORD opType, BSTR opContent) override;

    // ITIBER, answered only for the forensic Kelm type 13.
    HRESULT STDMETHODCALLTYPE ReportIncident(BSTR incidentId, DWORD incidentType, BSTR text3, BSTR text4, BSTR text5,
                                             DWORD value6, DWORD value7, DWORD value8, BSTR text9) override;

    // For the adaptor. SetNotificationPeer and Terminate may be called from
    // inside a delivery (a peer's callback); the bridge's lock is never held
    // while they wait.
    void SetAdaptor(VornAdaptor* adaptor);
    // Stores the peer and replaces the worker; the new worker runs its jobs
    // only once every job queued before, on any earlier worker, has run.
    // Returns once those jobs have run and no delivery to the previous peer is
    // left; from inside a delivery, once none is left that is not itself
    // tearing the bridge down; from inside a job, without waiting for jobs
    // (those queued before then follow the current one).
    void SetNotificationPeer(VornNotificationPeer* peer);
    // Detaches adaptor and peer and stops the worker; returns once the jobs,
    // payload pulls, incident reports and operation threads in flight are done
    // with them and those threads have ended. From inside a delivery it waits
    // only for the other deliveries that are not tearing the bridge down
    // themselves, and for no thread but the worker it takes out, and for none
    // at all from inside a job; whatever is left ends by itself, and the last
    // of it lets go.
    void Terminate();
    bool HasSingleReference() const;

private:
    // Only Release deletes.
    ~VORNClientBridge();

    bool HasPeer();
    // Queues deliver(peer) for the current peer on the current worker;
    // dropped without either.
    template <class Deliver>
    void QueueDelivery(Deliver deliver);
    // Under the lock: puts next (may be null) in place of the current worker
    // and hands that one back, its turn to end with the jobs it holds. A next
    // that runs takes the following turn: its first job waits until the jobs
    // queued before it on every worker have run.
    std::unique_ptr<Worker> ReplaceWorker(std::unique_ptr<Worker> next, bool nextRuns);
    // Detaches the adaptor and peer, retires the worker and waits as Terminate says.
    void TearDown();

    VornAdaptor* m_adaptor = nullptr;
    VornNotificationPeer* m_peer = nullptr;
    volatile LONG m_refCount = 0;
    std::unique_ptr<Worker> m_worker;
    uint64_t m_workerTurn = 0;  // the current worker's turn; 0 when it has none (no thread)
    uint64_t m_lastTurn = 0;    // the last turn given out
    orva::SrwMutex m_lock;      // guards adaptor, peer, worker and turns; never held while waiting or calling out
    // Shared with the jobs and operation threads, which may end after the bridge.
    std::shared_ptr<clientbridge_detail::CallsInFlight> m_calls;
};

namespace clientbridge_test {
// Test-only: runs on the framework's thread after each operation arrival has
// made its thread and before the thread is listed among those a tear-down
// waits for; an empty function for none, the shipped state. Set while no
// operation arrives.
void SetOperationThreadMade(std::function<void()> steer);
}  // namespace clientbridge_test
