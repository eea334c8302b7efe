// Kelm messages: a module's request to a server, carried by the framework.
#include "vornadaptor/vornadaptor.h"

#include "common/unique_handle.h"
#include "vornadaptor/catchboundary.h"
#include "vornadaptor/vornlog.h"

#include <atlexcept.h>
#include <atlsafe.h>

#include <optional>

namespace {

constexpr const char kSendKelmMessage[] = "VornAdaptor::SendKelmMessage";

// The format must take one string and then one 32-bit number, in that order, because both pass
// through variable arguments. The HRESULT is cast to unsigned for the hex specifier, so E_FAIL
// prints as 0x80004005.
CString Format(const wchar_t* format, const CString& text, HRESULT hr)
{
    CString formatted;
    formatted.Format(format, text.GetString(), static_cast<unsigned>(hr));
    return formatted;
}

}  // namespace

// Begins with a default-constructed object and passes five fields through its setters, so the
// result holds what the setters accepted and not a raw copy of the descriptor. It is a separate
// value: SendKelmMessage can change its authentication type without touching the table of
// supported messages.
MessageTransportProps VornAdaptor::MergeTransportProps(const MessageTransportProps& descriptor)
{
    const MessageTransportProps copy(descriptor);
    MessageTransportProps merged;
    // Each setter keeps the fresh value for what the wire does not accept.
    merged.SetType(copy.GetType());
    merged.SetDstPath(copy.GetDstPath());
    merged.SetProtocol(copy.GetProtocol());
    merged.SetAuthType(copy.GetAuthType());
    merged.SetPort(copy.GetPort());
    return merged;
}

// The message type comes from the transport, not from the request. An explicit authentication type
// must already be in the transport when this is called, since SendKelmMessage does not change the
// message afterwards.
MessageRequest VornAdaptor::PayloadRequestToMessageRequest(const PayloadRequest& request,
                                                           const MessageTransportProps& transport)
{
    MessageRequest message(transport.GetType());
    message.SetDestination(request.GetDestination());
    message.SetData(request.GetData());
    message.SetIsPayload(request.IsPayload());
    message.SetIsInternal(request.IsInternal());
    message.SetTransferTimeout(request.GetTransferTimeout());
    message.SetConnectTimeout(request.GetConnectTimeout());
    message.SetSendReliably(request.IsSendReliably());
    for (int i = 0; i < request.GetRequestHeaderCount(); ++i) {
        CString name, value;
        request.GetRequestHeaderAt(i, name, value);
        message.AddRequestHeader(name, value);
    }
    for (int i = 0; i < request.GetResponseHeaderNeededCount(); ++i) {
        CString name;
        request.GetResponseHeaderNeededAt(i, name);
        message.AddResponseHeaderNeeded(name);
    }
    // The Kelm type row stays -1: the framework knows the sender by its registration.
    message.SetTransport(transport);
    return message;
}

// Single values are overwritten, but headers are added to what target already holds. With two
// headers in target and three in the reply, AddHeader runs three times on a copy that began with
// two. A caller who wants the reply's headers alone must pass a fresh target.
void VornAdaptor::CopyMessageResponse(const MessageResponse& reply, MessageResponse& target)
{
    // Built aside and swapped in, so that a failed header copy leaves target as it was.
    MessageResponse copied(target);
    copied.SetType(reply.GetType());
    copied.SetData(reply.GetData());
    copied.SetTavRetStr(reply.GetTavRetStr());
    copied.SetTavRetCode(reply.GetTavRetCode());
    copied.SetHttpCode(reply.GetHttpCode());
    for (int i = 0; i < reply.GetHeaderCount(); ++i) {
        CString name, value;
        reply.GetHeaderAt(i, name, value);
        copied.AddHeader(name, value);
    }
    target = copied;
}

// The notices are delivered after the inner call has returned, on success and on failure, so
// m_kelmMessagesLock is not held by this call while the peer is told.
HRESULT VornAdaptor::SendKelmMessage(const PayloadRequest& request, MessageResponse& response)
{
    PeerNotices notices;
    const HRESULT hr = SendKelmMessage(request, response, notices);
    Deliver(notices);
    return hr;
}

