// Payloads: the one queued payload the framework pulls, payloads sent at once
// as Kelm messages, and the byte arrays that carry them across.
#include "vornadaptor/vornadaptor.h"

#include "common/unique_handle.h"
#include "vornadaptor/catchboundary.h"
#include "vornadaptor/vornlog.h"

#include <atlexcept.h>

#include <cstring>
#include <cwchar>

namespace {

constexpr const char kCollectPayload[] = "VornAdaptor::CollectPayload";
constexpr const char kGetPayload[] = "VornAdaptor::GetPayload";
constexpr const char kSendKelmPayload[] = "VornAdaptor::SendKelmPayloadInternal";
constexpr const char kGetSafeArrayFromCString[] = "GetSafeArrayFromCString";
constexpr const char kSetPayloadIntoSA[] = "SetPayloadIntoSA";

}  // namespace

// ---- the pulled payload ----

HRESULT VornAdaptor::PollForPayload(PeerNotices& notices)
{
    // Adds to the caller's notices and does not deliver them, because CollectPayload calls this
    // while it holds m_payloadLock. TriggerPayloadPoll calls it without that lock and delivers
    // straight afterwards.
    return RunServiceWrapper(
        {"VornAdaptor::TriggerPayloadPoll", L"TriggerPayloadPoll"}, [this] { return GetServer(); }, notices,
        [&](IVORNServer& server) {
            const HRESULT hr = server.TriggerPayloadPoll(m_cookie.load());
            if (SUCCEEDED(hr))
                VORN_LOG(LogDebug, "VornAdaptor::TriggerPayloadPoll", L"Triggered payload poll");
            return hr;
        });
}

HRESULT VornAdaptor::CollectPayload(const CString& type, const CString& data)
{
    PeerNotices notices;
    const HRESULT hr = CatchBoundary(VORN_HERE(kCollectPayload), [&]() -> HRESULT {
        // Held across the poll: a pull it starts waits here and then finds the payload.
        CBlyCritSectionLock hold(m_payloadLock);
        VORN_LOG(LogDebug, kCollectPayload, L"Called");
        if (type.IsEmpty() || data.IsEmpty()) {
            constexpr const wchar_t text[] = L"Payload type or data is empty. Not collecting payload";
            VORN_LOG(LogError, kCollectPayload, text);
            notices.Error(E_VORN_INVALID_ARGUMENT, text);
            return E_VORN_INVALID_ARGUMENT;
        }
        if (!m_context)
            return E_VORN_NOT_CONNECTED;
        NameValuePair& slot = m_context->QueuedPayload();
        if (!slot.IsEmpty())
            VORN_LOG(LogWarn, kCollectPayload, L"Payload of type: %s was not pulled and is replaced", slot.GetName());
        slot = NameValuePair(type, data);
        VORN_LOG(LogDebug, kCollectPayload, L"Payload collected, type: %s", type);
        return PollForPayload(notices);
    });
    Deliver(notices);
    return hr;
}

HRESULT VornAdaptor::GetPayload(SAFEARRAY** payload, BSTR* type)
{
    return CatchBoundary(VORN_HERE(kGetPayload), [&]() -> HRESULT {
        if (!payload || !type)
            return E_POINTER;
        CBlyCritSectionLock hold(m_payloadLock);
        // Stop detaches the context before it deletes it; the bridge keeps a
        // context whose pull is in flight alive until the pull returns.
        AdaptorContext* context = m_context;
        if (!context)
            return S_OK;
        NameValuePair& slot = context->QueuedPayload();
        if (slot.IsEmpty())
            return S_OK;
        VORN_LOG(LogDebug, kGetPayload, L"Called, payload exists");
        const CString data(slot.GetValue());
        const CString name(slot.GetName());

        // Both results are made before either out-parameter is written.
        orva::unique_safearray bytes;
        if (FAILED(GetSafeArrayFromCString(data, bytes.put()))) {
            VORN_LOG(LogError, kGetPayload, L"Failed to convert payload data to safearray. No payload returned");
            return E_FAIL;
        }
        CComBSTR typeText;
        typeText.Attach(::SysAllocStringLen(name.GetString(), static_cast<UINT>(name.GetLength())));
        if (!typeText)
            AtlThrow(E_OUTOFMEMORY);

        VORN_LOG(LogDebug, kGetPayload, L"Payload returned, type: %s", name);
        slot = NameValuePair(CString(), CString());
        *payload = bytes.release();
        *type = typeText.Detach();
        return S_OK;
    });
}

