// Log upload: records written into the framework's log queues, and the last
// record uploaded together with a payload in one multi-request.
#include "vornadaptor/vornadaptor.h"

#include "common/unique_handle.h"
#include "vornadaptor/catchboundary.h"
#include "vornadaptor/vornlog.h"

#include <atlexcept.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

constexpr const char kCollectLog[] = "VornAdaptor::CollectLog";
constexpr const char kCollectLogInternal[] = "VornAdaptor::CollectLogInternal";
constexpr const char kSendLog[] = "VornAdaptor::SendLogAndKelmPayload";
constexpr const char kSendMultiple[] = "VornAdaptor::SendMultipleKelmMessages";
constexpr const wchar_t kInvalidParameter[] = L"Function called with invalid parameter";

// A one-dimensional VT_UI1 array (lower bound 0) holding count bytes.
orva::unique_safearray ByteArray(const void* bytes, ULONG count)
{
    // No 32-bit process holds more; a larger count would wrap the size that
    // the array's allocation adds its header to.
    if (count > static_cast<ULONG>(INT_MAX))
        AtlThrow(E_OUTOFMEMORY);
    orva::unique_safearray array(SafeArrayCreateVector(VT_UI1, 0, count));
    if (!array)
        AtlThrow(E_OUTOFMEMORY);
    // A zero count, as an empty payload gives, skips the copy and returns a valid array with no
    // elements; null never reaches the caller.
    if (count > 0) {
        void* data = nullptr;
        const HRESULT hr = SafeArrayAccessData(array.get(), &data);
        if (FAILED(hr))
            AtlThrow(hr);
        // Made only after the access succeeded, and declared after the array so that it ends
        // first: an array whose data is still accessed stays locked and cannot be destroyed.
        const orva::unique_safearray_access accessed(array.get());
        memcpy(data, bytes, count);
    }
    return array;
}

// What the upload request can carry as a record: bytes in one dimension from 0.
bool IsByteVector(SAFEARRAY* array)
{
    VARTYPE type = VT_EMPTY;
    LONG lower = -1;
    // The type is read first, and a failed read ends the chain with false. A VT_UI1 array of two
    // dimensions, or one starting at index 1, is refused too.
    return SUCCEEDED(SafeArrayGetVartype(array, &type)) && type == VT_UI1 && SafeArrayGetDim(array) == 1 &&
           SafeArrayGetElemsize(array) == 1 && SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) && lower == 0;
}

// The multi-request array as getMultiRequestSafeArray leaves it: held, and
// unlocked before it is destroyed when it was locked.
struct LockedArray {
    // Members are destroyed in reverse order of declaration, so the order of these two matters:
    // SafeArrayDestroy refuses an array that is still locked.
    orva::unique_safearray array;
    orva::unique_safearray_lock lock;  // released first

    // The lock count shows how far the build got. A null pointer means nothing to own, a count of
    // 0 means the array is destroyed without an unlock, and 1 means it is unlocked first.
    void Adopt(SAFEARRAY* built) noexcept
    {
        array.reset(built);
        if (built && built->cLocks > 0)
            lock.reset(built);
    }
};

// Holds the pointer by reference, so the destructor sees the value the builder has written by the
// end of the scope, not the null it had when this object was made.
struct TakeOver {
    LockedArray& into;
    SAFEARRAY*& built;
    ~TakeOver() { into.Adopt(built); }
};

}  // namespace

// Passing null for the conversion limits the work to create, write and commit. The peer hears of
// failures only after the inner call has returned and dropped its server reference.
HRESULT VornAdaptor::CollectLog(const BYTE* record, ULONG size)
{
    PeerNotices notices;
    const HRESULT hr = CatchBoundary(VORN_HERE(kCollectLog),
                                     [&]() -> HRESULT { return CollectLogInternal(record, size, nullptr, notices); });
    Deliver(notices);
    return hr;
}

