// The library's adaptor and the export link against the framework stand-in,
// in-process and as the local server, with real secure activation: set-up,
// the probe of a live server (and of a killed one), the
// refusals after a stop, the provider-information restart and its retries, a
// framework restart with its new server object and audit-log queue, the
// forwarding exports, and an end of the process with the adaptor running.
#include "client/exportlink.h"
#include "client/export_link_end.h"
#include "client/communicator_testing.h"
#include "client/exports.h"
#include "client/ka_vorn_communicator.h"
#include "client/module_state.h"
#include "client/payload_poll.h"
#include "client/servercommunicator.h"

#include "vornadaptor/vornadaptor.h"

#include "common/com_object_base.h"
#include "common/moduledebuglog.h"
#include "common/srwlock.h"
#include "common/unique_handle.h"
#include "standins/vornserver/control.h"
#include "standins/vornserver/registration.h"
#include "support/background_call.h"
#include "support/child_process.h"
#include "support/loader_lock.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/module_debug_log_file.h"
#include "support/ole_alloc_counter.h"
#include "support/sentrel_control.h"
#include "support/standin_fixture.h"
#include "support/test_files.h"

#include <atlcomvariant.h>
#include <atlsafe.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include <optional>
#include <string>
#include <vector>

namespace {

using vornstandin::Call;
using vornstandin::CallsOf;

constexpr HRESULT kCallFailed = static_cast<HRESULT>(0x80580005UL);

class HostClient final : public orva::ComObject<HostClient, orva::ComLifetime::Owned, IVORNClient> {
public:
    // Runs on every policy arrival, on the framework's thread (empty: nothing).
    void OnPolicy(std::function<void()> handler)
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        m_onPolicy = std::move(handler);
    }
    HRESULT STDMETHODCALLTYPE PushData(SAFEARRAY*, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PullData(SAFEARRAY**, BSTR*) override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE ServerClosing() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ActivatePolicies(SAFEARRAY*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetAvailability() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PropertyChange(DWORD, DWORD, DWORD, DWORD, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetActivePolicies(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PolicyArrivalNotification(BSTR) override
    {
        std::function<void()> handler;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            handler = m_onPolicy;
        }
        if (handler)
            handler();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OperationArrivalNotification(GUID, DWORD, BSTR) override { return S_OK; }

private:
    orva::SrwMutex m_lock;
    std::function<void()> m_onPolicy;
};

// The Register calls of one link: Kelm type 0 is the export link's, 1001 the
// library adaptor's (type 0 without a peer moves to the monitoring range).
std::vector<Call> RegistersOfKelm(const wchar_t* kelmType)
{
    std::vector<Call> out;
    // Calls with fewer than three arguments are passed over before args[2] is read. The order of
    // recording is kept, so back() on the result is the latest registration.
    for (auto& call : CallsOf(L"Register"))
        if (call.args.size() > 2 && call.args[2] == kelmType)
            out.push_back(call);
    return out;
}

// Separates the calls on one server object from those on another. After a restart the same method
// may have been called on both the dead and the new object, and only the serial tells them apart.
std::vector<Call> CallsOn(unsigned serial, const wchar_t* method)
{
    std::vector<Call> out;
    for (auto& call : CallsOf(method))
        if (call.object == serial)
            out.push_back(call);
    return out;
}

// The lock covers only the reading of the pointer. The result does not own the adaptor and dangles
// once the adaptor is stopped and destroyed, so the tests only compare it with null or with
// another pointer.
VornAdaptor* Adaptor()
{
    CBlyCritSectionLock hold(adaptorLock);
    return vornAdaptorOwner.get();
}

bool HasServer()
{
    return CurrentMainServer() != nullptr;
}

// The serial of the export link's server object: the object that took its
// Register of Kelm type 0 last.
unsigned LinkSerial()
{
    // Gives 0 when no link has registered. After a restart the last entry belongs to the new
    // object, so a caller that wants the old serial must read it before the restart.
    const auto registers = RegistersOfKelm(L"0");
    return registers.empty() ? 0 : registers.back().object;
}

// The texts in the cells of the last SetProperties table.
std::vector<std::wstring> ProviderCells()
{
    std::vector<std::wstring> texts;
    const auto calls = vornstandin::Calls();
    // Walks from the newest call to the oldest. The test comes before the decrement, so three
    // calls give the indexes 2, 1, 0, and an empty list never enters the loop although size_t
    // cannot go below zero.
    for (size_t i = calls.size(); i-- > 0;) {
        if (calls[i].method != L"SetProperties")
            continue;
        SAFEARRAY* copy = nullptr;
        // The index into the snapshot from Calls() also names the call whose array is fetched, so
        // the two must refer to the same recording. The 1 picks the argument that holds the table.
        VORN_STANDIN(CallArray)(static_cast<int>(i), 1, &copy);
        const orva::unique_safearray table(copy);
        if (!table || SafeArrayGetDim(table.get()) != 2)
            return texts;
        // The upper bounds start at -1 and the lower at 0, so a bounds query that fails leaves the
        // loops below with nothing to read.
        LONG low0 = 0, high0 = -1, low1 = 0, high1 = -1;
        SafeArrayGetLBound(table.get(), 1, &low0);
        SafeArrayGetUBound(table.get(), 1, &high0);
        SafeArrayGetLBound(table.get(), 2, &low1);
        SafeArrayGetUBound(table.get(), 2, &high1);
        for (LONG a = low0; a <= high0; ++a)
            for (LONG b = low1; b <= high1; ++b) {
                LONG at[2] = {a, b};
                // A fresh variant for each cell frees the copied element at the end of the pass.
                // Cells that are not strings, and null strings, are left out, so positions in the
                // result do not match positions in the table and the tests only search it.
                CComVariant value;
                if (SUCCEEDED(SafeArrayGetElement(table.get(), at, &value)) && value.vt == VT_BSTR && value.bstrVal)
                    texts.emplace_back(value.bstrVal);
            }
        return texts;
    }
    return texts;
}

// The module's debug log in a file of the test's own.
class DebugLogLines : public orva_test::ModuleDebugLogFile {
public:
    DebugLogLines() : ModuleDebugLogFile("link") {}
};

enum class Where { InProcess, LocalServer };

// Supplies the suffix of each parameterised test's name, which googletest limits to letters,
// digits and underscores.
std::string WhereName(const testing::TestParamInfo<Where>& info)
{
    return info.param == Where::LocalServer ? "LocalServer" : "InProcess";
}

// The export link against the framework's stand-in, in-process or as the
// local server whose calls are marshalled.
class ExportLink : public orva_test::StandinFixture, public testing::WithParamInterface<Where> {
protected:
    void SetUp() override
    {
        // TearDown calls CoUninitialize only when local holds a value. If entering the apartment
        // fails here, local stays empty, so the two calls remain balanced.
        if (Local()) {
            ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
            local.emplace(CLSID_VORNServer);
            ASSERT_EQ(local->Result(), S_OK);
        } else {
            registration.emplace(CLSID_VORNServer, vornstandin::ServerValue::InProcServer32);
            ASSERT_EQ(registration->Result(), S_OK);
        }
        ASSERT_NO_FATAL_FAILURE(StandinFixture::SetUp());
        // The sleep is in milliseconds. It is shortened from the 1000 that EndExportLink puts
        // back, so that tests which run through the retries do not take seconds.
        exportlink_test::SetProviderRetrySleep(1);
        clientObject = &client;
    }
    void TearDown() override
    {
        link_test::EndExportLink();
        ExpectStandinHoldsNothing();
        EXPECT_EQ(client.RefCount(), 0);
        StandinFixture::TearDown();
        if (local) {
            EXPECT_TRUE(local->Stop());
            local.reset();
            CoUninitialize();
        }
    }
    bool Local() const { return GetParam() == Where::LocalServer; }
    // The host's set-up up to a registered export link.
    void SetUpLink()
    {
        // The notice comes first because COM_InitServer sends the provider information through the
        // adaptor. Without one the link still registers, but that step only logs an error.
        COM_NotifyVornAdaptorForRunning();
        ASSERT_NE(Adaptor(), nullptr);
        ASSERT_EQ(COM_InitServer(nullptr), S_OK);
        ASSERT_TRUE(HasServer());
    }

    SentrelControl sentrel;
    // The test parameter decides which of the two is filled: registration for the in-process
    // server, local for the server in its own process. TearDown relies on this when it checks
    // local.
    std::optional<vornstandin::ScopedServerRegistration> registration;
    std::optional<orva::test::LocalStandin> local;
    HostClient client;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Servers, ExportLink, testing::Values(Where::InProcess, Where::LocalServer), WhereName);

TEST_P(ExportLink, SetUpRegistersTheHostsClientAndSendsTheHostsVersion)
{
    // The log must be open before the set-up runs, or the lines expected below would not be in its
    // file.
    DebugLogLines log;
    ASSERT_TRUE(log.on());
    SetUpLink();
    // The debug log's lines of the set-up, in order.
    const std::vector<std::string> expected = {
        "[COM_NotifyVornAdaptorForRunning] notifying VORNAdaptor for running ",
        "No VORN - try to recreate",
        "Cast MainServer : IVORNServer",
        "MainServer::Register() succeeded :" + std::to_string(registrationCookie.load()),
        "CVornLogData::Init() --->",
    };
    // Matches the expected lines as a subsequence: other lines may stand between them, but the
    // order must hold. For a log of A, x, B against A, B, next goes 1, 1, 2. If B came before A,
    // next would stop at 1 and the message would name B.
    size_t next = 0;
    for (const auto& line : log.Lines())
        if (next < expected.size() && line == expected[next])
            ++next;
    EXPECT_EQ(next, expected.size()) << "missing from there on: " << (next < expected.size() ? expected[next] : "");
    EXPECT_FALSE(adaptorStopped.load());
    EXPECT_EQ(HostFileVersion(), "4.7.1.23");

    const unsigned link = LinkSerial();
    ASSERT_NE(link, 0u);
    const auto registers = RegistersOfKelm(L"0");
    // The adaptor registers too, but under type 1001, so it does not disturb this count of one.
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(registers[0].text.find(L"Register(0x"), 0u) << registers[0].text;
    EXPECT_NE(registers[0].args[3].find(L"{30,50}"), std::wstring::npos) << registers[0].args[3];
    EXPECT_EQ(registers[0].args[3].rfind(L"uint", 0), 0u) << registers[0].args[3];
    // The adaptor registered before the link did, so the newest cookie handed out must be the
    // link's.
    EXPECT_EQ(registrationCookie.load(), vornstandin::Cookies().back());
    EXPECT_EQ(vornstandin::ClientReferencesHeld(), 2);  // the adaptor's bridge and the host's client

    // The provider information goes out through the adaptor's own connection.
    std::wstring all;
    // Gathered only for the failure messages, so that a missing cell or call can be judged against
    // the whole recorded traffic.
    for (const auto& call : vornstandin::Calls())
        all += call.text + L"\n";
    const std::vector<std::wstring> cells = ProviderCells();
    EXPECT_NE(std::find(cells.begin(), cells.end(), L"kaldara"), cells.end()) << all;
    EXPECT_NE(std::find(cells.begin(), cells.end(), L"version"), cells.end());
    EXPECT_NE(std::find(cells.begin(), cells.end(), L"4.7.1.23"), cells.end());

    // Then on the link's object, in order: the expected types, the audit
    // queue, sync.
    std::vector<std::wstring> after;
    // Collecting starts only after the link's Register. QueryInterface calls are dropped because
    // they are recorded in-process but may be answered by the proxy for the local server; without
    // them the same three calls are expected in both modes.
    bool registered = false;
    for (const auto& call : vornstandin::Calls()) {
        if (call.object != link)
            continue;
        if (call.method == L"Register")
            registered = true;
        else if (registered && call.method != L"QueryInterface")
            after.push_back(call.text);
    }
    const std::wstring cookie = std::to_wstring(registrationCookie.load());
    ASSERT_EQ(after.size(), 3u) << all;
    EXPECT_EQ(after[0], L"AddExpectedMessageTypes(" + cookie + L", bstr[0:2]{\"UsmHalvexSsm\",\"UsmKaSsm\"})");
    EXPECT_EQ(after[1], L"LOG_CreateLogQueue(out)");
    EXPECT_EQ(after[2], L"TriggerSync()");
    EXPECT_TRUE(vornLogData.IsQueueOpen());
}

TEST_P(ExportLink, ALiveServerIsProbedAndNotRegisteredAgain)
{
    SetUpLink();
    // Remembers how much was recorded during the set-up, so that erasing this many entries below
    // leaves only the calls made by the second COM_InitServer.
    const size_t calls = vornstandin::Calls().size();
    EXPECT_EQ(COM_InitServer(nullptr), S_OK);
    // The probe's answer is confirmed by a keep-alive of the link's own
    // registration, which only a living server answers (a proxy answers the
    // QueryInterface itself).
    auto now = vornstandin::Calls();
    now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(calls));
    // In-process the probe's QueryInterface reaches the object and is recorded. E_NOINTERFACE
    // counts as a sign of life here, since the object had to be there to refuse. The entry is then
    // removed so that the KeepAlive check below serves both modes.
    if (!Local()) {
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now.front().method, L"QueryInterface");
        EXPECT_EQ(now.front().result, E_NOINTERFACE);
        now.erase(now.begin());
    }
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].text, L"KeepAlive(" + std::to_wstring(registrationCookie.load()) + L")");
    EXPECT_EQ(now[0].result, S_OK);
    EXPECT_EQ(RegistersOfKelm(L"0").size(), 1u);
}

