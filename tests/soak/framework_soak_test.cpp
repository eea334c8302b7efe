// The framework's service (IVORNServerHostService.exe) killed and started
// again, several times, while a host drives the library at a steady rate from
// many threads: messages through both communicators, audit records and device
// events. Each time the library's adaptor reconnects within one (short)
// monitor cycle and knows the new process, the host's link check makes a new
// server object and a new audit queue, and at the end every kept message came
// through exactly once and nothing the library allocated or referenced is left.
//
// Bounded: ORVA_SOAK_KILLS kills (default 6), each after ORVA_SOAK_PHASE items
// of every kind of load went through (default 40). The figures are printed at
// the end, one per line: "soak NAME VALUE".
#include "client/communicator_testing.h"
#include "client/exportlink.h"
#include "client/exports.h"
#include "client/ka_vorn_communicator.h"
#include "client/module_state.h"
#include "client/servercommunicator.h"
#include "vornadaptor/vornadaptor.h"

#include "client/export_link_end.h"
#include "client/management_host.h"
#include "common/com_object_base.h"
#include "common/srwlock.h"
#include "common/unique_handle.h"
#include "standins/vornserver/control.h"
#include "support/background_call.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/ole_alloc_counter.h"
#include "support/sentrel_control.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int Setting(const char* name, int fallback)
{
    char text[32] = {};
    const DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
    const int value = length > 0 && length < sizeof text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// ---- tokens: every item of load carries one, "soak<kind>:<thread>.<n>;" ----

// The library remembers every device it reported until it is unloaded: a
// soak that runs after another in the same process numbers its items anew.
std::atomic<int> soakRuns{0};

std::string Token(char kind, int run, int thread, int n)
{
    return "soak" + std::string(1, kind) + ":" + std::to_string(run) + "." + std::to_string(thread) + "." +
           std::to_string(n) + ";";
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());  // tokens are ASCII
}

// Every token of kind in text.
template <class Text>
std::vector<std::string> TokensIn(const Text& text, char kind)
{
    using Char = typename Text::value_type;
    const std::string prefixNarrow = "soak" + std::string(1, kind) + ":";
    const Text prefix(prefixNarrow.begin(), prefixNarrow.end());
    std::vector<std::string> found;
    for (size_t at = text.find(prefix); at != Text::npos; at = text.find(prefix, at + 1)) {
        const size_t end = text.find(static_cast<Char>(';'), at);
        if (end == Text::npos)
            break;
        found.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(at),
                           text.begin() + static_cast<std::ptrdiff_t>(end + 1));
    }
    return found;
}

// Counts of tokens, for "exactly once" checks.
using Tally = std::map<std::string, int>;

// The tokens in sent that did not arrive exactly once, and the arrivals that
// were never sent; empty when every one arrived once.
std::vector<std::string> Mismatches(const std::set<std::string>& sent, const Tally& arrived)
{
    std::vector<std::string> wrong;
    for (const auto& token : sent) {
        const auto found = arrived.find(token);
        const int count = found == arrived.end() ? 0 : found->second;
        if (count != 1)
            wrong.push_back(token + " x" + std::to_string(count));
    }
    for (const auto& [token, count] : arrived)
        if (!sent.count(token))
            wrong.push_back(token + " never sent");
    return wrong;
}

std::string Joined(const std::vector<std::string>& items, size_t most = 20)
{
    std::string out;
    for (size_t i = 0; i < items.size() && i < most; ++i)
        out += items[i] + " ";
    if (items.size() > most)
        out += "... (" + std::to_string(items.size()) + ")";
    return out;
}

// ---- the host's callback object: the framework's pulls wake the host ----

