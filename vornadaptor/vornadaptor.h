#pragma once
// VornAdaptor: the object through which one module (a Kelm) lives inside the
// Vorn framework: its context, its lifecycle (Init, Start, Stop), the
// connection to the framework, the monitor thread that keeps it alive and
// reconnects, and the framework services it offers the module.
//
// Threads and locks: the owner serialises Init, Start, Stop and destruction.
// The monitor thread reconnects under the main lock and resends provider
// information under the provider-info lock (order: main, provider-info,
// context). The peer is never called while one of them is held.

#include "vornadaptor/messageprops.h"
#include "vornadaptor/operationstatusinfo.h"
#include "vornadaptor/policyinfo.h"
#include "vornadaptor/payloadrequest.h"
#include "vornadaptor/providerinfo.h"
#include "vornadaptor/servicewrapper.h"
#include "vornadaptor/timestampedflags.h"
#include "vornadaptor/vornadaptorerror.h"
#include "vornadaptor/vornnotificationpeer.h"

#include "common/blycritsection.h"
#include "common/srwlock.h"
#include "common/unique_handle.h"
#include "interfaces/vornframework.h"

#include <atlbase.h>
#include <atlsimpcoll.h>
#include <atlstr.h>
#include <oaidl.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

class VORNClientBridge;

// One row of the Kelm GUID table: the Kelm id and its GUID.
struct KelmGuidRow {
    int kelmId;
    GUID guid;
};
// The 22 rows, searched first to last.
extern const KelmGuidRow KelmGuidTable[22];

class VornAdaptor {
public:
    class AdaptorContext;

    // What the adaptor takes from the world, replaceable for tests only. The
    // defaults are the shipped behaviour.
    struct Seams {
        Seams();
        // Creates the framework's server object (default: SecureCreateInstance
        // of the framework's class).
        std::function<HRESULT(IVORNServer** out)> createServer;
        // The monotonic clock (default: std::chrono::steady_clock).
        std::function<std::chrono::steady_clock::time_point()> now;
        // Waits on the termination event (default: WaitForSingleObject).
        std::function<DWORD(HANDLE event, DWORD milliseconds)> wait;
        // The monitor's cycle, wake-up to wake-up (default 30 s).
        std::chrono::milliseconds period;
        // The framework service's process id (default: GetIvornServerPID).
        std::function<DWORD()> serverPid;
        // Starts the monitor thread, running at once, and gives its handle
        // and id (default: _beginthreadex); a null handle is a failure.
        std::function<HANDLE(unsigned(__stdcall* procedure)(void*), void* argument, unsigned* threadId)> startMonitor;
    };

    // Throws CAtlException when the context cannot be made.
    VornAdaptor();
    // Stops the adaptor and tears down all of it, whether or not its monitor ran.
    ~VornAdaptor();
    VornAdaptor(const VornAdaptor&) = delete;
    VornAdaptor& operator=(const VornAdaptor&) = delete;

    // Before Init or Start only.
    void SetSeams(const Seams& seams);

    // The declarations that take effect at the next connection.
    void SetSupportedPoliceis(const CSimpleArray<int>& policyTypes);
    void SetSupportedPayloadResponseTypes(const CSimpleArray<CString>& messageTypes);
    void SetSupportedKelmMessages(const CSimpleArray<MessageTransportProps>& messages);
    // Stores the type as given, unchecked.
    void SetKelmType(int kelmType);
    int GetKelmType() const;
    // -1 is ignored; a key already present changes nothing.
    void AddRegistrationItem(int key);
    // Stores the peer (may be null) here and in the bridge, whose worker is replaced.
    void SetNotificationPeer(VornNotificationPeer* peer);

    // Types 0 to 999; 0 to 48 without a peer move to the monitoring range (+1001).
    HRESULT Init(int kelmType, VornNotificationPeer* peer);
    HRESULT Start(int kelmType);
    HRESULT Start();
    // Ends the monitor thread (waiting for it), unregisters and deletes the context.
    // Called on the monitor thread itself (from a peer's handler), it only asks
    // the thread to end; the next Stop or the destructor finishes the work.
    HRESULT Stop();
    // For unload under the loader lock, where no thread of the adaptor can be
    // joined (its end needs that lock too): raises the monitor's termination
    // request, if it has one, and returns at once. The owner then leaves the
    // object alone.
    void SignalStop() noexcept;
    void InitGuid();

    // Connection (0 connected, 1 retry later, 2 not configured). After Stop
    // both do nothing (ConnectToVORN returns E_VORN_NOT_CONNECTED).
    int ConnectToVORN();
    void OnSuccesfullConnectToVOrn();

    // Monitor thread.
    static unsigned __stdcall MonitorThread(void* adaptor);
    void VORNMonitorPorocedure();
    bool IsVORNAlive();

