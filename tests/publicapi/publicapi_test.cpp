// A host built against the hosts' header and OrvaclientCOM.lib only, as the
// suite's service is: every export and every public method of both classes,
// called through the loaded DLL, with no framework server registered.
#include <orvaclientcom.h>

#include <gtest/gtest.h>
#include <process.h>
#include <tinyxml.h>

#include "support/wait_until.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bounds both the wait for a thread to finish and the polling for a message.
constexpr DWORD kLimitMs = 20000;

// Runs fn on a Win32 thread; Join waits a bounded time.
class HostThread {
public:
    template <typename Fn>
    explicit HostThread(Fn fn) : fn_(new Fn(std::move(fn)))
    {
        run_ = [](void* p) { (*static_cast<Fn*>(p))(); };
        destroy_ = [](void* p) { delete static_cast<Fn*>(p); };
        // Started last, because the new thread may read run_ and fn_ at once. It receives this
        // object's address, so the object can be neither copied nor moved.
        handle_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &HostThread::Main, this, 0, nullptr));
    }
    ~HostThread()
    {
        if (handle_) {
            // Waits without a limit, even after Join has timed out, because the thread still uses
            // fn_ and whatever it captured by reference. Variables captured that way must be
            // declared before the HostThread so that they outlive it.
            WaitForSingleObject(handle_, INFINITE);
            CloseHandle(handle_);
        }
        destroy_(fn_);
    }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;
    // False if the thread never started or is still running after the limit. The handle stays open
    // for the destructor in either case.
    bool Join() { return handle_ && WaitForSingleObject(handle_, kLimitMs) == WAIT_OBJECT_0; }

private:
    // _beginthreadex requires this calling convention and signature, so a static member recovers
    // the object from the argument.
    static unsigned __stdcall Main(void* self)
    {
        auto* thread = static_cast<HostThread*>(self);
        thread->run_(thread->fn_);
        return 0;
    }
    void* fn_;
    void (*run_)(void*);
    void (*destroy_)(void*);
    HANDLE handle_ = nullptr;
};

// Takes the first message of the server communicator the host's way.
std::string ReadOneMessage(ServerCommunicator& communicator, bool markSent)
{
    // An empty result means that no message was handed out. The text is copied by its length
    // before FreeMessage gives the buffer back, and the whole exchange stays between Lock and
    // Unlock.
    std::string text;
    communicator.Lock();
    char* message = nullptr;
    unsigned int length = 0;
    if (communicator.ReadMessage(&message, &length, markSent)) {
        text.assign(message, length);
        communicator.FreeMessage(message);
    }
    communicator.Unlock();
    return text;
}

// Waits until a message is there to read (a sender on another thread).
std::string AwaitMessage(ServerCommunicator& communicator)
{
    std::string text;
    orva::test::WaitUntil(
        [&] {
            text = ReadOneMessage(communicator, true);
            return !text.empty();
        },
        kLimitMs);
    return text;
}

// The reply document for a message text: its header, and one element.
TiXmlDocument ReplyTo(const std::string& message, const char* status)
{
    TiXmlDocument parsed;
    parsed.Parse(message.c_str(), nullptr, TIXML_ENCODING_UTF8);
    TiXmlDocument reply;
    reply.InsertEndChild(TiXmlDeclaration("1.0", "utf-8", ""));
    TiXmlElement root("brinmor");
    // Null when the text has no root element or no sequenceID; the reply is then built without one
    // and names no message.
    const TiXmlElement* header = parsed.RootElement() ? parsed.RootElement()->FirstChildElement("sequenceID") : nullptr;
    // InsertEndChild stores a clone, so the reply keeps its header after the parsed document is
    // gone. Copying the sequenceID unchanged is what ties the reply to its message.
    if (header)
        root.InsertEndChild(*header);
    TiXmlElement answer("status");
    answer.SetAttribute("param", status);
    root.InsertEndChild(answer);
    reply.InsertEndChild(root);
    return reply;
}

