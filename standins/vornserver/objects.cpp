#include "standins/vornserver/objects.h"

#include <array>
#include <cstring>
#include <vector>

namespace vornstandin {

// ---- out values ----

void PutOutText(const wchar_t* method, int argIndex, BSTR* out)
{
    *out = nullptr;
    auto value = State::Get().Out(method, argIndex);
    if (value && value->kind == OutValue::Text && !value->isNull) {
        *out = SysAllocStringLen(value->text.data(), static_cast<UINT>(value->text.size()));
    }
}

void PutInOutText(const wchar_t* method, int argIndex, BSTR* inOut)
{
    auto value = State::Get().Out(method, argIndex);
    if (!value || value->kind != OutValue::Text)
        return;
    CComBSTR old;
    old.Attach(*inOut);  // an in/out BSTR is replaced: the old one is ours to free
    *inOut = value->isNull ? nullptr : SysAllocStringLen(value->text.data(), static_cast<UINT>(value->text.size()));
}

void PutOutArray(const wchar_t* method, int argIndex, SAFEARRAY** out)
{
    *out = nullptr;
    auto value = State::Get().Out(method, argIndex);
    if (value && value->kind == OutValue::Array)
        *out = value->array.release();
}

DWORD OutNumber(const wchar_t* method, int argIndex, DWORD fallback)
{
    auto value = State::Get().Out(method, argIndex);
    return value && value->kind == OutValue::Number ? value->number : fallback;
}

// ---- Kelm responses and log records ----

namespace {

// The bytes of a one-dimensional byte array; empty for anything else.
std::vector<BYTE> Bytes(SAFEARRAY* a)
{
    VARTYPE vt = VT_EMPTY;
    if (!a || SafeArrayGetDim(a) != 1 || FAILED(SafeArrayGetVartype(a, &vt)) || vt != VT_UI1)
        return {};
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(a, 1, &lower);
    SafeArrayGetUBound(a, 1, &upper);
    std::vector<BYTE> bytes(static_cast<size_t>(upper - lower + 1));
    void* data = nullptr;
    if (bytes.empty() || FAILED(SafeArrayAccessData(a, &data)))
        return {};
    const orva::unique_safearray_access accessed(a);
    memcpy(bytes.data(), data, bytes.size());
    return bytes;
}

orva::unique_safearray ByteVector(const std::vector<BYTE>& bytes)
{
    orva::unique_safearray a(SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size())));
    void* data = nullptr;
    if (a && !bytes.empty() && SUCCEEDED(SafeArrayAccessData(a.get(), &data))) {
        const orva::unique_safearray_access accessed(a.get());
        memcpy(data, bytes.data(), bytes.size());
    }
    return a;
}

// A cell of a property table (column index first); empty when unreadable.
std::wstring Cell(SAFEARRAY* table, LONG column, LONG row)
{
    LONG index[2] = {column, row};
    CComBSTR text;
    if (FAILED(SafeArrayGetElement(table, index, &text.m_str)) || !text)
        return std::wstring();
    return std::wstring(text.m_str, text.Length());
}

// The value of the request's "PROP" MSG_TYPE row.
std::wstring RequestType(SAFEARRAY* request)
{
    VARTYPE vt = VT_EMPTY;
    if (!request || SafeArrayGetDim(request) != 2 || FAILED(SafeArrayGetVartype(request, &vt)) || vt != VT_BSTR)
        return std::wstring();
    LONG upper = -1;
    SafeArrayGetUBound(request, 2, &upper);
    for (LONG row = 0; row <= upper; ++row) {
        if (Cell(request, 0, row) == L"PROP" && Cell(request, 1, row) == L"MSG_TYPE")
            return Cell(request, 2, row);
    }
    return std::wstring();
}