    // Provider information.
    HRESULT CollectProviderInfo(const ProviderInfo& info);
    HRESULT SendProviderInfo(const ProviderInfo& info, bool save);

    // Feature telemetry: registers (true) or removes (false) the callback
    // through which the feature-state library hands over feature events.
    // Removing it returns once the events inside the adaptor on other threads
    // are done; later ones find nothing, whatever the library does.
    void SetFeatureTelemetryCB(bool enable);
    // What the feature-state library calls; context is the registering
    // adaptor, which it never touches once the adaptor has stopped taking
    // events (removal, Stop, destruction).
    static HRESULT __cdecl FeatureTelemetryCallback(void* context, const wchar_t* text1, const wchar_t* text2,
                                                    std::int32_t value, const wchar_t* text3, const wchar_t* text4);
    // Forwards one feature event to the framework (IVORNServer::LogFeatureEvent).
    HRESULT FeatureTelemetryLogEvent(const wchar_t* text1, const wchar_t* text2, std::int32_t value,
                                     const wchar_t* text3, const wchar_t* text4);

    // What the adaptor knows, for its owner and tests.
    GUID GetKelmGuid() const;
    VornNotificationPeer* GetNotificationPeer() const { return m_peer.load(); }
    bool HasContext() const { return m_context != nullptr; }
    bool IsMonitorRunning() const { return static_cast<bool>(m_monitorThread); }
    // Whether a thread of the adaptor may still run: its monitor, or the
    // worker and operation threads of its bridge, which SetNotificationPeer
    // starts and only the context's end (Stop, the destructor) ends.
    bool MayHaveThreads() const { return IsMonitorRunning() || (HasContext() && m_bridgeStarted.load()); }
    DWORD GetRegistrationCookie() const { return m_cookie.load(); }
    int GetFailureCount() const { return m_failureCount.load(); }
    bool IsRestartNeeded() const { return m_restartNeeded.load(); }
    // The service's process id found at the last successful connection.
    DWORD GetFrameworkServicePid() const { return m_frameworkServicePid.load(); }
    // The server object of the current connection (null when not connected).
    CComPtr<IVORNServer> GetServer() const;

    // Policy, compliance, activations, downloads, operation status, triggers, incidents, registration
    // Framework services on the module's behalf, each on the one wrapper shape
    // (servicewrapper.h). What the framework hands out is copied into the
    // caller's objects and freed before the call returns; the caller's
    // out-values are written only on success unless said otherwise.
    // info in: type and pac; out: the parsed description (fields parsed
    // before a parse failure stay assigned).
    HRESULT QueryPolicyInfo(PolicyInfo& info);
    // By id when info.id is not GUID_NULL, else by type and pac.
    HRESULT QueryPolicyContent(const PolicyInfo& info, CString& content);
    // content is filled by the content query even when the user query then fails.
    HRESULT QueryPolicyContentWithUser(const PolicyInfo& info, CString& content, CString& user);
    HRESULT QueryCompliance(TimestampedFlags& result);
    // Appends; an empty answer leaves the list as it was.
    HRESULT QueryActivations(CSimpleArray<int>& activations);
    // A text the framework leaves untouched comes back as its placeholder
    // ("NoFname", "NoServer", "NoProxy", "NoContent").
    HRESULT DownLoadFile(const CString& url, CString& fileName);
    HRESULT DownLoadFileEx(const CString& url, CString& fileName, CString& server, CString& proxy);
    HRESULT DownLoadPolicy(const PolicyInfo& policy, CString& content, CString& server, CString& proxy);
    HRESULT SetOperationStatus(const OperationStatusInfo& status);
    HRESULT TriggerSync();
    HRESULT TriggerPayloadPoll();
    // Passes the nine values on unchanged; the framework's success code is returned.
    HRESULT ReportIncident(BSTR incidentId, DWORD incidentType, BSTR text3, BSTR text4, BSTR text5, DWORD value6,
                           DWORD value7, DWORD value8, BSTR text9);
    // Untouched texts come back as "NoSid", "NoGuid", "NoVds"; a null text as empty.
    HRESULT GetRegistrationInfo(CString& regSid, CString& regTavGuid, CString& regVDS);
    // Untouched texts come back empty.
    HRESULT GetCaCertFingerPrint(CString& caCertFP, CString& caCertFPEng);

private:
    class FeatureEventEntry;

