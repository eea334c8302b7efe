/*
 * Keeps a module connected to the framework's server object and sends its provider information
 * there. Init and Start connect once on the calling thread and then start a monitor thread, which
 * checks the connection each period and reconnects when it is gone; Stop joins that thread before
 * it withdraws the registrations and deletes the context. m_mainLock covers connecting and the
 * subscription lists, m_providerInfoLock the saved provider record and the GUID. What the peer is
 * to hear is collected under these locks and delivered after their release. Feature events come on
 * foreign threads and pass through a list of adaptors, so that teardown can wait for them.
 */
#include "vornadaptor/vornadaptor.h"

#include "include/kelmis/featureapiwrapper.h"

#include "common/server_gone.h"
#include "comsec/securecreateinstance.h"
#include "vornadaptor/catchboundary.h"
#include "vornadaptor/clientbridge.h"
#include "vornadaptor/guidtostring.h"
#include "vornadaptor/vornlog.h"

#include <atlexcept.h>
#include <atlsafe.h>

#include <process.h>
#include <psapi.h>
// psapi names its own function so; ours is the path helper declared above.
#undef GetModuleBaseName

#include <algorithm>
#include <vector>

#ifndef ORVA_ADAPTOR_VERSION
#define ORVA_ADAPTOR_VERSION L"1.0.0.0"
#endif

namespace {

constexpr const char kInit[] = "VornAdaptor::Init";
constexpr const char kSetFeatureTelemetryCB[] = "VornAdaptor::SetFeatureTelemetryCB";
constexpr const char kFeatureTelemetryLogEvent[] = "VornAdaptor::FeatureTelemetryLogEvent";
constexpr const char kStart[] = "VornAdaptor::Start";
constexpr const char kStop[] = "VornAdaptor::Stop";
constexpr const char kInitGuid[] = "VornAdaptor::InitGuid";
constexpr const char kConnect[] = "VornAdaptor::ConnectToVORN";
constexpr const char kOnConnected[] = "VornAdaptor::OnSuccesfullConnectToVOrn";
constexpr const char kMonitor[] = "VornAdaptor::VORNMonitorPorocedure";
constexpr const char kCollect[] = "VornAdaptor::CollectProviderInfo";
constexpr const char kSend[] = "VornAdaptor::SendProviderInfo";

// Added to types 0 to 48 that come without a peer, which gives 1001 to 1049. With 1001 instead of
// 1000 even type 0 lands above kMonitoringRange, and InitGuid relies on that to find the original
// type again.
constexpr int kMonitoringOffset = 1001;
constexpr int kMaxKelmType = 999;
constexpr int kLowestKelmWithoutPeer = 49;
constexpr int kMonitoringRange = 1000;
constexpr const char kServiceImageName[] = "IVORNServerHostService.exe";

// "( A, B )".
CString ListText(const CSimpleArray<CString>& items)
{
    CString text(L"( ");
    for (int i = 0; i < items.GetSize(); ++i) {
        text += items[i];
        text += i + 1 < items.GetSize() ? L", " : L" ";
    }
    text += L")";
    return text;
}

// The format must hold exactly one 32-bit conversion, such as %08x.
CString Formatted(const wchar_t* format, HRESULT hr)
{
    CString text;
    text.Format(format, static_cast<unsigned>(hr));
    return text;
}

// Feature events come on the feature-state library's threads with the
// adaptor as their context, and the library may still be inside one, or
// about to call one it has already taken, when its removal has returned. The
// adaptors that take events are listed here and each event inside one is
// noted, so that an adaptor that stops taking them can wait for those inside
// and a later one touches nothing. Constant-initialised and never destroyed:
// an adaptor may end at unload.
orva::SrwMutex g_featureEventLock;
orva::SrwConditionVariable g_featureEventLeft;
VornAdaptor* g_firstTakingFeatureEvents = nullptr;  // linked through the adaptors

// A provider-information send that stops: text logged, told to the peer as
// code, and code returned.
HRESULT StopSending(HRESULT code, const CString& text, PeerNotices& notices)
{
    VORN_LOG(LogError, kSend, L"%s", text);
    notices.Error(code, text);
    return code;
}

}  // namespace

// One feature event inside an adaptor, for as long as it runs; on the stack
// of the library's thread.
class VornAdaptor::FeatureEventEntry {
public:
    // Enters the adaptor that context names, when it takes events.
    explicit FeatureEventEntry(void* context) noexcept : m_thread(GetCurrentThreadId())
    {
        std::lock_guard<orva::SrwMutex> hold(g_featureEventLock);
        for (VornAdaptor* adaptor = g_firstTakingFeatureEvents; adaptor; adaptor = adaptor->m_nextTakingFeatureEvents) {
            // The context is only compared with listed adaptors and not dereferenced, so the
            // address of an adaptor that has already ended is never read.
            if (adaptor == context) {
                m_adaptor = adaptor;
                m_next = s_inside;
                s_inside = this;
                return;
            }
        }
    }
    ~FeatureEventEntry()
    {
        // An entry that found no adaptor was never linked, so there is nothing to take out and
        // nobody to wake.
        if (!m_adaptor)
            return;
        {
            std::lock_guard<orva::SrwMutex> hold(g_featureEventLock);
            // Events on several threads end in any order, so this entry need not be the first in
            // the list. Walking the links themselves lets the head and a later entry be removed in
            // the same way.
            for (FeatureEventEntry** link = &s_inside; *link; link = &(*link)->m_next) {
                if (*link == this) {
                    *link = m_next;
                    break;
                }
            }
        }
        // The condition is shared by all adaptors, so every waiter is woken and looks for entries
        // of its own adaptor. The lock is already released here, and a woken waiter can take it at
        // once.
        g_featureEventLeft.notify_all();
    }
    FeatureEventEntry(const FeatureEventEntry&) = delete;
    FeatureEventEntry& operator=(const FeatureEventEntry&) = delete;

    // Null when the event found no adaptor that takes events.
    VornAdaptor* Adaptor() const { return m_adaptor; }

    // Under g_featureEventLock: an event inside adaptor on a thread other than this one.
    static bool AnyInsideOnAnotherThread(const VornAdaptor* adaptor)
    {
        const DWORD self = GetCurrentThreadId();
        for (const FeatureEventEntry* entry = s_inside; entry; entry = entry->m_next) {
            if (entry->m_adaptor == adaptor && entry->m_thread != self)
                return true;
        }
        return false;
    }

private:
    static FeatureEventEntry* s_inside;  // under g_featureEventLock
    VornAdaptor* m_adaptor = nullptr;
    const DWORD m_thread;
    FeatureEventEntry* m_next = nullptr;
};

VornAdaptor::FeatureEventEntry* VornAdaptor::FeatureEventEntry::s_inside = nullptr;

