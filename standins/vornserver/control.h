// Steering and inspection of the framework stand-in (vornserver.dll).
//
// The stand-in is an in-process COM server: tests and the demo run in the
// same process as the objects it hands out, and reach its state through
// these plain C exports (cdecl, undecorated). Include this header and call
// the C++ wrappers in namespace vornstandin: they load vornserver.dll from
// the folder of the running program (the same module COM loads from the
// registration) and look the exports up by name; no import library needed.
// VORN_STANDIN(Name) gives the export VornStandin_Name itself.
//
// The same stand-in also runs as the local server IVORNServerHostService.exe
// (localserver/): there tests reach its state through
// vornstandin_remote.dll, which has these exports too and passes each call
// to the server's process (tests/support/local_server.h switches Module()).
//
// Method names are those of the interfaces ("Register", "KeepAlive",
// "DownloadFile", "ReportIncident", "GetRegistrationInfo", ...); the slots
// nobody calls are "Reserved3" ... on IVORNServer and "RegInfo.Reserved1" ...
// on IVORNRegistrationInfo. The class object's methods are "BeginCreate" and
// "CompleteCreate", the module's entry "DllGetClassObject"; QueryInterface on
// the server object is logged as "QueryInterface" with the IID.
//
// Argument texts in the call log, one per parameter in order:
//   DWORD, LONG, LONGLONG  decimal (DWORD unsigned, the others signed)
//   GUID, REFIID           registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
//   BSTR                   null, or the text in double quotes (not escaped)
//   in/out BSTR*           null (null pointer), or the incoming BSTR as above
//   out pointer            null or out
//   interface pointer      null or 0x followed by 8 upper-case hex digits
//   SAFEARRAY              null, or the element type (ui1, i1, i2, ui2, i4, ui4,
//                          int, uint, bstr, variant, or vtN), "[lower:count]" per
//                          dimension, and for one dimension the elements:
//                          ui1 as the bytes read as UTF-8 in double quotes (a NUL
//                          byte shown as \0), integers as {1,2,3}, bstr as
//                          {"a",null}. Every array argument is also kept as a
//                          copy (VornStandin_CallArray).
#pragma once

#include <windows.h>
#include <oleauto.h>

#ifdef VORNSTANDIN_BUILDING
#define VORNSTANDIN_API __declspec(dllexport)
#else
#define VORNSTANDIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Shapes of the array BeginCreate hands out.
enum VornStandinSecretShape {
    VORN_SECRET_NORMAL = 0,          // 16 bytes, VT_UI1, one dimension, lower bound 0
    VORN_SECRET_15_BYTES = 1,        // the first 15 of them
    VORN_SECRET_17_BYTES = 2,        // the 16 and one more
    VORN_SECRET_WRONG_TYPE = 3,      // 16 elements of VT_I4
    VORN_SECRET_TWO_DIMENSIONS = 4,  // VT_UI1, 16 x 1
    VORN_SECRET_LOWER_BOUND_1 = 5,   // VT_UI1, 16 elements from index 1
    VORN_SECRET_NULL = 6,            // S_OK and no array
    VORN_SECRET_WRONG_BYTES = 7      // a normal array whose bytes CompleteCreate refuses
};

// Kinds of object for VornStandin_LiveObjects.
enum VornStandinObjectKind { VORN_OBJECT_SERVER = 0, VORN_OBJECT_CLASS = 1 };

// The nine values of ITIBER::ReportIncident.
struct VornStandinIncident {
    const wchar_t* incidentId;
    DWORD incidentType;
    const wchar_t* text3;
    const wchar_t* text4;
    const wchar_t* text5;
    DWORD value6;
    DWORD value7;
    DWORD value8;
    const wchar_t* text9;
};

// ---- steering ----

// Back to the state of a fresh process: empties the call log, forgets every
// rule and configured value, releases the client references it holds, comes
// back to life, restarts cookies and queue ids at 1. Existing objects stay
// usable, except those of a dead server, which stay dead.
VORNSTANDIN_API void VornStandin_Reset(void);

// The next `times` calls of method (-1: every call, 0: no longer) return hr
// without doing anything else (out values untouched, nothing registered).
// The call is still logged.
VORNSTANDIN_API void VornStandin_FailMethod(const wchar_t* method, HRESULT hr, int times);

