// The framework's interfaces driven through real COM activation of the
// stand-in (vornserver.dll): every method reaches the slot it names with its
// arguments intact, and the steering and inspection controls work.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "framework/recording_client.h"
#include "interfaces/vornframework.h"
#include "standins/vornserver/control.h"
#include "standins/vornserver/registration.h"
#include "support/local_server.h"
#include "support/ole_alloc_counter.h"
#include "support/standin_fixture.h"
#include "support/standin_server.h"

namespace framework_tests {
namespace {

using orva::GuidToRegistryText;
using SafeArray = orva::unique_safearray;

// Takes over a BSTR handed out by a call.
CComBSTR Adopt(BSTR b)
{
    CComBSTR owned;
    owned.Attach(b);
    return owned;
}

// A class id of this test program's own, so that its registrations never
// touch the one other programs activate.
const CLSID kTestClsid = {0x6f1c2a9e, 0x3b7d, 0x4e58, {0x9a, 0x41, 0x2c, 0x8e, 0x5d, 0x17, 0xb3, 0x60}};
// The digits differ from field to field, so swapped bytes or fields show in the logged text. G1,
// G2 and G3 further down spell the same three ids and must change together with them.
const GUID kGuid1 = {0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
const GUID kGuid2 = {0xfedcba98, 0x7654, 0x3210, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
const GUID kGuid3 = {0x0badf00d, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};

constexpr HRESULT kDead = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

SafeArray Vector(VARTYPE vt, std::vector<LONG> values)
{
    SafeArray a(SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size())));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i)
        SafeArrayPutElement(a.get(), &i, &values[i]);
    return a;
}

SafeArray Texts(std::vector<std::wstring> values)
{
    SafeArray a(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values.size())));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        CComBSTR b(values[static_cast<size_t>(i)].c_str());
        SafeArrayPutElement(a.get(), &i, b.m_str);
    }
    return a;
}

SafeArray Table(VARTYPE vt, ULONG first, ULONG second)
{
    SAFEARRAYBOUND bounds[2] = {{first, 0}, {second, 0}};
    return SafeArray(SafeArrayCreate(vt, 2, bounds));
}

std::wstring PointerText(const void* p)
{
    wchar_t text[16] = {};
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(p)));
    return text;
}

// One COM apartment, the stand-in registered under the test's class id and
// reset, per test.
class StandinTest : public orva_test::StandinFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StandinFixture::SetUp());
        ASSERT_EQ(S_OK, registration_.Result());
    }

    CComPtr<ISecureClassFactory> Factory(HRESULT* hr = nullptr,
                                         DWORD context = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)
    {
        CComPtr<ISecureClassFactory> factory;
        const HRESULT r = CoGetClassObject(kTestClsid, context, nullptr, IID_ISecureClassFactory,
                                           reinterpret_cast<void**>(&factory));
        if (hr)
            *hr = r;
        return factory;
    }

    CComPtr<IVORNServer> Activate()
    {
        CComPtr<IVORNServer> server;
        auto factory = Factory();
        EXPECT_TRUE(factory);
        if (factory) {
            EXPECT_EQ(S_OK, orva_test::CreateStandinServer(factory, &server));
        }
        return server;
    }

    // As a member it is set up with the fixture object, before SetUp, and undone after TearDown. A
    // constructor cannot report a fatal failure usefully, so SetUp checks Result() instead.
    vornstandin::ScopedServerRegistration registration_{kTestClsid, vornstandin::ServerValue::InProcServer32};
};

// ---- activation and handshake ----

TEST_F(StandinTest, HandshakeThroughCoGetClassObjectCreatesTheServer)
{
    BYTE buffer[16] = {};
    const DWORD pid = GetCurrentProcessId();
    const LONGLONG address = static_cast<LONGLONG>(reinterpret_cast<INT_PTR>(buffer));
    auto factory = Factory();
    ASSERT_TRUE(factory);

    SafeArray secret;
    ASSERT_EQ(S_OK, factory->BeginCreate(pid, address, secret.put()));
    VARTYPE vt = VT_EMPTY;
    LONG lower = -1, upper = -1;
    ASSERT_EQ(S_OK, SafeArrayGetVartype(secret.get(), &vt));
    SafeArrayGetLBound(secret.get(), 1, &lower);
    SafeArrayGetUBound(secret.get(), 1, &upper);
    EXPECT_EQ(VT_UI1, vt);
    EXPECT_EQ(1u, SafeArrayGetDim(secret.get()));
    EXPECT_EQ(0, lower);
    EXPECT_EQ(15, upper);
    memcpy(buffer, secret.get()->pvData, 16);

    CComPtr<IVORNServer> server;
    ASSERT_EQ(S_OK, factory->CompleteCreate(pid, 0, IID_IVORNServer, reinterpret_cast<void**>(&server)));
    ASSERT_TRUE(server);
    EXPECT_EQ(S_OK, server->TriggerSync());

    const auto calls = vornstandin::Calls();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(L"DllGetClassObject(" + GuidToRegistryText(kTestClsid) + L", " +
                  GuidToRegistryText(IID_ISecureClassFactory) + L")",
              calls[0].text);
    EXPECT_EQ(L"BeginCreate(" + std::to_wstring(pid) + L", " + std::to_wstring(address) + L", out)", calls[1].text);
    EXPECT_EQ(L"CompleteCreate(" + std::to_wstring(pid) + L", 0, " + GuidToRegistryText(IID_IVORNServer) + L", out)",
              calls[2].text);
    EXPECT_EQ(L"TriggerSync", calls[3].method);
    EXPECT_EQ(vornstandin::LastServerSerial(), calls[3].object);
    EXPECT_EQ(1, vornstandin::LiveObjects(VORN_OBJECT_SERVER));
    EXPECT_EQ(1, vornstandin::ObjectRefCount(vornstandin::LastServerSerial()));
}