// Searched by kelmId from the front, so the order of the rows does not matter: 49 to 52 stand
// between 14 and 15. The ids are 0 to 17 and 49 to 52, 22 in all, and the number in the
// declaration must follow when a row is added. An id without a row ends as GUID_NULL in InitGuid.
const KelmGuidRow KelmGuidTable[22] = {
    {0, {0x83AA2823, 0x822F, 0x47D9, {0x8E, 0xD2, 0x58, 0x34, 0xF1, 0xFD, 0xE8, 0x90}}},
    {1, {0x97DB235D, 0x44F3, 0x48CD, {0xA9, 0xB4, 0xDA, 0xDA, 0x44, 0x25, 0x5B, 0x76}}},
    {2, {0x7D7D88B4, 0x8FB9, 0x4BBC, {0xA4, 0x0B, 0x32, 0x99, 0xB0, 0xE6, 0x99, 0x02}}},
    {3, {0x14C4BB2B, 0x0884, 0x41C2, {0x9E, 0x06, 0x59, 0x1F, 0x9F, 0x57, 0x0A, 0x5D}}},
    {4, {0x2C36E3B2, 0xF7ED, 0x416A, {0xAC, 0x3F, 0xB0, 0x01, 0xD5, 0x07, 0x22, 0x70}}},
    {5, {0x3029CC79, 0xCAD0, 0x45D5, {0x8C, 0xBE, 0xD5, 0xF1, 0x92, 0x92, 0xC0, 0x42}}},
    {6, {0xEF2C5941, 0x7B8C, 0x45F6, {0x93, 0xBD, 0x76, 0xD8, 0xB3, 0x9C, 0xDF, 0x9F}}},
    {7, {0x4102D510, 0xEB32, 0x49F7, {0x95, 0xB2, 0x16, 0xD6, 0x41, 0xDB, 0xDC, 0xC0}}},
    {8, {0xD39E7D2C, 0x0BD9, 0x489B, {0xB2, 0xA4, 0x17, 0x30, 0x6D, 0x40, 0xD4, 0xA8}}},
    {9, {0xD768ED28, 0x11BF, 0x4226, {0xA3, 0x66, 0x02, 0xCC, 0xF8, 0x75, 0x00, 0xCA}}},
    {10, {0xF646D447, 0x109D, 0x4B35, {0x9C, 0xD0, 0xFE, 0x92, 0x03, 0x9D, 0x3C, 0xEC}}},
    {11, {0x02AD4F18, 0xBD1D, 0x4C14, {0xAB, 0x21, 0x6D, 0x3D, 0xEA, 0x3D, 0xE5, 0x8B}}},
    {12, {0x8B72560A, 0xB4FD, 0x41F9, {0x84, 0xFE, 0x99, 0x66, 0x14, 0x52, 0x45, 0x39}}},
    {13, {0xA3918AB7, 0x7D4B, 0x4195, {0xB2, 0x4A, 0xED, 0x6B, 0xC7, 0x51, 0xF9, 0xBB}}},
    {14, {0xA71736B0, 0xAF22, 0x4B4A, {0xB8, 0x8F, 0x06, 0x80, 0xB2, 0xF1, 0x53, 0x70}}},
    {49, {0x0FD795E6, 0x9D62, 0x4E6C, {0xAE, 0x11, 0xC9, 0x2E, 0xD2, 0x92, 0xFC, 0x82}}},
    {50, {0x7949C9F9, 0x570F, 0x4D0A, {0x9C, 0x55, 0x29, 0x3A, 0x25, 0x35, 0x4F, 0xFB}}},
    {51, {0xC9A2070E, 0x93C9, 0x4082, {0x8D, 0x08, 0x59, 0xF3, 0x30, 0x74, 0x52, 0xED}}},
    {52, {0x0FF05AF7, 0xF81A, 0x4926, {0x99, 0x30, 0x9D, 0xDB, 0xEA, 0x58, 0xB0, 0x9B}}},
    {15, {0x8B98DFC4, 0x6A80, 0x4D6B, {0xB1, 0x82, 0xDC, 0x81, 0xF7, 0xC6, 0x9B, 0x3D}}},
    {16, {0x3EDBEC91, 0x5E39, 0x42B1, {0x92, 0xDB, 0x6A, 0x7A, 0x34, 0x24, 0xE2, 0xB9}}},
    {17, {0xC63E68F9, 0x931F, 0x408D, {0xB5, 0x49, 0x4C, 0xE7, 0xEF, 0x18, 0x9B, 0xAE}}},
};

// ---- seams ----

VornAdaptor::Seams::Seams()
    : createServer([](IVORNServer** out) { return comsec::SecureCreateInstance(CLSID_VORNServer, out, 0); }),
      now([] { return std::chrono::steady_clock::now(); }),
      wait([](HANDLE event, DWORD milliseconds) { return WaitForSingleObject(event, milliseconds); }),
      period(30000),
      serverPid([] { return GetIvornServerPID(); }),
      startMonitor([](unsigned(__stdcall* procedure)(void*), void* argument, unsigned* threadId) {
          // _beginthreadex answers 0 on failure, which becomes the null handle that StartImpl
          // tests for. On success the caller owns the handle and has to close it.
          return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, procedure, argument, 0, threadId));
      })
{
}

// Takes no lock, and the monitor thread reads the seams without one, so they have to be set before
// Init or Start.
void VornAdaptor::SetSeams(const Seams& seams)
{
    m_seams = seams;
}

// ---- context ----

VornAdaptor::AdaptorContext::AdaptorContext()
{
    m_bridge = new VORNClientBridge;
    // The context's own reference, given back by the Release at the end of the destructor.
    m_bridge->AddRef();
    VORN_LOG(LogInfo, "VornAdaptor::AdaptorContext::AdaptorContext", L"ComBridge=%p", m_bridge);
}

VornAdaptor::AdaptorContext::~AdaptorContext()
{
    constexpr const char* function = "VornAdaptor::AdaptorContext::~AdaptorContext";
    RunThreadGuarded(VORN_HERE(function), [&] {
        m_bridge->Terminate();
        if (!m_bridge->HasSingleReference()) {
            VORN_LOG(LogError, function, L"There is more than one instance of ComBridge=%p still alive. Going to sleep",
                     m_bridge);
            // A single wait, not a loop: another holder gets 5 seconds to let go of the bridge,
            // and the release goes ahead whether it did or not.
            Sleep(5000);
        }
        VORN_LOG(LogInfo, function, L"Going to release ComBridge=%p", m_bridge);
    });
    // Outside the guarded part, so the context gives back its reference even when a step above
    // threw. A count other than 0 means that someone else still holds the bridge, which then
    // outlives the context.
    VORNClientBridge* bridge = m_bridge;
    m_bridge = nullptr;
    if (bridge->Release() != 0)
        VORN_LOG(LogError, function, L"ComBridge=%p is NOT deleted. Potential use of destructed Peer could occur",
                 bridge);
}

// The object replaced comes back as a temporary and is released here, after ExchangeVORN has left
// the lock.
void VornAdaptor::AdaptorContext::SetVORN(IVORNServer* server)
{
    ExchangeVORN(server);
}

CComPtr<IVORNServer> VornAdaptor::AdaptorContext::ExchangeVORN(IVORNServer* server)
{
    // Takes the new reference before the lock; the swap below then moves ownership without calling
    // into either object.
    CComPtr<IVORNServer> incoming(server);
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    // Setting the object already held returns null, so that ConnectLocked does not unregister the
    // object it has just installed.
    if (m_VORN.p == server)
        return CComPtr<IVORNServer>();
    std::swap(m_VORN.p, incoming.p);
    return incoming;  // the replaced object, released by the caller outside the lock
}

CComPtr<IVORNServer> VornAdaptor::AdaptorContext::GetVORN() const
{
    std::lock_guard<orva::SrwMutex> hold(m_lock);
    // The caller gets a reference of its own, so a call under way keeps its server object even if
    // ReleaseVORN runs on another thread meanwhile.
    return m_VORN;
}

void VornAdaptor::AdaptorContext::ReleaseVORN()
{
    // Declared outside the block, so the last Release, which may be an outgoing COM call, happens
    // after the lock has been left.
    CComPtr<IVORNServer> released;
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        VORN_LOG(LogInfo, "VornAdaptor::AdaptorContext::ReleaseVORN", L"Going to release m_VORN=%p", m_VORN.p);
        std::swap(released.p, m_VORN.p);
    }
}

// ---- construction ----

VornAdaptor::VornAdaptor() : m_constructingThread(GetCurrentThreadId())
{
    m_context = new AdaptorContext;
    m_context->Bridge()->SetAdaptor(this);
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE means the thread had already entered COM, but it still counts as an entry that needs
    // its CoUninitialize. RPC_E_CHANGED_MODE does not, so after it the destructor must not leave
    // COM.
    m_comEntered = hr == S_OK || hr == S_FALSE;
}

