// Benchmarks of the two message carriers, with a host thread that answers the
// way the host service does, prompted by the framework's payload poll.
//
// Under Wine every kernel wait and signal is a round trip to wineserver, so
// absolute times say little: each figure is printed as a ratio to the floor,
// a raw event ping-pong between two threads plus one print and one parse of
// a LogDeviceEvent document, measured in the same run. The Lurn text is
// the exception: composing it involves no wait, so its figure is a ratio to
// appending the same texts to a std::wstring, and its linearity the cost of
// ten times the events over the cost of the events.
//
// Nothing here may hang: every wait of the benchmark has a limit, a reply
// that does not come ends the run, and a watchdog ends the process when the
// whole run takes too long (the carriers' own lock waits have no limit).
#include "client/communicator_testing.h"
#include "client/exports.h"
#include "client/ka_vorn_communicator.h"
#include "client/lurnmessages.h"
#include "client/module_state.h"
#include "client/servercommunicator.h"
#include "common/unique_handle.h"

#include <benchmark/benchmark.h>
#include <tinyxml.h>
#include <windows.h>
#include <process.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr DWORD kReplyWaitMs = 10000;  // a SendWithResponse whose reply does not come fails within this
constexpr DWORD kStepWaitMs = 30000;   // every other wait of the benchmark
constexpr DWORD kDefaultRunLimitS = 1200;
// Messages between two reports of progress to the timing thread.
constexpr long kBatch = 64;
// Lurn events composed before one take.
constexpr long kLurnEvents = 10000;
constexpr int kLurnRepetitions = 5;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "orva_bench: FAILED: %s\n", what);
    std::fflush(stderr);
    std::fflush(stdout);
    // Other threads may sit in waits without a limit: no orderly exit.
    TerminateProcess(GetCurrentProcess(), 2);
    std::_Exit(2);
}

orva::unique_event NewEvent(bool manualReset)
{
    orva::unique_event event(CreateEventW(nullptr, manualReset, FALSE, nullptr));
    if (!event)
        Fail("CreateEvent");
    return event;
}