// The next `times` calls of method (-1: every call, 0: no longer) wait, once
// logged and past the failure rules, until the event `release` is set (at
// most the call-back timeout), then go on as usual. While a call waits, its
// logged result is VORNSTANDIN_E_HELD. The stand-in keeps a duplicate of the
// handle: the caller may close its own at any time.
VORNSTANDIN_API void VornStandin_HoldMethod(const wchar_t* method, HANDLE release, int times);
#define VORNSTANDIN_E_HELD ((HRESULT)0x80047F01L)

// A method that succeeds returns hr (a success code, e.g. S_FALSE, or 3 for
// CheckCompliance) instead of S_OK. A failure code here makes the method fail
// after it has written its out values, as a framework may: what it handed
// out is the caller's to free all the same.
VORNSTANDIN_API void VornStandin_SetSuccessCode(const wchar_t* method, HRESULT hr);

// What a successful call puts into its out (or in/out) parameter number
// argIndex (0-based among the method's own parameters). A null text gives a
// null BSTR; the array is copied, a null array gives a null out array.
// Without a configured value, out BSTRs and arrays come back null, in/out
// BSTRs stay as the caller gave them, Register's cookie and
// LOG_CreateLogQueue's id count up from 1.
VORNSTANDIN_API void VornStandin_SetOutText(const wchar_t* method, int argIndex, const wchar_t* text);
VORNSTANDIN_API void VornStandin_SetOutArray(const wchar_t* method, int argIndex, SAFEARRAY* array);
VORNSTANDIN_API void VornStandin_SetOutNumber(const wchar_t* method, int argIndex, DWORD value);

// The server object answers QueryInterface for iid with E_NOINTERFACE
// (IFileDownloader, ITIBER, IVORNRegistrationInfo).
VORNSTANDIN_API void VornStandin_HideInterface(const IID* iid, BOOL hidden);

// The array of every later BeginCreate (VornStandinSecretShape).
VORNSTANDIN_API void VornStandin_SetSecretShape(int shape);

// DllGetClassObject writes a value under HKEY_CLASSES_ROOT\CLSID\{clsid}
// before it returns the class object, as a replaced registration would.
VORNSTANDIN_API void VornStandin_SetTouchRegistryOnActivation(BOOL touch);

// How a successful TriggerPayloadPoll pulls from the client registered under
// the cookie (VornStandinPullMode; Reset: none). The pull is logged as
// "client.PullData" (cookie, type, payload) with the client's HRESULT as its
// result. A hold on "client.PullData" (VornStandin_HoldMethod) makes the pull
// wait before it calls the client.
enum VornStandinPullMode {
    VORN_PULL_NONE = 0,
    // Once the poll has returned, on a thread of its own (multithreaded
    // apartment), as the framework does.
    VORN_PULL_AFTER_POLL = 1,
    // Before the poll returns, on the caller's thread, as an object in the
    // caller's apartment may.
    VORN_PULL_INSIDE_POLL = 2
};
VORNSTANDIN_API void VornStandin_SetPullOnPayloadPoll(int mode);

// The next `times` calls of method (-1: every call, 0: no longer) that
// succeed deliver policyXml to the latest live registration's
// PolicyArrivalNotification from a thread of the multithreaded apartment and
// wait for it (at most the call-back timeout) before they return, as a
// framework that hands policies over inside the call and waits for the client
// does. For Register that is the client it has just registered. The delivery
// is logged as "client.PolicyArrivalNotification" (the text) with the
// client's HRESULT, or HRESULT_FROM_WIN32(ERROR_TIMEOUT) when the client had
// not returned at the limit; the call it came from is still running then
// (E_PENDING).
VORNSTANDIN_API void VornStandin_DeliverPolicyInside(const wchar_t* method, const wchar_t* policyXml, int times);

// How SendKelmMessage answers when no out array is configured for it: a
// response table of three columns (kind, name, value; the column index first)
// with the "PROP" rows MSG_TYPE (the request's MSG_TYPE), MSG_RESP_DATA (data),
// MSG_RESP_HTTP_CODE, MSG_RESP_TAV_RET_CODE and MSG_RESP_TAV_RET_STR, then one
// "HEADER_RESP" row per "name=value" line of headers (may be null). A null
// data withholds the table again (S_OK and a null response, the default).
VORNSTANDIN_API void VornStandin_SetKelmResponse(const wchar_t* data, LONG httpCode, LONG tavRetCode,
                                                 const wchar_t* tavRetStr, const wchar_t* headers);