VornAdaptor::~VornAdaptor()
{
    VORN_LOG(LogDebug, "VornAdaptor::~VornAdaptor", L"Called, stopping the adaptor");
    try {
        // Feature events use the server through the context, so they are ended before the context
        // is torn down. Each part has its own try block, because an exception must not leave a
        // destructor or keep the later parts from running.
        SetFeatureTelemetryCB(false);
        // An adaptor whose monitor never ran is torn down all the same.
        if (m_monitorThread)
            Stop();
        else if (m_context)
            Teardown();
    } catch (...) {
    }
    try {
        // COM counts entries per thread, so only the constructing thread may undo the entry made
        // in the constructor.
        if (m_comEntered && GetCurrentThreadId() == m_constructingThread)
            CoUninitialize();
    } catch (...) {
    }
    // Whatever was thrown above: no event may find this object once it is gone.
    EndFeatureEvents();
}

// ---- setters ----

void VornAdaptor::SetSupportedPoliceis(const CSimpleArray<int>& policyTypes)
{
    // Read when RegisterLocked registers: a change made while connected reaches the framework with
    // the next connection.
    std::lock_guard<orva::SrwMutex> hold(m_mainLock);
    m_supportedPolicies = policyTypes;
}

void VornAdaptor::SetSupportedPayloadResponseTypes(const CSimpleArray<CString>& messageTypes)
{
    std::lock_guard<orva::SrwMutex> hold(m_mainLock);
    m_payloadResponseTypes = messageTypes;
}

void VornAdaptor::SetSupportedKelmMessages(const CSimpleArray<MessageTransportProps>& messages)
{
    std::lock_guard<orva::SrwMutex> hold(m_kelmMessagesLock);
    // The whole map is replaced under a lock of its own. ConnectLocked takes this lock while
    // holding m_mainLock, so code that holds it must not ask for m_mainLock.
    m_supportedKelmMessages.RemoveAll();
    for (int i = 0; i < messages.GetSize(); ++i)
        m_supportedKelmMessages.Add(messages[i].GetType(), messages[i]);  // a failed Add skips the entry
}

void VornAdaptor::SetKelmType(int kelmType)
{
    // Neither checks the range nor looks up the GUID; StartImpl or InitGuid does the lookup for
    // the type set here.
    m_kelmType = kelmType;
}

int VornAdaptor::GetKelmType() const
{
    return m_kelmType.load();
}

GUID VornAdaptor::GetKelmGuid() const
{
    std::lock_guard<orva::SrwMutex> hold(m_providerInfoLock);
    return m_kelmGuid;
}

CComPtr<IVORNServer> VornAdaptor::GetServer() const
{
    return m_context ? m_context->GetVORN() : CComPtr<IVORNServer>();
}

void VornAdaptor::AddRegistrationItem(int key)
{
    // -1 is ignored. Other keys go to the server with RegisterItem after each successful
    // registration, so one added while connected waits for the next connection.
    if (key == -1)
        return;
    std::lock_guard<orva::SrwMutex> hold(m_mainLock);
    m_registrationItems.insert(key);
}

void VornAdaptor::SetNotificationPeer(VornNotificationPeer* peer)
{
    // Null is accepted: for a type in the monitoring range, ConnectLocked later puts the context's
    // default peer in its place. After Stop there is no bridge left, and the pointer is merely
    // stored.
    m_peer = peer;
    if (m_context) {
        m_bridgeStarted = true;
        m_context->Bridge()->SetNotificationPeer(peer);
    }
}

void VornAdaptor::SetFeatureTelemetryCB(bool enable)
{
    if (enable) {
        // Before the library can hand over the first event.
        OpenFeatureEvents();
        // A failure is logged and goes no further, since connecting does not depend on feature
        // events. The adaptor stays listed as taking them until EndFeatureEvents takes it out.
        try {
            KelmIS::FeatureApiWrapper wrapper;
            if (wrapper.RegisterLogEvent<&VornAdaptor::FeatureTelemetryCallback>(this))
                m_featureCallbackSet = true;
        } catch (const std::exception& e) {
            VORN_LOG(LogError, kSetFeatureTelemetryCB, "Failed to load tavkelmis.dll: %s", e.what());
        }
        return;
    }
    // Whatever becomes of the removal, the events inside are waited for and
    // later ones find nothing.
    struct End {
        VornAdaptor* adaptor;
        ~End() { adaptor->EndFeatureEvents(); }
    } end{this};
    bool removed = false;
    try {
        KelmIS::FeatureApiWrapper::RemoveLogEvent(this, removed);
    } catch (const std::exception& e) {
        VORN_LOG(LogError, kSetFeatureTelemetryCB, "Failed to load tavkelmis.dll: %s", e.what());
    }
    // The flag stays set when the removal did not succeed, so that Teardown tries it once more.
    if (removed)
        m_featureCallbackSet = false;
}

void VornAdaptor::OpenFeatureEvents() noexcept
{
    std::lock_guard<orva::SrwMutex> hold(g_featureEventLock);
    // Linking an adaptor twice would make the list run in a circle; a second call therefore
    // changes nothing.
    if (m_takesFeatureEvents)
        return;
    m_nextTakingFeatureEvents = g_firstTakingFeatureEvents;
    g_firstTakingFeatureEvents = this;
    m_takesFeatureEvents = true;
}

void VornAdaptor::EndFeatureEvents() noexcept
{
    std::unique_lock<orva::SrwMutex> hold(g_featureEventLock);
    // The adaptor is unlinked before the wait. From then on no new event can enter it, so the
    // number of those inside can only fall.
    if (m_takesFeatureEvents) {
        for (VornAdaptor** link = &g_firstTakingFeatureEvents; *link; link = &(*link)->m_nextTakingFeatureEvents) {
            if (*link == this) {
                *link = m_nextTakingFeatureEvents;
                break;
            }
        }
        m_nextTakingFeatureEvents = nullptr;
        m_takesFeatureEvents = false;
    }
    // An event on this thread is the caller's own (a peer that ends the
    // adaptor from inside an event's report): it is not waited for.
    const auto done = [this] { return !FeatureEventEntry::AnyInsideOnAnotherThread(this); };
    // There is no overall time limit: when a wait runs out the condition is tested again, until no
    // other thread is inside. A caller that holds a lock which an event needs to finish would
    // therefore hang here.
    while (!g_featureEventLeft.wait_for(hold, 60000, done)) {
    }
}

HRESULT __cdecl VornAdaptor::FeatureTelemetryCallback(void* context, const wchar_t* text1, const wchar_t* text2,
                                                      std::int32_t value, const wchar_t* text3, const wchar_t* text4)
{
    // Stays in scope until the call below has returned, which is what makes EndFeatureEvents wait
    // for the whole event and not just for its start.
    const FeatureEventEntry entry(context);
    if (!entry.Adaptor()) {
        // Stopped or gone while the library still had the callback.
        VORN_LOG(LogError, kFeatureTelemetryLogEvent, L"Not connected to VORN, call failed");
        return E_VORN_NOT_CONNECTED;
    }
    return entry.Adaptor()->FeatureTelemetryLogEvent(text1, text2, value, text3, text4);
}

HRESULT VornAdaptor::FeatureTelemetryLogEvent(const wchar_t* text1, const wchar_t* text2, std::int32_t value,
                                              const wchar_t* text3, const wchar_t* text4)
{
    ServiceCallTexts texts{kFeatureTelemetryLogEvent, L"LogFeatureEvent"};
    // The call below writes its own log entries with the event's texts, so the wrapper's "Called"
    // and failure entries are switched off. The peer still hears of a failure in the usual words.
    texts.logCalled = false;
    texts.notConnected = {LogError, L"Not connected to VORN, call failed"};
    texts.logFailure = false;
    return Wrap(texts, [&](IVORNServer& server) -> HRESULT {
        CComBSTR bstr1(text1), bstr2(text2), bstr3(text3), bstr4(text4);
        // For the log entries only, where a null text cannot be printed with %s. The server gets a
        // null BSTR for a null text.
        const auto shown = [](const wchar_t* text) { return text ? text : L"(null)"; };
        VORN_LOG(LogDebug, kFeatureTelemetryLogEvent, L"Calling LogFeatureEvent %s_%s %s", shown(text1), shown(text2),
                 shown(text4));
        const HRESULT hr = server.LogFeatureEvent(m_kelmType.load(), bstr1, bstr2, value, bstr3, bstr4);
        if (FAILED(hr))
            VORN_LOG(LogError, kFeatureTelemetryLogEvent, L"Failed LogFeatureEvent, hr=0x%08x",
                     static_cast<unsigned>(hr));
        else
            VORN_LOG(LogDebug, kFeatureTelemetryLogEvent, L"Succeeded LogFeatureEvent. %s_%s %s", shown(text1),
                     shown(text2), shown(text4));
        return hr;
    });
}