TEST_F(StandinTest, TwoHandshakesOfOneProcessGetTheirOwnBytes)
{
    auto factory = Factory();
    ASSERT_TRUE(factory);
    BYTE first[16] = {}, second[16] = {};
    SAFEARRAY *a = nullptr, *b = nullptr;
    const DWORD pid = GetCurrentProcessId();
    ASSERT_EQ(S_OK, factory->BeginCreate(pid, reinterpret_cast<INT_PTR>(first), &a));
    ASSERT_EQ(S_OK, factory->BeginCreate(pid, reinterpret_cast<INT_PTR>(second), &b));
    SafeArray secretA(a), secretB(b);
    EXPECT_NE(0, memcmp(secretA.get()->pvData, secretB.get()->pvData, 16));
    memcpy(first, secretA.get()->pvData, 16);
    memcpy(second, secretB.get()->pvData, 16);

    CComPtr<IVORNServer> s1, s2;
    EXPECT_EQ(S_OK, factory->CompleteCreate(pid, 0, IID_IVORNServer, reinterpret_cast<void**>(&s1)));
    EXPECT_EQ(S_OK, factory->CompleteCreate(pid, 0, IID_IVORNServer, reinterpret_cast<void**>(&s2)));
    // Each handshake is good for one object.
    CComPtr<IVORNServer> s3;
    EXPECT_EQ(E_ACCESSDENIED, factory->CompleteCreate(pid, 0, IID_IVORNServer, reinterpret_cast<void**>(&s3)));
    EXPECT_FALSE(s3);
}

// One way to get the handshake wrong. begin says whether BeginCreate is called at all, and
// copyBytes whether its secret reaches the buffer; copyBytes has no effect when begin is false.
struct RefusedCase {
    const char* name;
    bool copyBytes;
    DWORD pidDelta;  // added to the real pid in CompleteCreate
    VornStandinSecretShape shape;
    bool begin;
};