TEST_P(ExportLink, AfterTheAdaptorStoppedADeadServerIsNotRecreated)
{
    DebugLogLines log;
    ASSERT_TRUE(log.on());
    SetUpLink();
    COM_StopVornAdaptor();
    EXPECT_TRUE(adaptorStopped.load());
    EXPECT_EQ(Adaptor(), nullptr);
    // Die and ComeBack together imitate a restart: the object the link holds stays dead while a
    // new one could be created. The refusal that follows therefore comes from the stopped adaptor
    // and not from an unavailable server.
    vornstandin::Die(0);
    vornstandin::ComeBack();
    // The probe finds the server dead and drops it, and then the set adaptorStopped flag forbids
    // making another. The second call has no server to probe and meets the same refusal, which is
    // why the log line is counted twice.
    EXPECT_EQ(COM_InitServer(nullptr), E_INVALIDARG);
    EXPECT_FALSE(HasServer());
    EXPECT_EQ(COM_InitServer(nullptr), E_INVALIDARG) << "later re-creations are refused too";
    EXPECT_EQ(RegistersOfKelm(L"0").size(), 1u);
    // With the server already dropped there is nothing to unregister, which is reported as 1
    // instead of 0.
    EXPECT_EQ(COM_UnregisterServer(), 1);
    EXPECT_TRUE(log.Has("Stopping VornAdaptor"));
    EXPECT_TRUE(log.Has("VornAdaptor stopped"));
    EXPECT_TRUE(log.Has("VornAdaptor destroyed"));
    // 800706ba is the HRESULT form of the RPC error for an unavailable server. In-process the
    // QueryInterface itself returns it. With a local server the proxy can answer that call alone,
    // so the death shows only in the KeepAlive.
    EXPECT_TRUE(log.Has(Local() ? "COM_InitServer() KeepAlive result 800706ba"
                                : "COM_InitServer() QueryInterface result 800706ba"));
    EXPECT_EQ(log.Count("No VORN - Don't try to recreate as shutdown of service is ongoing"), 2u);
}