// For places that hold no lock, because the peer may call back into the adaptor. Code that runs
// under a lock adds to the PeerNotices of its caller instead.
void VornAdaptor::Tell(HRESULT hr, const CString& text)
{
    PeerNotices notices;
    notices.Error(hr, text);
    Deliver(notices);
}

// ---- lifecycle ----

HRESULT VornAdaptor::Init(int kelmType, VornNotificationPeer* peer)
{
    return CatchBoundary(VORN_HERE(kInit), [&]() -> HRESULT {
        {
            std::lock_guard<orva::SrwMutex> hold(m_mainLock);
            VORN_LOG(LogInfo, kInit, L"Called - client kelmType: %d, pNotificationPeer: %p", kelmType, peer);
            // One unsigned comparison refuses both ends of the range: -1 turns into 4294967295,
            // and 1000 is above 999.
            if (static_cast<unsigned>(kelmType) > static_cast<unsigned>(kMaxKelmType)) {
                VORN_LOG(LogError, kInit,
                         L"Kelm type value: %d, should not be used. Use values in range below: e_KelmType_MONITORING",
                         kelmType);
                return E_VORN_INVALID_ARGUMENT;
            }
        }
        // A running adaptor keeps its type, GUID and peer.
        if (m_monitorThread) {
            VORN_LOG(LogWarn, kStart, L"Monitor thread already started, call abandoned");
            Tell(E_VORN_MONITOR_RUNNING, L"Monitor thread already started, call abandoned");
            return E_VORN_MONITOR_RUNNING;
        }
        int type = kelmType;
        // Type 5 without a peer becomes 1006 and can later use the default peer. Types 49 to 999
        // are not converted, so without a peer ConnectLocked answers 2 for them and Init fails
        // with E_VORN_CONNECT_CRITICAL.
        if (type < kLowestKelmWithoutPeer && !peer) {
            VORN_LOG(LogInfo, kInit, L"NotificationPeer is NULL for kelm type: %d", type);
            VORN_LOG(LogInfo, kInit, L"Converting kelm type to kelms monitoring range type: %d -> %d ", type,
                     type + kMonitoringOffset);
            type += kMonitoringOffset;
        }
        VORN_LOG(LogInfo, kInit, L"Setting kelm type to: %d", type);
        {
            std::lock_guard<orva::SrwMutex> hold(m_mainLock);
            m_kelmType = type;
        }
        // The type and the peer have to be in place before StartImpl, because connecting reads
        // both. A feature event that arrives before the connection stands finds no server and is
        // answered with E_VORN_NOT_CONNECTED.
        SetNotificationPeer(peer);
        SetFeatureTelemetryCB(true);
        return StartImpl();
    });
}

HRESULT VornAdaptor::Start(int kelmType)
{
    return CatchBoundary(VORN_HERE(kStart), [&]() -> HRESULT {
        VORN_LOG(LogDebug, kStart, L"Called, client kelm type to: %d. Setting kelm type.", kelmType);
        // The type is taken as given, without the range check and the conversion that Init makes.
        // While the monitor runs the old type stays, and StartImpl reports the call as abandoned.
        if (!m_monitorThread) {
            std::lock_guard<orva::SrwMutex> hold(m_mainLock);
            m_kelmType = kelmType;
        }
        return StartImpl();
    });
}

HRESULT VornAdaptor::Start()
{
    return CatchBoundary(VORN_HERE(kStart), [&]() -> HRESULT { return StartImpl(); });
}

HRESULT VornAdaptor::StartImpl()
{
    VORN_LOG(LogDebug, kStart, L"Called");
    // The constructor makes the context and Teardown deletes it, so an adaptor that has been
    // stopped cannot be started again.
    if (!m_context) {
        VORN_LOG(LogError, kStart, L"Failed creating VornAdaptor Context, exiting. No retries to connect to VORN");
        return E_VORN_NO_CONTEXT;
    }
    // Before the GUID is looked up again: a running adaptor keeps what it has.
    if (m_monitorThread) {
        VORN_LOG(LogWarn, kStart, L"Monitor thread already started, call abandoned");
        Tell(E_VORN_MONITOR_RUNNING, L"Monitor thread already started, call abandoned");
        return E_VORN_MONITOR_RUNNING;
    }
    {
        PeerNotices notices;
        {
            std::lock_guard<orva::SrwMutex> hold(m_mainLock);
            // The GUID has to be known before ConnectToVORN, which sends the saved provider
            // information under it as soon as the connection stands.
            InitGuid(notices);
        }
        Deliver(notices);
    }

    // 2 stands for a missing peer or type, which repeating the attempt would not cure, so no
    // thread is made. 1 stands for a server that could not be created or refused the registration:
    // the monitor thread is started all the same and its cycles try again.
    switch (ConnectToVORN()) {
    case 2:
        VORN_LOG(LogError, kStart,
                 L"Critical error connecting to VORN, not starting Monitor thread, exiting with error");
        Tell(E_VORN_CONNECT_CRITICAL,
             L"Critical error connecting to VORN, not starting Monitor thread, exiting with error");
        return E_VORN_CONNECT_CRITICAL;
    case 1:
        VORN_LOG(LogError, kStart,
                 L"Non-Critical error connecting to VORN,  continuing initialization and automatic retries to connect "
                 L"to VORN will be performed");
        break;
    default:
        VORN_LOG(LogInfo, kStart, L"Succeeded to connect to VORN, continuing initialization");
        break;
    }

    VORN_LOG(LogInfo, kStart, L"Trying to create Monitor thread");
    // Made before the thread, because the monitor's loop waits on it. It resets itself: the one
    // wait that sees the signal uses it up and then ends the thread.
    m_terminationEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_terminationEvent) {
        VORN_LOG(LogError, kStart, L"Can't create monitor thread termination event");
        Tell(E_VORN_CONNECT_CRITICAL, L"Can't create monitor thread termination event");
        return E_VORN_CONNECT_CRITICAL;
    }
    unsigned threadId = 0;
    m_monitorThread.reset(m_seams.startMonitor(&MonitorThread, this, &threadId));
    if (!m_monitorThread) {
        VORN_LOG(LogError, kStart, L"Can't create monitor thread");
        Tell(E_VORN_CONNECT_CRITICAL, L"Cant create monitor thread");
        return E_VORN_CONNECT_CRITICAL;
    }
    // Stop compares this id with its own thread to notice a call that comes from the monitor
    // itself.
    m_monitorThreadId = threadId;
    VORN_LOG(LogInfo, kStart, L"Monitor thread created. TID=%5x", threadId);

    // Tested after the thread has been started, so the monitor keeps running although the result
    // is an error, and Stop or the destructor still has to end it. Without a GUID,
    // SendProviderInfoLocked refuses to send.
    if (IsEqualGUID(GetKelmGuid(), GUID_NULL)) {
        VORN_LOG(LogError, kStart, L"Kelm GUID was not set");
        Tell(E_VORN_CONNECT_CRITICAL, L"Kelm GUID was not set");
        return E_VORN_CONNECT_CRITICAL;
    }
    return S_OK;
}

// Takes m_mainLock itself; the overload below expects the caller to hold it and to deliver the
// notices after releasing it.
void VornAdaptor::InitGuid()
{
    PeerNotices notices;
    {
        std::lock_guard<orva::SrwMutex> hold(m_mainLock);
        InitGuid(notices);
    }
    Deliver(notices);
}