class RefusedHandshake : public StandinTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedHandshake, CompleteCreateRefusesWithoutTheRightBytesAndProcess)
{
    const RefusedCase& c = GetParam();
    vornstandin::SetSecretShape(c.shape);
    auto factory = Factory();
    ASSERT_TRUE(factory);
    BYTE buffer[16] = {};
    const DWORD pid = GetCurrentProcessId();
    if (c.begin) {
        SafeArray secret;
        ASSERT_EQ(S_OK, factory->BeginCreate(pid, reinterpret_cast<INT_PTR>(buffer), secret.put()));
        if (c.copyBytes)
            memcpy(buffer, secret.get()->pvData, 16);
    }
    CComPtr<IVORNServer> server;
    EXPECT_EQ(E_ACCESSDENIED,
              factory->CompleteCreate(pid + c.pidDelta, 0, IID_IVORNServer, reinterpret_cast<void**>(&server)));
    EXPECT_FALSE(server);
    EXPECT_EQ(0, vornstandin::LiveObjects(VORN_OBJECT_SERVER));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedHandshake,
                         ::testing::Values(RefusedCase{"BytesNotCopied", false, 0, VORN_SECRET_NORMAL, true},
                                           RefusedCase{"OtherProcess", true, 4, VORN_SECRET_NORMAL, true},
                                           RefusedCase{"NoBeginCreate", false, 0, VORN_SECRET_NORMAL, false},
                                           RefusedCase{"WrongBytesHandedOut", true, 0, VORN_SECRET_WRONG_BYTES, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The array that BeginCreate should hand out for one secret shape. lower and count describe the
// first dimension only, also for the array with two.
struct ShapeCase {
    const char* name;
    VornStandinSecretShape shape;
    VARTYPE vt;  // VT_EMPTY: no array
    UINT dims;
    LONG lower;
    LONG count;
};

class SecretShape : public StandinTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(SecretShape, BeginCreateHandsOutTheChosenArray)
{
    const ShapeCase& c = GetParam();
    vornstandin::SetSecretShape(c.shape);
    auto factory = Factory();
    ASSERT_TRUE(factory);
    BYTE buffer[16] = {};
    SAFEARRAY* raw = reinterpret_cast<SAFEARRAY*>(1);
    ASSERT_EQ(S_OK, factory->BeginCreate(GetCurrentProcessId(), reinterpret_cast<INT_PTR>(buffer), &raw));
    SafeArray secret(raw);
    if (c.vt == VT_EMPTY) {
        EXPECT_EQ(nullptr, secret.get());
        return;
    }
    ASSERT_NE(nullptr, secret.get());
    VARTYPE vt = VT_EMPTY;
    LONG lower = -1, upper = -1;
    SafeArrayGetVartype(secret.get(), &vt);
    SafeArrayGetLBound(secret.get(), 1, &lower);
    SafeArrayGetUBound(secret.get(), 1, &upper);
    EXPECT_EQ(c.vt, vt);
    EXPECT_EQ(c.dims, SafeArrayGetDim(secret.get()));
    EXPECT_EQ(c.lower, lower);
    EXPECT_EQ(c.count, upper - lower + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecretShape,
                         ::testing::Values(ShapeCase{"Normal", VORN_SECRET_NORMAL, VT_UI1, 1, 0, 16},
                                           ShapeCase{"Short", VORN_SECRET_15_BYTES, VT_UI1, 1, 0, 15},
                                           ShapeCase{"Long", VORN_SECRET_17_BYTES, VT_UI1, 1, 0, 17},
                                           ShapeCase{"WrongType", VORN_SECRET_WRONG_TYPE, VT_I4, 1, 0, 16},
                                           ShapeCase{"TwoDimensions", VORN_SECRET_TWO_DIMENSIONS, VT_UI1, 2, 0, 16},
                                           ShapeCase{"LowerBoundOne", VORN_SECRET_LOWER_BOUND_1, VT_UI1, 1, 1, 16},
                                           ShapeCase{"Null", VORN_SECRET_NULL, VT_EMPTY, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- every method, through the interface pointer ----

struct Faces {
    // The interfaces of one server object, each holding a reference, plus the client that calls
    // may pass along. The client pointer is borrowed from Run, which keeps the object on its
    // stack.
    CComPtr<IVORNServer> server;
    CComPtr<IFileDownloader> downloader;
    CComPtr<ITIBER> tiber;
    CComPtr<IVORNRegistrationInfo> info;
    RecordingClient* client;
};

struct MethodCase {
    const char* name;
    std::function<HRESULT(Faces&)> call;
    std::vector<std::wstring> args;  // "{client}" stands for the client pointer's text
    HRESULT result;
};

class ServerMethod : public StandinTest, public ::testing::WithParamInterface<MethodCase> {
protected:
    void Run(bool marshalled);
};

// The same, with the stand-in as the local server: every argument and result
// crosses between the processes through the proxies generated from the IDL.
class ServerMethodMarshalled : public ServerMethod {
protected:
    void SetUp() override
    {
        ServerMethod::SetUp();
        local_.emplace(kTestClsid);
        ASSERT_EQ(S_OK, local_->Result());
        vornstandin::Reset();
    }
    void TearDown() override
    {
        vornstandin::Reset();
        EXPECT_TRUE(local_->Stop());
        local_.reset();
        ServerMethod::TearDown();
    }
    std::optional<orva::test::LocalStandin> local_;
};

TEST_P(ServerMethod, ReachesItsSlotWithItsArguments)
{
    Run(false);
}

TEST_P(ServerMethodMarshalled, ReachesItsSlotWithItsArguments)
{
    Run(true);
}

void ServerMethod::Run(bool marshalled)
{
    const MethodCase& c = GetParam();
    RecordingClient client(false);
    Faces faces;
    faces.server = Activate();
    ASSERT_TRUE(faces.server);
    faces.client = &client;
    ASSERT_EQ(S_OK, faces.server->QueryInterface(IID_IFileDownloader, reinterpret_cast<void**>(&faces.downloader)));
    ASSERT_EQ(S_OK, faces.server->QueryInterface(IID_ITIBER, reinterpret_cast<void**>(&faces.tiber)));
    ASSERT_EQ(S_OK, faces.server->QueryInterface(IID_IVORNRegistrationInfo, reinterpret_cast<void**>(&faces.info)));

    EXPECT_EQ(c.result, c.call(faces));

    const auto calls = vornstandin::Calls();
    ASSERT_FALSE(calls.empty());
    const auto& last = calls.back();
    std::vector<std::wstring> expected = c.args;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != L"{client}")
            continue;
        // Across processes the server sees the proxy of the client.
        if (marshalled && i < last.args.size() && last.args[i].rfind(L"0x", 0) == 0 && last.args[i] != L"0x00000000") {
            expected[i] = last.args[i];
        } else {
            expected[i] = PointerText(static_cast<IVORNClient*>(&client));
        }
    }
    EXPECT_EQ(std::wstring(c.name, c.name + strlen(c.name)), last.method);
    EXPECT_EQ(expected, last.args) << std::string(last.text.begin(), last.text.end());
    EXPECT_EQ(c.result, last.result);
    faces = Faces();
    vornstandin::Reset();  // drops a registration before the client leaves the stack
}

const std::wstring G1 = L"{01234567-89AB-CDEF-0123-456789ABCDEF}";
const std::wstring G2 = L"{FEDCBA98-7654-3210-FEDC-BA9876543210}";
const std::wstring G3 = L"{0BADF00D-1234-5678-9ABC-DEF012345678}";

HRESULT WithOut(const std::function<HRESULT(SAFEARRAY**)>& f)
{
    SAFEARRAY* raw = nullptr;
    const HRESULT hr = f(&raw);
    SafeArray destroyed(raw);
    return hr;
}

// In/out BSTRs a call may have replaced.
void FreeAll(std::initializer_list<BSTR> texts)
{
    for (BSTR b : texts)
        Adopt(b);
}

HRESULT WithText(const std::function<HRESULT(BSTR*)>& f)
{
    CComBSTR out;
    return f(&out);
}

MethodCase Placeholder(const char* name, HRESULT (STDMETHODCALLTYPE IVORNServer::*m)())
{
    return MethodCase{name, [m](Faces& f) { return (f.server.p->*m)(); }, {}, E_NOTIMPL};
}

const MethodCase kMethods[] = {
    {"Unregister",
     [](Faces& f) {
         // Registers first so that there is a cookie to give back. Cookies count from 1, hence the
         // expected argument "1".
         DWORD cookie = 0;
         auto types = Vector(VT_UI4, {30});
         f.server->Register(f.client, &cookie, 1001, types.get());
         return f.server->Unregister(cookie);
     },
     {L"1"},
     S_OK},
    {"Register",
     [](Faces& f) {
         DWORD cookie = 0;
         auto types = Vector(VT_UI4, {30, 50});
         // The negative number checks that this parameter is logged as signed.
         return f.server->Register(f.client, &cookie, -5, types.get());
     },
     {L"{client}", L"out", L"-5", L"ui4[0:2]{30,50}"},
     S_OK},
    Placeholder("Reserved3", &IVORNServer::Reserved3),
    {"AddExpectedMessageTypes",
     [](Faces& f) {
         auto types = Texts({L"UsmHalvexSsm", L"UsmKaSsm"});
         return f.server->AddExpectedMessageTypes(4000000000u, types.get());
     },
     {L"4000000000", L"bstr[0:2]{\"UsmHalvexSsm\",\"UsmKaSsm\"}"},
     S_OK},
    {"GetActivations",
     [](Faces& f) { return WithOut([&](SAFEARRAY** a) { return f.server->GetActivations(a); }); },
     {L"out"},
     S_OK},
    {"TriggerPayloadPoll", [](Faces& f) { return f.server->TriggerPayloadPoll(0xFEDCBA98u); }, {L"4275878552"}, S_OK},
    {"TriggerSync", [](Faces& f) { return f.server->TriggerSync(); }, {}, S_OK},
    {"RegisterProvider", [](Faces& f) { return f.server->RegisterProvider(kGuid1); }, {G1}, S_OK},
    {"SetProperties",
     [](Faces& f) {
         auto table = Table(VT_VARIANT, 4, 1);
         return f.server->SetProperties(kGuid2, table.get());
     },
     {G2, L"variant[0:4][0:1]"},
     S_OK},
    Placeholder("Reserved10", &IVORNServer::Reserved10),
    Placeholder("Reserved11", &IVORNServer::Reserved11),
    {"UnRegisterProvider", [](Faces& f) { return f.server->UnRegisterProvider(kGuid3); }, {G3}, S_OK},
    Placeholder("Reserved13", &IVORNServer::Reserved13),
    {"SetNotification",
     [](Faces& f) {
         auto table = Table(VT_BSTR, 2, 3);
         return f.server->SetNotification(kGuid1, table.get());
     },
     {G1, L"bstr[0:2][0:3]"},
     S_OK},
    Placeholder("Reserved15", &IVORNServer::Reserved15),
    {"GetPolicyContent",
     [](Faces& f) { return WithOut([&](SAFEARRAY** a) { return f.server->GetPolicyContent(30, -7, a); }); },
     {L"30", L"-7", L"out"},
     S_OK},
    {"GetPolicyContentById",
     [](Faces& f) { return WithOut([&](SAFEARRAY** a) { return f.server->GetPolicyContentById(kGuid2, a); }); },
     {G2, L"out"},
     S_OK},
    Placeholder("Reserved18", &IVORNServer::Reserved18),
    {"GetPolicyInfo",
     [](Faces& f) { return WithText([&](BSTR* b) { return f.server->GetPolicyInfo(50, 12, b); }); },
     {L"50", L"12", L"out"},
     S_OK},
    {"LOG_CreateLogQueue",
     [](Faces& f) {
         DWORD queue = 0;
         return f.server->LOG_CreateLogQueue(&queue);
     },
     {L"out"},
     S_OK},
    {"LOG_CreateLogRecord",
     [](Faces& f) {
         auto record = vornstandin::MakeByteArray("rec\x1e"
                                                  "field");
         return f.server->LOG_CreateLogRecord(77, record.get());
     },
     {L"77", L"ui1[0:9]\"rec\x1e"
             L"field\""},
     S_OK},
    {"LOG_CommitLogQueue", [](Faces& f) { return f.server->LOG_CommitLogQueue(78); }, {L"78"}, S_OK},
    Placeholder("Reserved23", &IVORNServer::Reserved23),
    Placeholder("Reserved24", &IVORNServer::Reserved24),
    Placeholder("Reserved25", &IVORNServer::Reserved25),
    Placeholder("Reserved26", &IVORNServer::Reserved26),
    {"KeepAlive", [](Faces& f) { return f.server->KeepAlive(3); }, {L"3"}, S_OK},
    {"CheckCompliance", [](Faces& f) { return f.server->CheckCompliance(); }, {}, S_OK},
    {"SetOperationStatus",
     [](Faces& f) {
         CComBSTR text(L"Done");
         return f.server->SetOperationStatus(kGuid3, 2, text.m_str, nullptr, -1);
     },
     {G3, L"2", L"\"Done\"", L"null", L"-1"},
     S_OK},
    {"SendKelmMessage",
     [](Faces& f) {
         auto request = Table(VT_BSTR, 3, 2);
         return WithOut([&](SAFEARRAY** a) { return f.server->SendKelmMessage(request.get(), a); });
     },
     {L"bstr[0:3][0:2]", L"out"},
     S_OK},
    {"LogFeatureEvent",
     [](Faces& f) {
         CComBSTR t1(L"Feature"), t2(L"Enabled"), t4(L"x");
         return f.server->LogFeatureEvent(13, t1.m_str, t2.m_str, 123456, nullptr, t4.m_str);
     },
     {L"13", L"\"Feature\"", L"\"Enabled\"", L"123456", L"null", L"\"x\""},
     S_OK},
    Placeholder("Reserved32", &IVORNServer::Reserved32),
    {"GetPolicyContentWithUser",
     [](Faces& f) { return WithText([&](BSTR* b) { return f.server->GetPolicyContentWithUser(b); }); },
     {L"out"},
     S_OK},
    {"RegisterItem", [](Faces& f) { return f.server->RegisterItem(9, -3); }, {L"9", L"-3"}, S_OK},
    {"SendMultipleKelmMessages",
     [](Faces& f) {
         auto request = Table(VT_VARIANT, 2, 3);
         CComBSTR id(L"id-1");
         return f.server->SendMultipleKelmMessages(request.get(), id.m_str);
     },
     {L"variant[0:2][0:3]", L"\"id-1\""},
     S_OK},
    {"LOG_ConvertLastRecordForUpload",
     [](Faces& f) { return WithOut([&](SAFEARRAY** a) { return f.server->LOG_ConvertLastRecordForUpload(79, a); }); },
     {L"79", L"out"},
     S_OK},
    {"DownloadFile",
     [](Faces& f) {
         CComBSTR url(L"http://host/a.bin");
         BSTR name = SysAllocString(L"NoFname");
         const HRESULT hr = f.downloader->DownloadFile(url.m_str, &name);
         FreeAll({name});
         return hr;
     },
     {L"\"http://host/a.bin\"", L"\"NoFname\""},
     S_OK},
    {"DownloadFileEx",
     [](Faces& f) {
         CComBSTR url(L"http://host/b.bin");
         BSTR n = SysAllocString(L"NoFname"), s = SysAllocString(L"NoServer"), p = SysAllocString(L"NoProxy");
         const HRESULT hr = f.downloader->DownloadFileEx(url.m_str, &n, &s, &p);
         FreeAll({n, s, p});
         return hr;
     },
     {L"\"http://host/b.bin\"", L"\"NoFname\"", L"\"NoServer\"", L"\"NoProxy\""},
     S_OK},
    {"policyDownload",
     [](Faces& f) {
         CComBSTR mod(L"1700000000000"), id(L"01234567-89ab-cdef-0123-456789abcdef"), key(L"");
         BSTR c = SysAllocString(L"NoContent"), s = SysAllocString(L"NoServer"), p = nullptr;
         const HRESULT hr = f.downloader->policyDownload(30, 4, mod.m_str, id.m_str, key.m_str, &c, &s, &p);
         FreeAll({c, s, p});
         return hr;
     },
     {L"30", L"4", L"\"1700000000000\"", L"\"01234567-89ab-cdef-0123-456789abcdef\"", L"\"\"", L"\"NoContent\"",
      L"\"NoServer\"", L"null"},
     S_OK},
    {"ReportIncident",
     [](Faces& f) {
         CComBSTR id(L"inc-1"), t3(L"t3"), t5(L"t5"), t9(L"<TIBEREvent/>");
         return f.tiber->ReportIncident(id.m_str, 0xFFFFFFFFu, t3.m_str, nullptr, t5.m_str, 6, 7, 8, t9.m_str);
     },
     {L"\"inc-1\"", L"4294967295", L"\"t3\"", L"null", L"\"t5\"", L"6", L"7", L"8", L"\"<TIBEREvent/>\""},
     S_OK},
    {"RegInfo.Reserved1", [](Faces& f) { return f.info->Reserved1(); }, {}, E_NOTIMPL},
    {"RegInfo.Reserved2", [](Faces& f) { return f.info->Reserved2(); }, {}, E_NOTIMPL},
    {"RegInfo.Reserved3", [](Faces& f) { return f.info->Reserved3(); }, {}, E_NOTIMPL},
    {"GetRegistrationInfo",
     [](Faces& f) {
         BSTR sid = SysAllocString(L"NoSid"), guid = SysAllocString(L"NoGuid"), vds = nullptr;
         const HRESULT hr = f.info->GetRegistrationInfo(&sid, &guid, &vds);
         FreeAll({sid, guid, vds});
         return hr;
     },
     {L"\"NoSid\"", L"\"NoGuid\"", L"null"},
     S_OK},
    {"GetCaCertFingerPrint",
     [](Faces& f) {
         BSTR fp = SysAllocString(L""), eng = SysAllocString(L"");
         const HRESULT hr = f.info->GetCaCertFingerPrint(&fp, &eng);
         FreeAll({fp, eng});
         return hr;
     },
     {L"\"\"", L"\"\""},
     S_OK},
};

INSTANTIATE_TEST_SUITE_P(Every, ServerMethod, ::testing::ValuesIn(kMethods), [](const auto& info) {
    std::string n = info.param.name;
    for (auto& ch : n)
        if (ch == '.')
            ch = '_';
    return n;
});
INSTANTIATE_TEST_SUITE_P(Every, ServerMethodMarshalled, ::testing::ValuesIn(kMethods), [](const auto& info) {
    std::string n = info.param.name;
    for (auto& ch : n)
        if (ch == '.')
            ch = '_';
    return n;
});

// ---- out values ----

TEST_F(StandinTest, ConfiguredOutValuesComeBackAndDefaultsAreNull)
{
    auto server = Activate();
    ASSERT_TRUE(server);
    CComPtr<IFileDownloader> downloader;
    ASSERT_EQ(S_OK, server->QueryInterface(IID_IFileDownloader, reinterpret_cast<void**>(&downloader)));

    // Defaults: out texts and arrays null, queue ids counting from 1.
    CComBSTR info;
    EXPECT_EQ(S_OK, server->GetPolicyInfo(30, 1, &info));
    EXPECT_EQ(nullptr, info.m_str);
    SAFEARRAY* raw = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(S_OK, server->GetPolicyContent(30, 1, &raw));
    EXPECT_EQ(nullptr, raw);
    DWORD q1 = 0, q2 = 0;
    server->LOG_CreateLogQueue(&q1);
    server->LOG_CreateLogQueue(&q2);
    EXPECT_EQ(1u, q1);
    EXPECT_EQ(2u, q2);

    vornstandin::SetOutText(L"GetPolicyInfo", 2, L"<file type=\"30\"/>");
    auto content = vornstandin::MakeByteArray("policy body");
    vornstandin::SetOutArray(L"GetPolicyContent", 2, content.get());
    vornstandin::SetOutNumber(L"LOG_CreateLogQueue", 0, 4242);
    vornstandin::SetOutText(L"DownloadFileEx", 2, L"srv.example");
    vornstandin::SetOutText(L"DownloadFileEx", 3, nullptr);

    EXPECT_EQ(S_OK, server->GetPolicyInfo(30, 1, &info));
    EXPECT_STREQ(L"<file type=\"30\"/>", info.m_str);
    EXPECT_EQ(S_OK, server->GetPolicyContent(30, 1, &raw));
    SafeArray got(raw);
    ASSERT_NE(nullptr, got.get());
    EXPECT_EQ(11u, got.get()->rgsabound[0].cElements);
    EXPECT_EQ(0, memcmp("policy body", got.get()->pvData, 11));
    DWORD q3 = 0;
    server->LOG_CreateLogQueue(&q3);
    EXPECT_EQ(4242u, q3);

    // In/out texts: configured ones replace, the others stay as given.
    CComBSTR url(L"u");
    BSTR name = SysAllocString(L"NoFname"), srv = SysAllocString(L"NoServer"), proxy = SysAllocString(L"NoProxy");
    EXPECT_EQ(S_OK, downloader->DownloadFileEx(url.m_str, &name, &srv, &proxy));
    const CComBSTR n = Adopt(name), s = Adopt(srv), p = Adopt(proxy);
    EXPECT_STREQ(L"NoFname", n.m_str);
    EXPECT_STREQ(L"srv.example", s.m_str);
    EXPECT_EQ(nullptr, p.m_str);
}

TEST_F(StandinTest, ArrayArgumentsAreKeptAsCopies)
{
    auto server = Activate();
    ASSERT_TRUE(server);
    RecordingClient client(false);
    DWORD cookie = 0;
    {
        auto types = Vector(VT_UINT, {30, 50});
        ASSERT_EQ(S_OK, server->Register(&client, &cookie, 0, types.get()));
    }  // the caller's array is gone; the log keeps its own
    const int index = VORN_STANDIN(CallCount)() - 1;
    SAFEARRAY* raw = nullptr;
    ASSERT_EQ(S_OK, VORN_STANDIN(CallArray)(index, 3, &raw));
    SafeArray copy(raw);
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(copy.get(), &vt);
    EXPECT_EQ(VT_UINT, vt);
    EXPECT_EQ(50u, static_cast<UINT*>(copy.get()->pvData)[1]);
    EXPECT_EQ(S_FALSE, VORN_STANDIN(CallArray)(index, 2, &raw));
    vornstandin::Reset();
}

// ---- steering ----

struct FailCase {
    // times is the number of calls that should fail: -1 means all of them and 0 none.
    const char* name;
    int times;
    std::vector<HRESULT> results;  // of three calls in a row
};

class FailMethod : public StandinTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailMethod, FailsTheChosenNumberOfCalls)
{
    const FailCase& c = GetParam();
    auto server = Activate();
    ASSERT_TRUE(server);
    vornstandin::FailMethod(L"KeepAlive", E_OUTOFMEMORY, c.times);
    std::vector<HRESULT> results;
    for (int i = 0; i < 3; ++i)
        results.push_back(server->KeepAlive(1));
    EXPECT_EQ(c.results, results);
    EXPECT_EQ(S_OK, server->TriggerSync());  // other methods are not touched
    const auto logged = vornstandin::CallsOf(L"KeepAlive");
    ASSERT_EQ(3u, logged.size());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(c.results[i], logged[i].result);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailMethod,
                         ::testing::Values(FailCase{"Once", 1, {E_OUTOFMEMORY, S_OK, S_OK}},
                                           FailCase{"Twice", 2, {E_OUTOFMEMORY, E_OUTOFMEMORY, S_OK}},
                                           FailCase{"Always", -1, {E_OUTOFMEMORY, E_OUTOFMEMORY, E_OUTOFMEMORY}},
                                           FailCase{"Off", 0, {S_OK, S_OK, S_OK}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandinTest, FailedRegisterHoldsNoClientAndSuccessCodesPassThrough)
{
    auto server = Activate();
    ASSERT_TRUE(server);
    RecordingClient client(false);
    DWORD cookie = 77;
    vornstandin::FailMethod(L"Register", E_ACCESSDENIED, 1);
    auto types = Vector(VT_UI4, {});
    EXPECT_EQ(E_ACCESSDENIED, server->Register(&client, &cookie, 1001, types.get()));
    EXPECT_EQ(77u, cookie);
    EXPECT_EQ(1, client.Refs());
    EXPECT_TRUE(vornstandin::Cookies().empty());

    vornstandin::SetSuccessCode(L"CheckCompliance", 3);
    EXPECT_EQ(3, server->CheckCompliance());
}

TEST_F(StandinTest, HiddenInterfacesAreNotAnswered)
{
    auto server = Activate();
    ASSERT_TRUE(server);
    vornstandin::HideInterface(IID_IFileDownloader);
    CComPtr<IFileDownloader> downloader;
    EXPECT_EQ(E_NOINTERFACE, server->QueryInterface(IID_IFileDownloader, reinterpret_cast<void**>(&downloader)));
    EXPECT_FALSE(downloader);
    CComPtr<ITIBER> tiber;
    EXPECT_EQ(S_OK, server->QueryInterface(IID_ITIBER, reinterpret_cast<void**>(&tiber)));
    // The liveness probe of a caller: E_NOINTERFACE means alive.
    CComPtr<IUnknown> none;
    EXPECT_EQ(E_NOINTERFACE, server->QueryInterface(GUID_NULL, reinterpret_cast<void**>(&none)));
    const auto probes = vornstandin::CallsOf(L"QueryInterface");
    ASSERT_EQ(3u, probes.size());
    EXPECT_EQ(std::vector<std::wstring>{GuidToRegistryText(GUID_NULL)}, probes[2].args);
}

TEST_F(StandinTest, DyingServerFailsItsObjectsAndComesBackWithNewOnes)
{
    auto server = Activate();
    ASSERT_TRUE(server);
    auto factory = Factory();
    ASSERT_TRUE(factory);
    RecordingClient client(false);
    DWORD cookie = 0;
    auto types = Vector(VT_UI4, {30});
    ASSERT_EQ(S_OK, server->Register(&client, &cookie, 1001, types.get()));
    EXPECT_EQ(2, client.Refs());
    const unsigned oldSerial = vornstandin::LastServerSerial();

    vornstandin::Die();
    EXPECT_TRUE(vornstandin::IsDead());
    EXPECT_EQ(1, client.Refs());  // a dead server holds nothing
    EXPECT_EQ(kDead, server->KeepAlive(cookie));
    CComPtr<IUnknown> none;
    EXPECT_EQ(kDead, server->QueryInterface(GUID_NULL, reinterpret_cast<void**>(&none)));
    BYTE buffer[16] = {};
    SAFEARRAY* raw = nullptr;
    EXPECT_EQ(kDead, factory->BeginCreate(GetCurrentProcessId(), reinterpret_cast<INT_PTR>(buffer), &raw));
    // In-process alone: with a local server allowed too, COM reports the
    // missing LocalServer32 instead.
    HRESULT hr = S_OK;
    EXPECT_FALSE(Factory(&hr, CLSCTX_INPROC_SERVER));
    EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, hr);

    vornstandin::ComeBack();
    auto again = Activate();
    ASSERT_TRUE(again);
    EXPECT_NE(oldSerial, vornstandin::LastServerSerial());
    EXPECT_EQ(S_OK, again->KeepAlive(1));
    EXPECT_EQ(kDead, server->KeepAlive(cookie));  // the old object stays dead
    EXPECT_EQ(kDead, factory->BeginCreate(GetCurrentProcessId(), reinterpret_cast<INT_PTR>(buffer), &raw));
}

TEST_F(StandinTest, ReferencesOnClientsAndOnItsOwnObjectsAreCounted)
{
    RecordingClient client(false);
    auto server = Activate();
    ASSERT_TRUE(server);
    const unsigned serial = vornstandin::LastServerSerial();
    EXPECT_EQ(1, vornstandin::ObjectRefCount(serial));
    {
        CComPtr<ITIBER> tiber;
        server->QueryInterface(IID_ITIBER, reinterpret_cast<void**>(&tiber));
        EXPECT_EQ(2, vornstandin::ObjectRefCount(serial));
    }
    EXPECT_EQ(1, vornstandin::ObjectRefCount(serial));

    DWORD first = 0, second = 0;
    auto types = Vector(VT_UI4, {30, 50});
    ASSERT_EQ(S_OK, server->Register(&client, &first, 1001, types.get()));
    ASSERT_EQ(S_OK, server->Register(&client, &second, 13, types.get()));
    EXPECT_EQ((std::vector<DWORD>{1, 2}), vornstandin::Cookies());
    EXPECT_EQ(2, vornstandin::ClientReferencesHeld());
    EXPECT_EQ(3, client.Refs());
    EXPECT_EQ(S_OK, server->Unregister(first));
    EXPECT_EQ(E_INVALIDARG, server->Unregister(first));
    EXPECT_EQ(1, vornstandin::ClientReferencesHeld());
    EXPECT_EQ(2, client.Refs());
    vornstandin::Reset();
    EXPECT_EQ(0, vornstandin::ClientReferencesHeld());
    EXPECT_EQ(1, client.Refs());

    server.Release();
    EXPECT_EQ(-1, vornstandin::ObjectRefCount(serial));
    EXPECT_EQ(0, vornstandin::LiveObjects(VORN_OBJECT_SERVER));
}

TEST_F(StandinTest, ActivationCanTouchItsOwnRegistryKey)
{
    orva::unique_hkey key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, vornstandin::ClsidKeyPath(kTestClsid).c_str(), 0,
                                           KEY_NOTIFY, key.put()));
    orva::unique_event changed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(key.get(), TRUE, filter, changed.get(), TRUE));

    EXPECT_TRUE(Factory());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(changed.get(), 0));

    vornstandin::SetTouchRegistryOnActivation(true);
    EXPECT_TRUE(Factory());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(changed.get(), 20000));
}