orva::unique_safearray ResponseTable(SAFEARRAY* request, const State::KelmResponse& answer)
{
    std::vector<std::array<std::wstring, 3>> rows = {
        {L"PROP", L"MSG_TYPE", RequestType(request)},
        {L"PROP", L"MSG_RESP_DATA", answer.data},
        {L"PROP", L"MSG_RESP_HTTP_CODE", std::to_wstring(answer.httpCode)},
        {L"PROP", L"MSG_RESP_TAV_RET_CODE", std::to_wstring(answer.tavRetCode)},
        {L"PROP", L"MSG_RESP_TAV_RET_STR", answer.tavRetStr},
    };
    for (const auto& header : answer.headers)
        rows.push_back({L"HEADER_RESP", header.first, header.second});
    SAFEARRAYBOUND bounds[2] = {{3, 0}, {static_cast<ULONG>(rows.size()), 0}};
    orva::unique_safearray table(SafeArrayCreate(VT_BSTR, 2, bounds));
    for (LONG row = 0; table && row < static_cast<LONG>(rows.size()); ++row) {
        for (LONG column = 0; column < 3; ++column) {
            const std::wstring& text = rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
            CComBSTR cell;
            cell.Attach(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
            LONG index[2] = {column, row};
            SafeArrayPutElement(table.get(), index, cell.m_str);
        }
    }
    return table;
}

}  // namespace

// ---- class object ----

namespace {

orva::unique_safearray SecretArray(const std::vector<BYTE>& bytes, int shape)
{
    auto fill = [](SAFEARRAY* a, const BYTE* data, size_t count) {
        void* target = nullptr;
        if (a && SUCCEEDED(SafeArrayAccessData(a, &target))) {
            const orva::unique_safearray_access accessed(a);
            memcpy(target, data, count);
        }
    };
    switch (shape) {
    case VORN_SECRET_NULL:
        return orva::unique_safearray();
    case VORN_SECRET_15_BYTES: {
        orva::unique_safearray a(SafeArrayCreateVector(VT_UI1, 0, 15));
        fill(a.get(), bytes.data(), 15);
        return a;
    }
    case VORN_SECRET_17_BYTES: {
        std::vector<BYTE> longer(bytes);
        longer.push_back(0x5A);
        orva::unique_safearray a(SafeArrayCreateVector(VT_UI1, 0, 17));
        fill(a.get(), longer.data(), 17);
        return a;
    }
    case VORN_SECRET_WRONG_TYPE: {
        orva::unique_safearray a(SafeArrayCreateVector(VT_I4, 0, 16));
        LONG values[16];
        for (size_t i = 0; i < 16; ++i)
            values[i] = bytes[i];
        fill(a.get(), reinterpret_cast<const BYTE*>(values), sizeof(values));
        return a;
    }
    case VORN_SECRET_TWO_DIMENSIONS: {
        SAFEARRAYBOUND bounds[2] = {{16, 0}, {1, 0}};
        orva::unique_safearray a(SafeArrayCreate(VT_UI1, 2, bounds));
        fill(a.get(), bytes.data(), 16);
        return a;
    }
    case VORN_SECRET_LOWER_BOUND_1: {
        orva::unique_safearray a(SafeArrayCreateVector(VT_UI1, 1, 16));
        fill(a.get(), bytes.data(), 16);
        return a;
    }
    case VORN_SECRET_WRONG_BYTES: {
        std::vector<BYTE> wrong(bytes);
        for (auto& b : wrong)
            b = static_cast<BYTE>(~b);
        orva::unique_safearray a(SafeArrayCreateVector(VT_UI1, 0, 16));
        fill(a.get(), wrong.data(), 16);
        return a;
    }
    default: {
        orva::unique_safearray a(SafeArrayCreateVector(VT_UI1, 0, 16));
        fill(a.get(), bytes.data(), 16);
        return a;
    }
    }
}

}  // namespace