void VornAdaptor::InitGuid(PeerNotices& notices)
{
    VORN_LOG(LogDebug, kInitGuid, L"Called");
    GUID found = GUID_NULL;
    const int type = m_kelmType.load();
    if (type == -1) {
        VORN_LOG(LogError, kInitGuid, L"Kelm type was not set, unable to init kelm guid");
        notices.Error(E_VORN_KELM_TYPE_NOT_SET, L"KelmType must be set,unable to init kelm guid");
    } else {
        // Undoes the conversion made by Init: 1006 is looked up as 5 and 1001 as 0, while 49 is
        // used as it is.
        const int id = type > kMonitoringRange ? type - kMonitoringOffset : type;
        const KelmGuidRow* row = std::find_if(std::begin(KelmGuidTable), std::end(KelmGuidTable),
                                              [id](const KelmGuidRow& r) { return r.kelmId == id; });
        if (row != std::end(KelmGuidTable)) {
            found = row->guid;
            VORN_LOG(LogInfo, kInitGuid, L"GUID: %s set, for kelmTpe: %d (Used kelmType: %u)", GuidToString(found),
                     type, static_cast<unsigned>(id));
        } else {
            VORN_LOG(LogError, kInitGuid, L"GUID was not found for kelm: %u. Setting to GUID_NULL (Used kelmID: %u)",
                     static_cast<unsigned>(type), static_cast<unsigned>(id));
        }
    }
    // Stored even when nothing was found, so the GUID of an earlier type does not live on. This
    // lock is taken inside m_mainLock, so code holding m_providerInfoLock must not ask for
    // m_mainLock.
    std::lock_guard<orva::SrwMutex> hold(m_providerInfoLock);
    m_kelmGuid = found;
}

HRESULT VornAdaptor::Stop()
{
    return CatchBoundary(VORN_HERE(kStop), [&]() -> HRESULT {
        VORN_LOG(LogDebug, kStop, L"Called");
        if (!m_monitorThread) {
            VORN_LOG(LogWarn, kStop, L"Already stopped, call abandoned");
            Tell(E_VORN_ALREADY_STOPPED, L"Already stopped, call abandoned");
            return E_VORN_ALREADY_STOPPED;
        }
        SetEvent(m_terminationEvent.get());
        VORN_LOG(LogInfo, kStop, L"Monitor thread termination event raised");
        // On the monitor thread, for instance from a peer it is telling something, Stop just
        // raises the event. Handles and context stay as they are, and a later Stop on another
        // thread, or the destructor, joins the thread and tears down.
        if (GetCurrentThreadId() == m_monitorThreadId)
            return S_OK;  // a thread cannot wait for itself
        // Waits without limit for the current cycle to end, so the caller must not hold a lock
        // that the cycle needs. The monitor uses the context throughout, which is why Teardown
        // comes after the join.
        WaitForSingleObject(m_monitorThread.get(), INFINITE);
        VORN_LOG(LogInfo, kStop, L"Monitor thread joined");
        m_monitorThread.reset();
        m_monitorThreadId = 0;
        m_terminationEvent.reset();
        return Teardown();
    });
}

// Raises the event without waiting. The thread handle and the context remain, so Stop has to
// follow.
void VornAdaptor::SignalStop() noexcept
{
    if (m_terminationEvent)
        SetEvent(m_terminationEvent.get());
}

HRESULT VornAdaptor::Teardown()
{
    // The feature-state library calls on threads of its own: no event may
    // find the context half gone.
    if (m_featureCallbackSet)
        SetFeatureTelemetryCB(false);
    else
        EndFeatureEvents();
    // A second teardown ends here, after the feature events have been dealt with.
    if (!m_context) {
        VORN_LOG(LogInfo, kStop, L"VornAdaptor Context is null, not calling UnRegisterProvider and Unregister");
        return S_OK;
    }
    CComPtr<IVORNServer> server = m_context->GetVORN();
    if (server) {
        const int type = m_kelmType.load();
        const GUID guid = GetKelmGuid();
        // The results of both calls are logged and do not stop the teardown, so a server that
        // refuses or no longer answers cannot hold it up.
        HRESULT hr = server->UnRegisterProvider(guid);
        VORN_LOG(LogInfo, kStop, L"UnRegisterProvider KelmType: %d, KelmGuid: %s, hr: 0x%08x", type, GuidToString(guid),
                 static_cast<unsigned>(hr));
        const DWORD cookie = m_cookie.load();
        hr = server->Unregister(cookie);
        VORN_LOG(LogInfo, kStop, L"UnRegistering KelmType: %d, KelmCookie: %lu, hr: 0x%08x", type,
                 static_cast<unsigned long>(cookie), static_cast<unsigned>(hr));
        m_registered = false;
        m_context->ReleaseVORN();
        VORN_LOG(LogInfo, kStop, L"VORN Instance released");
        // hr is the result of Unregister here. A process that is gone cannot give back its
        // references to the bridge, and with them still counted the context's destructor would
        // wait its 5 seconds and the bridge would not be deleted.
        if (orva::IsServerGone(hr))
            orva::DropReferencesOfGoneProcess(static_cast<IVORNClient*>(m_context->Bridge()));
    }
    // The default peer is obtained from the context, so the pointer is cleared before the context
    // goes.
    m_peer = nullptr;
    AdaptorContext* context = m_context;
    {
        // A pull reads the pointer on the framework's thread, under this lock.
        CBlyCritSectionLock hold(m_payloadLock);
        m_context = nullptr;
    }
    // Deleted after the lock has been left, because the context's destructor can sleep for seconds
    // while it waits for the bridge.
    delete context;
    VORN_LOG(LogInfo, kStop, L"VORN Context released");
    return S_OK;
}

// ---- connection ----

int VornAdaptor::ConnectToVORN()
{
    PeerNotices notices;
    int result = 1;
    try {
        std::lock_guard<orva::SrwMutex> hold(m_mainLock);
        // After Stop the context is gone, and with it everything a connection needs.
        if (!m_context)
            return E_VORN_NOT_CONNECTED;
        result = ConnectLocked(notices);
    } catch (...) {
        // The guard on m_mainLock is already gone when this handler runs, so the peer hears what
        // was collected before the exception without the lock being held.
        Deliver(notices);
        throw;
    }
    Deliver(notices);  // OnConnect among them when connected
    if (result != 0)
        return result;

    VORN_LOG(LogInfo, kConnect, L"Calling OnSuccesfullConnectToVOrn");
    // Runs without m_mainLock and after the peer has heard of the connection. It takes
    // m_providerInfoLock itself.
    OnSuccesfullConnectToVOrn();
    VORN_LOG(LogInfo, kConnect, L"Exiting, finished succefully");
    return 0;
}