std::string Print(const TiXmlDocument& document)
{
    TiXmlPrinter printer;
    document.Accept(&printer);
    return printer.CStr();
}

// Takes every message that waits on a communicator, answering each.
int DrainVorn(KA_VORN_Communicator& communicator, std::string* last = nullptr)
{
    int taken = 0;
    for (;;) {
        const char* text = communicator.LockMessage();
        // The text is copied while the lock is held. When nothing waits, last keeps its earlier
        // value.
        if (text && last)
            *last = text;
        // The unlock is paired with every LockMessage, including one that returned null, so the
        // function never returns with the message still locked.
        communicator.UnlockMessage();
        if (!text)
            return taken;
        // Each message is answered before the next is asked for, since a message that has not been
        // answered can be handed out again.
        communicator.SetResponse("<ok/>");
        ++taken;
    }
}

// Referenced, never called: the library's one ServerCommunicator is never
// destroyed, yet its exported destructor links.
[[maybe_unused]] void DestroyServerCommunicator(ServerCommunicator* communicator)
{
    communicator->~ServerCommunicator();
}

// The names of the DLL's C exports (the C++ ones are mangled: "_Z...").
std::vector<std::string> CExportsOf(HMODULE module)
{
    // A module handle is the address at which the image is mapped. The offsets in its headers are
    // relative to that address, so each one is added to base.
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // Reads the 32-bit header layout, so this works only in a 32-bit build, where the loaded DLL
    // is 32-bit as well.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
    std::vector<std::string> found;
    // Walks the name table only, so an export that has just an ordinal would not be listed.
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
        const std::string name = reinterpret_cast<const char*>(base + names[i]);
        // For example "COM_Init" is kept, while a name beginning "_ZN" is left out.
        if (name.compare(0, 2, "_Z") != 0)
            found.push_back(name);
    }
    // Sorted so that the caller can compare the whole list with its own sorted one.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// Every C export of the DLL is one that the header declares and this host
// calls: an export added without them fails here.
TEST(PublicApi, TheHeaderKnowsEveryCExport)
{
    // The comparison works in both directions: a name listed here that the DLL no longer exports
    // fails the test as well.
    std::vector<std::string> known = {"COM_Init",
                                      "COM_InitClient",
                                      "GetServerVersion",
                                      "SetServerVersion",
                                      "GetGenerateKelmNotRunningReport",
                                      "SetGenerateKelmNotRunningReport",
                                      "COM_NotifyVornAdaptorForRunning",
                                      "COM_StopVornAdaptor",
                                      "COM_InitServer",
                                      "COM_UnregisterServer",
                                      "COM_TriggerSync",
                                      "COM_GetActivations",
                                      "COM_GetPolicyContent",
                                      "LOG_VornAuditTOLVEvent",
                                      "LOG_VornRecordKAEvent",
                                      "LOG_VornRecordGenericEvent",
                                      "LOG_SetMachineGUID",
                                      "LOG_SetUserSid",
                                      "LOG_commitLog",
                                      "ka_daily_telemetry_str",
                                      "COM_GetVORNCommunicator",
                                      "COM_GetServerCommunicator",
                                      "GetServerCommunicatorInstance",
                                      "COM_RecordDeviceToLurn",
                                      "COM_RecordUlvikEventToLurn",
                                      "COM_GetLurnMessage",
                                      "COM_GetLurnMessageAsBlyStr",
                                      "LOG_VornAuditDevice",
                                      "SendBlySettings",
                                      "FreeBlySettingsResponse"};
    std::sort(known.begin(), known.end());
    // The host is linked to the DLL, so it is already loaded. This call adds no reference, and
    // nothing has to be freed.
    const HMODULE library = GetModuleHandleW(L"OrvaclientCOM.dll");
    ASSERT_NE(library, nullptr) << "the host links the DLL at load";
    EXPECT_EQ(CExportsOf(library), known);
}