HRESULT ClassObject::BeginCreate(DWORD processId, LONGLONG bufferAddress, SAFEARRAY** secret)
{
    return Run(L"BeginCreate", Args().Dword(processId).LongLong(bufferAddress).Out(secret), [&]() -> HRESULT {
        if (!secret)
            return E_POINTER;
        *secret = nullptr;
        if (!State::Get().AcceptsProcess(processId))
            return E_ACCESSDENIED;
        const auto bytes = State::Get().BeginHandshake(processId, bufferAddress);
        *secret = SecretArray(bytes, State::Get().SecretShape()).release();
        return S_OK;
    });
}

HRESULT ClassObject::CompleteCreate(DWORD processId, DWORD value, REFIID riid, void** object)
{
    return Run(L"CompleteCreate", Args().Dword(processId).Dword(value).Guid(riid).Out(object), [&]() -> HRESULT {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (!State::Get().AcceptsProcess(processId) || !State::Get().CompleteHandshake(processId))
            return E_ACCESSDENIED;
        CComPtr<ServerObject> server(new ServerObject());
        return server->Lookup(riid, object);
    });
}

// ---- server object ----

bool ServerObject::Answers(REFIID riid) const
{
    return !State::Get().IsHidden(riid);
}

HRESULT ServerObject::Lookup(REFIID riid, void** ppv)
{
    if (!IsEqualIID(riid, IID_IVORNRegistrationInfo))
        return ComObject::Lookup(riid, ppv);
    *ppv = nullptr;
    if (!Answers(riid))
        return E_NOINTERFACE;
    *ppv = static_cast<IVORNRegistrationInfo*>(&registrationInfo_);
    AddRef();
    return S_OK;
}

HRESULT ServerObject::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // A proxy answers IUnknown itself, also for a dead server.
    if (IsEqualIID(riid, IID_IUnknown))
        return Lookup(riid, ppv);
    *ppv = nullptr;
    return Run(L"QueryInterface", Args().Guid(riid), [&] { return Lookup(riid, ppv); });
}

HRESULT ServerObject::Placeholder(const wchar_t* method)
{
    return Run(method, Args(), [] { return E_NOTIMPL; });
}

HRESULT ServerObject::Unregister(DWORD cookie)
{
    return Run(L"Unregister", Args().Dword(cookie),
               [&] { return State::Get().RemoveRegistration(cookie) ? S_OK : E_INVALIDARG; });
}

HRESULT ServerObject::Register(IVORNClient* client, DWORD* cookie, LONG kelmType, SAFEARRAY* policyTypes)
{
    return Run(L"Register", Args().Pointer(client).Out(cookie).Long(kelmType).Array(policyTypes), [&]() -> HRESULT {
        if (!client || !cookie)
            return E_POINTER;
        std::optional<DWORD> chosen;
        if (auto v = State::Get().Out(L"Register", 1); v && v->kind == OutValue::Number)
            chosen = v->number;
        *cookie = State::Get().AddRegistration(client, chosen);
        return S_OK;
    });
}

HRESULT ServerObject::Reserved3()
{
    return Placeholder(L"Reserved3");
}

HRESULT ServerObject::AddExpectedMessageTypes(DWORD cookie, SAFEARRAY* messageTypes)
{
    return Run(L"AddExpectedMessageTypes", Args().Dword(cookie).Array(messageTypes), [] { return S_OK; });
}

HRESULT ServerObject::GetActivations(SAFEARRAY** activations)
{
    return Run(L"GetActivations", Args().Out(activations), [&]() -> HRESULT {
        if (!activations)
            return E_POINTER;
        PutOutArray(L"GetActivations", 0, activations);
        return S_OK;
    });
}

HRESULT ServerObject::TriggerPayloadPoll(DWORD cookie)
{
    const HRESULT hr = Run(L"TriggerPayloadPoll", Args().Dword(cookie), [&] {
        if (State::Get().PullOnPayloadPoll() == VORN_PULL_INSIDE_POLL)
            PullInside(cookie);
        return S_OK;
    });
    // The framework pulls after the poll has returned, never waiting inside it.
    if (SUCCEEDED(hr) && State::Get().PullOnPayloadPoll() == VORN_PULL_AFTER_POLL)
        StartPull(cookie);
    return hr;
}