// Log queues. LOG_CreateLogQueue opens a queue, LOG_CreateLogRecord appends a
// copy of the record to its queue (opening an unknown one), LOG_CommitLogQueue
// closes it. Without a configured out array, LOG_ConvertLastRecordForUpload
// gives the queue's last record as "UPLOAD:" followed by its bytes (VT_UI1,
// lower bound 0), or a null array for a queue without records.
// VornStandin_LogQueue: FALSE for a queue never seen; else its record count
// and whether it was committed (each may be null).
VORNSTANDIN_API BOOL VornStandin_LogQueue(DWORD queueId, int* records, BOOL* committed);

// The server dies: every later call on an existing class or server object
// returns hr (0: 0x800706BA, the RPC server is unavailable), except AddRef
// and Release; DllGetClassObject returns CO_E_SERVER_EXEC_FAILURE; the
// client references it held are released. Calls are still logged.
VORNSTANDIN_API void VornStandin_Die(HRESULT hr);
// The server comes back: new activations work and give new objects; objects
// from before stay dead.
VORNSTANDIN_API void VornStandin_ComeBack(void);
VORNSTANDIN_API BOOL VornStandin_IsDead(void);

// The local server (IVORNServerHostService.exe) lets BeginCreate and
// CompleteCreate take the id of another live process and read that
// process's buffer; otherwise only the stand-in's own process is accepted.
// Reset leaves it as it is.
VORNSTANDIN_API void VornStandin_ServeOtherProcesses(BOOL serve);

// Limit for the call-backs below to wait for their threads (default 60 s).
VORNSTANDIN_API void VornStandin_SetCallbackTimeout(DWORD milliseconds);

// ---- inspection ----

VORNSTANDIN_API int VornStandin_CallCount(void);
// Copies of one entry of the call log, null when index is out of range; the
// caller frees them with SysFreeString.
VORNSTANDIN_API BSTR VornStandin_CallMethod(int index);
VORNSTANDIN_API BSTR VornStandin_CallArg(int index, int argIndex);
// "Method(arg0, arg1, ...)".
VORNSTANDIN_API BSTR VornStandin_CallText(int index);
VORNSTANDIN_API int VornStandin_CallArgCount(int index);
// What the stand-in returned (E_PENDING while the call runs, VORNSTANDIN_E_HELD
// while a hold keeps it waiting).
VORNSTANDIN_API HRESULT VornStandin_CallResult(int index);
// Serial of the object that took the call (0 for DllGetClassObject).
VORNSTANDIN_API unsigned VornStandin_CallObject(int index);
// A copy of the array passed as parameter argIndex (S_FALSE and null when
// that parameter was not an array or was null). The caller destroys it.
VORNSTANDIN_API HRESULT VornStandin_CallArray(int index, int argIndex, SAFEARRAY** copy);
// Waits until the log holds at least count calls of method (null: any
// method); FALSE when timeoutMs passed first.
VORNSTANDIN_API BOOL VornStandin_WaitForCalls(const wchar_t* method, int count, DWORD timeoutMs);

// Cookies issued by Register since the last reset, in order: copies up to
// max of them into cookies (may be null) and returns how many were issued.
VORNSTANDIN_API int VornStandin_Cookies(DWORD* cookies, int max);
// References on client objects the stand-in holds (one per live registration).
VORNSTANDIN_API int VornStandin_ClientReferencesHeld(void);
// Objects alive now (VornStandinObjectKind).
VORNSTANDIN_API int VornStandin_LiveObjects(int kind);
// Reference count of the server or class object with that serial; -1 when it
// is gone.
VORNSTANDIN_API LONG VornStandin_ObjectRefCount(unsigned serial);
// Serial of the server object created last (0: none yet).
VORNSTANDIN_API unsigned VornStandin_LastServerSerial(void);

// ---- calls into registered clients ----
// Each runs `threads` threads (1 to 64) that enter the multithreaded
// apartment, start together and make the call once each. cookie 0 means the
// latest live registration. results (may be null) receives `threads`
// HRESULTs (E_PENDING for a thread still running at the time limit).
// Returns S_OK when every thread finished, HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
// without such a registration, HRESULT_FROM_WIN32(ERROR_TIMEOUT) at the limit.
// Arrays and texts are copied for each thread; null passes null.

