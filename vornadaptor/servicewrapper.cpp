/*
 * Queues what the peer is to hear and turns a failed framework call into one log entry, one queued
 * notice and one result code. The original HRESULT goes to the log only; the peer and the caller
 * get E_VORN_CALL_FAILED.
 */
#include "vornadaptor/servicewrapper.h"

#include "vornadaptor/vornnotificationpeer.h"

void PeerNotices::Error(HRESULT hr, const CString& text)
{
    m_notices.push_back({Kind::Error, hr, text});
}

void PeerNotices::Connect()
{
    m_notices.push_back({Kind::Connect, S_OK, CString()});
}

void PeerNotices::BrokenConnection()
{
    m_notices.push_back({Kind::BrokenConnection, S_OK, CString()});
}

void PeerNotices::DeliverTo(VornNotificationPeer* peer) noexcept
{
    // The queue is emptied before the first peer call, so the same object can be filled and
    // delivered again without repeating a notice, and a null peer discards what was queued.
    std::vector<Notice> notices;
    notices.swap(m_notices);
    if (!peer)
        return;
    for (const Notice& notice : notices) {
        RunThreadGuarded(VORN_HERE("VornAdaptor::NotifyPeer"), [&] {
            switch (notice.kind) {
            case Kind::Error:
                peer->OnAdaptorError(notice.hr, notice.text);
                break;
            case Kind::Connect:
                peer->OnConnect();
                break;
            case Kind::BrokenConnection:
                peer->OnBrokenConnection();
                break;
            }
        });
    }
}

HRESULT ReportFailedCall(const char* function, const wchar_t* logFormat, HRESULT hr, const CString& peerText,
                         PeerNotices& notices)
{
    VORN_LOG(LogError, function, logFormat, static_cast<unsigned>(hr));
    notices.Error(E_VORN_CALL_FAILED, peerText);
    return E_VORN_CALL_FAILED;
}

HRESULT ReportFailedCall(const ServiceCallTexts& texts, HRESULT hr, PeerNotices& notices)
{
    CString callFailed(texts.callName);
    // For TriggerSync the peer text is "TriggerSync call failed", and the log adds ", hr: 0x%08x".
    // The name becomes part of a format string, so it must not contain a percent sign.
    callFailed += L" call failed";
    const CString peerText = texts.peerText ? CString(texts.peerText) : callFailed;
    if (!texts.logFailure) {
        notices.Error(E_VORN_CALL_FAILED, peerText);
        return E_VORN_CALL_FAILED;
    }
    CString logFormat(callFailed);
    logFormat += L", hr: 0x%08x";
    return ReportFailedCall(texts.function, logFormat.GetString(), hr, peerText, notices);
}