HRESULT ServerObject::TriggerSync()
{
    return Run(L"TriggerSync", Args(), [] { return S_OK; });
}

HRESULT ServerObject::RegisterProvider(GUID providerGuid)
{
    return Run(L"RegisterProvider", Args().Guid(providerGuid), [] { return S_OK; });
}

HRESULT ServerObject::SetProperties(GUID providerGuid, SAFEARRAY* propertyTable)
{
    return Run(L"SetProperties", Args().Guid(providerGuid).Array(propertyTable), [] { return S_OK; });
}

HRESULT ServerObject::Reserved10()
{
    return Placeholder(L"Reserved10");
}
HRESULT ServerObject::Reserved11()
{
    return Placeholder(L"Reserved11");
}

HRESULT ServerObject::UnRegisterProvider(GUID providerGuid)
{
    return Run(L"UnRegisterProvider", Args().Guid(providerGuid), [] { return S_OK; });
}

HRESULT ServerObject::Reserved13()
{
    return Placeholder(L"Reserved13");
}

HRESULT ServerObject::SetNotification(GUID providerGuid, SAFEARRAY* notifications)
{
    return Run(L"SetNotification", Args().Guid(providerGuid).Array(notifications), [] { return S_OK; });
}

HRESULT ServerObject::Reserved15()
{
    return Placeholder(L"Reserved15");
}

HRESULT ServerObject::GetPolicyContent(LONG policyType, LONG activation, SAFEARRAY** content)
{
    return Run(L"GetPolicyContent", Args().Long(policyType).Long(activation).Out(content), [&]() -> HRESULT {
        if (!content)
            return E_POINTER;
        PutOutArray(L"GetPolicyContent", 2, content);
        return S_OK;
    });
}

HRESULT ServerObject::GetPolicyContentById(GUID policyGuid, SAFEARRAY** content)
{
    return Run(L"GetPolicyContentById", Args().Guid(policyGuid).Out(content), [&]() -> HRESULT {
        if (!content)
            return E_POINTER;
        PutOutArray(L"GetPolicyContentById", 1, content);
        return S_OK;
    });
}

HRESULT ServerObject::Reserved18()
{
    return Placeholder(L"Reserved18");
}

HRESULT ServerObject::GetPolicyInfo(LONG policyType, LONG activation, BSTR* policyXml)
{
    return Run(L"GetPolicyInfo", Args().Long(policyType).Long(activation).Out(policyXml), [&]() -> HRESULT {
        if (!policyXml)
            return E_POINTER;
        PutOutText(L"GetPolicyInfo", 2, policyXml);
        return S_OK;
    });
}

HRESULT ServerObject::LOG_CreateLogQueue(DWORD* queueId)
{
    return Run(L"LOG_CreateLogQueue", Args().Out(queueId), [&]() -> HRESULT {
        if (!queueId)
            return E_POINTER;
        auto v = State::Get().Out(L"LOG_CreateLogQueue", 0);
        *queueId = v && v->kind == OutValue::Number ? v->number : State::Get().NextQueueId();
        State::Get().OpenLogQueue(*queueId);
        return S_OK;
    });
}

HRESULT ServerObject::LOG_CreateLogRecord(DWORD queueId, SAFEARRAY* record)
{
    return Run(L"LOG_CreateLogRecord", Args().Dword(queueId).Array(record), [&] {
        State::Get().AddLogRecord(queueId, Bytes(record));
        return S_OK;
    });
}

HRESULT ServerObject::LOG_CommitLogQueue(DWORD queueId)
{
    return Run(L"LOG_CommitLogQueue", Args().Dword(queueId), [&] {
        State::Get().CommitLogQueue(queueId);
        return S_OK;
    });
}