int VornAdaptor::ConnectLocked(PeerNotices& notices)
{
    VORN_LOG(LogInfo, kConnect, L"Connecting to VORN...");
    const int type = m_kelmType.load();
    // Types below the monitoring range need a peer of their own. An unset type of -1 without a
    // peer also ends here, and nothing is added to the notices because there is nobody to tell;
    // with a peer it is caught by the next test.
    if (!m_peer.load() && type < kMonitoringRange) {
        VORN_LOG(LogError, kConnect, L"VornAdaptor::SetNotificationPeer() should be called");
        return 2;
    }
    if (type == -1) {
        VORN_LOG(LogError, kConnect, L"VornAdaptor::SetKelmType() should be called");
        notices.Error(E_VORN_KELM_TYPE_NOT_SET, L"KelmType must be set");
        return 2;
    }
    if (!m_peer.load()) {
        VORN_LOG(LogWarn, kConnect, L"No explicit NotificationPeer was set, using DEFAULT NotificationPeer");
        // Only while still unset: a peer the module sets meanwhile stays.
        VornNotificationPeer* unset = nullptr;
        m_peer.compare_exchange_strong(unset, m_context->DefaultPeer());
    }
    // Empty lists are worth a warning but do not stop the connection: the server is then given an
    // empty policy array, and the call for expected message types is left out.
    if (m_supportedPolicies.GetSize() == 0)
        VORN_LOG(LogWarn, kConnect, L"VornAdaptor::SetSupportedPoliceis() should be called, no policy subscription");
    if (m_payloadResponseTypes.GetSize() == 0)
        VORN_LOG(LogWarn, kConnect,
                 L"VornAdaptor::SetSupportedPayloadResponseTypes() should be called, no payload response subscription");
    // The keys are copied so that the message lock is held just for the loop and not while the
    // list is written to the log.
    CSimpleArray<CString> keys;
    {
        std::lock_guard<orva::SrwMutex> messages(m_kelmMessagesLock);
        for (int i = 0; i < m_supportedKelmMessages.GetSize(); ++i)
            keys.Add(m_supportedKelmMessages.GetKeyAt(i));
    }
    if (keys.GetSize() == 0) {
        VORN_LOG(LogInfo, kConnect, L"Kelm: %d did not set supported kelm messages", type);
    } else {
        VORN_LOG(LogInfo, kConnect, L"Supported kelm messages, kelm: %d messages: %s", type, ListText(keys));
    }

    VORN_LOG(LogInfo, kConnect, L"Trying to SecureCreateInstance, kelmType: %d", type);
    CComPtr<IVORNServer> created;
    HRESULT hr = m_seams.createServer(&created.p);
    // Success without an object counts as a failure and gets E_POINTER as its code. An older
    // server object stays in the context when this step fails, since it is replaced only once a
    // new one exists.
    if (FAILED(hr) || !created) {
        if (SUCCEEDED(hr))
            hr = E_POINTER;
        const CString text = Formatted(L"SecureCreateInstance failed, hr: 0x%08x, exiting", hr);
        VORN_LOG(LogError, kConnect, L"\t%s", text);
        notices.Error(E_VORN_CREATE_INSTANCE_FAILED, text);
        return 1;
    }
    VORN_LOG(LogInfo, kConnect, L"\tSecureCreateInstance succeded, saving VORN pointer");
    {
        // The framework must not keep the registration of an object it replaces.
        CComPtr<IVORNServer> replaced = m_context->ExchangeVORN(created);
        // The references a gone process held on the bridge would keep it
        // alive for ever: no registration of it is live now, so all go.
        if (replaced && m_registered && orva::IsServerGone(replaced->Unregister(m_cookie.load())))
            orva::DropReferencesOfGoneProcess(static_cast<IVORNClient*>(m_context->Bridge()));
        // No registration is live from here until Register succeeds, so AbandonConnectionLocked
        // will not use the old cookie on the new object.
        m_registered = false;
    }
    try {
        return RegisterLocked(type, notices);
    } catch (...) {
        // A connection left half made (unregistered, or registered without its
        // expected types) would be kept for good by the next KeepAlive that
        // succeeds: drop it, so that the next cycle connects afresh.
        AbandonConnectionLocked();
        throw;
    }
}

int VornAdaptor::RegisterLocked(int type, PeerNotices& notices)
{
    // No supported policies give an array of length 0, which is passed to Register all the same.
    // An element that cannot be set throws, and ConnectLocked then drops the connection.
    CComSafeArray<ULONG> policies(static_cast<ULONG>(m_supportedPolicies.GetSize()));
    for (int i = 0; i < m_supportedPolicies.GetSize(); ++i) {
        const HRESULT set = policies.SetAt(i, static_cast<ULONG>(m_supportedPolicies[i]));
        if (FAILED(set))
            AtlThrow(set);
    }

    VORN_LOG(LogInfo, kConnect, L"Trying to Register to VORN, kelmType: %d", type);
    CComPtr<IVORNServer> server = m_context->GetVORN();
    DWORD cookie = 0;
    HRESULT hr = server->Register(m_context->Bridge(), &cookie, type, policies);
    if (FAILED(hr)) {
        const CString text =
            Formatted(L"Registration failed, hr: 0x%08x. Failed to register to VORN, releasing VORN pointer, exiting",
                      hr);
        VORN_LOG(LogError, kConnect, L"\t%s", text);
        notices.Error(E_VORN_REGISTRATION_FAILED, text);
        // m_registered is still false here, so this releases the server object without calling
        // Unregister.
        AbandonConnectionLocked();
        return 1;
    }
    // The cookie names this registration in KeepAlive, RegisterItem, AddExpectedMessageTypes and
    // Unregister. From here on, giving up the connection also means unregistering.
    m_cookie = cookie;
    m_registered = true;
    VORN_LOG(LogInfo, kConnect, L"\tRegistration succeded");
    // The results are not looked at: an item the server refuses does not end the connection.
    for (int key : m_registrationItems)
        server->RegisterItem(cookie, key);

    if (m_payloadResponseTypes.GetSize() > 0) {
        VORN_LOG(LogInfo, kConnect, L"Trying to register to payload response types: %s ",
                 ListText(m_payloadResponseTypes));
        CComSafeArray<BSTR> types(static_cast<ULONG>(m_payloadResponseTypes.GetSize()));
        for (int i = 0; i < m_payloadResponseTypes.GetSize(); ++i) {
            CComBSTR text(m_payloadResponseTypes[i].GetString());
            if (!text && !m_payloadResponseTypes[i].IsEmpty())
                AtlThrow(E_OUTOFMEMORY);
            const HRESULT set = types.SetAt(i, text);
            if (FAILED(set))
                AtlThrow(set);
        }
        hr = server->AddExpectedMessageTypes(cookie, types);
        if (FAILED(hr)) {
            const CString text = Formatted(L"AddExpectedMessageTypes failed, hr: 0x%08x. Failed to set Expected "
                                           L"messages, failing registration to VORN",
                                           hr);
            VORN_LOG(LogError, kConnect, L"\t%s", text);
            VORN_LOG(LogError, kConnect, L"Releasing Vorn pointer, exiting");
            notices.Error(E_VORN_REGISTRATION_FAILED, text);
            // The registration exists by now, so this withdraws it as well as releasing the
            // server. Result 1 leaves the next attempt to the monitor.
            AbandonConnectionLocked();
            return 1;
        }
        VORN_LOG(LogInfo, kConnect, L"\tRegistering to payload response types succeded");
    }

    // Whoever connects (Init, Start or the monitor): by this id the monitor
    // tells a service that keeps refusing from one that came back.
    m_frameworkServicePid = m_seams.serverPid();
    VORN_LOG(LogInfo, kConnect, L"Connected to VORN. Notifying Kelm");
    VORN_LOG(LogInfo, kConnect, L"Calling OnConnect, to notify kelms");
    // Added as the last step, so the peer hears of a connection only when the registration and the
    // expected message types have been accepted.
    notices.Connect();
    return 0;
}

void VornAdaptor::AbandonConnectionLocked()
{
    // The framework must not keep the registration of an object we drop.
    if (m_registered) {
        if (CComPtr<IVORNServer> server = m_context->GetVORN())
            server->Unregister(m_cookie.load());
        m_registered = false;
    }
    m_context->ReleaseVORN();
}

void VornAdaptor::OnSuccesfullConnectToVOrn()
{
    PeerNotices notices;
    {
        std::lock_guard<orva::SrwMutex> hold(m_providerInfoLock);
        if (!m_context)
            return;  // after Stop
        VORN_LOG(LogDebug, kOnConnected, L"Enter");
        // The new server object has not been told of this provider yet, so RegisterProvider has to
        // be called again before the next tables are sent.
        m_providerRegistered = false;
        ProviderInfo& saved = m_context->SavedProviderInfo();
        if (saved.IsValid()) {
            // Set before the attempt and cleared by SendProviderInfoLocked when everything was
            // accepted. If the send fails, the flag stays and the monitor repeats it in a later
            // cycle.
            m_sendLastProviderInfo = true;
            VORN_LOG(LogDebug, kOnConnected, L"Trying to send last saved provider info");
            SendProviderInfoLocked(saved, false, notices);
        } else {
            m_sendLastProviderInfo = false;
        }
        VORN_LOG(LogDebug, kOnConnected, L"Exit");
    }
    Deliver(notices);
}

// ---- provider information ----

HRESULT VornAdaptor::CollectProviderInfo(const ProviderInfo& info)
{
    PeerNotices notices;
    const HRESULT hr = CatchBoundary(VORN_HERE(kCollect), [&]() -> HRESULT {
        std::lock_guard<orva::SrwMutex> hold(m_providerInfoLock);
        VORN_LOG(LogDebug, kCollect, L"Called");
        return SendProviderInfoLocked(info, true, notices);
    });
    Deliver(notices);
    return hr;
}