// ---- the sent payload ----

HRESULT VornAdaptor::SendKelmPayload(const CString& type, const CString& data, CString& reply)
{
    return SendKelmPayloadInternal(type, data, false, reply);
}

// Takes the same path as SendKelmPayload but passes true for sendReliably, which travels through
// the request into the message.
HRESULT VornAdaptor::SendKelmPayloadWithFlag(const CString& type, const CString& data, CString& reply)
{
    return SendKelmPayloadInternal(type, data, true, reply);
}

HRESULT VornAdaptor::SendKelmPayloadInternal(const CString& type, const CString& data, bool sendReliably,
                                             CString& reply)
{
    PeerNotices notices;
    const HRESULT hr = SendKelmPayloadInternal(type, data, sendReliably, reply, notices);
    Deliver(notices);
    return hr;
}

// Makes sure the type has a transport entry, then sends the data through SendKelmMessage with the
// same notices. A refusal there leaves two notices in order: the specific reason, then
// E_VORN_PAYLOAD_SEND_FAILED. The caller's reply is written on success alone.
HRESULT VornAdaptor::SendKelmPayloadInternal(const CString& type, const CString& data, bool sendReliably,
                                             CString& reply, PeerNotices& notices)
{
    return CatchBoundary(VORN_HERE(kSendKelmPayload), [&]() -> HRESULT {
        if (type.IsEmpty() || data.IsEmpty()) {
            VORN_LOG(LogError, kSendKelmPayload, L"Payload type or data is empty. Not sending kelm payload");
            notices.Error(E_VORN_INVALID_ARGUMENT, L"Payload type or data is empty. Not sending payload");
            return E_VORN_INVALID_ARGUMENT;
        }
        {
            // Lookup and addition share one lock, so two threads cannot both add the same type.
            // The block must end before the send, because SendKelmMessage takes this lock itself.
            // An entry already present keeps its own transport, and a new one remains after the
            // send.
            std::lock_guard<orva::SrwMutex> hold(m_kelmMessagesLock);
            if (m_supportedKelmMessages.FindKey(type) < 0) {
                MessageTransportProps entry;
                // A failed addition shows as the send's failure below.
                if (entry.SetAll(type, L"HTTP", 80, L"NONE", L"DUMMY_PATH"))
                    m_supportedKelmMessages.Add(type, entry);
            }
        }

        PayloadRequest request(type);
        request.SetData(data);
        request.SetIsPayload();
        // SendKelmMessage refuses a request that does not report itself as internal, so the
        // destination has to count as internal.
        request.SetDestination(L"INTERNAL");
        request.SetSendReliably(sendReliably);

        MessageResponse response;
        const HRESULT hr = SendKelmMessage(request, response, notices);
        if (FAILED(hr)) {
            CString text;
            text.Format(L"SendKelmPayload failed. Payload Type: %s, hr: 0x%08x", type.GetString(),
                        static_cast<unsigned>(hr));
            VORN_LOG(LogError, kSendKelmPayload, L"%s", text);
            notices.Error(E_VORN_PAYLOAD_SEND_FAILED, text);
            return E_VORN_PAYLOAD_SEND_FAILED;
        }
        // Just the data is handed on; the reply's HTTP code, return values and headers are dropped
        // with response.
        reply = response.GetData();
        return S_OK;
    });
}

// ---- byte arrays ----