VORNSTANDIN_API HRESULT VornStandin_CallPushData(DWORD cookie, int threads, SAFEARRAY* payload, const wchar_t* type,
                                                 HRESULT* results);
VORNSTANDIN_API HRESULT VornStandin_CallPolicyArrival(DWORD cookie, int threads, const wchar_t* policyXml,
                                                      HRESULT* results);
VORNSTANDIN_API HRESULT VornStandin_CallOperationArrival(DWORD cookie, int threads, const GUID* opGuid, DWORD opType,
                                                         const wchar_t* opContent, HRESULT* results);
VORNSTANDIN_API HRESULT VornStandin_CallActivatePolicies(DWORD cookie, int threads, SAFEARRAY* pacList,
                                                         HRESULT* results);
// payloads and types (each may be null) receive what every thread pulled;
// the caller destroys and frees them.
VORNSTANDIN_API HRESULT VornStandin_CallPullData(DWORD cookie, int threads, HRESULT* results, SAFEARRAY** payloads,
                                                 BSTR* types);
// Asks the client for ITIBER and reports the incident (E_NOINTERFACE as a
// thread's result when the client does not offer it).
VORNSTANDIN_API HRESULT VornStandin_CallReportIncident(DWORD cookie, int threads,
                                                       const struct VornStandinIncident* incident, HRESULT* results);
// "ServerClosing", "GetAvailability", "PropertyChange" (1, 2, 3, 4, 5) or
// "GetActivePolicies" (0); E_INVALIDARG for another name.
VORNSTANDIN_API HRESULT VornStandin_CallSimple(DWORD cookie, int threads, const wchar_t* method, HRESULT* results);

#ifdef __cplusplus
}  // extern "C"
#endif

#if defined(__cplusplus) && !defined(VORNSTANDIN_BUILDING)
#include <stdexcept>
#include <string>
#include <vector>

#include <atlbase.h>

#include "common/unique_handle.h"
#include "standins/vornserver/registration.h"

namespace vornstandin {

inline HMODULE& ModuleSlot()
{
    static HMODULE module = nullptr;
    return module;
}

// The wrappers talk to vornserver.dll beside the running program.
inline HMODULE Module()
{
    if (!ModuleSlot())
        ModuleSlot() = LoadLibraryW(StandinPath().c_str());
    if (!ModuleSlot())
        throw std::runtime_error("vornserver.dll cannot be loaded");
    return ModuleSlot();
}

template <class F>
F* Resolve(const char* name)
{
    auto f = reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(Module(), name)));
    if (!f)
        throw std::runtime_error(std::string("vornserver.dll lacks ") + name);
    return f;
}

// The export VornStandin_<name> of the loaded stand-in.
#define VORN_STANDIN(name) (::vornstandin::Resolve<decltype(::VornStandin_##name)>("VornStandin_" #name))

