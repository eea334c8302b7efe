/*
 * A test peer that records each notification it receives and can be told to block, run an action
 * or throw. Every On method copies its arguments into a PeerEvent, creates a Delivery that records
 * it, optionally calls the base class, and ends with Finish(). Test threads steer this through
 * HoldOn, SetAction and ThrowOn and watch it through the Wait methods. Both sides share the
 * members guarded by m_lock, and m_changed is signalled when a call arrives, is held, is released
 * or finishes.
 */
#include "recording_peer.h"

#include <atlexcept.h>

#include <algorithm>
#include <stdexcept>

namespace orva_test {

namespace {

// These kinds are counted together, so MaxConcurrentWorkerCalls shows whether calls of different
// kinds overlapped too.
bool IsWorkerCall(PeerCall call)
{
    return call == PeerCall::NewPolicy || call == PeerCall::ActivationStatusChanged ||
           call == PeerCall::PayloadResponse;
}

std::wstring Text(const CString& text)
{
    // The length is passed along, so characters after an embedded null are kept.
    return std::wstring(text.GetString(), static_cast<size_t>(text.GetLength()));
}

}  // namespace

// One call inside the peer: recorded on entry, held and failed as steered,
// counted as finished on the way out (also when it throws).
class RecordingPeer::Delivery {
public:
    Delivery(RecordingPeer& peer, PeerEvent event) : m_peer(peer), m_call(event.call)
    {
        // The event is stored before any hold or fault, so a test can see a call that is still
        // blocked or is about to throw.
        std::unique_lock<orva::SrwMutex> hold(m_peer.m_lock);
        event.threadId = GetCurrentThreadId();
        m_peer.m_events.push_back(std::move(event));
        if (IsWorkerCall(m_call)) {
            ++m_peer.m_workerCallsRunning;
            // Keeps the peak: two overlapping worker calls leave 2 here after both have ended. A
            // held call counts as running.
            m_peer.m_maxWorkerCalls = std::max(m_peer.m_maxWorkerCalls, m_peer.m_workerCallsRunning);
        }
        m_peer.m_changed.notify_all();
        if (m_peer.m_holds[m_call]) {
            ++m_peer.m_held;
            m_peer.m_changed.notify_all();
            // The wait gives up the lock, so tests can go on inspecting and releasing. After 30
            // seconds the call proceeds anyway, so a forgotten ReleaseHeld does not block it
            // forever.
            m_peer.m_changed.wait_for(hold, 30000, [&] { return m_peer.m_released; });
            --m_peer.m_held;
        }
        // Read after the hold, so a fault or action set while the call was blocked still applies
        // to it.
        m_fault = m_peer.m_faults[m_call];
        m_action = m_peer.m_actions[m_call];
    }

    ~Delivery()
    {
        std::lock_guard<orva::SrwMutex> hold(m_peer.m_lock);
        if (IsWorkerCall(m_call))
            --m_peer.m_workerCallsRunning;
        ++m_peer.m_finished[m_call];
        m_peer.m_changed.notify_all();
    }

    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Separate from the destructor because it may throw, and an exception leaving a destructor
    // would end the process. The exception unwinds through the On method, and the destructor then
    // counts the call as finished.
    void Finish()
    {
        // Runs without m_lock, so the action may call the peer's own methods. If it throws, the
        // chosen fault is not reached.
        if (m_action)
            m_action();
        switch (m_fault) {
        case Fault::StdException:
            throw std::runtime_error("peer failed");
        case Fault::AtlException:
            throw CAtlException(E_ACCESSDENIED);
        case Fault::Other:
            // An int is neither a std::exception nor a CAtlException, so only a catch-all or a
            // handler for int receives it.
            throw 5;
        case Fault::None:
            break;
        }
    }

private:
    RecordingPeer& m_peer;
    PeerCall m_call;
    Fault m_fault = Fault::None;
    std::function<void()> m_action;
};

RecordingPeer::RecordingPeer(bool alsoLog) : m_alsoLog(alsoLog) {}

std::vector<PeerEvent> RecordingPeer::Events() const
{
    // Returns a copy made under the lock, so the caller can walk it while further calls arrive.
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    return m_events;
}

std::vector<PeerEvent> RecordingPeer::EventsOf(PeerCall call) const
{
    std::vector<PeerEvent> result;
    for (auto& e : Events()) {
        if (e.call == call)
            result.push_back(e);
    }
    return result;
}

size_t RecordingPeer::Count(PeerCall call) const
{
    return EventsOf(call).size();
}

size_t RecordingPeer::Finished(PeerCall call) const
{
    // Counts calls that have left the peer, whereas Count includes those still inside: one held
    // call gives Count 1 and Finished 0.
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    auto found = m_finished.find(call);
    return found == m_finished.end() ? 0 : found->second;
}

bool RecordingPeer::WaitFor(const std::function<bool()>& done, DWORD timeoutMs) const
{
    std::unique_lock<orva::SrwMutex> hold(m_lock);
    // The condition is evaluated with m_lock held. It may read the members directly but must not
    // call Events, Count or Finished, which would take the lock again.
    return m_changed.wait_for(hold, timeoutMs, done);
}

bool RecordingPeer::WaitForCount(PeerCall call, size_t count, DWORD timeoutMs) const
{
    return WaitFor(
        [&] {
            size_t n = 0;
            for (auto& e : m_events)
                n += e.call == call ? 1 : 0;
            return n >= count;
        },
        timeoutMs);
}

bool RecordingPeer::WaitForFinished(PeerCall call, size_t count, DWORD timeoutMs) const
{
    return WaitFor(
        [&] {
            auto found = m_finished.find(call);
            return found != m_finished.end() && found->second >= count;
        },
        timeoutMs);
}

int RecordingPeer::MaxConcurrentWorkerCalls() const
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    return m_maxWorkerCalls;
}