TEST(PublicApi, SetUpExports)
{
    COM_Init();
    COM_Init();  // a second call creates nothing again
    const CLSID nobody = {0x1b9f0d8e, 0x51c4, 0x4f6e, {0x9b, 0x2a, 0x70, 0x11, 0x3c, 0x5d, 0x8e, 0x01}};
    EXPECT_FALSE(COM_InitClient(&nobody)) << "no class of that id is registered";

    // Expects the starting value, so no earlier test may leave a version set. The value belongs to
    // the library and not to an object, which is why it is put back to 0 below.
    EXPECT_EQ(GetServerVersion(), 0);
    SetServerVersion(2);
    EXPECT_EQ(GetServerVersion(), 2);
    SetServerVersion(0);

    EXPECT_FALSE(GetGenerateKelmNotRunningReport());
    SetGenerateKelmNotRunningReport(true);
    EXPECT_TRUE(GetGenerateKelmNotRunningReport());
    // Put back because the adaptor test at the end depends on this flag.
    SetGenerateKelmNotRunningReport(false);
}

TEST(PublicApi, AuditRecordExportsWithoutAServer)
{
    // No audit-log queue can be opened: the records report the failure.
    EXPECT_LT(LOG_VornAuditTOLVEvent("a", "b", 0, "c", "d", 1234), 0);
    EXPECT_LT(LOG_VornRecordKAEvent(1, "source", "text", 2, 3), 0);
    EXPECT_EQ(LOG_VornRecordGenericEvent(), S_OK);
    const std::string tooLong(65536, 'x');
    // E_INVALIDARG is itself negative, so the exact comparison is needed to tell a rejected
    // argument from the queue failures above.
    EXPECT_EQ(LOG_VornAuditTOLVEvent(tooLong.c_str(), "", 0, "", "", 0), E_INVALIDARG);
    // These two setters report 1 for a value taken and 0 for null, unlike the record calls, where
    // a negative result means failure.
    EXPECT_EQ(LOG_SetMachineGUID("{01234567-89ab-cdef-0123-456789abcdef}"), 1);
    EXPECT_EQ(LOG_SetUserSid(L"S-1-5-21-1-2-3-1001"), 1);
    EXPECT_EQ(LOG_SetMachineGUID(nullptr), 0);
    EXPECT_EQ(LOG_SetUserSid(nullptr), 0);
    EXPECT_EQ(LOG_commitLog(), 0) << "nothing to commit without a queue";
}

TEST(PublicApi, TelemetryExport)
{
    const int result = ka_daily_telemetry_str("PublicApi", "smoke");
    // The outcome depends on the machine, so any of these four results passes; the value is
    // printed if another one comes back.
    EXPECT_TRUE(result == 0 || result == 1114 || result == 120 || result == 574) << result;
}

TEST(PublicApi, CommunicatorsAreHandedOut)
{
    KA_VORN_Communicator* vorn = COM_GetVORNCommunicator();
    ASSERT_NE(vorn, nullptr);
    // Repeated calls must return the same object, because the later tests fetch the pointer again
    // and expect to share one queue with the exports.
    EXPECT_EQ(COM_GetVORNCommunicator(), vorn);
    ServerCommunicator* server = COM_GetServerCommunicator();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(COM_GetServerCommunicator(), server);
    EXPECT_EQ(GetServerCommunicatorInstance(), server);
}