    HRESULT StartImpl();
    HRESULT Teardown();
    // The adaptor's own account of feature events (vornadaptor.cpp): events
    // go in only while it is open; ending it waits for the events inside on
    // other threads. Neither holds a lock while an event runs.
    void OpenFeatureEvents() noexcept;
    void EndFeatureEvents() noexcept;
    void InitGuid(PeerNotices& notices);
    int ConnectLocked(PeerNotices& notices);
    // The steps after the new server object is stored; what they throw
    // abandons it (ConnectLocked). Under the main lock, as is the next.
    int RegisterLocked(int type, PeerNotices& notices);
    // Undoes the current registration and drops the server object.
    void AbandonConnectionLocked();
    // With the provider-info lock held.
    HRESULT SendProviderInfoLocked(const ProviderInfo& info, bool save, PeerNotices& notices);
    void MonitorCycle(std::chrono::steady_clock::time_point& reference);
    void Tell(HRESULT hr, const CString& text);
    void Deliver(PeerNotices& notices) { notices.DeliverTo(m_peer.load()); }

    // A service wrapper: see servicewrapper.h.
    template <class Interface = IVORNServer, class Call>
    HRESULT Wrap(const ServiceCallTexts& texts, Call&& call, const IID* iid = nullptr)
    {
        PeerNotices notices;
        const HRESULT hr = RunServiceWrapper<Interface>(
            texts, [this] { return GetServer(); }, notices, std::forward<Call>(call), iid);
        Deliver(notices);
        return hr;
    }

    // Kelm messages, payloads, log upload
public:
    // Sends request through the framework to the internal destination and
    // fills response from the reply. Only types declared with
    // SetSupportedKelmMessages (or queued by a payload send) are sent. The
    // caller's response is written only on success.
    HRESULT SendKelmMessage(const PayloadRequest& request, MessageResponse& response);
    // The transport settings sent for a declared descriptor: only the fields
    // the wire accepts are taken over, the rest stay fresh (empty, port -1).
    static MessageTransportProps MergeTransportProps(const MessageTransportProps& descriptor);
    static MessageRequest PayloadRequestToMessageRequest(const PayloadRequest& request,
                                                         const MessageTransportProps& transport);
    // Replaces the texts and codes of target with those of reply and appends
    // reply's headers after target's own.
    static void CopyMessageResponse(const MessageResponse& reply, MessageResponse& target);

    // Queues the one payload (replacing one not yet pulled) and asks the
    // framework to pull it.
    HRESULT CollectPayload(const CString& type, const CString& data);
    // The framework's pull: hands out the queued payload (and empties the
    // slot) or, with none queued, S_OK with the out-parameters unwritten.
    // On failure nothing is written and the payload stays queued.
    HRESULT GetPayload(SAFEARRAY** payload, BSTR* type);
    HRESULT SendKelmPayload(const CString& type, const CString& data, CString& reply);
    HRESULT SendKelmPayloadWithFlag(const CString& type, const CString& data, CString& reply);
    HRESULT SendKelmPayloadInternal(const CString& type, const CString& data, bool sendReliably, CString& reply);

    // Byte arrays of the framework boundary. The text up to its first zero
    // character as UTF-8 bytes (one-dimensional VT_UI1, lower bound 0); out
    // is written only on success and then belongs to the caller.
    static HRESULT GetSafeArrayFromCString(const CString& text, SAFEARRAY** out);
    // Writes message `row` of a multi-request array: (VT_INT number,
    // VT_BSTR text, VT_ARRAY|VT_UI1 copy of *bytes). Columns written before a
    // failure stay written. Copies what it is given.
    static HRESULT SetPayloadIntoSA(SAFEARRAY*& array, LONG row, int number, BSTR text, SAFEARRAY** bytes);
    // Message 0 of a multi-request array from raw bytes.
    static HRESULT GetSafeArrayFromBytes(SAFEARRAY*& array, int number, BSTR text, const BYTE* bytes, int count);
    // The two-message upload request (payload, then "LOG_UPLOAD" with
    // *logRecord). *out must be null; once created the array is in *out,
    // locked once, on every path: the caller unlocks and destroys it.
    // Throws CAtlException when the payload's bytes cannot be allocated.
    HRESULT getMultiRequestSafeArray(SAFEARRAY** out, SAFEARRAY** logRecord, BSTR payloadType, const wchar_t* payload);
    // No catch boundary: allocation failures pass to the caller.
    HRESULT SendMultipleKelmMessages(SAFEARRAY** multiRequest, const wchar_t* id);

    // Writes one record into a new log queue of the framework and commits it.
    HRESULT CollectLog(const BYTE* record, ULONG size);
    // The same, and uploads the framework's conversion of the record together
    // with the payload (not null: E_VORN_INVALID_ARGUMENT, nothing written).
    // A queue whose record or conversion failed is left open, uncommitted.
    HRESULT SendLogAndKelmPayload(const BYTE* record, ULONG size, BSTR payloadType, const wchar_t* payload,
                                  const wchar_t* id);

private:
    HRESULT SendKelmMessage(const PayloadRequest& request, MessageResponse& response, PeerNotices& notices);
    HRESULT SendKelmPayloadInternal(const CString& type, const CString& data, bool sendReliably, CString& reply,
                                    PeerNotices& notices);
    // IVORNServer::TriggerPayloadPoll with the current cookie, on the wrapper shape.
    HRESULT PollForPayload(PeerNotices& notices);
    // converted null: no conversion asked for. No catch boundary.
    HRESULT CollectLogInternal(const BYTE* record, ULONG size, SAFEARRAY** converted, PeerNotices& notices);
    HRESULT SendMultipleKelmMessages(SAFEARRAY** multiRequest, const wchar_t* id, PeerNotices& notices);