class SoakClient final : public orva::ComObject<SoakClient, orva::ComLifetime::Owned, IVORNClient> {
public:
    HRESULT STDMETHODCALLTYPE PushData(SAFEARRAY*, BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PullData(SAFEARRAY**, BSTR*) override
    {
        pulls.fetch_add(1);
        SetEvent(serverWake.get());
        SetEvent(vornWake.get());
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE ServerClosing() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ActivatePolicies(SAFEARRAY*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetAvailability() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PropertyChange(DWORD, DWORD, DWORD, DWORD, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetActivePolicies(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PolicyArrivalNotification(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OperationArrivalNotification(GUID, DWORD, BSTR) override { return S_OK; }

    std::atomic<int> pulls{0};
    orva::unique_event serverWake{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    orva::unique_event vornWake{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
};

// ---- what the running framework process recorded ----

struct RecordedCall {
    std::wstring method;
    HRESULT result = S_OK;
    std::wstring records;   // LOG_CreateLogRecord: the record's text
    std::wstring kelmType;  // Register: its Kelm type
};

// The calls of the process the steering reaches now; only what the soak reads
// is fetched, one call of the log at a time.
std::vector<RecordedCall> RecordedCalls()
{
    std::vector<RecordedCall> calls;
    const int count = VORN_STANDIN(CallCount)();
    for (int i = 0; i < count; ++i) {
        RecordedCall call;
        call.method = vornstandin::TakeText(VORN_STANDIN(CallMethod)(i));
        if (call.method == L"LOG_CreateLogRecord" || call.method == L"Register") {
            call.result = VORN_STANDIN(CallResult)(i);
            if (call.method == L"Register")
                call.kelmType = vornstandin::TakeText(VORN_STANDIN(CallArg)(i, 2));
            else
                call.records = vornstandin::TakeText(VORN_STANDIN(CallArg)(i, 1));
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

size_t CountOf(const std::vector<RecordedCall>& calls, const wchar_t* method)
{
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const RecordedCall& c) { return c.method == method; }));
}

// ---- load: Win32 threads that each repeat one step until told to stop ----

class Load {
public:
    // step(thread, n) runs for n = 0, 1, ... every paceMs until Stop.
    void Start(int threads, DWORD paceMs, std::function<void(int, int)> step)
    {
        for (int t = 0; t < threads; ++t) {
            const int thread = next_++;
            calls_.push_back(std::make_unique<orva_test::BackgroundCall<bool>>([this, thread, paceMs, step] {
                if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
                    return false;
                for (int n = 0; WaitForSingleObject(stop_.get(), paceMs) == WAIT_TIMEOUT; ++n)
                    step(thread, n);
                CoUninitialize();
                return true;
            }));
        }
    }
    Load() = default;
    // Stops and waits for the threads, also when a test ends early.
    ~Load() { Stop(); }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    void Stop() { SetEvent(stop_.get()); }
    // Every thread ended within timeoutMs.
    bool Join(DWORD timeoutMs)
    {
        for (auto& call : calls_)
            if (!call->WaitFor(timeoutMs) || !call->Get())
                return false;
        return true;
    }

private:
    orva::unique_event stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::vector<std::unique_ptr<orva_test::BackgroundCall<bool>>> calls_;
    int next_ = 0;
};

// ---- the soak ----

constexpr DWORD kWait = 30000;  // limit of every wait for the library or the framework
constexpr milliseconds kMonitorPeriod{200};

class FrameworkSoak : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        local.emplace(CLSID_VORNServer);
        ASSERT_EQ(local->Result(), S_OK);
        vornstandin::Reset();
        vornstandin::SetPullOnPayloadPoll(true);
        communicator_testing::SetServerCommunicatorReplyWait(60000);
        communicator_testing::SetVornCommunicatorReplyWait(60000);
        exportlink_test::SetProviderRetrySleep(1);
        exportlink_test::SetAdaptorPreparation([this](VornAdaptor& adaptor) {
            VornAdaptor::Seams seams;
            seams.period = kMonitorPeriod;
            seams.wait = [this](HANDLE event, DWORD ms) {
                const DWORD waited = WaitForSingleObject(event, ms);
                if (waited == WAIT_TIMEOUT)
                    monitorCycles.fetch_add(1);
                return waited;
            };
            // Asked for right after each reconnection of the monitor.
            seams.serverPid = [this] {
                const DWORD pid = GetIvornServerPID();
                std::lock_guard<orva::SrwMutex> hold(lock);
                pidLookups.push_back({pid, monitorCycles.load(), Clock::now()});
                return pid;
            };
            adaptor.SetSeams(seams);
            adaptors.fetch_add(1);
        });
        allocations.emplace();
        COM_Init();
        SetServerVersion(3);  // device events go to the management server
        clientObject = &client;
        COM_NotifyVornAdaptorForRunning();
        ASSERT_EQ(COM_InitServer(nullptr), S_OK);
    }

    void TearDown() override
    {
        link_test::EndExportLink();
        communicator_testing::SetServerCommunicatorReplyWait(0);
        communicator_testing::SetVornCommunicatorReplyWait(0);
        // Every reference the framework held on the host's and the library's
        // objects went back with the unregistrations.
        EXPECT_EQ(vornstandin::ClientReferencesHeld(), 0);
        EXPECT_EQ(vornstandin::LiveObjects(VORN_OBJECT_SERVER), 0);
        EXPECT_EQ(client.RefCount(), 0);
        if (allocations) {
            const orva::test::OleAllocReport report = allocations->finish();
            leaks = report.leaks.size() + report.doubleFrees.size() + (client.RefCount() != 0 ? 1 : 0);
            EXPECT_TRUE(report.clean()) << report.describe();
        }
        PrintFigures();
        if (local) {
            EXPECT_TRUE(local->Stop()) << "the framework's process did not exit when told to";
            local.reset();
        }
        CoUninitialize();
    }

    void PrintFigures()
    {
        std::printf("soak messages_sent %zu\n", messagesSent);
        std::printf("soak messages_received %zu\n", messagesReceived);
        std::printf("soak device_events %zu\n", deviceEvents);
        std::printf("soak records_written %zu\n", recordsWritten.load());
        std::printf("soak records_accepted %zu\n", recordsAccepted.load());
        std::printf("soak kills_survived %d\n", killsSurvived);
        std::printf("soak longest_reconnection_ms %lld\n", static_cast<long long>(longestReconnection.count()));
        std::printf("soak leaks %zu\n", leaks);
        std::fflush(stdout);
    }

    // The host's side of the management-server messages: takes every message
    // out of the ServerCommunicator and answers those that wait (device
    // requests the management server's way, the soak's own with an echo).
    void ServerHost()
    {
        ServerCommunicator& communicator = *GetServerCommunicatorInstance();
        int guids = 0;
        for (;;) {
            const bool last = hostsStop.load();
            const std::vector<std::string> texts = device_test::TakeAllMessages(communicator);
            for (const std::string& text : texts) {
                TiXmlDocument message;
                message.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
                const TiXmlElement* root = message.FirstChildElement("brinmor");
                const std::string sequence = device_test::AttributeOf(root ? root->FirstChildElement("sequenceID")
                                                                           : nullptr,
                                                                      "param");
                const std::string command = device_test::AttributeOf(root ? root->FirstChildElement("command")
                                                                          : nullptr,
                                                                     "command");
                std::string body;
                if (command == "StoreDevice") {
                    for (const auto& token : TokensIn(text, 'd'))
                        ++storedDevices[token];
                    body = device_test::StatusReply("XML_STATUS_SUCCESS", "guid-" + std::to_string(++guids));
                } else if (command == "LogDeviceEvent") {
                    for (const auto& token : TokensIn(text, 'd'))
                        ++loggedDevices[token];
                    body = device_test::StatusReply("XML_STATUS_SUCCESS");
                } else {
                    const std::string payload = device_test::TextOf(root, "payload");
                    ++serverArrived[payload];
                    serverTaken.fetch_add(1);
                    if (payload.rfind("soakw:", 0) == 0)
                        body = "<echo>" + payload + "</echo>";
                }
                if (!body.empty())
                    communicator.Respond(("<?xml version=\"1.0\" encoding=\"utf-8\" ?><brinmor><sequenceID param=\"" +
                                          sequence + "\" />" + body + "</brinmor>")
                                             .c_str());
            }
            if (last && texts.empty())
                return;
            // Woken by the framework's pull; polled too, as announcements
            // fail while the framework is down.
            WaitForSingleObject(client.serverWake.get(), 10);
        }
    }

    // The host's side of the KA_VORN_Communicator: every message taken out
    // and answered (a hand-out stays on one thread).
    void VornHost()
    {
        for (;;) {
            const bool last = hostsStop.load();
            const char* text = vornCommunicator.LockMessage();
            const std::string message = text ? text : "";
            vornCommunicator.UnlockMessage();
            if (text) {
                ++vornArrived[message];
                vornTaken.fetch_add(1);
                vornCommunicator.SetResponse(("re:" + message).c_str());
                continue;
            }
            if (last)
                return;
            WaitForSingleObject(client.vornWake.get(), 10);
        }
    }

    void StartLoad(Load& load)
    {
        constexpr DWORD kPace = 25;
        const int run = soakRuns.fetch_add(1);
        // Generic management-server messages: two of three wait for the echo.
        load.Start(3, kPace, [this, run](int thread, int n) {
            ServerCommunicator& communicator = *GetServerCommunicatorInstance();
            const bool waits = n % 3 != 2;
            const std::string token = Token(waits ? 'w' : 's', run, thread, n);
            TiXmlDocument message;
            TiXmlElement* root = communicator.PrepareMessageHeader(&message);
            auto* payload = new TiXmlElement("payload");
            payload->LinkEndChild(new TiXmlText(token.c_str()));
            root->LinkEndChild(payload);
            Note(serverSent, token);
            if (!waits) {
                if (!communicator.Send(message, false))
                    wrongReplies.fetch_add(1);
                return;
            }
            TiXmlDocument reply;
            if (!communicator.SendWithResponse(message, &reply, false) ||
                device_test::TextOf(reply.FirstChildElement("brinmor"), "echo") != token)
                wrongReplies.fetch_add(1);
        });
        // KA_VORN messages, queued and awaited.
        load.Start(4, kPace, [this, run](int thread, int n) {
            if (thread % 2 == 1) {
                const std::string token = Token('q', run, thread, n);
                Note(vornSent, token);
                vornCommunicator.SendMessageAndDoNotWaitForReply(token.c_str());
                return;
            }
            const std::string token = Token('k', run, thread, n);
            Note(vornSent, token);
            const char* reply = vornCommunicator.SendMessageAndWaitForReply(token.c_str());
            if (!reply || reply != "re:" + token)
                wrongReplies.fetch_add(1);
            if (reply)
                vornCommunicator.UnlockResponse();
        });
        // Audit records: what the library reports accepted must be recorded.
        load.Start(2, kPace, [this, run](int thread, int n) {
            const std::string token = Token('r', run, thread, n);
            recordsWritten.fetch_add(1);
            if (LOG_VornRecordKAEvent(5, "soak", token.c_str(), 0, 0) == S_OK) {
                Note(recordsReported, token);
                recordsAccepted.fetch_add(1);
            }
        });
        // Device events, each of a new device: a StoreDevice and a LogDeviceEvent.
        load.Start(2, kPace, [this, run](int thread, int n) {
            const std::wstring token = Wide(Token('d', run, thread, n));
            Note(devicesSent, Token('d', run, thread, n));
            LOG_VornAuditDevice(1700000000 + n, 11, L"Storage", token.c_str(), 0, L"USBSTOR", nullptr,
                                L"{4d36e967-e325-11ce-bfc1-08002be10318}", L"Soak disk", L"Maker", L"Soak disk",
                                L"USBSTOR\\Disk", token.c_str(), L"", L"");
        });
    }

    void Note(std::set<std::string>& into, const std::string& token)
    {
        std::lock_guard<orva::SrwMutex> hold(lock);
        into.insert(token);
    }
    size_t Size(const std::set<std::string>& of)
    {
        std::lock_guard<orva::SrwMutex> hold(lock);
        return of.size();
    }

    // Waits until every kind of load made `items` more steps than at `from`.
    struct Progress {
        size_t server = 0, vorn = 0, records = 0, devices = 0;
    };
    Progress Now() { return {serverTaken.load(), vornTaken.load(), recordsAccepted.load(), Size(devicesSent)}; }
    bool WaitForProgress(const Progress& from, size_t items)
    {
        return orva::test::WaitUntil(
            [&] {
                const Progress now = Now();
                return now.server >= from.server + items && now.vorn >= from.vorn + items &&
                       now.records >= from.records + items && now.devices >= from.devices + items;
            },
            kWait);
    }

    // The records the running process holds, taken while new ones are held
    // back so that none is accepted between the count and the kill. A call
    // that was past the hold when it came runs on: the count waits for its
    // result, which the library may still report accepted.
    void TakeRecordsOfThisProcess(bool holdFirst)
    {
        if (holdFirst)
            vornstandin::HoldMethod(L"LOG_CreateLogRecord", never.get(), -1);
        std::vector<RecordedCall> calls;
        ASSERT_TRUE(orva::test::WaitUntil(
            [&] {
                calls = RecordedCalls();
                return std::none_of(calls.begin(), calls.end(), [](const RecordedCall& call) {
                    return call.method == L"LOG_CreateLogRecord" && call.result == E_PENDING;
                });
            },
            kWait))
            << "a record call of the framework did not end";
        for (const RecordedCall& call : calls)
            if (call.method == L"LOG_CreateLogRecord" && call.result == S_OK)
                for (const auto& token : TokensIn(call.records, 'r'))
                    ++recorded[token];
    }

    // The export link on the process running now: the host's client
    // registered (Kelm type 0), one audit queue opened.
    void ExpectLinkOnThisProcess()
    {
        const auto calls = RecordedCalls();
        size_t linkRegisters = 0;
        for (const RecordedCall& call : calls)
            linkRegisters += call.method == L"Register" && call.kelmType == L"0" && call.result == S_OK;
        EXPECT_EQ(linkRegisters, 1u);
        EXPECT_EQ(CountOf(calls, L"LOG_CreateLogQueue"), 1u);
        EXPECT_EQ(CountOf(calls, L"TriggerSync"), 1u);
        EXPECT_TRUE(vornLogData.IsQueueOpen());
    }

    // When the host checks its link: once the adaptor has reconnected after
    // a kill, or all the time from a thread of its own.
    enum class LinkCheck { AfterTheAdaptor, OnATimer };
    void Soak(LinkCheck linkCheck);

    // What the adaptor's connections reported, for a failure's message.
    std::string ConnectionErrors() const
    {
        std::string out;
        for (const auto& entry : adaptorLog.EntriesOf("VornAdaptor::ConnectToVORN"))
            if (entry.message.find("failed") != std::string::npos)
                out += entry.message + "; ";
        return out;
    }

    struct PidLookup {
        DWORD pid;
        int cycle;
        Clock::time_point at;
    };

    SentrelControl sentrel;
    orva_test::LogCapture adaptorLog;
    std::optional<orva::test::LocalStandin> local;
    std::optional<orva::test::OleAllocScope> allocations;
    SoakClient client;
    orva::unique_event never{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    orva::SrwMutex lock;  // the sets below and pidLookups
    std::set<std::string> serverSent, vornSent, devicesSent, recordsReported;
    std::vector<PidLookup> pidLookups;
    std::atomic<int> monitorCycles{0};
    std::atomic<int> adaptors{0};

    // The hosts' own, read after they ended.
    Tally serverArrived, vornArrived, storedDevices, loggedDevices;
    std::atomic<size_t> serverTaken{0}, vornTaken{0};
    std::atomic<bool> hostsStop{false};
    Tally recorded;  // the records the framework's processes held

    std::atomic<int> wrongReplies{0};
    std::atomic<size_t> recordsWritten{0}, recordsAccepted{0};
    size_t messagesSent = 0, messagesReceived = 0, deviceEvents = 0, leaks = 0;
    int killsSurvived = 0;
    milliseconds longestReconnection{0};
};

}  // namespace

void FrameworkSoak::Soak(LinkCheck linkCheck)
{
    const int kills = Setting("ORVA_SOAK_KILLS", 6);
    const size_t phase = static_cast<size_t>(Setting("ORVA_SOAK_PHASE", 40));
    ASSERT_EQ(adaptors.load(), 1);

    orva_test::BackgroundCall<bool> serverHost([this] {
        ServerHost();
        return true;
    });
    orva_test::BackgroundCall<bool> vornHost([this] {
        VornHost();
        return true;
    });
    // Ends the hosts once the load is over, also when a test ends early.
    struct StopHosts {
        std::atomic<bool>& stop;
        ~StopHosts() { stop = true; }
    } stopHosts{hostsStop};
    Load load;
    StartLoad(load);
    if (linkCheck == LinkCheck::OnATimer)
        load.Start(1, 50, [](int, int) { COM_InitServer(nullptr); });

    for (int kill = 0; kill < kills && !HasFatalFailure(); ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill + 1));
        ASSERT_TRUE(WaitForProgress(Now(), phase)) << "the load stalled";

        TakeRecordsOfThisProcess(true);
        const DWORD oldPid = local->ProcessId();
        size_t lookupsBefore = 0;
        {
            std::lock_guard<orva::SrwMutex> hold(lock);
            lookupsBefore = pidLookups.size();
        }
        ASSERT_TRUE(local->Kill());
        // The process has ended: the cycle running now may have kept it alive
        // just before, the next one must find it dead.
        const int cycleAtKill = monitorCycles.load();
        const auto killedAt = Clock::now();

        // COM starts a new process for the first activation after the kill.
        const DWORD newPid = local->WaitForRestart(oldPid, kWait);
        ASSERT_NE(newPid, 0u) << "no new framework process";
        vornstandin::SetPullOnPayloadPoll(true);
        if (linkCheck == LinkCheck::AfterTheAdaptor) {
            // The monitor's next cycle found the framework dead and
            // connected to the new process.
            std::optional<PidLookup> reconnected;
            ASSERT_TRUE(orva::test::WaitUntil(
                [&] {
                    std::lock_guard<orva::SrwMutex> hold(lock);
                    for (size_t i = lookupsBefore; i < pidLookups.size(); ++i)
                        if (pidLookups[i].pid == newPid) {
                            reconnected = pidLookups[i];
                            return true;
                        }
                    return false;
                },
                kWait))
                << "the adaptor did not reconnect";
            EXPECT_LE(reconnected->cycle, cycleAtKill + 1)
                << "the reconnection took more than one monitor cycle; the connection's errors: " << ConnectionErrors();
            EXPECT_EQ(adaptors.load(), 1) << "the adaptor was made anew instead of reconnecting";
            {
                CBlyCritSectionLock hold(adaptorLock);
                ASSERT_NE(vornAdaptorOwner.get(), nullptr);
                EXPECT_EQ(vornAdaptorOwner.get()->GetFrameworkServicePid(), newPid);
            }
            longestReconnection = std::max(longestReconnection,
                                           std::chrono::duration_cast<milliseconds>(reconnected->at - killedAt));
            // The host's link check: the dead link is replaced.
            ASSERT_EQ(COM_InitServer(nullptr), S_OK);
        } else {
            // The timer's link check replaced the link; the adaptor came to the
            // new process by its monitor or by the link's restart of it.
            ASSERT_TRUE(orva::test::WaitUntil(
                [&] {
                    const auto calls = RecordedCalls();
                    const bool adaptorRegistered = std::any_of(calls.begin(), calls.end(), [](const RecordedCall& c) {
                        return c.method == L"Register" && c.kelmType != L"0" && c.result == S_OK;
                    });
                    return adaptorRegistered && CountOf(calls, L"TriggerSync") > 0;
                },
                kWait))
                << "the adaptor or the link did not come to the new process";
            longestReconnection = std::max(longestReconnection,
                                           std::chrono::duration_cast<milliseconds>(Clock::now() - killedAt));
        }
        ExpectLinkOnThisProcess();
        ++killsSurvived;
        // Where a run that hangs got to.
        std::printf("soak: kill %d, process %lu replaced by %lu after %lld ms\n", kill + 1,
                    static_cast<unsigned long>(oldPid), static_cast<unsigned long>(newPid),
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - killedAt).count()));
        std::fflush(stdout);
    }
    ASSERT_TRUE(WaitForProgress(Now(), phase)) << "the load stalled after the last restart";

    load.Stop();
    ASSERT_TRUE(load.Join(120000)) << "a load thread hung";
    hostsStop = true;
    ASSERT_TRUE(serverHost.WaitFor(kWait));
    ASSERT_TRUE(vornHost.WaitFor(kWait));
    TakeRecordsOfThisProcess(false);

    EXPECT_EQ(wrongReplies.load(), 0) << "a sender got another's reply, none, or a refusal";
    EXPECT_EQ(Joined(Mismatches(serverSent, serverArrived)), "") << "management-server messages";
    EXPECT_EQ(Joined(Mismatches(vornSent, vornArrived)), "") << "KA_VORN messages";
    EXPECT_EQ(Joined(Mismatches(devicesSent, storedDevices)), "") << "StoreDevice per device event";
    EXPECT_EQ(Joined(Mismatches(devicesSent, loggedDevices)), "") << "LogDeviceEvent per device event";
    // Each record the library called accepted is held by exactly one
    // process; a record a process took is never written again.
    std::vector<std::string> wrong;
    for (const auto& token : recordsReported)
        if (!recorded.count(token))
            wrong.push_back(token + " accepted, not recorded");
    for (const auto& [token, count] : recorded)
        if (count != 1)
            wrong.push_back(token + " recorded x" + std::to_string(count));
    EXPECT_EQ(Joined(wrong), "") << "audit records";
    EXPECT_EQ(killsSurvived, kills);

    messagesSent = serverSent.size() + vornSent.size();
    messagesReceived = serverArrived.size() + vornArrived.size();
    deviceEvents = devicesSent.size();
}

TEST_F(FrameworkSoak, KilledAndRestartedUnderLoadLosesAndDuplicatesNothing)
{
    Soak(LinkCheck::AfterTheAdaptor);
}

// The host checks its link every 50 ms, so the link may find the framework
// dead before the monitor does and start the adaptor anew on the way.
TEST_F(FrameworkSoak, AHostThatChecksItsLinkOnATimerLosesAndDuplicatesNothing)
{
    Soak(LinkCheck::OnATimer);
}