TEST_P(ExportLink, AFrameworkRestartGivesANewServerObjectAndANewAuditQueue)
{
    SetUpLink();
    // Taken before the restart, because LinkSerial gives the newest registration and would return
    // the second object afterwards.
    const unsigned first = LinkSerial();
    ASSERT_EQ(LOG_VornRecordKAEvent(5, "src", "before", 0, 0), S_OK);
    ASSERT_EQ(CallsOn(first, L"LOG_CreateLogRecord").size(), 1u);

    vornstandin::Die(0);
    vornstandin::ComeBack();
    EXPECT_EQ(COM_InitServer(nullptr), S_OK);
    const unsigned second = LinkSerial();
    EXPECT_NE(second, first);
    EXPECT_EQ(CallsOn(second, L"LOG_CreateLogQueue").size(), 1u);
    const auto registers = RegistersOfKelm(L"0");
    ASSERT_EQ(registers.size(), 2u);

    // Records after the restart reach the new queue.
    EXPECT_EQ(LOG_VornRecordKAEvent(5, "src", "after", 0, 0), S_OK);
    EXPECT_EQ(LOG_VornAuditTOLVEvent("a", "b", 0, "c", "d", 0), S_OK);
    // Both kinds of event end in LOG_CreateLogRecord, so the two writes after the restart make 2
    // on the new object, while the old one stays at the single record written before it.
    EXPECT_EQ(CallsOn(second, L"LOG_CreateLogRecord").size(), 2u);
    EXPECT_EQ(CallsOn(first, L"LOG_CreateLogRecord").size(), 1u);
    EXPECT_EQ(COM_UnregisterServer(), 0);
    EXPECT_FALSE(vornLogData.IsQueueOpen()) << "the queue went with its server object";
}

TEST_P(ExportLink, AFailedProviderSendRestartsTheAdaptorOnceAndRetriesThreeTimes)
{
    DebugLogLines log;
    ASSERT_TRUE(log.on());
    COM_NotifyVornAdaptorForRunning();
    // The adaptor registers its provider before it sends information: every
    // registration fails.
    ASSERT_NE(Adaptor(), nullptr);
    // The count of -1 makes every later RegisterProvider fail, not just a limited number, so the
    // retries are used up.
    vornstandin::FailMethod(L"RegisterProvider", E_FAIL, -1);
    exportlink_test::SetProviderRetrySleep(50);
    const DWORD start = GetTickCount();
    EXPECT_EQ(COM_InitServer(nullptr), S_OK);
    const DWORD elapsed = GetTickCount() - start;
    // Three sleeps of 50 ms make 150. The limit of 140 leaves room for the coarse steps of
    // GetTickCount. The unsigned subtraction stays right even if the counter wraps between the two
    // readings.
    EXPECT_GE(elapsed, 140u) << "three sleeps after three failed retries";
    EXPECT_TRUE(HasServer()) << "the link keeps its registered server";
    EXPECT_FALSE(adaptorStopped.load());
    EXPECT_NE(Adaptor(), nullptr);
    // One registration comes from the notice at the top of the test and one from the restart. The
    // retries themselves use the restarted adaptor and do not restart it again, or this count
    // would grow with each retry.
    EXPECT_EQ(RegistersOfKelm(L"1001").size(), 2u) << "one restart";
    EXPECT_EQ(CallsOf(L"RegisterProvider").size(), 4u) << "the first send and three retries";
    // Failed provider information does not abort the set-up: the link still goes on to its sync
    // and COM_InitServer returns S_OK.
    EXPECT_EQ(CallsOf(L"TriggerSync").size(), 1u);
    EXPECT_TRUE(log.Has("CreateServerInstance - CollectProviderInfo FAILED with HRESULT = 0x80580005"));
    EXPECT_EQ(log.Count("CreateServerInstance - CollectProviderInfo retry FAILED with HRESULT = 0x80580005"), 3u);
    EXPECT_EQ(log.Count("Stopping VornAdaptor"), 1u);
    EXPECT_EQ(log.Count("[COM_NotifyVornAdaptorForRunning] notifying VORNAdaptor for running "), 2u);
}