// ---- calls into registered clients ----

struct CallbackCase {
    const char* name;
    std::function<HRESULT(DWORD cookie, int threads, HRESULT* results)> call;
    std::wstring method;
    std::vector<std::wstring> args;
    HRESULT result = S_OK;  // what the recording client answers
};

const GUID kOperation = kGuid2;

const CallbackCase kCallbacks[] = {
    {"PushData",
     [](DWORD cookie, int threads, HRESULT* results) {
         // RecordingClient writes payload bytes without quotes and strings with them, hence the
         // two forms in the expected arguments.
         auto payload = vornstandin::MakeByteArray("<resp>ok</resp>");
         return VORN_STANDIN(CallPushData)(cookie, threads, payload.get(), L"UsmKaSsm", results);
     },
     L"PushData",
     {L"<resp>ok</resp>", L"\"UsmKaSsm\""}},
    {"PolicyArrival",
     [](DWORD cookie, int threads, HRESULT* results) {
         return VORN_STANDIN(CallPolicyArrival)(cookie, threads, L"<file type=\"30\" pac=\"2\"/>", results);
     },
     L"PolicyArrivalNotification",
     {L"\"<file type=\"30\" pac=\"2\"/>\""}},
    {"OperationArrival",
     [](DWORD cookie, int threads, HRESULT* results) {
         return VORN_STANDIN(CallOperationArrival)(cookie, threads, &kOperation, 4000000001u, nullptr, results);
     },
     L"OperationArrivalNotification",
     {L"{FEDCBA98-7654-3210-FEDC-BA9876543210}", L"4000000001", L"null"}},
    {"ActivatePolicies",
     [](DWORD cookie, int threads, HRESULT* results) {
         // Negative and unsorted on purpose of comparison: the client must see the same values in
         // the same order, as {3,-1,2}.
         auto pacs = Vector(VT_I4, {3, -1, 2});
         return VORN_STANDIN(CallActivatePolicies)(cookie, threads, pacs.get(), results);
     },
     L"ActivatePolicies",
     {L"{3,-1,2}"}},
    {"ReportIncident",
     [](DWORD cookie, int threads, HRESULT* results) {
         const VornStandinIncident incident{L"id-9", 13, L"t3", nullptr, L"t5", 6, 7, 0xFFFFFFFFu, L"<doc/>"};
         return VORN_STANDIN(CallReportIncident)(cookie, threads, &incident, results);
     },
     L"ReportIncident",
     {L"\"id-9\"", L"13", L"\"t3\"", L"null", L"\"t5\"", L"6", L"7", L"4294967295", L"\"<doc/>\""}},
    {"PropertyChange",
     [](DWORD cookie, int threads, HRESULT* results) {
         // CallSimple takes the method by name and supplies the arguments itself; for
         // PropertyChange these are 1 to 5, so exchanged parameters would show.
         return VORN_STANDIN(CallSimple)(cookie, threads, L"PropertyChange", results);
     },
     L"PropertyChange",
     {L"1", L"2", L"3", L"4", L"5"}},
    {"ServerClosing",
     [](DWORD cookie, int threads, HRESULT* results) {
         return VORN_STANDIN(CallSimple)(cookie, threads, L"ServerClosing", results);
     },
     L"ServerClosing",
     {}},
    {"GetAvailability",
     [](DWORD cookie, int threads, HRESULT* results) {
         return VORN_STANDIN(CallSimple)(cookie, threads, L"GetAvailability", results);
     },
     L"GetAvailability",
     {}},
    {"GetActivePolicies",
     [](DWORD cookie, int threads, HRESULT* results) {
         // The one row with a result other than S_OK, because RecordingClient answers this method
         // with E_NOTIMPL.
         return VORN_STANDIN(CallSimple)(cookie, threads, L"GetActivePolicies", results);
     },
     L"GetActivePolicies",
     {L"0"},
     E_NOTIMPL},
};