TEST(PublicApi, LurnExportsQueueOnTheGlobalCommunicator)
{
    KA_VORN_Communicator& vorn = *COM_GetVORNCommunicator();
    // Earlier tests may have left messages on this shared object; emptying it first makes the
    // counts of 1 below exact.
    DrainVorn(vorn);

    // The friendly name holds markup characters on purpose: "<&>" has to arrive as "&lt;&amp;&gt;"
    // or the message would not be well-formed XML.
    EXPECT_EQ(COM_RecordDeviceToLurn(L"type", L"message", 11, 1700000000, 0, L"USB", L"user", L"{guid}", L"description",
                                     L"maker", L"friendly <&>", L"compatible", L"USB\\VID_1", L"mbr", L"internal",
                                     L"1.0"),
              0);
    std::string text;
    EXPECT_EQ(DrainVorn(vorn, &text), 1);
    EXPECT_NE(text.find("<brinmor"), std::string::npos) << text;
    EXPECT_NE(text.find("friendly &lt;&amp;&gt;"), std::string::npos) << text;

    EXPECT_EQ(COM_RecordUlvikEventToLurn(1, 2, L"reason", L"op", L"{guid}", L"friendly", L"compatible", L"id"), 0);
    EXPECT_EQ(DrainVorn(vorn, &text), 1);
    EXPECT_NE(text.find("UlvikEvent"), std::string::npos) << text;

    // One of the strings is null here; the call must still succeed and queue exactly one message.
    EXPECT_EQ(LOG_VornAuditDevice(1700000000, 11, L"type", L"message", 0, L"USB", nullptr, L"{guid}", L"description",
                                  L"maker", L"audited", L"compatible", L"USB\\VID_2", L"mbr", L"internal"),
              0);
    EXPECT_EQ(DrainVorn(vorn, &text), 1);
    EXPECT_NE(text.find("audited"), std::string::npos) << text;

    // The records took their own messages: nothing accumulates for the takes.
    BSTR bstr = nullptr;
    EXPECT_EQ(COM_GetLurnMessage(&bstr), 0u);
    EXPECT_EQ(bstr, nullptr);
    BlyStr host;
    EXPECT_EQ(COM_GetLurnMessageAsBlyStr(&host), 0u);
    EXPECT_TRUE(host.IsEmpty());
    // A missing target is accepted and reported as length 0.
    EXPECT_EQ(COM_GetLurnMessageAsBlyStr(nullptr), 0u);
}

// As the header says: a null text counts as empty, but a null InstanceID,
// MBRState or InternalState leaves its element out.
TEST(PublicApi, LurnNullTextsAsTheHeaderSays)
{
    KA_VORN_Communicator& vorn = *COM_GetVORNCommunicator();
    DrainVorn(vorn);
    const struct {
        const wchar_t* instanceID;
        const wchar_t* mbrState;
        const wchar_t* internalState;
        const char* expectedTail;
    } cases[] = {
        {nullptr, nullptr, nullptr, "</compatible>\n</event>\n"},
        {L"", nullptr, nullptr, "</compatible>\n\t<InstanceID></InstanceID>\n</event>\n"},
        {nullptr, L"", nullptr, "</compatible>\n\t<MBRState></MBRState>\n</event>\n"},
        {nullptr, nullptr, L"", "</compatible>\n\t<InternalState></InternalState>\n</event>\n"},
        {L"i", L"m", L"s",
         "</compatible>\n\t<InstanceID>i</InstanceID>\n\t<MBRState>m</MBRState>\n"
         "\t<InternalState>s</InternalState>\n</event>\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(COM_RecordDeviceToLurn(nullptr, nullptr, 11, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, c.instanceID, c.mbrState, c.internalState, nullptr),
                  0);
        std::string text;
        ASSERT_EQ(DrainVorn(vorn, &text), 1);
        EXPECT_NE(text.find("\t<type></type>\n\t<message></message>\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\t<Friendly></Friendly>\n\t<compatible>"), std::string::npos) << text;
        EXPECT_NE(text.find(c.expectedTail), std::string::npos) << c.expectedTail << " in\n" << text;
    }
}