TEST_P(ExportLink, ARetryThatSucceedsEndsTheRetries)
{
    COM_NotifyVornAdaptorForRunning();
    // With two failures the first send fails, the adaptor is restarted, the first retry fails and
    // the second succeeds. That makes three RegisterProvider calls, one SetProperties and two
    // adaptor registrations.
    vornstandin::FailMethod(L"RegisterProvider", E_FAIL, 2);  // the first send and the first retry
    EXPECT_EQ(COM_InitServer(nullptr), S_OK);
    EXPECT_EQ(CallsOf(L"RegisterProvider").size(), 3u);
    EXPECT_EQ(CallsOf(L"SetProperties").size(), 1u);
    EXPECT_EQ(RegistersOfKelm(L"1001").size(), 2u);
}

TEST_P(ExportLink, OtherProviderFailuresNeitherRestartNorRetry)
{
    // Without an adaptor the link is set up all the same.
    DebugLogLines log;
    ASSERT_TRUE(log.on());
    ASSERT_EQ(COM_InitServer(nullptr), S_OK);
    EXPECT_TRUE(HasServer());
    // The sync is sent although no provider information went out.
    EXPECT_EQ(CallsOf(L"TriggerSync").size(), 1u);
    EXPECT_TRUE(log.Has("CreateServerInstance - ERROR, vornAdaptorPtr is NULL "));
}

TEST_P(ExportLink, NoKelmReportAfterStartStopsTheAdaptorAndMakesNone)
{
    DebugLogLines log;
    ASSERT_TRUE(log.on());
    COM_NotifyVornAdaptorForRunning();
    ASSERT_NE(Adaptor(), nullptr);
    vornstandin::FailMethod(L"RegisterProvider", E_FAIL, -1);
    // Set only after the adaptor exists, since a notice makes no adaptor while this flag is on.
    // The failed send then stops the running adaptor, and the notice of the restart cannot replace
    // it.
    SetGenerateKelmNotRunningReport(true);
    EXPECT_EQ(COM_InitServer(nullptr), S_OK);
    EXPECT_EQ(Adaptor(), nullptr);
    // The stop set this flag, and no new adaptor came to clear it. The server just registered is
    // kept, but once it dies no other may be made, as the end of this test shows.
    EXPECT_TRUE(adaptorStopped.load());
    EXPECT_TRUE(HasServer());
    // Each of the three retries finds a null adaptor and logs it once. The retries are not cut
    // short by the missing adaptor.
    EXPECT_EQ(log.Count("CreateServerInstance - ERROR after restart VORN, vornAdaptorPtr is NULL "), 3u);
    // Later re-creations are refused; a notice makes no adaptor either.
    COM_NotifyVornAdaptorForRunning();
    EXPECT_EQ(Adaptor(), nullptr);
    vornstandin::Die(0);
    vornstandin::ComeBack();
    EXPECT_EQ(COM_InitServer(nullptr), E_INVALIDARG);
    EXPECT_FALSE(HasServer());
}