// With save false the record is sent once and does not replace the one that is repeated after a
// reconnect.
HRESULT VornAdaptor::SendProviderInfo(const ProviderInfo& info, bool save)
{
    PeerNotices notices;
    const HRESULT hr = CatchBoundary(VORN_HERE(kSend), [&]() -> HRESULT {
        std::lock_guard<orva::SrwMutex> hold(m_providerInfoLock);
        return SendProviderInfoLocked(info, save, notices);
    });
    Deliver(notices);
    return hr;
}

// The caller holds m_providerInfoLock and delivers the notices after releasing it. The boundary
// inside turns an exception into a result here, so the notices collected so far still reach that
// caller.
HRESULT VornAdaptor::SendProviderInfoLocked(const ProviderInfo& info, bool save, PeerNotices& notices)
{
    return CatchBoundary(VORN_HERE(kSend), [&]() -> HRESULT {
        if (!info.IsValid()) {
            VORN_LOG(LogError, kSend, L"Provider info is not valid. Exiting %s", info.ToString());
            notices.Error(E_VORN_INVALID_ARGUMENT, L"Provider info is not valid.");
            return E_VORN_INVALID_ARGUMENT;
        }
        if (!m_context)
            return E_VORN_NOT_CONNECTED;
        // Comes before the tests for server and GUID, so the record is kept even when it cannot be
        // sent now. Callers that pass the saved record itself use save false.
        if (save) {
            VORN_LOG(LogDebug, kSend, L"Provider info saved");
            m_context->SavedProviderInfo() = info;
        }
        CComPtr<IVORNServer> server = m_context->GetVORN();
        if (!server)
            return E_VORN_NOT_CONNECTED;
        if (IsEqualGUID(m_kelmGuid, GUID_NULL)) {
            CString text;
            text.Format(L"Kelm: %u, has no GUID defined or GUID was not set yet, not sending providerInfo",
                        static_cast<unsigned>(m_kelmType.load()));
            return StopSending(E_VORN_PROVIDER_INFO, text, notices);
        }
        // Done once per connection: OnSuccesfullConnectToVOrn clears the flag, and later sends on
        // the same connection go straight to the tables.
        if (!m_providerRegistered) {
            const HRESULT hr = server->RegisterProvider(m_kelmGuid);
            if (FAILED(hr)) {
                CString text;
                text.Format(L"RegisterProvider call failed, not sending providerInfo. KelmGuid: %s, hr: 0x%08x",
                            GuidToString(m_kelmGuid).GetString(), static_cast<unsigned>(hr));
                m_providerRegistered = false;
                return StopSending(E_VORN_CALL_FAILED, text, notices);
            }
            m_providerRegistered = true;
            VORN_LOG(LogError, kSend, L"RegisterProvider succeeded for kelm: %u, kelmGuid=%s",
                     static_cast<unsigned>(m_kelmType.load()), GuidToString(m_kelmGuid));
        }
        // A record with no rows for a table skips that call, so the server is never given an empty
        // one. If SetProperties fails, the notifications are not sent either.
        if (info.GetPropertyRowCount() > 0) {
            CComSafeArray<VARIANT> properties;
            if (!info.GetPropertiesSafeArray(properties))
                return StopSending(E_VORN_PROVIDER_INFO,
                                   L"ProviderInfo::GetPropertiesSafeArray call failed, not sending providerInfo",
                                   notices);
            const HRESULT hr = server->SetProperties(m_kelmGuid, properties);
            if (FAILED(hr))
                return ReportFailedCall(kSend, L"Send providerInfo - SetProperties - call failed, hr: 0x%08x", hr,
                                        L"SetProperties call failed", notices);
            VORN_LOG(LogDebug, kSend, L"Send providerInfo - SetProperties - succeeded");
        }
        if (info.GetNotificationCount() > 0) {
            CComSafeArray<BSTR> notifications;
            if (!info.GetNotificationsSafeArray(notifications))
                return StopSending(E_VORN_PROVIDER_INFO,
                                   L"ProviderInfo::GetNotificationsSafeArray call failed, not sending providerInfo",
                                   notices);
            const HRESULT hr = server->SetNotification(m_kelmGuid, notifications);
            if (FAILED(hr))
                return ReportFailedCall(kSend, L"Send providerInfo - SetNotification - call failed, hr: 0x%08x", hr,
                                        L"SetNotification call failed, not sending providerInfo", notices);
            VORN_LOG(LogDebug, kSend, L"Send providerInfo - SetNotification - succeeded");
        }
        // Reached when each table that has rows was accepted. An earlier return leaves the flag
        // alone, so the monitor repeats the whole send and not just the part that failed.
        if (m_sendLastProviderInfo) {
            VORN_LOG(LogDebug, kSend, L"Send last provider info flag was set. Clearing it");
            m_sendLastProviderInfo = false;
        }
        return S_OK;
    });
}

// ---- monitor thread ----

unsigned __stdcall VornAdaptor::MonitorThread(void* argument)
{
    auto* adaptor = static_cast<VornAdaptor*>(argument);
    RunThreadGuarded(VORN_HERE("VornAdaptor::MonitorThread"), [&] {
        // COM is entered per thread, so the monitor needs its own entry. Leave undoes it on every
        // way out, exceptions included, but only when the entry succeeded.
        const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        struct Leave {
            bool entered;
            ~Leave()
            {
                if (entered)
                    CoUninitialize();
            }
        } leave{SUCCEEDED(entered)};
        VORN_LOG(LogInfo, "VornAdaptor::MonitorThread",
                 L"########## VORN ADAPTOR STARTED, PID=%d, Version=%s ##########",
                 static_cast<int>(GetCurrentProcessId()), ORVA_ADAPTOR_VERSION);
        adaptor->VORNMonitorPorocedure();
    });
    return 0;
}

void VornAdaptor::VORNMonitorPorocedure()
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto reference = m_seams.now();
    for (;;) {
        // The deadline counts from the last wakeup, so the time a cycle takes comes off the next
        // sleep: with a period of 30000 ms and a cycle of 4000 ms the thread sleeps 26000 ms. A
        // cycle longer than the period gives a sleep of 0, and the termination event is still
        // looked at.
        const auto deadline = reference + m_seams.period;
        const auto left = duration_cast<milliseconds>(deadline - m_seams.now()).count();
        const DWORD sleep = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, m_seams.period.count()));
        VORN_LOG(LogTrace, kMonitor, L"MonitorThread: Going to sleep for %u ms", sleep);
        const DWORD waited = m_seams.wait(m_terminationEvent.get(), sleep);
        if (waited == WAIT_OBJECT_0) {
            VORN_LOG(LogInfo, kMonitor, L"MonitorThread: Termination request received, exiting");
            return;
        }
        // An unexpected wait result ends the thread, since looping on a broken wait would spin
        // without pause. The handle stays set, so Stop still joins and tears down as usual.
        if (waited != WAIT_TIMEOUT) {
            VORN_LOG(LogError, kMonitor, L"MonitorThread: Terminated due to wait error: %lu",
                     static_cast<unsigned long>(GetLastError()));
            return;
        }
        reference = m_seams.now();
        const long long late = duration_cast<milliseconds>(reference - deadline).count();
        // Differences of up to 10 ms either way are not logged; a value of -12 is written as 12 ms
        // too early.
        if (late < -10)
            VORN_LOG(LogDebug, kMonitor, L"MonitorThread: Wakeup %lld ms too early", -late);
        else if (late > 10)
            VORN_LOG(LogDebug, kMonitor, L"MonitorThread: Wakeup %lld ms delayed", late);
        // One cycle that throws does not end the thread.
        RunThreadGuarded(VORN_HERE(kMonitor), [&] { MonitorCycle(reference); });
    }
}