TEST(PublicApi, HostBlyStrIsEmptyAndSharesByCount)
{
    BlyStr empty;
    EXPECT_EQ(empty.GetLength(), 0);
    EXPECT_STREQ(empty.c_str(), "");
    // Copying and assigning an empty string are tried separately because they go through different
    // members.
    BlyStr copy = empty;
    copy = empty;
    EXPECT_TRUE(copy.IsEmpty());
    // After Release the object is still usable and reads as an empty string.
    copy.Release();
    EXPECT_STREQ(static_cast<const char*>(copy), "");

    BlyStr text("settings");
    EXPECT_EQ(text.GetLength(), 8);
    {
        BlyStr shared = text;
        // Both sides are const char*, so EXPECT_EQ compares the addresses and not the characters.
        EXPECT_EQ(shared.c_str(), text.c_str()) << "a copy shares the block";
        // Giving the copy another value drops only its share of the block; the original must still
        // read "settings" after the copy is gone.
        shared = empty;
        EXPECT_TRUE(shared.IsEmpty());
    }
    EXPECT_STREQ(text.c_str(), "settings");
    EXPECT_TRUE(BlyStr(nullptr).IsEmpty());
}

TEST(PublicApi, SettingsTreeAnsweredTheHostsWay)
{
    ServerCommunicator& server = *COM_GetServerCommunicator();
    // The tree below stores the raw pointers from c_str, so these three strings must live until
    // the send has finished.
    BlyStr topName("policy");
    BlyStr levelName(".level");
    BlyStr childName("device");
    // The two children take different forms in the message: this one becomes the attribute
    // level="3" on its parent, without the leading dot, while the other becomes the element
    // <device />.
    BlySettings level = {levelName.c_str(), 1, nullptr, 3, nullptr, 0};
    BlySettings child = {childName.c_str(), 0, nullptr, 0, nullptr, 0};
    BlySettings* children[] = {&level, &child};
    BlySettings top = {topName.c_str(), 0, nullptr, 0, children, 2};

    // Starts as a non-null dummy so that the checks below can show that the call wrote the pointer
    // itself.
    char* out = reinterpret_cast<char*>(1);
    unsigned outLength = 0;
    int result = -1;
    // The call blocks until it is answered, so it runs on its own thread while this one plays the
    // host that reads and replies.
    HostThread sender([&] { result = SendBlySettings(&top, &out, &outLength); });
    const std::string got = AwaitMessage(server);
    EXPECT_NE(got.find("<policy level=\"3\">"), std::string::npos) << got;
    EXPECT_NE(got.find("<device />"), std::string::npos) << got;
    server.Respond(Print(ReplyTo(got, "stored")).c_str());
    // result, out and outLength are written by the sender, so they are read only after a
    // successful join.
    ASSERT_TRUE(sender.Join());
    EXPECT_EQ(result, 0);
    ASSERT_NE(out, nullptr);
    const std::string reply(out, outLength);
    // The buffer is also null-terminated, and the terminator is not counted in outLength.
    EXPECT_EQ(std::strlen(out), outLength);
    EXPECT_NE(reply.find("stored"), std::string::npos) << reply;
    // The library allocated the reply, so it goes back through the library's own function; reply
    // already holds a copy. Null is accepted as well.
    FreeBlySettingsResponse(out);
    FreeBlySettingsResponse(nullptr);
}