TEST_P(ExportLink, RegisterFailuresLeaveNoServer)
{
    struct Case {
        const char* name;
        HRESULT fail;  // 0: Register succeeds with success
        HRESULT success;
        HRESULT expected;
    };
    // The second case covers a success code that is not S_OK: Register returning S_FALSE must not
    // be taken for a registration, and the caller gets E_FAIL instead of S_FALSE, which SUCCEEDED
    // would accept.
    const Case cases[] = {
        {"failure", E_ACCESSDENIED, 0, E_ACCESSDENIED},
        {"S_FALSE is no registration", 0, S_FALSE, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the calls recorded by the previous case, so that the counts below speak for the
        // current one alone.
        vornstandin::Reset();
        if (c.fail)
            vornstandin::FailMethod(L"Register", c.fail, 1);
        else
            vornstandin::SetSuccessCode(L"Register", c.success);
        EXPECT_EQ(COM_InitServer(nullptr), c.expected);
        EXPECT_FALSE(HasServer());
        // The server object had already been created when Register failed, so this checks that it
        // was released as well as not stored in MainServer.
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
        EXPECT_TRUE(CallsOf(L"TriggerSync").empty());
        // Puts the normal answer back, so that an S_FALSE set for one case does not reach a later
        // registration.
        vornstandin::SetSuccessCode(L"Register", S_OK);
    }
}

TEST_P(ExportLink, UnregisterTwiceLogsTheOldCookieAndReturnsOne)
{
    DebugLogLines log;
    ASSERT_TRUE(log.on());
    SetUpLink();
    const DWORD cookie = registrationCookie.load();
    EXPECT_EQ(COM_UnregisterServer(), 0);
    EXPECT_FALSE(HasServer());
    EXPECT_EQ(CallsOf(L"Unregister").back().args[0], std::to_wstring(cookie));
    EXPECT_EQ(COM_UnregisterServer(), 1);
    // Unregistering leaves the old cookie in place, which is why the second call logs the same
    // number although it has no server. A non-zero cookie is therefore no proof of a live
    // registration. EndExportLink sets it to 0 between tests.
    EXPECT_EQ(registrationCookie.load(), cookie);
    EXPECT_EQ(log.Count("UnRegister server: " + std::to_string(cookie)), 2u);
}

TEST_P(ExportLink, ForwardingExportsWithoutAServerReturnOne)
{
    SAFEARRAY* activations = nullptr;
    BSTR content = nullptr;
    // Without a server these exports return 1, which is not a failure code: FAILED(1) is false. A
    // caller has to compare with S_OK to notice that nothing was forwarded. The out parameters
    // keep their null values, and the empty call list shows that no server is created on the way.
    EXPECT_EQ(COM_TriggerSync(), 1);
    EXPECT_EQ(COM_GetActivations(&activations), 1);
    EXPECT_EQ(COM_GetPolicyContent(30, 1, &content), 1);
    EXPECT_EQ(TriggerServerPayloadPoll(), 1);
    EXPECT_EQ(activations, nullptr);
    EXPECT_EQ(content, nullptr);
    EXPECT_TRUE(vornstandin::Calls().empty());
}

TEST_P(ExportLink, StopWithoutAnAdaptorLeavesTheFlagClear)
{
    // Only a stop that really ends an adaptor sets adaptorStopped. Otherwise a stop before the
    // first notice would make COM_InitServer refuse to create a server. The second half repeats
    // this where the notice was given but the report flag kept it from making an adaptor.
    COM_StopVornAdaptor();
    EXPECT_FALSE(adaptorStopped.load());
    SetGenerateKelmNotRunningReport(true);
    COM_NotifyVornAdaptorForRunning();
    EXPECT_EQ(Adaptor(), nullptr);
    COM_StopVornAdaptor();
    EXPECT_FALSE(adaptorStopped.load());
}

TEST_P(ExportLink, ANoticeAfterAStopMakesANewAdaptor)
{
    COM_NotifyVornAdaptorForRunning();
    VornAdaptor* first = Adaptor();
    ASSERT_NE(first, nullptr);
    COM_NotifyVornAdaptorForRunning();
    EXPECT_EQ(Adaptor(), first) << "one adaptor";
    COM_StopVornAdaptor();
    EXPECT_TRUE(adaptorStopped.load());
    COM_NotifyVornAdaptorForRunning();
    // The new pointer is not compared with first, because the destroyed adaptor's memory may be
    // reused and the addresses may be equal. The cleared flag shows that re-creation is allowed
    // again.
    EXPECT_NE(Adaptor(), nullptr);
    EXPECT_FALSE(adaptorStopped.load());
}

TEST_P(ExportLink, PolicyContentBecomesABstrOfTheSameBytes)
{
    SetUpLink();
    // The accented letter takes two bytes in UTF-8, so the text is 16 bytes long. The BSTR must
    // carry these bytes as they are, not widened to UTF-16: SysStringByteLen gives 16, whereas
    // SysStringLen would give 8.
    const std::string bytes = "<policy a=\"\xc3\xa9\"/>";
    {
        const auto array = vornstandin::MakeByteArray(bytes);
        VORN_STANDIN(SetOutArray)(L"GetPolicyContent", 2, array.get());
    }
    CComBSTR content;
    EXPECT_EQ(COM_GetPolicyContent(30, 7, &content), S_OK);
    ASSERT_TRUE(content);
    EXPECT_EQ(SysStringByteLen(content), bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.m_str), SysStringByteLen(content)), bytes);
    EXPECT_EQ(CallsOf(L"GetPolicyContent").back().text, L"GetPolicyContent(30, 7, out)");
    content.Empty();

    vornstandin::FailMethod(L"GetPolicyContent", E_ACCESSDENIED, 1);
    // Starts as a non-null marker, so that the check for null proves that the export itself
    // cleared the out parameter when the server's call failed.
    BSTR failed = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(COM_GetPolicyContent(30, 7, &failed), E_ACCESSDENIED);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(COM_GetPolicyContent(30, 7, nullptr), E_POINTER);
}

// A framework may fail after it has written its array: the array is the
// library's to destroy, and nothing goes to a caller, who frees nothing on a
// failure.
TEST_P(ExportLink, PolicyContentWrittenBeforeAFailureIsNotHandedOut)
{
    SetUpLink();
    {
        const auto array = vornstandin::MakeByteArray("<policy/>");
        VORN_STANDIN(SetOutArray)(L"GetPolicyContent", 2, array.get());
    }
    vornstandin::SetSuccessCode(L"GetPolicyContent", E_ACCESSDENIED);
    BSTR content = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(COM_GetPolicyContent(30, 7, &content), E_ACCESSDENIED);
    EXPECT_EQ(content, nullptr);
}

TEST_P(ExportLink, PolicyContentThatCannotBecomeABstrReturnsTheConversionsFailure)
{
    SetUpLink();
    {
        // An array of LONG in place of bytes: the server's call succeeds and only the conversion
        // into a BSTR fails. The export must report that failure and not the success of the call.
        CComSafeArray<LONG> numbers(3);
        VORN_STANDIN(SetOutArray)(L"GetPolicyContent", 2, numbers.m_psa);
    }
    BSTR content = nullptr;
    const HRESULT hr = COM_GetPolicyContent(30, 7, &content);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(content, nullptr);
}

TEST_P(ExportLink, ActivationsAndSyncAreForwarded)
{
    SetUpLink();
    {
        CComSafeArray<LONG> pacs(2);
        pacs.SetAt(0, 11);
        pacs.SetAt(1, 12);
        VORN_STANDIN(SetOutArray)(L"GetActivations", 0, pacs.m_psa);
    }
    CComSafeArray<LONG> activations;
    // The server's array is received straight into the wrapper's empty pointer, so the wrapper
    // destroys it at the end of the test.
    EXPECT_EQ(COM_GetActivations(activations.GetSafeArrayPtr()), S_OK);
    ASSERT_EQ(activations.GetCount(), 2u);
    EXPECT_EQ(activations.GetAt(1), 12);
    EXPECT_EQ(COM_GetActivations(nullptr), E_POINTER);
    // Fails a single call, which shows that a server's error code reaches the caller unchanged,
    // and that the next call goes through without a new set-up.
    vornstandin::FailMethod(L"TriggerSync", E_ACCESSDENIED, 1);
    EXPECT_EQ(COM_TriggerSync(), E_ACCESSDENIED);
    EXPECT_EQ(COM_TriggerSync(), S_OK);
    EXPECT_EQ(TriggerServerPayloadPoll(), S_OK);
    EXPECT_EQ(CallsOf(L"TriggerPayloadPoll").back().args[0], std::to_wstring(registrationCookie.load()));
}

