// A client object for the framework stand-in's call-backs: implements
// IVORNClient (and ITIBER when asked to) and records every call with its
// arguments and the calling thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/com_object_base.h"
#include "common/srwlock.h"
#include "interfaces/vornframework.h"
#include "standins/vornserver/control.h"

namespace framework_tests {

// Owned by the test (on its stack): the count is watched, it never deletes.
class RecordingClient final : public orva::ComObject<RecordingClient, orva::ComLifetime::Owned, IVORNClient, ITIBER> {
public:
    // One received call. Arguments are kept as text because the caller's arrays and strings are
    // gone once the call returns.
    struct Entry {
        std::wstring method;
        std::vector<std::wstring> args;
        DWORD thread;
    };

    // The count starts at 1 for the test's own reference. Refs() is therefore 1 when nobody else
    // holds the client, and 2 with one registration.
    explicit RecordingClient(bool offerTiber) : ComObject(1), offerTiber_(offerTiber) {}

    // Returns a copy made under the lock, because call-backs may append from other threads while a
    // test reads.
    std::vector<Entry> Entries()
    {
        std::lock_guard<orva::SrwMutex> guard(lock_);
        return entries_;
    }
    LONG Refs() const { return RefCount(); }
    // Refuses only ITIBER, and only when the test did not offer it; that lets a test play a client
    // without the incident interface.
    bool Answers(REFIID riid) const { return offerTiber_ || !IsEqualIID(riid, IID_ITIBER); }
    // What PullData hands out.
    void SetPull(const std::string& bytes, const std::wstring& type)
    {
        std::lock_guard<orva::SrwMutex> guard(lock_);
        pullBytes_ = bytes;
        pullType_ = type;
    }

    // IVORNClient
    HRESULT STDMETHODCALLTYPE PushData(SAFEARRAY* payload, BSTR type) override
    {
        return Add(L"PushData", {Bytes(payload), Text(type)});
    }
    HRESULT STDMETHODCALLTYPE PullData(SAFEARRAY** payload, BSTR* type) override
    {
        // Add takes lock_ itself and lets it go before returning. Calling it with the guard below
        // already held would lock the same mutex twice on one thread and hang.
        Add(L"PullData", {});
        std::lock_guard<orva::SrwMutex> guard(lock_);
        *payload = vornstandin::MakeByteArray(pullBytes_).release();
        *type = SysAllocString(pullType_.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ServerClosing() override { return Add(L"ServerClosing", {}); }
    HRESULT STDMETHODCALLTYPE ActivatePolicies(SAFEARRAY* pacList) override
    {
        return Add(L"ActivatePolicies", {Longs(pacList)});
    }
    HRESULT STDMETHODCALLTYPE GetAvailability() override { return Add(L"GetAvailability", {}); }
    HRESULT STDMETHODCALLTYPE PropertyChange(DWORD p1, DWORD p2, DWORD p3, DWORD p4, DWORD p5) override
    {
        return Add(L"PropertyChange", {Num(p1), Num(p2), Num(p3), Num(p4), Num(p5)});
    }
    HRESULT STDMETHODCALLTYPE GetActivePolicies(DWORD param) override
    {
        // The call is recorded although it is answered with E_NOTIMPL, so tests can check both.
        Add(L"GetActivePolicies", {Num(param)});
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE PolicyArrivalNotification(BSTR policyXml) override
    {
        return Add(L"PolicyArrivalNotification", {Text(policyXml)});
    }
    HRESULT STDMETHODCALLTYPE OperationArrivalNotification(GUID opGuid, DWORD opType, BSTR opContent) override
    {
        return Add(L"OperationArrivalNotification", {orva::GuidToRegistryText(opGuid), Num(opType), Text(opContent)});
    }

    // ITIBER
    HRESULT STDMETHODCALLTYPE ReportIncident(BSTR incidentId, DWORD incidentType, BSTR text3, BSTR text4, BSTR text5,
                                             DWORD value6, DWORD value7, DWORD value8, BSTR text9) override
    {
        return Add(L"ReportIncident", {Text(incidentId), Num(incidentType), Text(text3), Text(text4), Text(text5),
                                       Num(value6), Num(value7), Num(value8), Text(text9)});
    }

private:
    static std::wstring Num(DWORD v) { return std::to_wstring(v); }
    // Quotes tell an empty string ("") from a null one (null). Using SysStringLen keeps characters
    // after an embedded zero.
    static std::wstring Text(BSTR b) { return b ? L"\"" + std::wstring(b, SysStringLen(b)) + L"\"" : L"null"; }
    // Gives one character per byte without decoding. The unsigned char cast matters: byte 0xC3
    // becomes U+00C3, where a signed char would be extended to U+FFC3.
    static std::wstring Bytes(SAFEARRAY* a)
    {
        if (!a)
            return L"null";
        void* data = nullptr;
        // With these starting values a failed bound query gives upper - lower = -1, so the loop
        // below does not run.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(a, 1, &lower);
        SafeArrayGetUBound(a, 1, &upper);
        std::wstring text;
        if (SUCCEEDED(SafeArrayAccessData(a, &data))) {
            const orva::unique_safearray_access accessed(a);
            const char* bytes = static_cast<const char*>(data);
            for (LONG i = 0; i <= upper - lower; ++i)
                text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
        }
        return text;
    }
    // Formats an array of 32-bit integers, for example {3,-1,2}. The elements are read as LONG
    // without a type check, so the array must hold 4-byte values. An empty array gives {}.
    static std::wstring Longs(SAFEARRAY* a)
    {
        if (!a)
            return L"null";
        void* data = nullptr;
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(a, 1, &lower);
        SafeArrayGetUBound(a, 1, &upper);
        std::wstring text = L"{";
        if (SUCCEEDED(SafeArrayAccessData(a, &data))) {
            const orva::unique_safearray_access accessed(a);
            for (LONG i = 0; i <= upper - lower; ++i)
                text += (i ? L"," : L"") + std::to_wstring(static_cast<LONG*>(data)[i]);
        }
        return text + L"}";
    }
    // Every call-back ends up here, on the thread that COM delivered it on, and that thread's id
    // is stored. The fixed S_OK lets most methods return the result of Add directly.
    HRESULT Add(const wchar_t* method, std::vector<std::wstring> args)
    {
        std::lock_guard<orva::SrwMutex> guard(lock_);
        entries_.push_back(Entry{method, std::move(args), GetCurrentThreadId()});
        return S_OK;
    }

    const bool offerTiber_;
    orva::SrwMutex lock_;
    std::vector<Entry> entries_;
    std::string pullBytes_;
    std::wstring pullType_;
};

}  // namespace framework_tests