TEST(PublicApi, ServerCommunicatorTheHostsWay)
{
    ServerCommunicator& server = *COM_GetServerCommunicator();
    // Without a document there is nowhere to put a root element, so null comes back.
    EXPECT_EQ(server.PrepareMessageHeader(nullptr), nullptr);

    // Without Lock nothing is handed out.
    char* text = nullptr;
    unsigned int length = 0;
    // ReadOneMessage takes the lock itself, so this direct call is the one place that shows a read
    // being refused without it.
    EXPECT_FALSE(server.ReadMessage(&text, &length, true));
    EXPECT_EQ(text, nullptr);

    // A sent message is read once and leaves the list.
    TiXmlDocument message;
    // The returned root belongs to the document, so elements are added through it and it is not
    // deleted here.
    TiXmlElement* root = server.PrepareMessageHeader(&message);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "brinmor");
    root->InsertEndChild(TiXmlElement("ping"));
    EXPECT_TRUE(server.Send(message, false));
    const std::string sent = ReadOneMessage(server, false);
    EXPECT_NE(sent.find("<sequenceID param="), std::string::npos) << sent;
    EXPECT_NE(sent.find("<ping />"), std::string::npos) << sent;
    // The second read finds nothing, which shows that the first took the message off the list.
    EXPECT_EQ(ReadOneMessage(server, true), "");
    // Nothing is checked afterwards; the call shows only that the method links and returns.
    server.Update();

    // A waited-for message, answered with a document.
    {
        TiXmlDocument request;
        server.PrepareMessageHeader(&request)->InsertEndChild(TiXmlElement("question"));
        TiXmlDocument reply;
        // Declared before the thread, like request and reply, because the lambda holds references
        // to all three.
        bool answered = false;
        HostThread sender([&] { answered = server.SendWithResponse(request, &reply, true); });
        const std::string got = AwaitMessage(server);
        EXPECT_NE(got.find("<question />"), std::string::npos) << got;
        TiXmlDocument answer = ReplyTo(got, "first");
        // This overload takes a document and the next block uses the one for text; both find the
        // waiting sender through the sequenceID copied by ReplyTo.
        server.Respond(&answer);
        ASSERT_TRUE(sender.Join());
        EXPECT_TRUE(answered);
        EXPECT_NE(Print(reply).find("first"), std::string::npos) << Print(reply);
    }

    // And with text.
    {
        TiXmlDocument request;
        server.PrepareMessageHeader(&request);
        TiXmlDocument reply;
        bool answered = false;
        HostThread sender([&] { answered = server.SendWithResponse(request, &reply, false); });
        const std::string got = AwaitMessage(server);
        // Asserted because a reply built from an empty text would carry no sequenceID and would
        // leave the sender waiting.
        ASSERT_FALSE(got.empty());
        server.Respond(Print(ReplyTo(got, "second")).c_str());
        ASSERT_TRUE(sender.Join());
        EXPECT_TRUE(answered);
        EXPECT_NE(Print(reply).find("second"), std::string::npos) << Print(reply);
    }

    // Replies that are not XML or name no message change nothing.
    server.Respond("not xml");
    // Well-formed, but its number belongs to no message sent here, so no sender is woken and
    // nothing is added to the list.
    server.Respond("<brinmor><sequenceID param=\"999999\"/></brinmor>");
    EXPECT_EQ(ReadOneMessage(server, true), "");
}

TEST(PublicApi, VornCommunicatorOfTheHostsOwn)
{
    // Constructed, copied and destroyed by the host: the storage is the library's size.
    KA_VORN_Communicator vorn;
    EXPECT_EQ(vorn.LockMessage(), nullptr);
    vorn.UnlockMessage();
    EXPECT_EQ(vorn.LockResponse(), nullptr);
    vorn.UnlockResponse();

    vorn.SendMessageAndDoNotWaitForReply("first");
    vorn.SendMessageAndDoNotWaitForReply(nullptr);
    {
        KA_VORN_Communicator copy(vorn);
        std::string text;
        EXPECT_EQ(DrainVorn(copy, &text), 2) << "a copy takes the messages still waiting";
        KA_VORN_Communicator assigned;
        assigned = vorn;
        EXPECT_EQ(DrainVorn(assigned), 2);
    }

    const char* text = vorn.LockMessage();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "first");
    EXPECT_STREQ(vorn.LockMessage(), "first") << "a second lock hands out the same text";
    vorn.UnlockMessage();
    vorn.SetResponse("dropped");  // the reply of a queued message
    EXPECT_STREQ(vorn.LockMessage(), "");
    vorn.UnlockMessage();
    vorn.SetResponse("dropped too");
    EXPECT_EQ(vorn.LockMessage(), nullptr);
    vorn.UnlockMessage();

    // One sender waits; the host hands the message out and answers it.
    std::string reply;
    HostThread sender([&] {
        const char* got = vorn.SendMessageAndWaitForReply("question");
        if (got) {
            reply = got;
            vorn.UnlockResponse();
        }
    });
    std::string asked;
    orva::test::WaitUntil(
        [&] {
            const char* message = vorn.LockMessage();
            if (message)
                asked = message;
            vorn.UnlockMessage();
            return !asked.empty();
        },
        kLimitMs);
    EXPECT_EQ(asked, "question");
    vorn.SetResponse("answer");
    ASSERT_TRUE(sender.Join());
    EXPECT_EQ(reply, "answer");
    EXPECT_EQ(vorn.LockResponse(), nullptr) << "the sender's unlock emptied the response";
    vorn.UnlockResponse();
}