TEST_P(ExportLink, ConcurrentSetUpMakesOneAdaptorAndOneRegistration)
{
    constexpr int kThreads = 8;
    // The rounds must run in this order: the first leaves one adaptor behind, which the link made
    // in the second round then uses for its provider information.
    for (const bool server : {false, true}) {
        SCOPED_TRACE(server ? "COM_InitServer" : "COM_NotifyVornAdaptorForRunning");
        std::vector<std::unique_ptr<orva_test::BackgroundCall<HRESULT>>> calls;
        for (int i = 0; i < kThreads; ++i)
            calls.push_back(std::make_unique<orva_test::BackgroundCall<HRESULT>>([server]() -> HRESULT {
                // Each background thread enters the multithreaded apartment for itself and leaves
                // it before it ends.
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                HRESULT hr = S_OK;
                if (server)
                    hr = COM_InitServer(nullptr);
                else
                    COM_NotifyVornAdaptorForRunning();
                CoUninitialize();
                return hr;
            }));
        for (auto& call : calls) {
            ASSERT_TRUE(call->WaitFor(30000));
            EXPECT_EQ(call->Get(), S_OK);
        }
    }
    EXPECT_EQ(RegistersOfKelm(L"1001").size(), 1u);
    EXPECT_EQ(RegistersOfKelm(L"0").size(), 1u);
    // The others only probed (through a proxy the QueryInterface stays in
    // this process; its keep-alive reaches the server).
    if (!Local()) {
        // Of the eight threads one registers and seven find its server and probe it, hence
        // kThreads - 1.
        EXPECT_EQ(CallsOf(L"QueryInterface").size(), static_cast<size_t>(kThreads - 1));
    }
    size_t probes = 0;
    // Only keep-alives with the link's cookie are counted, so one sent for another registration,
    // such as the adaptor's, would not raise the number.
    for (const auto& call : CallsOf(L"KeepAlive"))
        probes += call.args.size() == 1 && call.args[0] == std::to_wstring(registrationCookie.load());
    EXPECT_EQ(probes, static_cast<size_t>(kThreads - 1)) << "the others only probed";
}

// Records written from several threads while the host replaces a dead link
// again and again: each accepted record reached the server object whose
// queue id it carries, exactly once.
TEST_P(ExportLink, RecordsWrittenWhileTheLinkIsReplacedGoToTheQueueOfTheirObject)
{
    if (Local())
        GTEST_SKIP() << "the library's own race: the soak covers the local server";
    SetUpLink();
    constexpr int kWriters = 4;
    constexpr int kReplacements = 8;
    std::atomic<bool> stop{false};
    orva::SrwMutex lock;
    std::vector<std::string> accepted;
    std::vector<std::unique_ptr<orva_test::BackgroundCall<int>>> writers;
    // The writer's number is captured by value because the loop variable changes while the threads
    // run. Everything else is captured by reference, so the writers must have ended before these
    // locals go away.
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(std::make_unique<orva_test::BackgroundCall<int>>([&, w] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // This event is never set, so each wait on it simply runs out after 2 ms and paces the
            // writer.
            const orva::unique_event pace(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            int n = 0;
            for (; !stop.load(); ++n) {
                WaitForSingleObject(pace.get(), 2);
                // The semicolon closes the text, so that rec-1-2; cannot be mistaken for the
                // beginning of rec-1-23; when the records are searched below.
                const std::string text = "rec-" + std::to_string(w) + "-" + std::to_string(n) + ";";
                // Only records reported as S_OK are held to account. While the link is being
                // replaced a write may be refused, and such a record is not expected anywhere.
                if (LOG_VornRecordKAEvent(5, "src", text.c_str(), 0, 0) == S_OK) {
                    std::lock_guard<orva::SrwMutex> hold(lock);
                    accepted.push_back(text);
                }
            }
            CoUninitialize();
            return n;
        }));
    for (int i = 0; i < kReplacements; ++i) {
        vornstandin::Die(0);
        vornstandin::ComeBack();
        ASSERT_EQ(COM_InitServer(nullptr), S_OK);
    }
    stop = true;
    for (auto& writer : writers)
        ASSERT_TRUE(writer->WaitFor(30000));

    // Queue ids count up from 1 in the order the queues were opened.
    std::map<std::wstring, unsigned> queueObject;
    // Counts successful openings only, since a failed one uses up no id. The set-up opens the
    // first queue and each of the eight replacements one more, which makes nine.
    unsigned opened = 0;
    for (const auto& call : CallsOf(L"LOG_CreateLogQueue"))
        if (call.result == S_OK)
            queueObject[std::to_wstring(++opened)] = call.object;
    EXPECT_EQ(opened, static_cast<unsigned>(kReplacements + 1));
    std::map<std::string, int> recorded;
    for (const auto& call : CallsOf(L"LOG_CreateLogRecord")) {
        if (call.result != S_OK || call.args.size() < 2)
            continue;
        const auto owner = queueObject.find(call.args[0]);
        EXPECT_TRUE(owner != queueObject.end() && owner->second == call.object)
            << "queue " << std::string(call.args[0].begin(), call.args[0].end()) << " on object " << call.object;
        const std::wstring& record = call.args[1];
        const size_t at = record.find(L"rec-");
        // If no marker was found, at is npos and this search gives npos too, so the check below
        // skips the record. The cut includes the semicolon, which makes the key equal to the
        // accepted text.
        const size_t end = record.find(L';', at);
        if (at != std::wstring::npos && end != std::wstring::npos)
            ++recorded[std::string(record.begin() + static_cast<std::ptrdiff_t>(at),
                                   record.begin() + static_cast<std::ptrdiff_t>(end + 1))];
    }
    ASSERT_FALSE(accepted.empty());
    // Indexing the map gives 0 for a text that was never recorded, so a lost record shows as 0 and
    // one written twice as 2.
    for (const auto& text : accepted)
        EXPECT_EQ(recorded[text], 1) << text;
}

// ---- readers of the link's object while the set-up calls the framework ----

namespace {

constexpr DWORD kHandlerLimitMs = 10000;

// What the host's handler got from the exports it called while the framework
// waited for it inside one of COM_InitServer's calls.
struct HandlerRun {
    std::atomic<bool> initServerReturned{false};
    orva::unique_event done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HRESULT activations = E_PENDING;
    HRESULT content = E_PENDING;
    HRESULT sync = E_PENDING;
    HRESULT record = E_PENDING;
    bool sawInitServerReturn = true;
};

}  // namespace

