// vornstandin_remote.dll: the exports of control.h for a test program whose
// stand-in runs as the local server. Each export passes its call on to the
// steering object in the server's process (vornstandin_control.idl), so that
// control.h's wrappers reach the server once vornstandin::ModuleSlot() holds
// this DLL (tests/support/local_server.h does that). Without a steering object
// attached, the exports do nothing and answer as for an empty log.
#include <windows.h>
#include <objbase.h>

#include <atlbase.h>

#include "common/srwlock.h"
#include "common/unique_handle.h"
#include "standins/vornserver/control.h"
#include "standins/vornserver/localserver/remote.h"
#include "vornstandin_control.h"

namespace {

// Held just long enough to read or swap the two globals below, not during a steering call, so a
// waiting VornStandin_WaitForCalls holds up neither other exports nor a new attach.
orva::SrwMutex g_lock;
// Owns one reference, taken over in VornRemote_Attach and released there once the next attach or
// detach has swapped it out.
IVornStandinControl* g_control = nullptr;  // under g_lock
DWORD g_serverPid = 0;

CComPtr<IVornStandinControl> Control()
{
    std::lock_guard<orva::SrwMutex> guard(g_lock);
    return CComPtr<IVornStandinControl>(g_control);
}

BSTR Text(const wchar_t* text)
{
    return text ? SysAllocString(text) : nullptr;
}

// The per-thread results handed back as the export's array.
void CopyResults(SAFEARRAY* from, HRESULT* results, int threads)
{
    const orva::unique_safearray owned(from);
    if (!results)
        return;
    for (LONG i = 0; i < threads; ++i) {
        LONG v = E_PENDING;
        if (owned)
            SafeArrayGetElement(owned.get(), &i, &v);
        results[i] = v;
    }
}

template <class F>
HRESULT WithThreads(int threads, HRESULT* results, F call)
{
    auto c = Control();
    if (!c)
        return E_UNEXPECTED;
    HRESULT result = E_UNEXPECTED;
    SAFEARRAY* each = nullptr;
    const HRESULT hr = call(c, &result, &each);
    if (FAILED(hr)) {
        CopyResults(nullptr, results, threads);
        return hr;
    }
    CopyResults(each, results, threads);
    return result;
}

}  // namespace

