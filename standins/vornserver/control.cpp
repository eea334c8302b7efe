// The control exports of control.h.
#include "standins/vornserver/control.h"

#include <memory>

#include "standins/vornserver/callbacks.h"
#include "standins/vornserver/objects.h"

using namespace vornstandin;

namespace {

BSTR Copy(const std::wstring& s)
{
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

// Texts as BSTRs, one set per thread.
struct Texts {
    explicit Texts(int threads) : perThread(static_cast<size_t>(threads)) {}
    void Add(const wchar_t* text)
    {
        for (auto& t : perThread)
            t.emplace_back(text);
    }
    BSTR Get(int thread, size_t i) const { return perThread[static_cast<size_t>(thread)][i].m_str; }
    std::vector<std::vector<CComBSTR>> perThread;
};

// Copies of one array, one per thread.
std::shared_ptr<std::vector<orva::unique_safearray>> ArrayCopies(SAFEARRAY* a, int threads)
{
    auto copies = std::make_shared<std::vector<orva::unique_safearray>>();
    for (int i = 0; i < threads; ++i)
        copies->push_back(CopyArray(a));
    return copies;
}

bool ValidThreads(int threads)
{
    return threads >= 1 && threads <= MAXIMUM_WAIT_OBJECTS;
}

}  // namespace

// ---- steering ----

extern "C" {

VORNSTANDIN_API void VornStandin_Reset(void)
{
    State::Get().Reset();
}

VORNSTANDIN_API void VornStandin_FailMethod(const wchar_t* method, HRESULT hr, int times)
{
    State::Get().FailMethod(method, hr, times);
}

VORNSTANDIN_API void VornStandin_HoldMethod(const wchar_t* method, HANDLE release, int times)
{
    State::Get().HoldMethod(method, release, times);
}

VORNSTANDIN_API void VornStandin_SetSuccessCode(const wchar_t* method, HRESULT hr)
{
    State::Get().SetSuccessCode(method, hr);
}

VORNSTANDIN_API void VornStandin_SetOutText(const wchar_t* method, int argIndex, const wchar_t* text)
{
    OutValue v;
    v.kind = OutValue::Text;
    v.isNull = text == nullptr;
    if (text)
        v.text = text;
    State::Get().SetOut(method, argIndex, std::move(v));
}

VORNSTANDIN_API void VornStandin_SetOutArray(const wchar_t* method, int argIndex, SAFEARRAY* array)
{
    OutValue v;
    v.kind = OutValue::Array;
    v.isNull = array == nullptr;
    v.array = CopyArray(array);
    State::Get().SetOut(method, argIndex, std::move(v));
}

VORNSTANDIN_API void VornStandin_SetOutNumber(const wchar_t* method, int argIndex, DWORD value)
{
    OutValue v;
    v.kind = OutValue::Number;
    v.number = value;
    State::Get().SetOut(method, argIndex, std::move(v));
}

VORNSTANDIN_API void VornStandin_HideInterface(const IID* iid, BOOL hidden)
{
    if (iid)
        State::Get().HideInterface(*iid, hidden != FALSE);
}

VORNSTANDIN_API void VornStandin_SetSecretShape(int shape)
{
    State::Get().SetSecretShape(shape);
}

VORNSTANDIN_API void VornStandin_SetTouchRegistryOnActivation(BOOL touch)
{
    State::Get().SetTouchRegistry(touch != FALSE);
}

VORNSTANDIN_API void VornStandin_SetPullOnPayloadPoll(int mode)
{
    State::Get().SetPullOnPayloadPoll(mode);
}

VORNSTANDIN_API void VornStandin_DeliverPolicyInside(const wchar_t* method, const wchar_t* policyXml, int times)
{
    State::Get().DeliverPolicyInside(method, policyXml, times);
}

VORNSTANDIN_API void VornStandin_SetKelmResponse(const wchar_t* data, LONG httpCode, LONG tavRetCode,
                                                 const wchar_t* tavRetStr, const wchar_t* headers)
{
    if (!data) {
        State::Get().SetKelmResponse(std::nullopt);
        return;
    }
    State::KelmResponse response;
    response.data = data;
    response.httpCode = httpCode;
    response.tavRetCode = tavRetCode;
    response.tavRetStr = tavRetStr ? tavRetStr : L"";
    std::wstring lines = headers ? headers : L"";
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find(L'\n', start);
        if (end == std::wstring::npos)
            end = lines.size();
        const std::wstring line = lines.substr(start, end - start);
        const size_t equals = line.find(L'=');
        if (!line.empty())
            response.headers.emplace_back(line.substr(0, equals),
                                          equals == std::wstring::npos ? std::wstring() : line.substr(equals + 1));
        start = end + 1;
    }
    State::Get().SetKelmResponse(std::move(response));
}

VORNSTANDIN_API BOOL VornStandin_LogQueue(DWORD queueId, int* records, BOOL* committed)
{
    bool isCommitted = false;
    if (!State::Get().LogQueueState(queueId, records, &isCommitted))
        return FALSE;
    if (committed)
        *committed = isCommitted;
    return TRUE;
}

VORNSTANDIN_API void VornStandin_Die(HRESULT hr)
{
    State::Get().Die(hr);
}

VORNSTANDIN_API void VornStandin_ComeBack(void)
{
    State::Get().ComeBack();
}

VORNSTANDIN_API BOOL VornStandin_IsDead(void)
{
    return State::Get().IsDead();
}

VORNSTANDIN_API void VornStandin_ServeOtherProcesses(BOOL serve)
{
    State::Get().SetServesOtherProcesses(serve != FALSE);
}

VORNSTANDIN_API void VornStandin_SetCallbackTimeout(DWORD milliseconds)
{
    State::Get().SetCallbackTimeout(milliseconds);
}

// ---- inspection ----

VORNSTANDIN_API int VornStandin_CallCount(void)
{
    return State::Get().CallCount();
}

VORNSTANDIN_API BSTR VornStandin_CallMethod(int index)
{
    auto c = State::Get().CallCopy(index);
    return c ? Copy(c->method) : nullptr;
}

VORNSTANDIN_API BSTR VornStandin_CallArg(int index, int argIndex)
{
    auto c = State::Get().CallCopy(index);
    if (!c || argIndex < 0 || static_cast<size_t>(argIndex) >= c->args.size())
        return nullptr;
    return Copy(c->args[static_cast<size_t>(argIndex)]);
}

VORNSTANDIN_API BSTR VornStandin_CallText(int index)
{
    auto c = State::Get().CallCopy(index);
    if (!c)
        return nullptr;
    std::wstring text = c->method + L"(";
    for (size_t i = 0; i < c->args.size(); ++i)
        text += (i ? L", " : L"") + c->args[i];
    return Copy(text + L")");
}

VORNSTANDIN_API int VornStandin_CallArgCount(int index)
{
    auto c = State::Get().CallCopy(index);
    return c ? static_cast<int>(c->args.size()) : 0;
}

VORNSTANDIN_API HRESULT VornStandin_CallResult(int index)
{
    auto c = State::Get().CallCopy(index);
    return c ? c->result : E_INVALIDARG;
}

VORNSTANDIN_API unsigned VornStandin_CallObject(int index)
{
    auto c = State::Get().CallCopy(index);
    return c ? c->object : 0;
}

VORNSTANDIN_API HRESULT VornStandin_CallArray(int index, int argIndex, SAFEARRAY** copy)
{
    return State::Get().CallArray(index, argIndex, copy);
}

VORNSTANDIN_API BOOL VornStandin_WaitForCalls(const wchar_t* method, int count, DWORD timeoutMs)
{
    return State::Get().WaitForCalls(method, count, timeoutMs);
}

VORNSTANDIN_API int VornStandin_Cookies(DWORD* cookies, int max)
{
    const auto issued = State::Get().Cookies();
    for (size_t i = 0; cookies && i < issued.size() && static_cast<int>(i) < max; ++i)
        cookies[i] = issued[i];
    return static_cast<int>(issued.size());
}

VORNSTANDIN_API int VornStandin_ClientReferencesHeld(void)
{
    return State::Get().ClientReferencesHeld();
}

VORNSTANDIN_API int VornStandin_LiveObjects(int kind)
{
    return State::Get().LiveObjects(kind);
}

VORNSTANDIN_API LONG VornStandin_ObjectRefCount(unsigned serial)
{
    return State::Get().RefCount(serial);
}

VORNSTANDIN_API unsigned VornStandin_LastServerSerial(void)
{
    return State::Get().LastServerSerial();
}

// ---- calls into registered clients ----

VORNSTANDIN_API HRESULT VornStandin_CallPushData(DWORD cookie, int threads, SAFEARRAY* payload, const wchar_t* type,
                                                 HRESULT* results)
{
    if (!ValidThreads(threads))
        return E_INVALIDARG;
    auto payloads = ArrayCopies(payload, threads);
    auto texts = std::make_shared<Texts>(threads);
    texts->Add(type);
    return RunOnClientThreads(
        cookie, threads,
        [payloads, texts](IVORNClient* client, int i) {
            return client->PushData((*payloads)[static_cast<size_t>(i)].get(), texts->Get(i, 0));
        },
        results);
}

VORNSTANDIN_API HRESULT VornStandin_CallPolicyArrival(DWORD cookie, int threads, const wchar_t* policyXml,
                                                      HRESULT* results)
{
    if (!ValidThreads(threads))
        return E_INVALIDARG;
    auto texts = std::make_shared<Texts>(threads);
    texts->Add(policyXml);
    return RunOnClientThreads(
        cookie, threads,
        [texts](IVORNClient* client, int i) { return client->PolicyArrivalNotification(texts->Get(i, 0)); }, results);
}

VORNSTANDIN_API HRESULT VornStandin_CallOperationArrival(DWORD cookie, int threads, const GUID* opGuid, DWORD opType,
                                                         const wchar_t* opContent, HRESULT* results)
{
    if (!ValidThreads(threads))
        return E_INVALIDARG;
    const GUID op = opGuid ? *opGuid : GUID_NULL;
    auto texts = std::make_shared<Texts>(threads);
    texts->Add(opContent);
    return RunOnClientThreads(
        cookie, threads,
        [op, opType, texts](IVORNClient* client, int i) {
            return client->OperationArrivalNotification(op, opType, texts->Get(i, 0));
        },
        results);
}

VORNSTANDIN_API HRESULT VornStandin_CallActivatePolicies(DWORD cookie, int threads, SAFEARRAY* pacList,
                                                         HRESULT* results)
{
    if (!ValidThreads(threads))
        return E_INVALIDARG;
    auto lists = ArrayCopies(pacList, threads);
    return RunOnClientThreads(
        cookie, threads,
        [lists](IVORNClient* client, int i) {
            return client->ActivatePolicies((*lists)[static_cast<size_t>(i)].get());
        },
        results);
}

VORNSTANDIN_API HRESULT VornStandin_CallPullData(DWORD cookie, int threads, HRESULT* results, SAFEARRAY** payloads,
                                                 BSTR* types)
{
    if (!ValidThreads(threads))
        return E_INVALIDARG;
    struct Pulled {
        std::vector<orva::unique_safearray> payloads;
        std::vector<CComBSTR> types;
    };
    const size_t n = static_cast<size_t>(threads);
    auto pulled = std::make_shared<Pulled>();
    pulled->payloads.resize(n);
    pulled->types.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (payloads)
            payloads[i] = nullptr;
        if (types)
            types[i] = nullptr;
    }
    return RunOnClientThreads(
        cookie, threads,
        [pulled](IVORNClient* client, int i) {
            const size_t n = static_cast<size_t>(i);
            return client->PullData(pulled->payloads[n].put(), &pulled->types[n]);
        },
        results,
        [&](int i) {
            if (payloads)
                payloads[i] = pulled->payloads[static_cast<size_t>(i)].release();
            if (types)
                types[i] = pulled->types[static_cast<size_t>(i)].Detach();
        });
}