// A framework that hands policies to the host inside one of COM_InitServer's
// calls and waits for its handler, as a synchronous call does: the handler's
// calls of the forwarding exports and its record find the link's object, or
// none, at once. Inside Register the object is not the link's yet; inside
// TriggerSync it is, and so it stays while a live one is probed.
TEST_P(ExportLink, AHandlerCalledBackInsideTheSetUpIsServedAtOnce)
{
    const struct {
        const wchar_t* method;
        bool current;  // the link's object is the current one by then
        bool probe;    // COM_InitServer finds a live server
    } cases[] = {{L"Register", false, false}, {L"TriggerSync", true, false}, {L"KeepAlive", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method, c.method + wcslen(c.method)));
        COM_UnregisterServer();
        vornstandin::Reset();
        if (c.probe) {
            ASSERT_EQ(COM_InitServer(nullptr), S_OK);
        }
        VORN_STANDIN(SetCallbackTimeout)(kHandlerLimitMs);
        vornstandin::DeliverPolicyInside(c.method, L"<file pac=\"1\"/>");
        auto run = std::make_shared<HandlerRun>();
        client.OnPolicy([run] {
            SAFEARRAY* raw = nullptr;
            run->activations = COM_GetActivations(&raw);
            const orva::unique_safearray activations(raw);
            CComBSTR content;
            run->content = COM_GetPolicyContent(30, 1, &content);
            run->sync = COM_TriggerSync();
            run->record = LOG_VornRecordKAEvent(5, "src", "inside", 0, 0);
            run->sawInitServerReturn = run->initServerReturned.load();
            SetEvent(run->done.get());
        });
        EXPECT_EQ(COM_InitServer(nullptr), S_OK);
        run->initServerReturned = true;
        ASSERT_EQ(WaitForSingleObject(run->done.get(), 30000), WAIT_OBJECT_0) << "the handler never returned";
        client.OnPolicy({});

        const auto deliveries = CallsOf(L"client.PolicyArrivalNotification");
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].result, S_OK) << "the handler was still blocked when the framework stopped waiting";
        EXPECT_FALSE(run->sawInitServerReturn);
        EXPECT_EQ(run->activations, c.current ? S_OK : 1);
        EXPECT_EQ(run->content, c.current ? S_OK : 1);
        EXPECT_EQ(run->sync, c.current ? S_OK : 1);
        EXPECT_EQ(run->record, c.current ? S_OK : E_FAIL);
    }
}

// The carriers' announce of a message never waits for a set-up that is inside
// a framework call: a waiting sender gives up at its own limit, and the
// others return at once.
TEST_P(ExportLink, SendsWhileTheSetUpIsInsideAFrameworkCallKeepTheirOwnLimits)
{
    constexpr DWORD kReplyWaitMs = 300;
    communicator_testing::SetServerCommunicatorReplyWait(kReplyWaitMs);
    communicator_testing::SetVornCommunicatorReplyWait(kReplyWaitMs);
    const auto communicator = communicator_testing::NewServerCommunicator();
    KA_VORN_Communicator vorn;
    const auto message = [&communicator] {
        TiXmlDocument document;
        communicator->PrepareMessageHeader(&document);
        return document;
    };
    const struct {
        const char* name;
        bool waits;  // for a reply that never comes
        std::function<bool()> send;
    } sends[] = {
        {"ServerCommunicator::Send", false, [&] { return communicator->Send(message(), false); }},
        {"ServerCommunicator::SendWithResponse", true,
         [&] {
             TiXmlDocument reply;
             return !communicator->SendWithResponse(message(), &reply, false);
         }},
        {"KA_VORN_Communicator::SendMessageAndDoNotWaitForReply", false,
         [&] {
             vorn.SendMessageAndDoNotWaitForReply("queued");
             return true;
         }},
        {"KA_VORN_Communicator::SendMessageAndWaitForReply", true,
         [&] { return vorn.SendMessageAndWaitForReply("awaited") == nullptr; }},
    };
    for (const wchar_t* method : {L"Register", L"TriggerSync"}) {
        SCOPED_TRACE(std::string(method, method + wcslen(method)));
        COM_UnregisterServer();
        vornstandin::Reset();
        const orva::unique_event release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        vornstandin::HoldMethod(method, release.get(), 1);
        orva_test::BackgroundCall<HRESULT> init([] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            const HRESULT hr = COM_InitServer(nullptr);
            CoUninitialize();
            return hr;
        });
        ASSERT_TRUE(vornstandin::WaitForCalls(method, 1, 30000));
        for (const auto& s : sends) {
            SCOPED_TRACE(s.name);
            const DWORD start = GetTickCount();
            orva_test::BackgroundCall<bool> sending([&s] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                const bool expected = s.send();
                CoUninitialize();
                return expected;
            });
            if (!sending.WaitFor(kHandlerLimitMs)) {
                ADD_FAILURE() << "the send waited for COM_InitServer";
                SetEvent(release.get());
                ASSERT_TRUE(sending.WaitFor(60000));
                break;
            }
            const DWORD elapsed = GetTickCount() - start;
            EXPECT_TRUE(sending.Get());
            if (s.waits) {
                EXPECT_GE(elapsed, kReplyWaitMs - 20) << "gave up before its limit";
            }
            EXPECT_FALSE(init.WaitFor(0)) << "COM_InitServer left the framework's call before the send ended";
        }
        SetEvent(release.get());
        ASSERT_TRUE(init.WaitFor(30000));
        EXPECT_EQ(init.Get(), S_OK);
    }
    communicator_testing::SetServerCommunicatorReplyWait(0);
    communicator_testing::SetVornCommunicatorReplyWait(0);
}

// ---- the owner's replacing rule ----