// Does the work of one wakeup: a live connection gets a pending provider send, a dead one a new
// attempt to connect. It may move reference, from which the loop counts its next deadline.
void VornAdaptor::MonitorCycle(std::chrono::steady_clock::time_point& reference)
{
    if (IsVORNAlive()) {
        PeerNotices notices;
        VORN_LOG(LogDebug, kMonitor, L"MonitorThread: before taking lock _SendProviderInfo");
        {
            std::lock_guard<orva::SrwMutex> hold(m_providerInfoLock);
            VORN_LOG(LogDebug, kMonitor, L"MonitorThread: after taking lock _SendProviderInfo");
            // Read under the lock because a module's own send can clear the flag at the same time.
            // The notices are delivered after the lock has been left.
            if (m_sendLastProviderInfo) {
                VORN_LOG(LogDebug, kMonitor, L"MonitorThread: Trying to send last saved provider info");
                SendProviderInfoLocked(m_context->SavedProviderInfo(), false, notices);
            }
        }
        Deliver(notices);
        return;
    }

    VORN_LOG(LogDebug, kMonitor, L"MonitorThread: IsVORNAlive returned false, trying to connect to VORN");
    switch (ConnectToVORN()) {
    case 2:
        VORN_LOG(LogError, kMonitor, L"MonitorThread: Critical error connecting to VORN");
        Tell(E_VORN_CONNECT_CRITICAL, L"Critical error connecting to VORN");
        break;
    case 1:
        VORN_LOG(LogWarn, kMonitor,
                 L"Non-Critical error connecting to VORN, automatic retries to connect to VORN will be performed");
        // Only result 1 is counted. A missing peer or type is reported as critical each time and
        // leaves the count alone.
        ++m_failureCount;
        break;
    default:
        VORN_LOG(LogInfo, kMonitor, L"MonitorThread: Succeeded to connect to VORN");
        break;
    }

    const int failures = m_failureCount.load();
    if (failures == 3) {
        // Compares the running service with the one noted at the last successful connection. The
        // same id means that the same process keeps refusing; another id, or 0 when none is found,
        // means it ended or was replaced, and counting starts again.
        if (m_seams.serverPid() == m_frameworkServicePid.load()) {
            VORN_LOG(LogInfo, kMonitor, "Failed to connect to vorn 3 times, creating another monitor thread");
            // Counts the next period from now and not from the wakeup, so the time spent on the
            // failed attempt does not shorten the pause before the next one.
            reference = m_seams.now();
        } else {
            VORN_LOG(LogInfo, kMonitor, "PID is not the same , ivorn crashed ?");
            m_failureCount = 0;
        }
    } else if (failures == 6) {
        // Six counted failures against the same service process: the peer is told that the
        // connection is broken, and m_restartNeeded records it. The monitor thread itself goes on
        // with its cycles.
        if (m_seams.serverPid() == m_frameworkServicePid.load()) {
            VORN_LOG(LogInfo, kMonitor, "Unrecoverable error need kelm restart");
            m_restartNeeded = true;
            VORN_LOG(LogInfo, kMonitor, "Updating kelms to restart");
            PeerNotices notices;
            notices.BrokenConnection();
            Deliver(notices);
        }
    }
}

bool VornAdaptor::IsVORNAlive()
{
    constexpr const char* function = "VornAdaptor::IsVORNAlive";
    // Works on its own reference and holds no lock during KeepAlive, so a slow answer does not
    // block others that need the context.
    CComPtr<IVORNServer> server = GetServer();
    if (!server) {
        VORN_LOG(LogInfo, function, L"VORN is never born");
        return false;
    }
    VORN_LOG(LogDebug, function, L"KeepAlive: before sending KeepAlive");
    const HRESULT hr = server->KeepAlive(m_cookie.load());
    VORN_LOG(LogDebug, function, L"KeepAlive: after sending KeepAlive");
    // The failing object is left in the context; ConnectLocked replaces it once a new one has been
    // created. After an abandoned connection there is no object at all, and the result is false as
    // well.
    if (FAILED(hr)) {
        VORN_LOG(LogWarn, function, L"VORN is dead, hr: 0x%08x", static_cast<unsigned>(hr));
        return false;
    }
    return true;
}

// ---- free helpers ----

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    // The first call measures and the second converts. Passing the length instead of -1 keeps
    // embedded NULs and counts no terminator: the two characters "aé" give 3 bytes. An empty
    // result stands for an empty text as well as for a failed conversion.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                           nullptr);
    if (length <= 0)
        return std::string();
    std::string converted(static_cast<size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &converted[0], length, nullptr,
                            nullptr) != length)
        return std::string();
    return converted;
}

CString GetModuleBaseName(const CString& path)
{
    // Without a backslash ReverseFind gives -1, so Mid starts at 0 and keeps the whole text. Lower
    // case comes first because Replace tells case apart: "C:\Tools\Agent.EXE" becomes "agent".
    // Replace removes every occurrence, not just one at the end.
    CString name = path.Mid(path.ReverseFind(L'\\') + 1);
    name.MakeLower();
    name.Replace(L".exe", L"");
    name.Replace(L".dll", L"");
    return name;
}

CString GetModuleDirectory(const CString& path)
{
    const int slash = path.ReverseFind(L'\\');
    // The result has no trailing backslash: "C:\Tools\a.dll" gives "C:\Tools". A bare file name
    // gives an empty string.
    return slash < 0 ? CString() : path.Left(slash);
}

CString GetExecutableDirectory()
{
    wchar_t path[260] = {};
    // A failure gives length 0 and so an empty directory.
    const DWORD length = GetModuleFileNameW(nullptr, path, 260);
    return GetModuleDirectory(CString(path, static_cast<int>(std::min<DWORD>(length, 260))));
}

std::optional<std::string> GetName(DWORD pid)
{
    constexpr const char* function = "GetName";
    // The limited query right is enough for the image name and is granted for more processes than
    // the full one. Processes that still cannot be opened are normal when all ids are tried, hence
    // the low log level.
    orva::unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        VORN_LOG(LogTrace, function, "Failed to open process PID=%u err=0x%x", static_cast<unsigned>(pid),
                 static_cast<unsigned>(GetLastError()));
        return std::nullopt;
    }
    char path[261] = {};
    const DWORD length = GetProcessImageFileNameA(process.get(), path, 261);
    if (length == 0) {
        VORN_LOG(LogError, function, "GetProcessImageFileNameA failed for PID=%u, err=0x%x", static_cast<unsigned>(pid),
                 static_cast<unsigned>(GetLastError()));
        return std::nullopt;
    }
    const std::string whole(path, std::min<DWORD>(length, 260));
    // The path comes in device form, such as "\Device\HarddiskVolume3\App\x.exe", so just the part
    // after the last separator is of use for comparing names, here "x.exe".
    const size_t slash = whole.find_last_of("\\/");
    std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    VORN_LOG(LogTrace, function, "Process PID:%u name:\"%s\" path:\"%s\"", static_cast<unsigned>(pid), name.c_str(),
             whole.c_str());
    return name;
}

// Answers 0 both when no process has the service's image name and when the process list cannot be
// read.
DWORD GetIvornServerPID()
{
    constexpr const char* function = "GetIvornServerPID";
    std::vector<DWORD> ids(1024, 0);
    DWORD bytes = 0;
    for (;;) {
        if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) {
            VORN_LOG(LogError, function, "EnumProcesses failed, err=0x%x", static_cast<unsigned>(GetLastError()));
            return 0;
        }
        // EnumProcesses also succeeds when the buffer is too small, so a completely filled one is
        // the only sign of it: 1024 ids in room for 1024 lead to another call with 2048, while 300
        // ids end the loop.
        if (bytes / sizeof(DWORD) != ids.size())
            break;
        ids.assign(ids.size() * 2, 0);  // the list may have been cut short
    }
    ids.resize(bytes / sizeof(DWORD));
    for (DWORD id : ids) {
        const std::optional<std::string> name = GetName(id);
        // The comparison is exact, case included, and the first match wins. Processes whose name
        // cannot be read are passed over.
        if (name && *name == kServiceImageName)
            return id;
    }
    return 0;
}