HRESULT ServerObject::Reserved23()
{
    return Placeholder(L"Reserved23");
}
HRESULT ServerObject::Reserved24()
{
    return Placeholder(L"Reserved24");
}
HRESULT ServerObject::Reserved25()
{
    return Placeholder(L"Reserved25");
}
HRESULT ServerObject::Reserved26()
{
    return Placeholder(L"Reserved26");
}

HRESULT ServerObject::KeepAlive(DWORD cookie)
{
    return Run(L"KeepAlive", Args().Dword(cookie), [] { return S_OK; });
}

HRESULT ServerObject::CheckCompliance()
{
    return Run(L"CheckCompliance", Args(), [] { return S_OK; });
}

HRESULT ServerObject::SetOperationStatus(GUID operationGuid, LONG status, BSTR statusText, BSTR statusDetails,
                                         LONG extraValue)
{
    return Run(L"SetOperationStatus",
               Args().Guid(operationGuid).Long(status).Text(statusText).Text(statusDetails).Long(extraValue),
               [] { return S_OK; });
}

HRESULT ServerObject::SendKelmMessage(SAFEARRAY* request, SAFEARRAY** response)
{
    return Run(L"SendKelmMessage", Args().Array(request).Out(response), [&]() -> HRESULT {
        if (!response)
            return E_POINTER;
        if (State::Get().Out(L"SendKelmMessage", 1)) {
            PutOutArray(L"SendKelmMessage", 1, response);
        } else if (const auto answer = State::Get().GetKelmResponse()) {
            *response = ResponseTable(request, *answer).release();
        } else {
            *response = nullptr;
        }
        return S_OK;
    });
}

HRESULT ServerObject::LogFeatureEvent(LONG kelmType, BSTR text1, BSTR text2, LONG value, BSTR text3, BSTR text4)
{
    return Run(L"LogFeatureEvent", Args().Long(kelmType).Text(text1).Text(text2).Long(value).Text(text3).Text(text4),
               [] { return S_OK; });
}

HRESULT ServerObject::Reserved32()
{
    return Placeholder(L"Reserved32");
}

HRESULT ServerObject::GetPolicyContentWithUser(BSTR* user)
{
    return Run(L"GetPolicyContentWithUser", Args().Out(user), [&]() -> HRESULT {
        if (!user)
            return E_POINTER;
        PutOutText(L"GetPolicyContentWithUser", 0, user);
        return S_OK;
    });
}

HRESULT ServerObject::RegisterItem(DWORD cookie, LONG key)
{
    return Run(L"RegisterItem", Args().Dword(cookie).Long(key), [] { return S_OK; });
}

HRESULT ServerObject::SendMultipleKelmMessages(SAFEARRAY* multiRequest, BSTR id)
{
    return Run(L"SendMultipleKelmMessages", Args().Array(multiRequest).Text(id), [] { return S_OK; });
}

HRESULT ServerObject::LOG_ConvertLastRecordForUpload(DWORD queueId, SAFEARRAY** converted)
{
    return Run(L"LOG_ConvertLastRecordForUpload", Args().Dword(queueId).Out(converted), [&]() -> HRESULT {
        if (!converted)
            return E_POINTER;
        if (State::Get().Out(L"LOG_ConvertLastRecordForUpload", 1)) {
            PutOutArray(L"LOG_ConvertLastRecordForUpload", 1, converted);
        } else if (const auto last = State::Get().LastLogRecord(queueId)) {
            std::vector<BYTE> upload = {'U', 'P', 'L', 'O', 'A', 'D', ':'};
            upload.insert(upload.end(), last->begin(), last->end());
            *converted = ByteVector(upload).release();
        } else {
            *converted = nullptr;
        }
        return S_OK;
    });
}

// ---- IFileDownloader ----

HRESULT ServerObject::DownloadFile(BSTR url, BSTR* fileName)
{
    return Run(L"DownloadFile", Args().Text(url).InOutText(fileName), [&]() -> HRESULT {
        if (!fileName)
            return E_POINTER;
        PutInOutText(L"DownloadFile", 1, fileName);
        return S_OK;
    });
}