class ClientCallback : public StandinTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(ClientCallback, ReachesTheClientFromManyApartmentThreadsAtOnce)
{
    const CallbackCase& c = GetParam();
    constexpr int kThreads = 8;
    RecordingClient client(true);
    auto server = Activate();
    ASSERT_TRUE(server);
    DWORD cookie = 0;
    auto types = Vector(VT_UI4, {30});
    ASSERT_EQ(S_OK, server->Register(&client, &cookie, 13, types.get()));

    HRESULT results[kThreads];
    ASSERT_EQ(S_OK, c.call(0, kThreads, results));
    for (HRESULT hr : results)
        EXPECT_EQ(c.result, hr);

    const auto entries = client.Entries();
    ASSERT_EQ(static_cast<size_t>(kThreads), entries.size());
    std::set<DWORD> threads;
    for (const auto& e : entries) {
        EXPECT_EQ(c.method, e.method);
        EXPECT_EQ(c.args, e.args);
        threads.insert(e.thread);
    }
    EXPECT_EQ(static_cast<size_t>(kThreads), threads.size());
    EXPECT_EQ(0u, threads.count(GetCurrentThreadId()));
    vornstandin::Reset();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClientCallback, ::testing::ValuesIn(kCallbacks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandinTest, CallbacksNeedALiveRegistrationAndAnOfferedInterface)
{
    RecordingClient plain(false);
    HRESULT result = S_OK;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), VORN_STANDIN(CallPolicyArrival)(0, 1, L"<x/>", &result));

    auto server = Activate();
    ASSERT_TRUE(server);
    DWORD cookie = 0;
    auto types = Vector(VT_UI4, {30});
    ASSERT_EQ(S_OK, server->Register(&plain, &cookie, 1001, types.get()));
    const VornStandinIncident incident{L"id", 1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr};
    EXPECT_EQ(S_OK, VORN_STANDIN(CallReportIncident)(cookie, 1, &incident, &result));
    EXPECT_EQ(E_NOINTERFACE, result);
    EXPECT_EQ(E_INVALIDARG, VORN_STANDIN(CallPolicyArrival)(cookie, 65, L"<x/>", nullptr));
    EXPECT_EQ(E_INVALIDARG, VORN_STANDIN(CallSimple)(cookie, 1, L"NoSuchMethod", nullptr));

    ASSERT_EQ(S_OK, server->Unregister(cookie));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), VORN_STANDIN(CallPolicyArrival)(cookie, 1, L"<x/>", &result));
    EXPECT_TRUE(plain.Entries().empty());
}