// A proxy answers the probe's QueryInterface by itself once its server's
// process is gone; the link must still see the death and replace the server
// object, in the process COM starts anew, with a new audit queue.
TEST_P(ExportLink, AKilledFrameworkIsSeenByTheProbeAndReplacedWithANewQueue)
{
    if (!Local())
        GTEST_SKIP() << "the framework's own process only";
    DebugLogLines log;
    ASSERT_TRUE(log.on());
    orva_test::LogCapture adaptorLog;
    COM_NotifyVornAdaptorForRunning();
    ASSERT_EQ(COM_InitServer(nullptr), S_OK);
    ASSERT_EQ(COM_InitServer(nullptr), S_OK);  // alive: probed, not registered again
    EXPECT_EQ(RegistersOfKelm(L"0").size(), 1u);
    ASSERT_EQ(LOG_VornRecordKAEvent(5, "src", "before", 0, 0), S_OK);
    // Taken while the link is registered and alive, as the figure to compare with after the
    // replacement. References leaked by the killed process would make the later count higher.
    const LONG referencesWhileRegistered = client.RefCount();

    // The old process id is needed to tell the restarted server from the killed one.
    const DWORD first = local->ProcessId();
    ASSERT_TRUE(local->Kill());
    EXPECT_NE(LOG_VornRecordKAEvent(5, "src", "while dead", 0, 0), S_OK) << "a lost record reported accepted";
    EXPECT_EQ(COM_InitServer(nullptr), S_OK);
    EXPECT_TRUE(log.Has("COM_InitServer() KeepAlive result 800706ba"));
    const DWORD second = local->WaitForRestart(first);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);

    // The new process took the link's registration and its queue.
    const auto registers = RegistersOfKelm(L"0");
    // The record of calls went with the killed process, so a single registration is expected here,
    // unlike the two seen after Die and ComeBack, where the process lives on.
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(CallsOn(registers[0].object, L"LOG_CreateLogQueue").size(), 1u);
    EXPECT_EQ(LOG_VornRecordKAEvent(5, "src", "after", 0, 0), S_OK);
    const auto records = CallsOn(registers[0].object, L"LOG_CreateLogRecord");
    // Only the record written after the replacement is there. The one refused while the server was
    // dead is not sent again later.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find(L"after"), std::wstring::npos);
    // What the killed process held on the host's object was given back.
    EXPECT_EQ(client.RefCount(), referencesWhileRegistered);
    // And what it held on the bridge of the adaptor that the link restarted
    // (its provider information found the adaptor's server dead too).
    for (const auto& message : adaptorLog.MessagesOf("VornAdaptor::AdaptorContext::~AdaptorContext")) {
        EXPECT_EQ(message.find("more than one instance"), std::string::npos) << message;
        EXPECT_EQ(message.find("NOT deleted"), std::string::npos) << message;
    }
}

TEST(AdaptorOwner, ReplacingRule)
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        // The inner block ends the owner, and with it any adaptor it still owns, before the
        // apartment is left.
        VornAdaptorOwner owner;
        auto* first = new VornAdaptor;
        owner.Assign(first);
        EXPECT_EQ(owner.get(), first);
        EXPECT_TRUE(owner.owned());
        // Assigning the pointer already held must not destroy it, or the owner would keep a
        // dangling pointer.
        owner.Assign(first);
        EXPECT_TRUE(owner.owned());
        // Clear lets go without destroying: the first adaptor is still alive and is handed back to
        // the owner a few lines below. Assigning null to an owner that holds an adaptor, as at the
        // end, destroys it instead.
        owner.Clear();
        EXPECT_EQ(owner.get(), nullptr);
        EXPECT_FALSE(owner.owned());
        owner.Assign(nullptr);
        EXPECT_FALSE(owner.owned());
        owner.Assign(first);  // held again and owned
        auto* second = new VornAdaptor;
        owner.Assign(second);  // the first is destroyed
        EXPECT_EQ(owner.get(), second);
        owner.Assign(nullptr);  // the second too
        EXPECT_EQ(owner.get(), nullptr);
        EXPECT_FALSE(owner.owned());
    }
    CoUninitialize();
}

// ---- the end of the process ----

using orva_test::UnderLoaderLock;

// The owner's end under the loader lock with a running adaptor: it tells the
// adaptor to stop and returns, rather than join a thread whose end needs
// that lock.
TEST_P(ExportLink, TheOwnersEndUnderTheLoaderLockDoesNotJoinTheMonitor)
{
    // On the heap, so that its destructor can be run by the background thread at a chosen moment,
    // inside the loader lock.
    auto* owner = new VornAdaptorOwner;
    auto* adaptor = new VornAdaptor;
    owner->Assign(adaptor);
    ASSERT_EQ(adaptor->Init(0, nullptr), S_OK);
    // Without a running monitor thread there would be nothing to join, and the test would pass
    // without proving anything.
    ASSERT_TRUE(adaptor->IsMonitorRunning());
    orva_test::BackgroundCall<bool> unload([owner] { return UnderLoaderLock([owner] { delete owner; }); });
    ASSERT_TRUE(unload.WaitFor(10000)) << "the owner waited for the monitor thread under the loader lock";
    EXPECT_TRUE(unload.Get());
    // The adaptor was left for its thread; here it can be finished.
    EXPECT_EQ(adaptor->Stop(), S_OK);
    delete adaptor;
}

// The library DLL still holding a running adaptor when the process ends: its
// unload tells the adaptor to stop and does not wait for the monitor thread.
TEST(ExportLinkUnload, EndingTheProcessWithARunningAdaptorDoesNotHang)
{
    const orva::test::ChildRun run = orva::test::RunChild(orva::test::ThisProgram(),
                                                          L"--gtest_filter=ExportLinkChild.Run",
                                                          vornstandin::ProgramFolder(),
                                                          {{L"ORVA_EXPORTLINK_CHILD", L"exit"}}, 60000);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.ended) << "the process hung at exit";
    EXPECT_EQ(run.exitCode, 0u);
}

TEST(ExportLinkChild, Run)
{
    char mode[64] = {};
    if (!GetEnvironmentVariableA("ORVA_EXPORTLINK_CHILD", mode, sizeof mode))
        GTEST_SKIP() << "only as a child of another test";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HMODULE library = LoadLibraryW((vornstandin::ProgramFolder() + L"\\OrvaclientCOM.dll").c_str());
    // The failure paths leave through _Exit, which runs no static destructors or exit handlers, so
    // the code reaches the parent even if cleaning up would hang.
    if (!library)
        std::_Exit(3);
    using NotifyFn = void(__cdecl*)();
    auto notify = reinterpret_cast<NotifyFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "COM_NotifyVornAdaptorForRunning")));
    if (!notify)
        std::_Exit(4);
    {
        // The block makes these objects end before std::exit, which does not destroy automatic
        // objects of the calling function. Without it the registration would not be undone.
        SentrelControl sentrel;
        vornstandin::ScopedServerRegistration registration(CLSID_VORNServer, vornstandin::ServerValue::InProcServer32);
        if (registration.Result() != S_OK)
            std::_Exit(5);
        vornstandin::Reset();
        notify();
        // Waits until the adaptor's Register has been recorded, so that the process ends with an
        // adaptor that is really at work and not one still starting.
        if (!vornstandin::WaitForCalls(L"Register", 1, 20000))
            std::_Exit(6);
    }
    // The adaptor's monitor thread still runs; the unload finds it.
    std::exit(0);
}