HRESULT VornAdaptor::CollectLogInternal(const BYTE* record, ULONG size, SAFEARRAY** converted, PeerNotices& notices)
{
    VORN_LOG(LogDebug, kCollectLogInternal, L"Called");
    // This reference keeps one server object for the whole sequence, even if the monitor thread
    // reconnects meanwhile, so the queue number goes back to the object that issued it. Being
    // disconnected is checked before the arguments and leaves no notice.
    CComPtr<IVORNServer> server = GetServer();
    if (!server)
        return E_VORN_NOT_CONNECTED;
    if (!record || size == 0) {
        VORN_LOG(LogError, kCollectLogInternal, kInvalidParameter);
        notices.Error(E_VORN_INVALID_ARGUMENT, kInvalidParameter);
        return E_VORN_INVALID_ARGUMENT;
    }

    DWORD queue = 0;
    HRESULT hr = server->LOG_CreateLogQueue(&queue);
    if (FAILED(hr))
        return ReportFailedCall({kCollectLogInternal, L"LOG_CreateLogQueue"}, hr, notices);
    VORN_LOG(LogDebug, kCollectLogInternal, L"queue=%u created", static_cast<unsigned>(queue));

    // A queue left by a failure below stays open: the framework offers no way to drop it.
    {
        // An allocation failure here throws past this method to its caller's boundary, with the
        // queue already created. The block frees the byte array as soon as the framework call
        // returns.
        const orva::unique_safearray bytes = ByteArray(record, size);
        hr = server->LOG_CreateLogRecord(queue, bytes.get());
    }
    // Stricter than the test after the queue's creation: a success code other than S_OK, such as
    // S_FALSE, also ends here, before the commit.
    if (hr != S_OK)
        return ReportFailedCall({kCollectLogInternal, L"LOG_CreateLogRecord"}, hr, notices);
    VORN_LOG(LogDebug, kCollectLogInternal, L"queue=%u record created", static_cast<unsigned>(queue));

    // Done while the queue is still uncommitted. If the commit then fails, the converted array is
    // already in the caller's hands and the caller must free it.
    if (converted) {
        hr = server->LOG_ConvertLastRecordForUpload(queue, converted);
        if (FAILED(hr))
            return ReportFailedCall({kCollectLogInternal, L"LOG_ConvertLastRecordForUpload"}, hr, notices);
    }

    hr = server->LOG_CommitLogQueue(queue);
    if (hr != S_OK)
        return ReportFailedCall({kCollectLogInternal, L"LOG_CommitLogQueue"}, hr, notices);
    VORN_LOG(LogDebug, kCollectLogInternal, L"Finished succesfully");
    return S_OK;
}

HRESULT VornAdaptor::getMultiRequestSafeArray(SAFEARRAY** out, SAFEARRAY** logRecord, BSTR payloadType,
                                              const wchar_t* payload)
{
    // A non-null *out is refused because overwriting it would lose the array it points to.
    if (!out || *out)
        return E_FAIL;
    if (!payload)
        return E_INVALIDARG;
    // Each bound is a count and a lower bound: rows 0 and 1 are the messages, columns 0 to 2 their
    // number, text and bytes, six VARIANTs in all.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
    *out = SafeArrayCreate(VT_VARIANT, 2, bounds);
    if (!*out)
        return E_OUTOFMEMORY;
    // Not undone here, even when a later step fails. If the lock itself fails, the array stays in
    // *out with a lock count of 0, which LockedArray::Adopt tells apart.
    HRESULT hr = SafeArrayLock(*out);
    if (FAILED(hr))
        return hr;

    // Read once so that both rows carry the same number even if SetKelmType runs in between.
    const int kelmType = m_kelmType.load();
    {
        const std::string utf8 = ToUtf8(payload);
        // The size leaves out the terminating zero: a payload of "a" and U+00E9 becomes 3 bytes,
        // one for the first character and two for the second. The row receives a copy, so this
        // array may go at the end of the block.
        orva::unique_safearray bytes = ByteArray(utf8.data(), static_cast<ULONG>(utf8.size()));
        SAFEARRAY* cell = bytes.get();
        hr = SetPayloadIntoSA(*out, 0, kelmType, payloadType, &cell);
    }
    if (SUCCEEDED(hr)) {
        CComBSTR logUpload(L"LOG_UPLOAD");
        if (!logUpload)
            AtlThrow(E_OUTOFMEMORY);
        hr = SetPayloadIntoSA(*out, 1, kelmType, logUpload, logRecord);
    }
    return hr;
}

HRESULT VornAdaptor::SendMultipleKelmMessages(SAFEARRAY** multiRequest, const wchar_t* id)
{
    PeerNotices notices;
    HRESULT hr = E_FAIL;
    // Notices gathered before an exception still reach the peer; the exception then goes on to the
    // caller unchanged.
    try {
        hr = SendMultipleKelmMessages(multiRequest, id, notices);
    } catch (...) {
        Deliver(notices);
        throw;
    }
    Deliver(notices);
    return hr;
}