// The text of a BSTR handed over by the stand-in, which is freed.
inline std::wstring TakeText(BSTR b)
{
    CComBSTR owned;
    owned.Attach(b);
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

struct Call {
    unsigned object = 0;
    std::wstring method;
    std::vector<std::wstring> args;
    HRESULT result = S_OK;
    std::wstring text;  // "Method(arg0, arg1)"
};

inline void Reset()
{
    VORN_STANDIN(Reset)();
}
inline void FailMethod(const wchar_t* method, HRESULT hr, int times = -1)
{
    VORN_STANDIN(FailMethod)(method, hr, times);
}
inline void HoldMethod(const wchar_t* method, HANDLE release, int times = 1)
{
    VORN_STANDIN(HoldMethod)(method, release, times);
}
inline void SetSuccessCode(const wchar_t* method, HRESULT hr)
{
    VORN_STANDIN(SetSuccessCode)(method, hr);
}
inline void SetOutText(const wchar_t* method, int argIndex, const wchar_t* text)
{
    VORN_STANDIN(SetOutText)(method, argIndex, text);
}
inline void SetOutArray(const wchar_t* method, int argIndex, SAFEARRAY* a)
{
    VORN_STANDIN(SetOutArray)(method, argIndex, a);
}
inline void SetOutNumber(const wchar_t* method, int argIndex, DWORD v)
{
    VORN_STANDIN(SetOutNumber)(method, argIndex, v);
}
inline void HideInterface(const IID& iid, bool hidden = true)
{
    VORN_STANDIN(HideInterface)(&iid, hidden);
}
inline void SetSecretShape(VornStandinSecretShape shape)
{
    VORN_STANDIN(SetSecretShape)(shape);
}
inline void SetTouchRegistryOnActivation(bool touch)
{
    VORN_STANDIN(SetTouchRegistryOnActivation)(touch);
}
inline void SetPullOnPayloadPoll(bool pull)
{
    VORN_STANDIN(SetPullOnPayloadPoll)(pull ? VORN_PULL_AFTER_POLL : VORN_PULL_NONE);
}
inline void SetPullOnPayloadPoll(VornStandinPullMode mode)
{
    VORN_STANDIN(SetPullOnPayloadPoll)(mode);
}
inline void DeliverPolicyInside(const wchar_t* method, const wchar_t* policyXml, int times = 1)
{
    VORN_STANDIN(DeliverPolicyInside)(method, policyXml, times);
}
inline void SetKelmResponse(const wchar_t* data, LONG httpCode = 200, LONG tavRetCode = 0,
                            const wchar_t* tavRetStr = L"", const wchar_t* headers = nullptr)
{
    VORN_STANDIN(SetKelmResponse)(data, httpCode, tavRetCode, tavRetStr, headers);
}
// Records and committed state of a queue; records is -1 for a queue never seen.
struct LogQueueState {
    int records = -1;
    bool committed = false;
};
inline LogQueueState LogQueue(DWORD queueId)
{
    LogQueueState state;
    int records = 0;
    BOOL committed = FALSE;
    if (VORN_STANDIN(LogQueue)(queueId, &records, &committed)) {
        state.records = records;
        state.committed = committed != FALSE;
    }
    return state;
}
inline void Die(HRESULT hr = 0)
{
    VORN_STANDIN(Die)(hr);
}
inline void ComeBack()
{
    VORN_STANDIN(ComeBack)();
}
inline bool IsDead()
{
    return VORN_STANDIN(IsDead)() != FALSE;
}

inline std::vector<Call> Calls()
{
    std::vector<Call> calls;
    const int n = VORN_STANDIN(CallCount)();
    for (int i = 0; i < n; ++i) {
        Call c;
        c.object = VORN_STANDIN(CallObject)(i);
        c.method = TakeText(VORN_STANDIN(CallMethod)(i));
        const int args = VORN_STANDIN(CallArgCount)(i);
        for (int a = 0; a < args; ++a)
            c.args.push_back(TakeText(VORN_STANDIN(CallArg)(i, a)));
        c.result = VORN_STANDIN(CallResult)(i);
        c.text = TakeText(VORN_STANDIN(CallText)(i));
        calls.push_back(std::move(c));
    }
    return calls;
}

// The calls of one method, in order.
inline std::vector<Call> CallsOf(const std::wstring& method)
{
    std::vector<Call> out;
    for (auto& c : Calls())
        if (c.method == method)
            out.push_back(std::move(c));
    return out;
}

inline bool WaitForCalls(const wchar_t* method, int count, DWORD timeoutMs = 30000)
{
    return VORN_STANDIN(WaitForCalls)(method, count, timeoutMs) != FALSE;
}

inline std::vector<DWORD> Cookies()
{
    std::vector<DWORD> c(256);
    const int n = VORN_STANDIN(Cookies)(c.data(), static_cast<int>(c.size()));
    c.resize(static_cast<size_t>(n) < c.size() ? static_cast<size_t>(n) : c.size());
    return c;
}

inline int ClientReferencesHeld()
{
    return VORN_STANDIN(ClientReferencesHeld)();
}
inline int LiveObjects(VornStandinObjectKind kind)
{
    return VORN_STANDIN(LiveObjects)(kind);
}
inline LONG ObjectRefCount(unsigned serial)
{
    return VORN_STANDIN(ObjectRefCount)(serial);
}
inline unsigned LastServerSerial()
{
    return VORN_STANDIN(LastServerSerial)();
}

// A one-dimensional VT_UI1 array holding bytes (for PushData and out values).
inline orva::unique_safearray MakeByteArray(const std::string& bytes)
{
    orva::unique_safearray a(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size())));
    void* data = nullptr;
    if (a && !bytes.empty() && SUCCEEDED(SafeArrayAccessData(a.get(), &data))) {
        const orva::unique_safearray_access accessed(a.get());
        memcpy(data, bytes.data(), bytes.size());
    }
    return a;
}

}  // namespace vornstandin

#endif  // C++ wrappers