// Leaves delivery to the caller, so that SendKelmPayloadInternal can add its own notice to the
// same batch. The checks run in a fixed order and the first failure decides: an empty type sent
// while the table is empty gives E_VORN_MESSAGE_NOT_ROUTABLE, not E_VORN_INVALID_ARGUMENT. A
// missing server and an unreadable reply return their code without adding a notice here.
HRESULT VornAdaptor::SendKelmMessage(const PayloadRequest& request, MessageResponse& response, PeerNotices& notices)
{
    return CatchBoundary(VORN_HERE(kSendKelmMessage), [&]() -> HRESULT {
        CComPtr<IVORNServer> server = GetServer();
        if (!server)
            return E_VORN_NOT_CONNECTED;

        bool noMessages = false;
        // Holds a copy of the table entry, so the lock can be dropped before the call to the
        // server. A reference into the table would lose its protection once another thread may add
        // entries.
        std::optional<MessageTransportProps> descriptor;
        {
            std::lock_guard<orva::SrwMutex> hold(m_kelmMessagesLock);
            noMessages = m_supportedKelmMessages.GetSize() == 0;
            const int found = m_supportedKelmMessages.FindKey(request.GetType());  // exact, the first
            if (found >= 0)
                descriptor = m_supportedKelmMessages.GetValueAt(found);
        }
        const auto refuse = [&](HRESULT hr, const CString& text) {
            VORN_LOG(LogError, kSendKelmMessage, L"%s", text);
            notices.Error(hr, text);
            return hr;
        };
        if (noMessages)
            return refuse(E_VORN_MESSAGE_NOT_ROUTABLE, L"No kelm supported messages were set");
        if (!request.IsInternal())
            return refuse(E_VORN_MESSAGE_NOT_ROUTABLE,
                          L"Sending message through VORN to non-internal servers, is not supported");
        if (request.GetType().IsEmpty())
            return refuse(E_VORN_INVALID_ARGUMENT, L"Message type is empty");
        if (!descriptor) {
            CString text;
            text.Format(L"Requested message type: %s, is not found in supported kelm message",
                        request.GetType().GetString());
            return refuse(E_VORN_MESSAGE_NOT_SUPPORTED, text);
        }

        MessageTransportProps transport = MergeTransportProps(*descriptor);
        // An explicit type in the request wins over the descriptor's, for this message alone.
        if (request.HasAuthType()) {
            VORN_LOG(LogDebug, kSendKelmMessage,
                     L"Sending kelm message, type: %s. Explicit authType: %s, was set in request",
                     descriptor->GetType(), request.GetAuthType());
            // The request accepted its authentication type in any case; the
            // wire takes only the canonical spelling.
            transport.SetAuthType(MessageTransportProps::CanonicalAuthType(request.GetAuthType()));
        } else {
            VORN_LOG(LogDebug, kSendKelmMessage, L"Sending kelm message, type: %s", descriptor->GetType());
        }
        const MessageRequest message = PayloadRequestToMessageRequest(request, transport);

        CComSafeArray<BSTR> requestTable;
        HRESULT hr = message.ToCombinedPropertyTable(requestTable);
        if (FAILED(hr))
            return refuse(E_VORN_REQUEST_BUILD_FAILED,
                          Format(L"Failed to create msgReqWithSettingsSA for msgType: %s, hr: 0x%08x",
                                 descriptor->GetType(), hr));

        orva::unique_safearray responseTable;
        // The request array is only lent: requestTable still owns it. The reply array lands in
        // responseTable, which frees it on the failure paths as well.
        const HRESULT sent = server->SendKelmMessage(requestTable.m_psa, responseTable.put());
        // The framework's own HRESULT survives in the text; the caller gets E_VORN_CALL_FAILED
        // whatever the cause was.
        if (FAILED(sent))
            return refuse(E_VORN_CALL_FAILED,
                          Format(L"SendKelmMessage failed. Message Type: %s, hr: 0x%08x", request.GetType(), sent));

        MessageResponse reply;
        hr = reply.FromPropertyTable(responseTable.get());
        if (FAILED(hr)) {
            VORN_LOG(LogError, kSendKelmMessage,
                     L"Failed to Init MessageResponse from reply, for msgType: %s, hr: 0x%08x", request.GetType(),
                     static_cast<unsigned>(hr));
            // A reply that cannot be read did not answer the message: the
            // caller's record keeps what it held.
            return hr;
        }
        CopyMessageResponse(reply, response);
        VORN_LOG(LogDebug, kSendKelmMessage,
                 L"Received response from: %s, for message: %s. SendKelmMessage exit code: 0x%08x",
                 request.GetDestination(), response.GetType(), static_cast<unsigned>(sent));
        // The framework's success code is passed on unchanged, so an S_FALSE would reach the
        // caller as S_FALSE. Test the result with FAILED or SUCCEEDED, not against S_OK.
        return sent;
    });
}
