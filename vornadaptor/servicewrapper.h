#pragma once
// The shape every service wrapper of the adaptor shares, written once:
//
//   1. "Called" (level 1) under the wrapper's function text;
//   2. the server object (none: E_VORN_NOT_CONNECTED, nothing logged, peer not told);
//   3. where the call needs another interface, a QueryInterface for it
//      (none: E_VORN_NO_INTERFACE, peer not told);
//   4. the call;
//   5. a failure HRESULT logged as "<call> call failed, hr: 0x%08x" (level 4) and
//      told as E_VORN_CALL_FAILED "<call> call failed"; the result is E_VORN_CALL_FAILED
//      (a wrapper whose texts differ says so in ServiceCallTexts);
//   6. success: what the call lambda logged and handed out, S_OK (or the
//      framework's own success code when the wrapper asks for it);
//   7. the catch boundary around all of it.
//
// A wrapper passes its texts and its call:
//
//     return Wrap({"VornAdaptor::TriggerSync", L"TriggerSync"},
//                 [&](IVORNServer& server) { return server.TriggerSync(); });
//
// The peer is told through PeerNotices, after the caller has released its locks.

#include "vornadaptor/catchboundary.h"
#include "vornadaptor/vornadaptorerror.h"
#include "vornadaptor/vornlog.h"

#include "interfaces/vornframework.h"

#include <atlbase.h>
#include <atlstr.h>

#include <type_traits>
#include <vector>

class VornNotificationPeer;

// What the peer is to hear, in order. Collected while locks are held and told
// once they are released, so that a peer may call back into the adaptor.
class PeerNotices {
public:
    void Error(HRESULT hr, const CString& text);
    void Connect();
    void BrokenConnection();
    bool Empty() const { return m_notices.empty(); }

    // Tells peer (null: nobody) and forgets them; a peer's exception is logged
    // and dropped.
    void DeliverTo(VornNotificationPeer* peer) noexcept;

private:
    enum class Kind { Error, Connect, BrokenConnection };
    struct Notice {
        Kind kind;
        HRESULT hr;
        CString text;
    };
    std::vector<Notice> m_notices;
};

// One log entry of a wrapper: level and text (null text: nothing logged).
struct ServiceLogText {
    int level = LogDebug;
    const wchar_t* text = nullptr;
};

struct ServiceCallTexts {
    const char* function;     // "VornAdaptor::TriggerSync"
    const wchar_t* callName;  // L"TriggerSync"
    bool keepSuccessCode = false;
    // Where a wrapper words the shape's steps its own way:
    bool logCalled = true;              // false: no "Called" (the wrapper logs its own entry later)
    ServiceLogText notConnected{};      // logged when there is no server object
    ServiceLogText noInterface{};       // logged when the other interface is not offered
    bool logFailure = true;             // false: the call logs its own failure entry (with its own values)
    const wchar_t* peerText = nullptr;  // the failure told to the peer; null: "<call> call failed"
};

// Step 5 of the shape, for a framework call that failed with hr: logs logFormat
// (one %08x for hr) at level 4 under function, tells peerText as
// E_VORN_CALL_FAILED and returns E_VORN_CALL_FAILED.
HRESULT ReportFailedCall(const char* function, const wchar_t* logFormat, HRESULT hr, const CString& peerText,
                         PeerNotices& notices);
// The same with the usual texts "<call> call failed, hr: 0x%08x" and "<call> call failed".
HRESULT ReportFailedCall(const ServiceCallTexts& texts, HRESULT hr, PeerNotices& notices);

// getServer() gives a CComPtr<IVORNServer> (null: not connected); call(Interface&)
// makes the framework call and returns its HRESULT. For an Interface other than
// IVORNServer, iid names it.
template <class Interface = IVORNServer, class GetServer, class Call>
HRESULT RunServiceWrapper(const ServiceCallTexts& texts, GetServer&& getServer, PeerNotices& notices, Call&& call,
                          const IID* iid = nullptr) noexcept
{
    const auto logStep = [&](const ServiceLogText& entry) {
        if (entry.text)
            VORN_LOG(entry.level, texts.function, L"%s", entry.text);
    };
    return CatchBoundary(VORN_HERE(texts.function), [&]() -> HRESULT {
        if (texts.logCalled)
            VORN_LOG(LogDebug, texts.function, L"Called");
        CComPtr<IVORNServer> server = getServer();
        if (!server) {
            logStep(texts.notConnected);
            return E_VORN_NOT_CONNECTED;
        }
        CComPtr<Interface> face;
        if constexpr (std::is_same_v<Interface, IVORNServer>) {
            face = server;
        } else {
            if (!iid || FAILED(server->QueryInterface(*iid, reinterpret_cast<void**>(&face))) || !face) {
                logStep(texts.noInterface);
                return E_VORN_NO_INTERFACE;
            }
        }
        const HRESULT hr = call(*face.p);
        if (FAILED(hr))
            return ReportFailedCall(texts, hr, notices);
        return texts.keepSuccessCode ? hr : S_OK;
    });
}