HRESULT VornAdaptor::GetSafeArrayFromCString(const CString& text, SAFEARRAY** out)
{
    return CatchBoundary(VORN_HERE(kGetSafeArrayFromCString), [&]() -> HRESULT {
        if (!out)
            return E_POINTER;
        // Stops at the first NUL inside the string: five characters with a NUL in third place give
        // a length of 2.
        const int length = static_cast<int>(wcsnlen(text.GetString(), static_cast<size_t>(text.GetLength())));
        int size = 0;
        if (length > 0) {
            size = WideCharToMultiByte(CP_UTF8, 0, text.GetString(), length, nullptr, 0, nullptr, nullptr);
            if (size <= 0)
                AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
        }
        orva::unique_safearray bytes(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(size)));
        if (!bytes)
            return E_OUTOFMEMORY;
        // WideCharToMultiByte treats a length of zero as an error, so empty text must skip both
        // calls.
        if (size > 0) {
            void* data = nullptr;
            const HRESULT hr = SafeArrayAccessData(bytes.get(), &data);
            if (FAILED(hr))
                return hr;
            // Ends the data access at the end of this block, before the array is released to the
            // caller, and also before it is destroyed if the conversion below throws. An array
            // whose data is still being accessed cannot be destroyed.
            const orva::unique_safearray_access accessed(bytes.get());
            if (WideCharToMultiByte(CP_UTF8, 0, text.GetString(), length, static_cast<char*>(data), size, nullptr,
                                    nullptr) != size)
                AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
        }
        *out = bytes.release();
        return S_OK;
    });
}

// Fills columns 0 to 2 of one row with a number, a text and a byte array. The array must already
// exist with two dimensions, VARIANT elements and room for that row. The first failure ends the
// call, and cells written before it stay written.
HRESULT VornAdaptor::SetPayloadIntoSA(SAFEARRAY*& array, LONG row, int number, BSTR text, SAFEARRAY** bytes)
{
    VARIANT cell;
    LONG index[2] = {row, 0};

    VariantInit(&cell);
    V_VT(&cell) = VT_INT;
    V_INT(&cell) = number;
    HRESULT hr = SafeArrayPutElement(array, index, &cell);
    if (FAILED(hr)) {
        VORN_LOG(LogError, kSetPayloadIntoSA, L"Failed to set element {%d,0} -> (int)%d hr=0x%x", static_cast<int>(row),
                 number, static_cast<unsigned>(hr));
        return hr;
    }

    // The cells take copies; the VARIANTs here only lend what the caller owns.
    index[1] = 1;
    // The VARIANT is set up anew and not cleared: VariantClear would free the text or the byte
    // array, which still belong to the caller.
    VariantInit(&cell);
    V_VT(&cell) = VT_BSTR;
    V_BSTR(&cell) = text;
    hr = SafeArrayPutElement(array, index, &cell);
    if (FAILED(hr)) {
        VORN_LOG(LogError, kSetPayloadIntoSA, L"Failed to set element {%d,1} -> (bstr)%s hr=0x%x",
                 static_cast<int>(row), text ? static_cast<const wchar_t*>(text) : L"", static_cast<unsigned>(hr));
        return hr;
    }

    index[1] = 2;
    VariantInit(&cell);
    V_VT(&cell) = VT_ARRAY | VT_UI1;
    V_ARRAY(&cell) = bytes ? *bytes : nullptr;
    hr = SafeArrayPutElement(array, index, &cell);
    if (FAILED(hr)) {
        VORN_LOG(LogError, kSetPayloadIntoSA, L"Failed to set element {%d,2} -> (SAFEARRAY) hr=0x%x",
                 static_cast<int>(row), static_cast<unsigned>(hr));
        return hr;
    }
    return S_OK;
}

// Copies the bytes into a new vector and stores it in row 0 of the given array. Bad arguments come
// back as E_INVALIDARG, while failures to allocate or access the vector leave as exceptions, so
// the caller must be ready for both.
HRESULT VornAdaptor::GetSafeArrayFromBytes(SAFEARRAY*& array, int number, BSTR text, const BYTE* bytes, int count)
{
    // A negative count has to be stopped before the cast, where -1 would become 4294967295. A null
    // pointer is accepted with a count of zero and gives an empty vector.
    if (count < 0 || (count > 0 && !bytes))
        return E_INVALIDARG;
    orva::unique_safearray copy(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(count)));
    if (!copy)
        AtlThrow(E_OUTOFMEMORY);
    if (count > 0) {
        void* data = nullptr;
        const HRESULT hr = SafeArrayAccessData(copy.get(), &data);
        if (FAILED(hr))
            AtlThrow(hr);
        const orva::unique_safearray_access accessed(copy.get());
        memcpy(data, bytes, static_cast<size_t>(count));
    }
    // A local is needed because the callee takes the address of the pointer. The vector still
    // belongs to copy, which frees it on return; the cell has its own copy by then.
    SAFEARRAY* cell = copy.get();
    return SetPayloadIntoSA(array, 0, number, text, &cell);
}