extern "C" {

VORNSTANDIN_API HRESULT VornRemote_Attach(IUnknown* control)
{
    CComPtr<IVornStandinControl> c;
    if (control) {
        const HRESULT hr = control->QueryInterface(__uuidof(IVornStandinControl), reinterpret_cast<void**>(&c));
        if (FAILED(hr))
            return hr;
    }
    DWORD pid = 0;
    if (c)
        c->ProcessId(&pid);
    IVornStandinControl* old = nullptr;
    {
        std::lock_guard<orva::SrwMutex> guard(g_lock);
        old = g_control;
        g_control = c.Detach();
        g_serverPid = pid;
    }
    if (old)
        old->Release();
    return S_OK;
}

VORNSTANDIN_API DWORD VornRemote_ServerProcessId(void)
{
    std::lock_guard<orva::SrwMutex> guard(g_lock);
    return g_serverPid;
}

VORNSTANDIN_API void VornStandin_Reset(void)
{
    if (auto c = Control())
        c->Reset();
}

VORNSTANDIN_API void VornStandin_FailMethod(const wchar_t* method, HRESULT hr, int times)
{
    if (auto c = Control())
        c->FailMethod(CComBSTR(method), hr, times);
}

VORNSTANDIN_API void VornStandin_HoldMethod(const wchar_t* method, HANDLE release, int times)
{
    auto c = Control();
    if (!c)
        return;
    // The event is handed over as a handle of the server's process.
    HANDLE theirs = nullptr;
    const orva::unique_handle server(OpenProcess(PROCESS_DUP_HANDLE, FALSE, VornRemote_ServerProcessId()));
    if (release && server)
        DuplicateHandle(GetCurrentProcess(), release, server.get(), &theirs, SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE,
                        0);
    c->HoldMethod(CComBSTR(method), static_cast<DWORD>(reinterpret_cast<UINT_PTR>(theirs)), times);
}

VORNSTANDIN_API void VornStandin_SetSuccessCode(const wchar_t* method, HRESULT hr)
{
    if (auto c = Control())
        c->SetSuccessCode(CComBSTR(method), hr);
}

VORNSTANDIN_API void VornStandin_SetOutText(const wchar_t* method, int argIndex, const wchar_t* text)
{
    CComBSTR value;
    value.Attach(Text(text));
    if (auto c = Control())
        c->SetOutText(CComBSTR(method), argIndex, value);
}

VORNSTANDIN_API void VornStandin_SetOutArray(const wchar_t* method, int argIndex, SAFEARRAY* array)
{
    if (auto c = Control())
        c->SetOutArray(CComBSTR(method), argIndex, array);
}

VORNSTANDIN_API void VornStandin_SetOutNumber(const wchar_t* method, int argIndex, DWORD value)
{
    if (auto c = Control())
        c->SetOutNumber(CComBSTR(method), argIndex, value);
}

VORNSTANDIN_API void VornStandin_HideInterface(const IID* iid, BOOL hidden)
{
    if (auto c = Control(); c && iid)
        c->HideInterface(*iid, hidden);
}

VORNSTANDIN_API void VornStandin_SetSecretShape(int shape)
{
    if (auto c = Control())
        c->SetSecretShape(shape);
}

VORNSTANDIN_API void VornStandin_SetTouchRegistryOnActivation(BOOL touch)
{
    if (auto c = Control())
        c->SetTouchRegistryOnActivation(touch);
}

VORNSTANDIN_API void VornStandin_SetPullOnPayloadPoll(int mode)
{
    if (auto c = Control())
        c->SetPullOnPayloadPoll(mode);
}

VORNSTANDIN_API void VornStandin_DeliverPolicyInside(const wchar_t* method, const wchar_t* policyXml, int times)
{
    auto c = Control();
    if (!c)
        return;
    CComBSTR text;
    text.Attach(Text(policyXml));
    c->DeliverPolicyInside(CComBSTR(method), text, times);
}

VORNSTANDIN_API void VornStandin_Die(HRESULT hr)
{
    if (auto c = Control())
        c->Die(hr);
}

VORNSTANDIN_API void VornStandin_ComeBack(void)
{
    if (auto c = Control())
        c->ComeBack();
}

VORNSTANDIN_API BOOL VornStandin_IsDead(void)
{
    BOOL dead = FALSE;
    if (auto c = Control())
        c->IsDead(&dead);
    return dead;
}

// The server process accepts other processes from its start.
VORNSTANDIN_API void VornStandin_ServeOtherProcesses(BOOL) {}

VORNSTANDIN_API void VornStandin_SetCallbackTimeout(DWORD milliseconds)
{
    if (auto c = Control())
        c->SetCallbackTimeout(milliseconds);
}

VORNSTANDIN_API int VornStandin_CallCount(void)
{
    int n = 0;
    if (auto c = Control())
        c->CallCount(&n);
    return n;
}

VORNSTANDIN_API BSTR VornStandin_CallMethod(int index)
{
    BSTR b = nullptr;
    if (auto c = Control())
        c->CallMethod(index, &b);
    return b;
}

VORNSTANDIN_API BSTR VornStandin_CallArg(int index, int argIndex)
{
    BSTR b = nullptr;
    if (auto c = Control())
        c->CallArg(index, argIndex, &b);
    return b;
}

VORNSTANDIN_API BSTR VornStandin_CallText(int index)
{
    BSTR b = nullptr;
    if (auto c = Control())
        c->CallText(index, &b);
    return b;
}

VORNSTANDIN_API int VornStandin_CallArgCount(int index)
{
    int n = 0;
    if (auto c = Control())
        c->CallArgCount(index, &n);
    return n;
}

VORNSTANDIN_API HRESULT VornStandin_CallResult(int index)
{
    HRESULT r = E_INVALIDARG;
    if (auto c = Control())
        c->CallResult(index, &r);
    return r;
}

VORNSTANDIN_API unsigned VornStandin_CallObject(int index)
{
    unsigned s = 0;
    if (auto c = Control())
        c->CallObject(index, &s);
    return s;
}

VORNSTANDIN_API HRESULT VornStandin_CallArray(int index, int argIndex, SAFEARRAY** copy)
{
    if (!copy)
        return E_POINTER;
    *copy = nullptr;
    auto c = Control();
    if (!c)
        return E_UNEXPECTED;
    HRESULT result = E_UNEXPECTED;
    const HRESULT hr = c->CallArray(index, argIndex, &result, copy);
    return FAILED(hr) ? hr : result;
}

VORNSTANDIN_API BOOL VornStandin_WaitForCalls(const wchar_t* method, int count, DWORD timeoutMs)
{
    BOOL reached = FALSE;
    CComBSTR name;
    name.Attach(Text(method));
    if (auto c = Control())
        c->WaitForCalls(name, count, timeoutMs, &reached);
    return reached;
}

VORNSTANDIN_API int VornStandin_Cookies(DWORD* cookies, int max)
{
    auto c = Control();
    if (!c)
        return 0;
    orva::unique_safearray issued;
    if (FAILED(c->Cookies(issued.put())) || !issued)
        return 0;
    LONG upper = -1;
    SafeArrayGetUBound(issued.get(), 1, &upper);
    for (LONG i = 0; cookies && i <= upper && i < max; ++i) {
        ULONG v = 0;
        SafeArrayGetElement(issued.get(), &i, &v);
        cookies[i] = v;
    }
    return static_cast<int>(upper + 1);
}

VORNSTANDIN_API int VornStandin_ClientReferencesHeld(void)
{
    int n = 0;
    if (auto c = Control())
        c->ClientReferencesHeld(&n);
    return n;
}

VORNSTANDIN_API int VornStandin_LiveObjects(int kind)
{
    int n = 0;
    if (auto c = Control())
        c->LiveObjects(kind, &n);
    return n;
}

VORNSTANDIN_API LONG VornStandin_ObjectRefCount(unsigned serial)
{
    LONG n = -1;
    if (auto c = Control())
        c->ObjectRefCount(serial, &n);
    return n;
}

VORNSTANDIN_API unsigned VornStandin_LastServerSerial(void)
{
    unsigned s = 0;
    if (auto c = Control())
        c->LastServerSerial(&s);
    return s;
}

VORNSTANDIN_API HRESULT VornStandin_CallPushData(DWORD cookie, int threads, SAFEARRAY* payload, const wchar_t* type,
                                                 HRESULT* results)
{
    CComBSTR t;
    t.Attach(Text(type));
    return WithThreads(threads, results, [&](IVornStandinControl* c, HRESULT* r, SAFEARRAY** each) {
        return c->CallPushData(cookie, threads, payload, t, r, each);
    });
}

VORNSTANDIN_API HRESULT VornStandin_CallPolicyArrival(DWORD cookie, int threads, const wchar_t* policyXml,
                                                      HRESULT* results)
{
    CComBSTR x;
    x.Attach(Text(policyXml));
    return WithThreads(threads, results, [&](IVornStandinControl* c, HRESULT* r, SAFEARRAY** each) {
        return c->CallPolicyArrival(cookie, threads, x, r, each);
    });
}

VORNSTANDIN_API HRESULT VornStandin_CallOperationArrival(DWORD cookie, int threads, const GUID* opGuid, DWORD opType,
                                                         const wchar_t* opContent, HRESULT* results)
{
    CComBSTR content;
    content.Attach(Text(opContent));
    const GUID op = opGuid ? *opGuid : GUID_NULL;
    return WithThreads(threads, results, [&](IVornStandinControl* c, HRESULT* r, SAFEARRAY** each) {
        return c->CallOperationArrival(cookie, threads, op, opType, content, r, each);
    });
}

VORNSTANDIN_API HRESULT VornStandin_CallActivatePolicies(DWORD cookie, int threads, SAFEARRAY* pacList,
                                                         HRESULT* results)
{
    return WithThreads(threads, results, [&](IVornStandinControl* c, HRESULT* r, SAFEARRAY** each) {
        return c->CallActivatePolicies(cookie, threads, pacList, r, each);
    });
}

VORNSTANDIN_API HRESULT VornStandin_CallPullData(DWORD cookie, int threads, HRESULT* results, SAFEARRAY** payloads,
                                                 BSTR* types)
{
    for (int i = 0; i < threads; ++i) {
        if (payloads)
            payloads[i] = nullptr;
        if (types)
            types[i] = nullptr;
    }
    orva::unique_safearray pulled, pulledTypes;
    const HRESULT hr = WithThreads(threads, results, [&](IVornStandinControl* c, HRESULT* r, SAFEARRAY** each) {
        return c->CallPullData(cookie, threads, r, each, pulled.put(), pulledTypes.put());
    });
    for (LONG i = 0; i < threads; ++i) {
        if (payloads && pulled) {
            CComVariant v;
            if (SUCCEEDED(SafeArrayGetElement(pulled.get(), &i, &v)) && v.vt == (VT_ARRAY | VT_UI1)) {
                payloads[i] = v.parray;
                v.vt = VT_EMPTY;  // handed to the caller
                v.parray = nullptr;
            }
        }
        if (types && pulledTypes) {
            CComVariant v;
            if (SUCCEEDED(SafeArrayGetElement(pulledTypes.get(), &i, &v)) && v.vt == VT_BSTR) {
                types[i] = v.bstrVal;
                v.vt = VT_EMPTY;  // handed to the caller
                v.bstrVal = nullptr;
            }
        }
    }
    return hr;
}

VORNSTANDIN_API HRESULT VornStandin_CallReportIncident(DWORD cookie, int threads, const VornStandinIncident* incident,
                                                       HRESULT* results)
{
    if (!incident)
        return E_POINTER;
    CComBSTR id, t3, t4, t5, t9;
    id.Attach(Text(incident->incidentId));
    t3.Attach(Text(incident->text3));
    t4.Attach(Text(incident->text4));
    t5.Attach(Text(incident->text5));
    t9.Attach(Text(incident->text9));
    return WithThreads(threads, results, [&](IVornStandinControl* c, HRESULT* r, SAFEARRAY** each) {
        return c->CallReportIncident(cookie, threads, id, incident->incidentType, t3, t4, t5, incident->value6,
                                     incident->value7, incident->value8, t9, r, each);
    });
}

VORNSTANDIN_API HRESULT VornStandin_CallSimple(DWORD cookie, int threads, const wchar_t* method, HRESULT* results)
{
    CComBSTR name;
    name.Attach(Text(method));
    return WithThreads(threads, results, [&](IVornStandinControl* c, HRESULT* r, SAFEARRAY** each) {
        return c->CallSimple(cookie, threads, name, r, each);
    });
}

}  // extern "C"