VORNSTANDIN_API HRESULT VornStandin_CallReportIncident(DWORD cookie, int threads, const VornStandinIncident* incident,
                                                       HRESULT* results)
{
    if (!ValidThreads(threads))
        return E_INVALIDARG;
    if (!incident)
        return E_POINTER;
    auto texts = std::make_shared<Texts>(threads);
    texts->Add(incident->incidentId);
    texts->Add(incident->text3);
    texts->Add(incident->text4);
    texts->Add(incident->text5);
    texts->Add(incident->text9);
    const DWORD type = incident->incidentType, v6 = incident->value6, v7 = incident->value7, v8 = incident->value8;
    return RunOnClientThreads(
        cookie, threads,
        [=](IVORNClient* client, int i) -> HRESULT {
            CComPtr<ITIBER> tiber;
            const HRESULT hr = client->QueryInterface(IID_ITIBER, reinterpret_cast<void**>(&tiber));
            if (FAILED(hr))
                return hr;
            if (!tiber)
                return E_NOINTERFACE;
            return tiber->ReportIncident(texts->Get(i, 0), type, texts->Get(i, 1), texts->Get(i, 2), texts->Get(i, 3),
                                         v6, v7, v8, texts->Get(i, 4));
        },
        results);
}

VORNSTANDIN_API HRESULT VornStandin_CallSimple(DWORD cookie, int threads, const wchar_t* method, HRESULT* results)
{
    if (!ValidThreads(threads))
        return E_INVALIDARG;
    const std::wstring name = method ? method : L"";
    ClientCall call;
    if (name == L"ServerClosing") {
        call = [](IVORNClient* c, int) { return c->ServerClosing(); };
    } else if (name == L"GetAvailability") {
        call = [](IVORNClient* c, int) { return c->GetAvailability(); };
    } else if (name == L"PropertyChange") {
        call = [](IVORNClient* c, int) { return c->PropertyChange(1, 2, 3, 4, 5); };
    } else if (name == L"GetActivePolicies") {
        call = [](IVORNClient* c, int) { return c->GetActivePolicies(0); };
    } else {
        return E_INVALIDARG;
    }
    return RunOnClientThreads(cookie, threads, call, results);
}

}  // extern "C"
