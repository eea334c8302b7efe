#pragma once
// A notification peer for tests: records every call with its thread and
// values, lets tests wait for calls, and can be steered to throw or to hold a
// call until released. Thread-safe: it is called from several threads at once.

#include "vornadaptor/vornnotificationpeer.h"

#include "common/srwlock.h"

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orva_test {

enum class PeerCall {
    Connect,
    NewPolicy,
    NewOperation,
    ActivationStatusChanged,
    PayloadResponse,
    AdaptorError,
    ReportIncident,
    BrokenConnection,
};

struct PeerEvent {
    explicit PeerEvent(PeerCall kind = PeerCall::Connect) : call(kind) {}

    PeerCall call;
    DWORD threadId = 0;
    PolicyInfo policy;              // NewPolicy
    GUID opGuid = GUID_NULL;        // NewOperation
    DWORD opType = 0;               // NewOperation
    std::vector<int> pacList;       // ActivationStatusChanged
    long hr = 0;                    // AdaptorError
    std::wstring type, data;        // PayloadResponse
    std::wstring text;              // NewOperation content, AdaptorError message
    std::wstring incidentTexts[5];  // ReportIncident: id, text3, text4, text5, text9
    DWORD incidentValues[4] = {};   // ReportIncident: type, value6, value7, value8
};

class RecordingPeer : public VornNotificationPeer {
public:
    enum class Fault { None, StdException, AtlException, Other };

    // alsoLog: the base class writes its log entry after the call is recorded.
    explicit RecordingPeer(bool alsoLog = false);

    std::vector<PeerEvent> Events() const;
    std::vector<PeerEvent> EventsOf(PeerCall call) const;
    size_t Count(PeerCall call) const;
    // Calls of that kind that have returned (or thrown).
    size_t Finished(PeerCall call) const;
    // Waits until at least count calls of that kind were recorded.
    bool WaitForCount(PeerCall call, size_t count, DWORD timeoutMs = 10000) const;
    bool WaitForFinished(PeerCall call, size_t count, DWORD timeoutMs = 10000) const;
    // The most calls of the worker's kinds (policy, activation list, payload
    // response) that were running at one time.
    int MaxConcurrentWorkerCalls() const;

    // Every later call of that kind throws.
    void ThrowOn(PeerCall call, Fault fault);
    // Every later call of that kind runs action inside the peer (after it is
    // recorded and before it returns); an empty action removes it.
    void SetAction(PeerCall call, std::function<void()> action);
    // Every later call of that kind waits inside the peer until ReleaseHeld
    // (or 30 s pass).
    void HoldOn(PeerCall call);
    // Waits until a held call is inside the peer.
    bool WaitUntilHeld(DWORD timeoutMs = 10000) const;
    void ReleaseHeld();

    void OnConnect() override;
    void OnNewPolicy(const PolicyInfo& policy) override;
    void OnNewOperation(GUID opGuid, DWORD opType, const CString& opContent) override;
    void OnActivationStatusChanged(CSimpleArray<int> pacList) override;
    void OnPayloadResponse(const CString& type, const CString& data) override;
    void OnAdaptorError(long hr, const CString& message) override;
    void OnReportIncident(const CString& incidentId, DWORD incidentType, const CString& text3, const CString& text4,
                          const CString& text5, DWORD value6, DWORD value7, DWORD value8,
                          const CString& text9) override;
    void OnBrokenConnection() override;

private:
    class Delivery;
    bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs) const;

    const bool m_alsoLog;
    mutable orva::SrwMutex m_lock;
    mutable orva::SrwConditionVariable m_changed;
    std::vector<PeerEvent> m_events;
    std::map<PeerCall, size_t> m_finished;
    std::map<PeerCall, Fault> m_faults;
    std::map<PeerCall, bool> m_holds;
    std::map<PeerCall, std::function<void()>> m_actions;
    bool m_released = false;
    int m_held = 0;
    int m_workerCallsRunning = 0;
    int m_maxWorkerCalls = 0;
};

}  // namespace orva_test