HRESULT VornAdaptor::SendMultipleKelmMessages(SAFEARRAY** multiRequest, const wchar_t* id, PeerNotices& notices)
{
    CComPtr<IVORNServer> server = GetServer();
    if (!server)
        return E_VORN_NOT_CONNECTED;
    CComBSTR idCopy(id);  // null for a null id
    // A null BSTR is right for a null id, so only a null copy of a real id counts as a failed
    // allocation.
    if (id && !idCopy)
        AtlThrow(E_OUTOFMEMORY);
    const HRESULT hr = server->SendMultipleKelmMessages(multiRequest ? *multiRequest : nullptr, idCopy);
    if (FAILED(hr)) {
        const CString idText(id ? id : L"");
        VORN_LOG(LogError, kSendMultiple, L"SendMultipleKelmMessage failed hr: 0x%08x, id=%s",
                 static_cast<unsigned>(hr), idText);
        notices.Error(E_VORN_CALL_FAILED, L"SendMultipleKelmMessage failed for " + idText);
        // The framework's own code goes to the log only; callers see this one code for every
        // failed send, while success codes pass through unchanged.
        return E_VORN_CALL_FAILED;
    }
    return hr;
}

HRESULT VornAdaptor::SendLogAndKelmPayload(const BYTE* record, ULONG size, BSTR payloadType, const wchar_t* payload,
                                           const wchar_t* id)
{
    PeerNotices notices;
    const HRESULT hr = CatchBoundary(VORN_HERE(kSendLog), [&]() -> HRESULT {
        VORN_LOG(LogDebug, kSendLog, L"Called");
        const CString idText(id ? id : L"");
        if (!payload) {
            VORN_LOG(LogError, kSendLog, kInvalidParameter);
            notices.Error(E_VORN_INVALID_ARGUMENT, kInvalidParameter);
            return E_VORN_INVALID_ARGUMENT;
        }

        // Owned from the start: a conversion that a later step fails still
        // handed its array over.
        orva::unique_safearray converted;
        // The record is written and committed before the upload is built, so a failure further
        // down leaves it in the framework's log. The inner method gathers its own notices, hence
        // only a log line on failure.
        HRESULT hr = CollectLogInternal(record, size, converted.put(), notices);
        if (FAILED(hr)) {
            VORN_LOG(LogError, kSendLog, L"CollectLogInternal failed, hr: 0x%08x, id=%s", static_cast<unsigned>(hr),
                     idText);
            return hr;
        }
        orva::unique_safearray_lock convertedLock;
        if (converted) {
            if (!IsByteVector(converted.get()))
                AtlThrow(E_INVALIDARG);
            // Held until the lambda ends, so the record can be neither resized nor destroyed while
            // the request is built and sent. Declared after the array, the guard unlocks before
            // the array is freed.
            hr = SafeArrayLock(converted.get());
            if (FAILED(hr))
                AtlThrow(hr);
            convertedLock.reset(converted.get());
        }

        LockedArray request;
        SAFEARRAY* built = nullptr;
        // A plain alias: ownership stays with converted, and the request gets its own copy of the
        // bytes.
        SAFEARRAY* logRecord = converted.get();
        {
            // Taken over on every path, an exception's included.
            const TakeOver take{request, built};
            hr = getMultiRequestSafeArray(&built, &logRecord, payloadType, payload);
        }
        if (FAILED(hr)) {
            VORN_LOG(LogError, kSendLog, L"getMultiRequestSafeArray failed, hr: 0x%08x, id=%s",
                     static_cast<unsigned>(hr), idText);
            notices.Error(E_VORN_INVALID_ARGUMENT, kInvalidParameter);
            return hr;
        }

        // Also an alias; request keeps the array, still locked, until the send has returned.
        SAFEARRAY* sent = request.array.get();
        hr = SendMultipleKelmMessages(&sent, id, notices);
        if (FAILED(hr))
            VORN_LOG(LogError, kSendLog, L"SendMultipleKelmMessages failed, hr: 0x%08x, id=%s",
                     static_cast<unsigned>(hr), idText);
        else
            VORN_LOG(LogDebug, kSendLog, L"SendLogAndKelmPayload succeeded");
        return hr;
    });
    // By now the lambda's arrays, locks and server reference are gone, so the peer's handler runs
    // with none of them held.
    Deliver(notices);
    return hr;
}