TEST_F(StandinTest, PullsWhatTheClientHandsOut)
{
    RecordingClient client(false);
    client.SetPull("payload \xc3\xa9", L"UsmHalvexSsm");
    auto server = Activate();
    ASSERT_TRUE(server);
    DWORD cookie = 0;
    auto types = Vector(VT_UI4, {30});
    ASSERT_EQ(S_OK, server->Register(&client, &cookie, 1001, types.get()));

    // On demand, from three threads.
    HRESULT results[3];
    SAFEARRAY* payloads[3] = {};
    BSTR pulledTypes[3] = {};
    ASSERT_EQ(S_OK, VORN_STANDIN(CallPullData)(cookie, 3, results, payloads, pulledTypes));
    for (int i = 0; i < 3; ++i) {
        SafeArray payload(payloads[i]);
        const CComBSTR type = Adopt(pulledTypes[i]);
        EXPECT_EQ(S_OK, results[i]);
        EXPECT_STREQ(L"UsmHalvexSsm", type.m_str);
        ASSERT_NE(nullptr, payload.get());
        EXPECT_EQ(10u, payload.get()->rgsabound[0].cElements);
    }

    // As the framework answers a payload poll.
    vornstandin::SetPullOnPayloadPoll(true);
    EXPECT_EQ(S_OK, server->TriggerPayloadPoll(cookie));
    ASSERT_TRUE(vornstandin::WaitForCalls(L"client.PullData", 1, 20000));
    const auto pulls = vornstandin::CallsOf(L"client.PullData");
    ASSERT_EQ(1u, pulls.size());
    EXPECT_EQ((std::vector<std::wstring>{std::to_wstring(cookie), L"\"UsmHalvexSsm\"", L"ui1[0:10]\"payload \u00e9\""}),
              pulls[0].args);
    EXPECT_EQ(S_OK, pulls[0].result);
    EXPECT_EQ(4u, client.Entries().size());

    // As an object in the caller's apartment may: before the poll returns, on its thread.
    vornstandin::SetPullOnPayloadPoll(VORN_PULL_INSIDE_POLL);
    EXPECT_EQ(S_OK, server->TriggerPayloadPoll(cookie));
    EXPECT_EQ(2u, vornstandin::CallsOf(L"client.PullData").size());
    const auto entries = client.Entries();
    ASSERT_EQ(5u, entries.size());
    EXPECT_EQ(L"PullData", entries.back().method);
    EXPECT_EQ(GetCurrentThreadId(), entries.back().thread);
    vornstandin::Reset();
}