// Last: it leaves the adaptor stopped, after which no server object is made.
TEST(PublicApi, ExportLinkWithoutAFramework)
{
    // Test programs that register the framework's class do it while they hold
    // this mutex: holding it keeps the framework away for this test.
    const wchar_t* const kServerClass = L"{EE4930E4-BBF2-4578-9B1E-656C4FE111F7}";
    const std::wstring mutexName = std::wstring(L"Local\\OrvaVornStandinRegistration") + kServerClass;
    // Gives the mutex back on every way out of the test, including a failed ASSERT. Ownership is
    // tracked separately because only the owning thread may release a mutex, while the handle must
    // be closed in any case.
    struct Held {
        HANDLE mutex = nullptr;
        bool owned = false;
        ~Held()
        {
            if (owned)
                ReleaseMutex(mutex);
            if (mutex)
                CloseHandle(mutex);
        }
    } registrations;
    // Opens the mutex if another program has already created it; FALSE leaves ownership to the
    // wait below.
    registrations.mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
    ASSERT_NE(registrations.mutex, nullptr);
    const DWORD waited = WaitForSingleObject(registrations.mutex, 300000);
    // An abandoned mutex also counts as owned: its last holder ended without releasing it, and the
    // wait has passed it to this thread.
    registrations.owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    ASSERT_TRUE(registrations.owned);
    HKEY key = nullptr;
    const std::wstring keyName = std::wstring(L"CLSID\\") + kServerClass;
    // Checked only once the mutex is held, since before that another test program could still
    // register the class. Success stops the test, so no key is left open on the path that goes on.
    ASSERT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS)
        << "the framework's class is registered";

    SAFEARRAY* activations = nullptr;
    BSTR content = nullptr;
    EXPECT_EQ(COM_TriggerSync(), 1);
    EXPECT_EQ(COM_GetActivations(&activations), 1);
    EXPECT_EQ(COM_GetPolicyContent(30, 1, &content), 1);
    // The failed calls leave both output pointers null, so there is nothing to free.
    EXPECT_EQ(activations, nullptr);
    EXPECT_EQ(content, nullptr);
    EXPECT_EQ(COM_UnregisterServer(), 1) << "no server object";

    COM_StopVornAdaptor();  // no adaptor: nothing happens
    // While this flag is true the notification makes no adaptor; the same call is repeated with it
    // false to take the other path.
    SetGenerateKelmNotRunningReport(true);
    COM_NotifyVornAdaptorForRunning();  // makes none
    SetGenerateKelmNotRunningReport(false);
    COM_NotifyVornAdaptorForRunning();  // makes and starts it; it finds no framework
    COM_StopVornAdaptor();
    EXPECT_EQ(COM_InitServer(nullptr), E_INVALIDARG) << "after the stop no server object is made";
    // Gives the same result as before the adaptor ran, so starting and stopping it has left no
    // server object behind.
    EXPECT_EQ(COM_UnregisterServer(), 1);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Returned as the exit code, which is nonzero when any test has failed.
    return RUN_ALL_TESTS();
}