    // Guards m_supportedKelmMessages, which sends read and payload sends
    // extend from any thread; innermost, never held across a call.
    mutable orva::SrwMutex m_kelmMessagesLock;
    // Guards the context's queued payload; held by CollectPayload across the
    // poll (order: payload lock, then the context lock). Re-entrant: a
    // framework object in the caller's apartment may pull inside the poll, on
    // the thread that holds it.
    CBlyCritSection m_payloadLock;
    // End of Kelm messages, payloads, log upload

    std::atomic<int> m_kelmType{-1};
    GUID m_kelmGuid = GUID_NULL;                                         // under the provider-info lock
    CSimpleArray<int> m_supportedPolicies;                               // under the main lock
    CSimpleArray<CString> m_payloadResponseTypes;                        // under the main lock
    CSimpleMap<CString, MessageTransportProps> m_supportedKelmMessages;  // under m_kelmMessagesLock
    std::atomic<VornNotificationPeer*> m_peer{nullptr};
    AdaptorContext* m_context = nullptr;
    mutable orva::SrwMutex m_mainLock;
    mutable orva::SrwMutex m_providerInfoLock;
    std::atomic<DWORD> m_cookie{0};
    bool m_registered = false;  // the current server object holds m_cookie; under the main lock
    orva::unique_handle m_monitorThread;
    unsigned m_monitorThreadId = 0;
    orva::unique_event m_terminationEvent;
    bool m_providerRegistered = false;   // under the provider-info lock
    bool m_sendLastProviderInfo = true;  // under the provider-info lock
    std::set<int> m_registrationItems;   // under the main lock
    std::atomic<int> m_failureCount{0};
    std::atomic<bool> m_restartNeeded{false};
    std::atomic<DWORD> m_frameworkServicePid{0};
    // The feature-state library holds our callback: it is removed before the
    // context goes.
    std::atomic<bool> m_featureCallbackSet{false};
    // Listed among the adaptors that take feature events; under the
    // process-wide feature-event lock (vornadaptor.cpp).
    bool m_takesFeatureEvents = false;
    // SetNotificationPeer has given the context's bridge a worker.
    std::atomic<bool> m_bridgeStarted{false};
    VornAdaptor* m_nextTakingFeatureEvents = nullptr;

    Seams m_seams;
    bool m_comEntered = false;
    DWORD m_constructingThread = 0;
};

// The framework's context of one adaptor: the server object of the current
// connection under its own lock, the callback object registered with the
// framework, the default peer and the saved provider information.
class VornAdaptor::AdaptorContext {
public:
    AdaptorContext();
    virtual ~AdaptorContext();
    AdaptorContext(const AdaptorContext&) = delete;
    AdaptorContext& operator=(const AdaptorContext&) = delete;

    void SetVORN(IVORNServer* server);
    // Stores server and hands back the object it replaced (null: none).
    CComPtr<IVORNServer> ExchangeVORN(IVORNServer* server);
    CComPtr<IVORNServer> GetVORN() const;
    void ReleaseVORN();

    VORNClientBridge* Bridge() const { return m_bridge; }
    VornNotificationPeer* DefaultPeer() { return &m_defaultPeer; }
    // Under the adaptor's provider-info lock.
    ProviderInfo& SavedProviderInfo() { return m_savedProviderInfo; }
    // Under the adaptor's payload lock; empty when either text is.
    NameValuePair& QueuedPayload() { return m_queuedPayload; }

private:
    mutable orva::SrwMutex m_lock;
    CComPtr<IVORNServer> m_VORN;
    VORNClientBridge* m_bridge = nullptr;  // one reference
    VornNotificationPeer m_defaultPeer;
    ProviderInfo m_savedProviderInfo{CString()};
    NameValuePair m_queuedPayload{CString(), CString()};
};

// Text helpers of the adaptor.
std::string ToUtf8(const std::wstring& text);
// After the last backslash, lower-cased, without ".exe" and ".dll".
CString GetModuleBaseName(const CString& path);
// Before the last backslash; empty without one.
CString GetModuleDirectory(const CString& path);
CString GetExecutableDirectory();

// The framework service's process ("IVORNServerHostService.exe", exact case);
// 0 when none runs.
DWORD GetIvornServerPID();
// The image file name of a process; empty when it cannot be read.
std::optional<std::string> GetName(DWORD pid);