HRESULT ServerObject::DownloadFileEx(BSTR url, BSTR* fileName, BSTR* server, BSTR* proxy)
{
    return Run(L"DownloadFileEx", Args().Text(url).InOutText(fileName).InOutText(server).InOutText(proxy),
               [&]() -> HRESULT {
                   if (!fileName || !server || !proxy)
                       return E_POINTER;
                   PutInOutText(L"DownloadFileEx", 1, fileName);
                   PutInOutText(L"DownloadFileEx", 2, server);
                   PutInOutText(L"DownloadFileEx", 3, proxy);
                   return S_OK;
               });
}

HRESULT ServerObject::policyDownload(LONG policyType, LONG activation, BSTR modDate, BSTR policyId, BSTR key,
                                     BSTR* content, BSTR* server, BSTR* proxy)
{
    return Run(L"policyDownload",
               Args()
                   .Long(policyType)
                   .Long(activation)
                   .Text(modDate)
                   .Text(policyId)
                   .Text(key)
                   .InOutText(content)
                   .InOutText(server)
                   .InOutText(proxy),
               [&]() -> HRESULT {
                   if (!content || !server || !proxy)
                       return E_POINTER;
                   PutInOutText(L"policyDownload", 5, content);
                   PutInOutText(L"policyDownload", 6, server);
                   PutInOutText(L"policyDownload", 7, proxy);
                   return S_OK;
               });
}

// ---- ITIBER ----

HRESULT ServerObject::ReportIncident(BSTR incidentId, DWORD incidentType, BSTR text3, BSTR text4, BSTR text5,
                                     DWORD value6, DWORD value7, DWORD value8, BSTR text9)
{
    return Run(L"ReportIncident",
               Args()
                   .Text(incidentId)
                   .Dword(incidentType)
                   .Text(text3)
                   .Text(text4)
                   .Text(text5)
                   .Dword(value6)
                   .Dword(value7)
                   .Dword(value8)
                   .Text(text9),
               [] { return S_OK; });
}

// ---- IVORNRegistrationInfo ----

HRESULT ServerObject::RegistrationInfo::Reserved1()
{
    return owner_->Placeholder(L"RegInfo.Reserved1");
}
HRESULT ServerObject::RegistrationInfo::Reserved2()
{
    return owner_->Placeholder(L"RegInfo.Reserved2");
}
HRESULT ServerObject::RegistrationInfo::Reserved3()
{
    return owner_->Placeholder(L"RegInfo.Reserved3");
}

HRESULT ServerObject::RegistrationInfo::GetRegistrationInfo(BSTR* regSid, BSTR* regGuid, BSTR* regVds)
{
    return owner_->Run(L"GetRegistrationInfo", Args().InOutText(regSid).InOutText(regGuid).InOutText(regVds),
                       [&]() -> HRESULT {
                           if (!regSid || !regGuid || !regVds)
                               return E_POINTER;
                           PutInOutText(L"GetRegistrationInfo", 0, regSid);
                           PutInOutText(L"GetRegistrationInfo", 1, regGuid);
                           PutInOutText(L"GetRegistrationInfo", 2, regVds);
                           return S_OK;
                       });
}

HRESULT ServerObject::RegistrationInfo::GetCaCertFingerPrint(BSTR* caCertFP, BSTR* caCertFPEng)
{
    return owner_->Run(L"GetCaCertFingerPrint", Args().InOutText(caCertFP).InOutText(caCertFPEng), [&]() -> HRESULT {
        if (!caCertFP || !caCertFPEng)
            return E_POINTER;
        PutInOutText(L"GetCaCertFingerPrint", 0, caCertFP);
        PutInOutText(L"GetCaCertFingerPrint", 1, caCertFPEng);
        return S_OK;
    });
}

}  // namespace vornstandin