void RecordingPeer::ThrowOn(PeerCall call, Fault fault)
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    m_faults[call] = fault;
}

void RecordingPeer::SetAction(PeerCall call, std::function<void()> action)
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    m_actions[call] = std::move(action);
}

void RecordingPeer::HoldOn(PeerCall call)
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    m_holds[call] = true;
    // Closes the gate again after an earlier ReleaseHeld; without this the next held call would
    // pass straight through.
    m_released = false;
}

bool RecordingPeer::WaitUntilHeld(DWORD timeoutMs) const
{
    return WaitFor([&] { return m_held > 0; }, timeoutMs);
}

void RecordingPeer::ReleaseHeld()
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    // Drops the holds for all kinds of call, so later calls are not blocked until HoldOn is used
    // again.
    m_holds.clear();
    m_released = true;
    m_changed.notify_all();
}

void RecordingPeer::OnConnect()
{
    // Created before the base class call, so the event is recorded first, and the call counts as
    // finished even if the base class throws.
    Delivery delivery(*this, PeerEvent(PeerCall::Connect));
    if (m_alsoLog)
        VornNotificationPeer::OnConnect();
    delivery.Finish();
}

void RecordingPeer::OnNewPolicy(const PolicyInfo& policy)
{
    PeerEvent event{PeerCall::NewPolicy};
    event.policy = policy;
    Delivery delivery(*this, std::move(event));
    if (m_alsoLog)
        VornNotificationPeer::OnNewPolicy(policy);
    delivery.Finish();
}

void RecordingPeer::OnNewOperation(GUID opGuid, DWORD opType, const CString& opContent)
{
    PeerEvent event{PeerCall::NewOperation};
    event.opGuid = opGuid;
    event.opType = opType;
    event.text = Text(opContent);
    Delivery delivery(*this, std::move(event));
    if (m_alsoLog)
        VornNotificationPeer::OnNewOperation(opGuid, opType, opContent);
    delivery.Finish();
}

void RecordingPeer::OnActivationStatusChanged(CSimpleArray<int> pacList)
{
    PeerEvent event{PeerCall::ActivationStatusChanged};
    for (int i = 0; i < pacList.GetSize(); ++i)
        event.pacList.push_back(pacList[i]);
    Delivery delivery(*this, std::move(event));
    if (m_alsoLog)
        VornNotificationPeer::OnActivationStatusChanged(pacList);
    delivery.Finish();
}

void RecordingPeer::OnPayloadResponse(const CString& type, const CString& data)
{
    PeerEvent event{PeerCall::PayloadResponse};
    event.type = Text(type);
    event.data = Text(data);
    Delivery delivery(*this, std::move(event));
    if (m_alsoLog)
        VornNotificationPeer::OnPayloadResponse(type, data);
    delivery.Finish();
}

void RecordingPeer::OnAdaptorError(long hr, const CString& message)
{
    PeerEvent event{PeerCall::AdaptorError};
    event.hr = hr;
    event.text = Text(message);
    Delivery delivery(*this, std::move(event));
    if (m_alsoLog)
        VornNotificationPeer::OnAdaptorError(hr, message);
    delivery.Finish();
}

void RecordingPeer::OnReportIncident(const CString& incidentId, DWORD incidentType, const CString& text3,
                                     const CString& text4, const CString& text5, DWORD value6, DWORD value7,
                                     DWORD value8, const CString& text9)
{
    // The texts and the numbers are stored apart, each in parameter order: text9 lands in
    // incidentTexts[4] and value6 in incidentValues[1].
    PeerEvent event{PeerCall::ReportIncident};
    event.incidentTexts[0] = Text(incidentId);
    event.incidentTexts[1] = Text(text3);
    event.incidentTexts[2] = Text(text4);
    event.incidentTexts[3] = Text(text5);
    event.incidentTexts[4] = Text(text9);
    event.incidentValues[0] = incidentType;
    event.incidentValues[1] = value6;
    event.incidentValues[2] = value7;
    event.incidentValues[3] = value8;
    Delivery delivery(*this, std::move(event));
    if (m_alsoLog)
        VornNotificationPeer::OnReportIncident(incidentId, incidentType, text3, text4, text5, value6, value7, value8,
                                               text9);
    delivery.Finish();
}

void RecordingPeer::OnBrokenConnection()
{
    Delivery delivery(*this, PeerEvent(PeerCall::BrokenConnection));
    if (m_alsoLog)
        VornNotificationPeer::OnBrokenConnection();
    delivery.Finish();
}

}  // namespace orva_test