// A Win32 thread running body; joined with a limit.
class Thread {
public:
    explicit Thread(std::function<void()> body) : m_body(std::move(body))
    {
        m_handle.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Run, this, 0, nullptr)));
        if (!m_handle)
            Fail("_beginthreadex");
    }
    ~Thread() { Join(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void Join()
    {
        if (!m_handle)
            return;
        if (WaitForSingleObject(m_handle.get(), kStepWaitMs) != WAIT_OBJECT_0)
            Fail("a thread of the benchmark did not end");
        m_handle.reset();
    }

private:
    static unsigned __stdcall Run(void* self)
    {
        static_cast<Thread*>(self)->m_body();
        return 0;
    }

    std::function<void()> m_body;
    orva::unique_handle m_handle;
};

// Counts messages done on other threads and wakes the timing thread at every
// kBatch-th, so that it is woken once per batch, not once per message.
class Progress {
public:
    void Add()
    {
        if ((m_done.fetch_add(1) + 1) % kBatch == 0)
            SetEvent(m_batchDone.get());
    }
    long Done() const { return m_done.load(); }
    // Waits until count is reached; count is a multiple of kBatch.
    void WaitFor(long count) const
    {
        while (m_done.load() < count) {
            if (WaitForSingleObject(m_batchDone.get(), kStepWaitMs) != WAIT_OBJECT_0)
                Fail("no progress: messages are not answered");
        }
    }
    static long NextBatchAfter(long count) { return (count / kBatch + 1) * kBatch; }

private:
    std::atomic<long> m_done{0};
    orva::unique_event m_batchDone = NewEvent(false);
};

// ---------------------------------------------------------------------------
// The framework's server object as far as the carriers use it: the payload
// poll wakes the host thread of the benchmark that runs.

class PollServer : public IVORNServer {
public:
    void SetHostEvent(HANDLE event) { m_hostEvent.store(event); }

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IVORNServer)) {
            *object = static_cast<IVORNServer*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: references are not counted.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP TriggerPayloadPoll(DWORD) override
    {
        if (HANDLE event = m_hostEvent.load())
            SetEvent(event);
        return S_OK;
    }

    STDMETHODIMP Unregister(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Register(IVORNClient*, DWORD*, LONG, SAFEARRAY*) override { return E_NOTIMPL; }
    STDMETHODIMP Reserved3() override { return E_NOTIMPL; }
    STDMETHODIMP AddExpectedMessageTypes(DWORD, SAFEARRAY*) override { return E_NOTIMPL; }
    STDMETHODIMP GetActivations(SAFEARRAY**) override { return E_NOTIMPL; }
    STDMETHODIMP TriggerSync() override { return E_NOTIMPL; }
    STDMETHODIMP RegisterProvider(GUID) override { return E_NOTIMPL; }
    STDMETHODIMP SetProperties(GUID, SAFEARRAY*) override { return E_NOTIMPL; }
    STDMETHODIMP Reserved10() override { return E_NOTIMPL; }
    STDMETHODIMP Reserved11() override { return E_NOTIMPL; }
    STDMETHODIMP UnRegisterProvider(GUID) override { return E_NOTIMPL; }
    STDMETHODIMP Reserved13() override { return E_NOTIMPL; }
    STDMETHODIMP SetNotification(GUID, SAFEARRAY*) override { return E_NOTIMPL; }
    STDMETHODIMP Reserved15() override { return E_NOTIMPL; }
    STDMETHODIMP GetPolicyContent(LONG, LONG, SAFEARRAY**) override { return E_NOTIMPL; }
    STDMETHODIMP GetPolicyContentById(GUID, SAFEARRAY**) override { return E_NOTIMPL; }
    STDMETHODIMP Reserved18() override { return E_NOTIMPL; }
    STDMETHODIMP GetPolicyInfo(LONG, LONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP LOG_CreateLogQueue(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP LOG_CreateLogRecord(DWORD, SAFEARRAY*) override { return E_NOTIMPL; }
    STDMETHODIMP LOG_CommitLogQueue(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Reserved23() override { return E_NOTIMPL; }
    STDMETHODIMP Reserved24() override { return E_NOTIMPL; }
    STDMETHODIMP Reserved25() override { return E_NOTIMPL; }
    STDMETHODIMP Reserved26() override { return E_NOTIMPL; }
    STDMETHODIMP KeepAlive(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP CheckCompliance() override { return E_NOTIMPL; }
    STDMETHODIMP SetOperationStatus(GUID, LONG, BSTR, BSTR, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP SendKelmMessage(SAFEARRAY*, SAFEARRAY**) override { return E_NOTIMPL; }
    STDMETHODIMP LogFeatureEvent(LONG, BSTR, BSTR, LONG, BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP Reserved32() override { return E_NOTIMPL; }
    STDMETHODIMP GetPolicyContentWithUser(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP RegisterItem(DWORD, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP SendMultipleKelmMessages(SAFEARRAY*, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP LOG_ConvertLastRecordForUpload(DWORD, SAFEARRAY**) override { return E_NOTIMPL; }

private:
    std::atomic<HANDLE> m_hostEvent{nullptr};
};

PollServer pollServer;

// While it lives, the payload poll of the export link wakes hostEvent.
class PollLink {
public:
    explicit PollLink(HANDLE hostEvent)
    {
        pollServer.SetHostEvent(hostEvent);
        PublishMainServer(&pollServer, 1);
    }
    ~PollLink()
    {
        PublishMainServer(nullptr, 0);
        pollServer.SetHostEvent(nullptr);
    }
    PollLink(const PollLink&) = delete;
    PollLink& operator=(const PollLink&) = delete;
};

// ---------------------------------------------------------------------------
// The documents.

// A LogDeviceEvent request as the device audit sends it, with texts of a
// typical length; its sequence number is set before each send.
struct DeviceEventMessage {
    TiXmlDocument document;
    TiXmlElement* sequence = nullptr;

    DeviceEventMessage()
    {
        document.LinkEndChild(new TiXmlDeclaration("1.0", "utf-8", ""));
        auto* root = new TiXmlElement("brinmor");
        document.LinkEndChild(root);
        sequence = new TiXmlElement("sequenceID");
        sequence->SetAttribute("param", 0);
        root->LinkEndChild(sequence);
        auto* header = new TiXmlElement("header");
        header->SetAttribute("product", "vaultyne");
        header->SetAttribute("version", "1");
        root->LinkEndChild(header);
        auto* command = new TiXmlElement("command");
        command->SetAttribute("command", "LogDeviceEvent");
        root->LinkEndChild(command);
        auto* parameters = new TiXmlElement("parameters");
        auto* machine = new TiXmlElement("machineGUID");
        machine->SetAttribute("param", "{80CD3C69-88B7-4e0c-9C2B-3D0A32B87416}");
        parameters->LinkEndChild(machine);
        root->LinkEndChild(parameters);
        auto* update = new TiXmlElement("updateEvent");
        root->LinkEndChild(update);
        const char* const fields[][2] = {
            {"source", "Device Control"},
            {"type", "Warning"},
            {"message",
             "Access to the device 'Kestrel Flash 32GB USB Device' (USBSTOR\\DISK&VEN_KESTREL&PROD_FLASH_32GB"
             "&REV_1.00\\4C530001230811117253&0) was blocked: removable storage is read-only & audited"},
            {"userSID", "S-1-5-21-3623811015-3361044348-30300820-1013"},
            {"eventID", "11"},
            {"time", "1798239832000"},
            {"user", "CORP\\j.halloran"},
            {"device", "7e1f4c2a-93b5-4d0e-8a61-2f9c03d5b7e4"},
        };
        for (const auto& field : fields) {
            auto* element = new TiXmlElement(field[0]);
            element->LinkEndChild(new TiXmlText(field[1]));
            update->LinkEndChild(element);
        }
    }
};

std::string Printed(const TiXmlDocument& document)
{
    TiXmlPrinter printer;
    printer.SetIndent("\t");
    document.Accept(&printer);
    return printer.CStr();
}

int SequenceOfText(const char* text)
{
    const char* at = std::strstr(text, "<sequenceID param=\"");
    if (!at)
        Fail("a message without its sequence number");
    return std::atoi(at + std::strlen("<sequenceID param=\""));
}

int SequenceOfDocument(const TiXmlDocument& document)
{
    const TiXmlElement* root = document.FirstChildElement("brinmor");
    const TiXmlElement* sequence = root ? root->FirstChildElement("sequenceID") : nullptr;
    const char* param = sequence ? sequence->Attribute("param") : nullptr;
    return param ? std::atoi(param) : -1;
}

bool IsSuccess(const TiXmlDocument& reply)
{
    const TiXmlElement* root = reply.FirstChildElement("brinmor");
    const TiXmlElement* info = root ? root->FirstChildElement("errorInfo") : nullptr;
    const TiXmlElement* status = info ? info->FirstChildElement("status") : nullptr;
    const char* param = status ? status->Attribute("param") : nullptr;
    return param && std::strcmp(param, "XML_STATUS_SUCCESS") == 0;
}

// The management server's reply to a LogDeviceEvent, as text, the way the host gets it.
void WriteReply(char* buffer, size_t size, int sequence)
{
    std::snprintf(buffer, size,
                  "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<brinmor>\n\t<sequenceID param=\"%d\" />\n"
                  "\t<errorInfo>\n\t\t<status param=\"XML_STATUS_SUCCESS\" />\n\t</errorInfo>\n</brinmor>\n",
                  sequence);
}

// Its reply to a StoreDevice: success and the device's GUID.
void WriteStoreReply(char* buffer, size_t size, int sequence)
{
    std::snprintf(buffer, size,
                  "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<brinmor>\n\t<sequenceID param=\"%d\" />\n"
                  "\t<errorInfo>\n\t\t<status param=\"XML_STATUS_SUCCESS\" />\n\t</errorInfo>\n"
                  "\t<device>5d0c1e7a-2b64-4f39-9a8e-71c3f02d6b15</device>\n</brinmor>\n",
                  sequence);
}

bool IsStoreDevice(const char* text)
{
    return std::strstr(text, "command=\"StoreDevice\"") != nullptr;
}

// ---------------------------------------------------------------------------
// The host's side.

// Answers a ServerCommunicator the host's way: woken by the payload poll, it
// takes every message out (Lock, ReadMessage, FreeMessage, Unlock), then
// hands in the server's reply to each (Respond): a StoreDevice gets a device
// GUID, any other request success.
class ServerHost {
public:
    explicit ServerHost(ServerCommunicator& communicator)
        : m_communicator(communicator), m_link(m_poll.get()), m_thread([this] { Run(); })
    {
    }
    ~ServerHost()
    {
        SetEvent(m_stop.get());
        m_thread.Join();
    }
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    // Messages answered so far: StoreDevice requests (answered with a device
    // GUID), and all others (answered with success).
    long StoresAnswered() const { return m_stores.load(); }
    long OthersAnswered() const { return m_others.load(); }

private:
    void Run()
    {
        std::vector<Taken> taken;
        taken.reserve(1024);
        char reply[512];
        const HANDLE waits[] = {m_stop.get(), m_poll.get()};
        for (;;) {
            const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kStepWaitMs);
            if (woken == WAIT_OBJECT_0)
                return;
            if (woken != WAIT_OBJECT_0 + 1)
                Fail("the host thread was not prompted");
            m_communicator.Lock();
            char* text = nullptr;
            unsigned int length = 0;
            while (m_communicator.ReadMessage(&text, &length, true)) {
                taken.push_back({SequenceOfText(text), IsStoreDevice(text)});
                m_communicator.FreeMessage(text);
            }
            m_communicator.Unlock();
            for (const Taken& message : taken) {
                if (message.store) {
                    WriteStoreReply(reply, sizeof reply, message.sequence);
                    m_stores.fetch_add(1);
                } else {
                    WriteReply(reply, sizeof reply, message.sequence);
                    m_others.fetch_add(1);
                }
                m_communicator.Respond(reply);
            }
            taken.clear();
        }
    }

    struct Taken {
        int sequence;
        bool store;
    };

    ServerCommunicator& m_communicator;
    std::atomic<long> m_stores{0};
    std::atomic<long> m_others{0};
    orva::unique_event m_stop = NewEvent(true);
    orva::unique_event m_poll = NewEvent(false);
    PollLink m_link;
    Thread m_thread;
};

// Answers a KA_VORN_Communicator the host's way: woken by the payload poll,
// it takes one message at a time (LockMessage, UnlockMessage) and hands in
// its reply (SetResponse) until none is left.
class VornHost {
public:
    VornHost(KA_VORN_Communicator& communicator, Progress& answered)
        : m_communicator(communicator), m_answered(answered), m_link(m_poll.get()), m_thread([this] { Run(); })
    {
    }
    ~VornHost()
    {
        SetEvent(m_stop.get());
        m_thread.Join();
    }
    VornHost(const VornHost&) = delete;
    VornHost& operator=(const VornHost&) = delete;

private:
    void Run()
    {
        std::string forwarded;
        forwarded.reserve(4096);
        const HANDLE waits[] = {m_stop.get(), m_poll.get()};
        for (;;) {
            const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kStepWaitMs);
            if (woken == WAIT_OBJECT_0)
                return;
            if (woken != WAIT_OBJECT_0 + 1)
                Fail("the host thread was not prompted");
            for (;;) {
                const char* text = m_communicator.LockMessage();
                if (!text) {
                    m_communicator.UnlockMessage();
                    break;
                }
                forwarded.assign(text);
                m_communicator.UnlockMessage();
                m_communicator.SetResponse("<result status=\"0\"/>");
                m_answered.Add();
            }
        }
    }

    KA_VORN_Communicator& m_communicator;
    Progress& m_answered;
    orva::unique_event m_stop = NewEvent(true);
    orva::unique_event m_poll = NewEvent(false);
    PollLink m_link;
    Thread m_thread;
};

// One sender of LogDeviceEvent requests through SendWithResponse.
class DeviceEventSender {
public:
    explicit DeviceEventSender(std::atomic<int>& numbers) : m_numbers(numbers) {}

    void RoundTrip(ServerCommunicator& communicator)
    {
        const int number = m_numbers.fetch_add(1);
        m_message.sequence->SetAttribute("param", number);
        m_reply.Clear();
        if (!communicator.SendWithResponse(m_message.document, &m_reply, true))
            Fail("SendWithResponse got no reply");
        if (SequenceOfDocument(m_reply) != number || !IsSuccess(m_reply))
            Fail("SendWithResponse got another sender's reply");
    }

private:
    std::atomic<int>& m_numbers;
    DeviceEventMessage m_message;
    TiXmlDocument m_reply;
};

// ---------------------------------------------------------------------------
// The benchmarks. Each reports items (messages) per second; the reporter
// turns them into time per message.

// (a) The floor.
void Floor(benchmark::State& state)
{
    orva::unique_event ping = NewEvent(false);
    orva::unique_event pong = NewEvent(false);
    std::atomic<bool> stop{false};
    Thread echo([&] {
        for (;;) {
            if (WaitForSingleObject(ping.get(), kStepWaitMs) != WAIT_OBJECT_0)
                Fail("the echo thread got no ping");
            if (stop.load())
                return;
            SetEvent(pong.get());
        }
    });
    DeviceEventMessage message;
    for (auto _ : state) {
        SetEvent(ping.get());
        if (WaitForSingleObject(pong.get(), kStepWaitMs) != WAIT_OBJECT_0)
            Fail("the echo thread did not answer");
        TiXmlPrinter printer;
        printer.SetIndent("\t");
        message.document.Accept(&printer);
        TiXmlDocument parsed;
        parsed.Parse(printer.CStr(), nullptr, TIXML_ENCODING_UTF8);
        if (parsed.Error())
            Fail("the printed document does not parse");
        benchmark::DoNotOptimize(parsed.RootElement());
    }
    stop.store(true);
    SetEvent(ping.get());
    echo.Join();
    state.SetItemsProcessed(state.iterations());
}

// (b) One round trip per iteration, sent from the timing thread.
void SendWithResponse(benchmark::State& state)
{
    auto communicator = communicator_testing::NewServerCommunicator();
    std::atomic<int> numbers{1};
    ServerHost host(*communicator);
    DeviceEventSender sender(numbers);
    sender.RoundTrip(*communicator);  // the host thread is up
    for (auto _ : state)
        sender.RoundTrip(*communicator);
    state.SetItemsProcessed(state.iterations());
}

// (c) Sender threads sending round trips without pause; each iteration
// lasts until kBatch more are answered. The count of messages answered while
// the clock ran is the items.
void ConcurrentSenders(benchmark::State& state)
{
    const int senders = static_cast<int>(state.range(0));
    auto communicator = communicator_testing::NewServerCommunicator();
    std::atomic<int> numbers{1};
    std::atomic<bool> stop{false};
    Progress answered;
    std::atomic<int> started{0};
    orva::unique_event allStarted = NewEvent(true);
    ServerHost host(*communicator);
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < senders; ++i) {
        threads.push_back(std::make_unique<Thread>([&] {
            DeviceEventSender sender(numbers);
            sender.RoundTrip(*communicator);
            if (started.fetch_add(1) + 1 == senders)
                SetEvent(allStarted.get());
            while (!stop.load()) {
                sender.RoundTrip(*communicator);
                answered.Add();
            }
        }));
    }
    // Every sender has had its first reply before the clock starts.
    if (WaitForSingleObject(allStarted.get(), kStepWaitMs) != WAIT_OBJECT_0)
        Fail("the senders did not start");
    const long start = answered.Done();
    long target = Progress::NextBatchAfter(start);
    for (auto _ : state) {
        answered.WaitFor(target);
        target += kBatch;
    }
    const long end = answered.Done();
    stop.store(true);
    for (auto& thread : threads)
        thread->Join();
    state.SetItemsProcessed(end - start);
}

// (d) Queued sends, kBatch per iteration, each taken and answered by the host thread.
void QueuedSends(benchmark::State& state)
{
    KA_VORN_Communicator communicator;
    Progress answered;
    VornHost host(communicator, answered);
    DeviceEventMessage message;
    const std::string text = Printed(message.document);
    long target = 0;
    for (auto _ : state) {
        for (long i = 0; i < kBatch; ++i)
            communicator.SendMessageAndDoNotWaitForReply(text.c_str());
        target += kBatch;
        answered.WaitFor(target);
    }
    if (answered.Done() != target)
        Fail("a queued message was handed out twice");
    state.SetItemsProcessed(target);
}

// (e) The Lurn text: events composed one by one (each under its own hold of
// the lock, as a recorder composes), then one take, against the same texts
// appended to a std::wstring.

// One device event of typical length, with metacharacters to escape.
struct LurnEvent {
    const wchar_t* source = L"DEVICEMANAGER";
    const wchar_t* type = L"Warning";
    const wchar_t* message =
        L"Access to the device 'Kestrel Flash 32GB USB Device' (USBSTOR\\DISK&VEN_KESTREL&PROD_FLASH_32GB"
        L"&REV_1.00\\4C530001230811117253&0) was blocked: removable storage is read-only & audited";
    DWORD eventID = 11;
    int time = 1798239832;
    DWORD removal = 0;
    const wchar_t* Enumerator = L"USBSTOR";
    const wchar_t* user = L"CORP\\j.halloran";
    const wchar_t* classGUID = L"{4d36e967-e325-11ce-bfc1-08002be10318}";
    const wchar_t* description = L"Disk drive";
    const wchar_t* Manufacturer = L"(Standard disk drives)";
    const wchar_t* Friendly = L"Kestrel Flash 32GB USB Device";
    const wchar_t* compatible = L"USBSTOR\\Disk USBSTOR\\RAW GenDisk";
    const wchar_t* InstanceID = L"USBSTOR\\DISK&VEN_KESTREL&PROD_FLASH_32GB&REV_1.00\\4C530001230811117253&0";
    const wchar_t* MBRState = L"1";
    const wchar_t* InternalState = L"0";
    const wchar_t* version = L"4";
};

void ComposeLurnEvents(const LurnEvent& e, long count)
{
    const LurnIdentity identity = ReadLurnIdentity();
    for (long i = 0; i < count; ++i) {
        LurnLockHold hold;
        ComposeMesageToLurn(identity, e.source, e.type, e.message, e.eventID, e.time, e.removal, e.Enumerator, e.user,
                            e.classGUID, e.description, e.Manufacturer, e.Friendly, e.compatible, e.InstanceID,
                            e.MBRState, e.InternalState, e.version);
    }
}

// The pieces of the Lurn text of count events, escaped beforehand, appended
// to a std::wstring: what composing costs at the least.
class LurnPieces {
public:
    explicit LurnPieces(const LurnEvent& e)
    {
        const LurnIdentity identity = ReadLurnIdentity();
        m_header = {
            L"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<brinmor>\n<header product=\"vaultyne\" version=\"",
            Escaped(e.version),
            L"\" />\n<command command=\"LogClientEvent\" />\n<parameters>\n<machineGUID param =\"",
            Escaped(identity.machineGUID.c_str()),
            L"\" />\n</parameters>\n",
        };
        m_event = {
            L"<event>\n\t<source>",
            Escaped(e.source),
            L"</source>\n\t<type>",
            Escaped(e.type),
            L"</type>\n\t<message>",
            Escaped(e.message),
            L"</message>\n\t<userSID>",
            Escaped(identity.userSid.c_str()),
            L"</userSID>\n\t<eventID>",
            std::to_wstring(e.eventID),
            L"</eventID>\n\t<time>",
            std::to_wstring(static_cast<unsigned int>(e.time)),
            L"</time>\n\t<removal>",
            std::to_wstring(e.removal),
            L"</removal>\n\t<Enumerator>",
            Escaped(e.Enumerator),
            L"</Enumerator>\n\t<user>",
            Escaped(e.user),
            L"</user>\n\t<classGUID>",
            Escaped(e.classGUID),
            L"</classGUID>\n\t<description>",
            Escaped(e.description),
            L"</description>\n\t<Manufacturer>",
            Escaped(e.Manufacturer),
            L"</Manufacturer>\n\t<Friendly>",
            Escaped(e.Friendly),
            L"</Friendly>\n\t<compatible>",
            Escaped(e.compatible),
            L"</compatible>\n\t<InstanceID>",
            Escaped(e.InstanceID),
            L"</InstanceID>\n\t<MBRState>",
            Escaped(e.MBRState),
            L"</MBRState>\n\t<InternalState>",
            Escaped(e.InternalState),
            L"</InternalState>\n</event>\n",
        };
        // The composer writes the flag in binary digits: the same text for 0 and 1 only.
        if (e.removal > 1)
            Fail("a removal flag the pieces cannot write");
    }

    void AppendTo(std::wstring& out, long count) const
    {
        for (const std::wstring& piece : m_header)
            out += piece;
        for (long i = 0; i < count; ++i)
            for (const std::wstring& piece : m_event)
                out += piece;
        out += L"</brinmor>\n";
    }

private:
    static std::wstring Escaped(const wchar_t* text)
    {
        std::wstring escaped;
        AppendXmlEscaped(escaped, text);
        return escaped;
    }

    std::vector<std::wstring> m_header;
    std::vector<std::wstring> m_event;
};

// How the composed text is taken: as the wide text it is composed in (a
// BSTR), or converted to UTF-8 into a BlyStr.
enum LurnTake : long { kTakeWide = 0, kTakeUtf8 = 1 };

// Takes the Lurn text; its length in characters (wide) or bytes (UTF-8), 0
// when there was none. The taken text goes with the call.
unsigned int TakeLurnText(long take)
{
    if (take == kTakeUtf8) {
        BlyStr taken;
        return COM_GetLurnMessageAsBlyStr(&taken);
    }
    BSTR out = nullptr;
    const unsigned int length = COM_GetLurnMessage(&out);
    CComBSTR owner;
    owner.Attach(out);
    return length;
}

// The text composed and taken is the baseline's text, in both forms.
void CheckLurnTexts(const LurnEvent& e, const LurnPieces& pieces)
{
    CreateLurnLockIfPending();
    if (lurnMessage.Length() != 0)
        Fail("the Lurn text was not empty before the benchmark");
    std::wstring expected;
    pieces.AppendTo(expected, 3);
    ComposeLurnEvents(e, 3);
    BSTR out = nullptr;
    COM_GetLurnMessage(&out);
    CComBSTR wide;
    wide.Attach(out);
    if (!wide || expected != std::wstring(wide.m_str, wide.Length()))
        Fail("the composed Lurn text is not the text of its pieces");
    ComposeLurnEvents(e, 3);
    BlyStr taken;
    COM_GetLurnMessageAsBlyStr(&taken);
    const Utf8String utf8 = Utf8FromWide(expected);
    if (static_cast<size_t>(taken.GetLength()) != utf8.size() ||
        std::memcmp(taken.c_str(), utf8.data(), utf8.size()) != 0)
        Fail("the Lurn text taken as UTF-8 is not the text of its pieces");
}

// The Lurn text of a number of events composed and taken, its length checked.
class LurnComposer {
public:
    LurnComposer(long events, long take) : m_events(events), m_take(take)
    {
        CheckLurnTexts(m_event, LurnPieces(m_event));
        std::wstring expected;
        LurnPieces(m_event).AppendTo(expected, events);
        m_length = take == kTakeUtf8 ? Utf8FromWide(expected).size() : expected.size();
    }

    void operator()() const
    {
        ComposeLurnEvents(m_event, m_events);
        // An event that could not be appended is left out: the length tells.
        if (TakeLurnText(m_take) != m_length)
            Fail("the Lurn text taken is not the text of every event composed");
    }

private:
    LurnEvent m_event;
    long m_events;
    long m_take;
    size_t m_length = 0;
};

// The same texts appended to a std::wstring.
class LurnAppender {
public:
    explicit LurnAppender(long events) : m_events(events), m_pieces(LurnEvent()) {}

    void operator()() const
    {
        std::wstring text;
        m_pieces.AppendTo(text, m_events);
        benchmark::DoNotOptimize(text.data());
    }

private:
    long m_events;
    LurnPieces m_pieces;
};

double SecondsOf(const std::function<void()>& call)
{
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    call();
    QueryPerformanceCounter(&end);
    return static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The two sides of each Lurn figure alternate within every iteration, so
// that both meet the same load of the machine; the figure is the counter
// "ratio".

// Composing and one take (the take: the argument) against the appends.
void LurnCompose(benchmark::State& state)
{
    const LurnComposer compose(kLurnEvents, static_cast<long>(state.range(0)));
    const LurnAppender append(kLurnEvents);
    double composing = 0;
    double appending = 0;
    for (auto _ : state) {
        composing += SecondsOf(compose);
        appending += SecondsOf(append);
    }
    state.counters["ratio"] = composing / appending;
}

// Ten times the events against the events ten times over: composing and one
// wide take (argument 0), or the appends (1).
void LurnLinearity(benchmark::State& state)
{
    std::function<void()> large, small;
    if (state.range(0) != 0) {
        large = LurnAppender(10 * kLurnEvents);
        small = LurnAppender(kLurnEvents);
    } else {
        large = LurnComposer(10 * kLurnEvents, kTakeWide);
        small = LurnComposer(kLurnEvents, kTakeWide);
    }
    double largeSeconds = 0;
    double smallSeconds = 0;
    for (auto _ : state) {
        largeSeconds += SecondsOf(large);
        smallSeconds += SecondsOf([&] {
            for (int i = 0; i < 10; ++i)
                small();
        });
    }
    state.counters["ratio"] = 10.0 * largeSeconds / smallSeconds;
}

// (f) One device event under server version 3, of a device the server has
// stored already, with the host thread answering: one LogDeviceEvent round
// trip each.
void DeviceEventV3(benchmark::State& state)
{
    ServerCommunicator* communicator = GetServerCommunicatorInstance();
    if (!communicator)
        Fail("no ServerCommunicator");
    const int versionBefore = GetServerVersion();
    SetServerVersion(3);
    const LurnEvent e;
    // Each event comes more than 60 s after the one before, in every run of
    // the benchmark: never a repeat. The device is stored by the first event
    // of the first run.
    static int time = 1000;
    static bool stored = false;
    const auto audit = [&] {
        LOG_VornAuditDevice(time, e.eventID, e.type, e.message, static_cast<int>(e.removal), e.Enumerator, nullptr,
                            e.classGUID, e.description, e.Manufacturer, e.Friendly, e.compatible, e.InstanceID,
                            e.MBRState, e.InternalState);
        time += 61;
    };
    {
        ServerHost host(*communicator);
        const long stores = stored ? 0 : 1;
        audit();  // the host thread is up, the device stored
        stored = true;
        if (host.StoresAnswered() != stores || host.OthersAnswered() != 1) {
            std::fprintf(stderr, "orva_bench: %ld StoreDevice and %ld other requests answered\n", host.StoresAnswered(),
                         host.OthersAnswered());
            Fail("the first device event was not stored and sent");
        }
        for (auto _ : state)
            audit();
        const long sent = host.OthersAnswered() - 1;
        if (host.StoresAnswered() != stores || sent != static_cast<long>(state.iterations()))
            Fail("a device event was stored again or not sent");
    }
    SetServerVersion(versionBefore);
    state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------
// Reporting.

// The console table, and the time per message or the counter "ratio" of
// each benchmark (the median when there are repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            const auto items = run.counters.find("items_per_second");
            const auto ratio = run.counters.find("ratio");
            const bool hasItems = items != run.counters.end() && items->second.value > 0;
            const bool hasRatio = ratio != run.counters.end() && ratio->second.value > 0;
            if (!hasItems && !hasRatio)
                continue;
            Figure& figure = m_figures[run.run_name.function_name];
            if (figure.fromMedian && !median)
                continue;
            figure.secondsPerMessage = hasItems ? 1.0 / items->second.value : -1.0;
            figure.ratio = hasRatio ? ratio->second.value : -1.0;
            figure.fromMedian = median;
        }
    }

    // Seconds per message, or a negative value when the benchmark did not run.
    double SecondsPerMessage(const std::string& name) const
    {
        const auto found = m_figures.find(name);
        return found == m_figures.end() ? -1.0 : found->second.secondsPerMessage;
    }

    // The counter "ratio", or a negative value when the benchmark did not run.
    double Ratio(const std::string& name) const
    {
        const auto found = m_figures.find(name);
        return found == m_figures.end() ? -1.0 : found->second.ratio;
    }

private:
    struct Figure {
        double secondsPerMessage = -1.0;
        double ratio = -1.0;
        bool fromMedian = false;
    };
    std::map<std::string, Figure> m_figures;
};

// Ends the process when the whole run takes longer than its limit.
unsigned __stdcall Watchdog(void* limitSeconds)
{
    const DWORD limit = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(limitSeconds));
    Sleep(limit * 1000);
    std::fprintf(stderr, "orva_bench: the run took longer than %lu s\n", static_cast<unsigned long>(limit));
    Fail("time limit");
}

void StartWatchdog()
{
    DWORD limit = kDefaultRunLimitS;
    if (const char* text = std::getenv("ORVA_BENCH_TIMEOUT_S"))
        if (std::atoi(text) > 0)
            limit = static_cast<DWORD>(std::atoi(text));
    const uintptr_t thread = _beginthreadex(nullptr, 0, &Watchdog,
                                            reinterpret_cast<void*>(static_cast<UINT_PTR>(limit)), 0, nullptr);
    if (!thread)
        Fail("no watchdog thread");
    CloseHandle(reinterpret_cast<HANDLE>(thread));  // it runs on until the process ends
}

}  // namespace

int main(int argc, char** argv)
{
    StartWatchdog();
    communicator_testing::SetServerCommunicatorReplyWait(kReplyWaitMs);
    communicator_testing::SetVornCommunicatorReplyWait(kReplyWaitMs);

    benchmark::RegisterBenchmark("floor", &Floor)->UseRealTime();
    benchmark::RegisterBenchmark("send_with_response", &SendWithResponse)->UseRealTime();
    for (int senders : {1, 8, 64}) {
        const std::string name = "round_trip_" + std::to_string(senders);
        benchmark::RegisterBenchmark(name.c_str(), &ConcurrentSenders)->Arg(senders)->ArgName("senders")->UseRealTime();
    }
    benchmark::RegisterBenchmark("queued_send", &QueuedSends)->UseRealTime();
    // The Lurn figures depend on the memory traffic of the whole machine: the
    // median of several runs each.
    const auto lurn = [](benchmark::internal::Benchmark* b) {
        b->Repetitions(kLurnRepetitions)->ReportAggregatesOnly(true)->UseRealTime();
    };
    lurn(benchmark::RegisterBenchmark("lurn_compose", &LurnCompose)->Arg(kTakeWide));
    lurn(benchmark::RegisterBenchmark("lurn_compose_linearity", &LurnLinearity)->Arg(0));
    lurn(benchmark::RegisterBenchmark("lurn_append_linearity", &LurnLinearity)->Arg(1));
    lurn(benchmark::RegisterBenchmark("lurn_compose_utf8", &LurnCompose)->Arg(kTakeUtf8));
    benchmark::RegisterBenchmark("device_event_v3", &DeviceEventV3)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double floor = reporter.SecondsPerMessage("floor");
    if (floor <= 0) {
        std::fprintf(stderr, "orva_bench: the floor was not measured\n");
        return 1;
    }
    int missing = 0;
    for (const char* name : {"round_trip_1", "round_trip_8", "round_trip_64", "queued_send"}) {
        const double perMessage = reporter.SecondsPerMessage(name);
        if (perMessage <= 0) {
            std::fprintf(stderr, "orva_bench: %s was not measured\n", name);
            ++missing;
            continue;
        }
        std::printf("ratio %s %.2f\n", name, perMessage / floor);
    }
    // Composing against the same texts appended; the cost of ten times the
    // events against the cost of the events, and the same for the appends
    // alone: what the memory of the machine makes of ten times the text.
    for (const char* name : {"lurn_compose", "lurn_compose_linearity", "lurn_append_linearity", "lurn_compose_utf8"}) {
        const double ratio = reporter.Ratio(name);
        if (ratio <= 0) {
            std::fprintf(stderr, "orva_bench: %s was not measured\n", name);
            ++missing;
            continue;
        }
        std::printf("ratio %s %.2f\n", name, ratio);
    }
    const double deviceEvent = reporter.SecondsPerMessage("device_event_v3");
    if (deviceEvent > 0) {
        std::printf("ratio device_event_v3 %.2f\n", deviceEvent / floor);
    } else {
        std::fprintf(stderr, "orva_bench: device_event_v3 was not measured\n");
        ++missing;
    }
    std::fflush(stdout);
    return missing ? 1 : 0;
}