// ---- the registration helper ----

struct RegistrationCase {
    const char* name;
    vornstandin::ServerValue kind;
    const wchar_t* inproc;  // expected default values; null: no such subkey
    const wchar_t* local;
};

class Registration : public ::testing::TestWithParam<RegistrationCase> {};

std::wstring ReadValue(const std::wstring& subkey, const wchar_t* name, LONG* rc)
{
    wchar_t text[1024] = {};
    DWORD size = sizeof(text);
    *rc = RegGetValueW(HKEY_CLASSES_ROOT, subkey.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size);
    return text;
}

TEST_P(Registration, WritesTheChosenServerValues)
{
    const RegistrationCase& c = GetParam();
    const CLSID clsid = {0x7a2d3b0f, 0x4c8e, 0x4f69, {0xab, 0x52, 0x3d, 0x9f, 0x6e, 0x28, 0xc4, 0x71}};
    const std::wstring path = L"C:\\standin dir\\vornserver.dll";
    const std::wstring key = vornstandin::ClsidKeyPath(clsid);
    {
        vornstandin::ScopedServerRegistration registration(clsid, c.kind, path);
        ASSERT_EQ(S_OK, registration.Result());
        LONG rc = 0;
        const std::wstring inproc = ReadValue(key + L"\\InProcServer32", nullptr, &rc);
        if (c.inproc) {
            EXPECT_EQ(ERROR_SUCCESS, rc);
            EXPECT_EQ(c.inproc, inproc);
            EXPECT_EQ(L"Both", ReadValue(key + L"\\InProcServer32", L"ThreadingModel", &rc));
        } else {
            EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);
        }
        const std::wstring local = ReadValue(key + L"\\LocalServer32", nullptr, &rc);
        if (c.local) {
            EXPECT_EQ(ERROR_SUCCESS, rc);
            EXPECT_EQ(c.local, local);
        } else {
            EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);
        }
    }
    HKEY gone = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &gone));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Registration,
    ::testing::Values(RegistrationCase{"InProc", vornstandin::ServerValue::InProcServer32,
                                       L"C:\\standin dir\\vornserver.dll", nullptr},
                      RegistrationCase{"Local", vornstandin::ServerValue::LocalServer32, nullptr,
                                       L"C:\\standin dir\\vornserver.dll"},
                      RegistrationCase{"LocalQuoted", vornstandin::ServerValue::LocalServer32Quoted, nullptr,
                                       L"\"C:\\standin dir\\vornserver.dll\""},
                      RegistrationCase{"Both", vornstandin::ServerValue::Both, L"C:\\standin dir\\vornserver.dll",
                                       L"C:\\standin dir\\vornserver.dll"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistrationLock, TheFrameworkClassIdActivatesUnderTheSharedLock)
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        vornstandin::ScopedServerRegistration registration(CLSID_VORNServer, vornstandin::ServerValue::Both);
        ASSERT_EQ(S_OK, registration.Result());
        CComPtr<ISecureClassFactory> factory;
        EXPECT_EQ(S_OK, CoGetClassObject(CLSID_VORNServer, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, nullptr,
                                         IID_ISecureClassFactory, reinterpret_cast<void**>(&factory)));
        EXPECT_TRUE(factory);
        // Another holder of the lock waits (here: gives up at once).
        HRESULT other = S_OK;
        std::thread([&] {
            vornstandin::ScopedServerRegistration second(CLSID_VORNServer, vornstandin::ServerValue::Both,
                                                         vornstandin::StandinPath(), 0);
            other = second.Result();
        }).join();
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), other);
    }
    CoUninitialize();
}

}  // namespace
}  // namespace framework_tests
