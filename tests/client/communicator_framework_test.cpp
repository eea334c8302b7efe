// The two message carriers with the export link's server object set to the
// framework's stand-in: every queued message is announced once with the
// link's cookie, a failing or missing server loses no message, and many
// senders with one host thread get every message through exactly once and
// every waiting sender its own reply. The host thread wakes on the announces.
#include "client/communicator_testing.h"
#include "client/ka_vorn_communicator.h"
#include "client/module_state.h"
#include "client/payload_poll.h"
#include "client/servercommunicator.h"

#include "client/communicator_threads.h"
#include "client/management_host.h"
#include "support/background_call.h"
#include "support/standin_server.h"

#include "standins/vornserver/control.h"
#include "standins/vornserver/registration.h"

#include <atlsafe.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using communicator_test::JobThread;
using communicator_test::RunThreads;
using orva_test::BackgroundCall;

namespace {

// A class id of this test program's own for the stand-in.
const CLSID kClsid = {0x5b2f0c47, 0x18e3, 0x4d6a, {0x9f, 0x21, 0x6e, 0x0d, 0x4a, 0x83, 0xc2, 0x19}};
// Not 0, the value TearDown puts back, so that an announce carrying the link's cookie can be told
// from one without it.
constexpr DWORD kCookie = 7;

void SetExportLink(IVORNServer* server, DWORD cookie)
{
    PublishMainServer(server, cookie);
}

// The number a reply must repeat to reach its sender; empty when the document has no such element.
std::string SequenceOf(const TiXmlDocument& document)
{
    const TiXmlElement* root = document.FirstChildElement("brinmor");
    const TiXmlElement* sequence = root ? root->FirstChildElement("sequenceID") : nullptr;
    const char* param = sequence ? sequence->Attribute("param") : nullptr;
    return param ? param : "";
}

std::string ElementText(const TiXmlDocument& document, const char* name)
{
    const TiXmlElement* root = document.FirstChildElement("brinmor");
    const TiXmlElement* element = root ? root->FirstChildElement(name) : nullptr;
    return element && element->GetText() ? element->GetText() : "";
}

// Builds a message the way a sender does: the communicator writes the header and returns the root,
// and the payload goes below it. LinkEndChild takes ownership of the new nodes, so nothing is
// deleted here.
TiXmlDocument Message(ServerCommunicator& communicator, const std::string& payload)
{
    TiXmlDocument document;
    TiXmlElement* root = communicator.PrepareMessageHeader(&document);
    auto* element = new TiXmlElement("payload");
    element->LinkEndChild(new TiXmlText(payload.c_str()));
    root->LinkEndChild(element);
    return document;
}

size_t Announces()
{
    return vornstandin::CallsOf(L"TriggerPayloadPoll").size();
}

class ThroughFramework : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threads RunThreads and JobThread start do not initialise COM themselves. While this
        // thread keeps the multithreaded apartment alive they belong to it and can use the server
        // pointer.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(registration.Result(), S_OK);
        vornstandin::Reset();
        ASSERT_EQ(Activate(), S_OK);
        SetExportLink(server, kCookie);
        // A minute, so that a slow machine does not turn a late reply into a failed one. TearDown
        // sets both waits back to 0.
        communicator_testing::SetServerCommunicatorReplyWait(60000);
        communicator_testing::SetVornCommunicatorReplyWait(60000);
    }
    void TearDown() override
    {
        communicator_testing::SetServerCommunicatorReplyWait(0);
        communicator_testing::SetVornCommunicatorReplyWait(0);
        // The link is cleared before the reference is given up, so that no announce goes to a
        // released server. The release in turn must come before CoUninitialize; left to the
        // member's destructor, it would come after.
        SetExportLink(nullptr, 0);
        server.Release();
        vornstandin::Reset();
        CoUninitialize();
    }

    HRESULT Activate() { return orva_test::CreateStandinServer(kClsid, &server); }

    // Constructed with the fixture, so the class is registered before SetUp activates it, and
    // destroyed only after TearDown has released the server.
    vornstandin::ScopedServerRegistration registration{kClsid, vornstandin::ServerValue::InProcServer32};
    CComPtr<IVORNServer> server;
};

}  // namespace

TEST_F(ThroughFramework, EveryQueuedMessageIsAnnouncedOnceWithTheLinksCookie)
{
    auto communicator = communicator_testing::NewServerCommunicator();
    KA_VORN_Communicator vorn;

    EXPECT_TRUE(communicator->Send(Message(*communicator, "sent"), false));  // 1
    EXPECT_EQ(Announces(), 1u);
    TiXmlDocument reply;
    BackgroundCall<bool> waiting(
        [&] { return communicator->SendWithResponse(Message(*communicator, "w"), &reply, false); });
    ASSERT_TRUE(vornstandin::WaitForCalls(L"TriggerPayloadPoll", 2, 30000));
    EXPECT_EQ(device_test::TakeAllMessages(*communicator).size(), 2u);
    communicator->Respond("<brinmor><sequenceID param=\"2\" /><status>ok</status></brinmor>");
    ASSERT_TRUE(waiting.WaitFor(10000));
    EXPECT_TRUE(waiting.Get());
    EXPECT_EQ(Announces(), 2u);

    vorn.SendMessageAndDoNotWaitForReply("queued");
    EXPECT_EQ(Announces(), 3u);
    BackgroundCall<std::string> awaited([&] {
        const char* text = vorn.SendMessageAndWaitForReply("awaited");
        std::string got = text ? text : "<null>";
        if (text)
            vorn.UnlockResponse();
        return got;
    });
    ASSERT_TRUE(vornstandin::WaitForCalls(L"TriggerPayloadPoll", 4, 30000));
    for (int i = 0; i < 2; ++i) {
        const char* text = vorn.LockMessage();
        const std::string taken = text ? text : "";
        vorn.UnlockMessage();
        vorn.SetResponse(("re: " + taken).c_str());
    }
    ASSERT_TRUE(awaited.WaitFor(10000));
    EXPECT_EQ(awaited.Get(), "re: awaited");

    const auto announces = vornstandin::CallsOf(L"TriggerPayloadPoll");
    ASSERT_EQ(announces.size(), 4u);
    for (const auto& call : announces) {
        ASSERT_EQ(call.args.size(), 1u);
        EXPECT_EQ(call.args[0], L"7");
    }
}

TEST_F(ThroughFramework, AServerThatRefusesOrIsMissingLosesNoMessage)
{
    struct Case {
        const char* name;
        bool withServer;
        bool dead;
        // What TriggerServerPayloadPoll must return. Without a server that is 1, which is S_FALSE
        // and so still passes SUCCEEDED.
        HRESULT expected;
    } cases[] = {
        {"refusing server", true, false, E_ACCESSDENIED},
        {"dead server", true, true, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)},
        {"no server", false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vornstandin::Reset();
        // The dead row has withServer set as well, so dead is tested first.
        if (c.dead)
            vornstandin::Die();
        else if (c.withServer)
            vornstandin::FailMethod(L"TriggerPayloadPoll", E_ACCESSDENIED, -1);
        if (!c.withServer)
            SetExportLink(nullptr, kCookie);
        // The announce is checked on its own first. The sends below then show that its failure
        // does not reach the sender and the message stays in the queue.
        EXPECT_EQ(TriggerServerPayloadPoll(), c.expected);

        auto communicator = communicator_testing::NewServerCommunicator();
        EXPECT_TRUE(communicator->Send(Message(*communicator, "kept"), false));
        const auto texts = device_test::TakeAllMessages(*communicator);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("kept"), std::string::npos);

        KA_VORN_Communicator vorn;
        vorn.SendMessageAndDoNotWaitForReply("kept too");
        const char* text = vorn.LockMessage();
        EXPECT_STREQ(text ? text : "", "kept too");
        vorn.UnlockMessage();

        // The rows share the fixture's server and link, so each puts back what it changed.
        if (c.dead)
            vornstandin::ComeBack();
        SetExportLink(server, kCookie);
    }
}

TEST_F(ThroughFramework, ManySendersOneHostThreadServerCommunicator)
{
    constexpr int kSenders = 16;
    constexpr int kEach = 12;  // every third message is sent without waiting
    auto communicator = communicator_testing::NewServerCommunicator();

    std::map<std::string, int> seen;
    std::atomic<bool> hostFailed{false};
    JobThread host;
    auto hostJob = host.Post([&] {
        size_t taken = 0;
        const size_t total = kSenders * kEach;
        while (taken < total) {
            if (!vornstandin::WaitForCalls(L"TriggerPayloadPoll", static_cast<int>(taken) + 1, 30000)) {
                hostFailed = true;
                return;
            }
            for (const std::string& text : device_test::TakeAllMessages(*communicator)) {
                ++taken;
                TiXmlDocument message;
                message.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
                const std::string payload = ElementText(message, "payload");
                ++seen[payload];
                if (payload.rfind("w-", 0) == 0) {
                    const std::string reply =
                        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><brinmor><sequenceID param=\"" +
                        SequenceOf(message) + "\" /><echo>" + payload + "</echo></brinmor>";
                    communicator->Respond(reply.c_str());
                }
            }
        }
    });

    std::atomic<int> wrongReplies{0};
    ASSERT_TRUE(RunThreads(kSenders, [&](int sender) {
        for (int i = 0; i < kEach; ++i) {
            const bool waits = i % 3 != 2;
            const std::string payload = (waits ? "w-" : "s-") + std::to_string(sender) + "-" + std::to_string(i);
            const TiXmlDocument message = Message(*communicator, payload);
            if (!waits) {
                communicator->Send(message, false);
                continue;
            }
            TiXmlDocument reply;
            if (!communicator->SendWithResponse(message, &reply, false) || ElementText(reply, "echo") != payload)
                ++wrongReplies;
        }
    }));
    ASSERT_TRUE(hostJob->Wait(60000));
    EXPECT_FALSE(hostFailed.load()) << "the host missed an announced message";
    EXPECT_EQ(wrongReplies.load(), 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kSenders * kEach));
    for (const auto& [payload, count] : seen)
        EXPECT_EQ(count, 1) << payload;
    EXPECT_EQ(Announces(), static_cast<size_t>(kSenders * kEach));
    EXPECT_TRUE(device_test::TakeAllMessages(*communicator).empty());
}

TEST_F(ThroughFramework, ManySendersOneHostThreadVornCommunicator)
{
    constexpr int kQueuers = 8;
    constexpr int kQueuedEach = 25;
    constexpr int kWaiters = 4;
    constexpr int kWaitedEach = 10;
    // 8 * 25 + 4 * 10 = 240 messages.
    constexpr int kTotal = kQueuers * kQueuedEach + kWaiters * kWaitedEach;
    KA_VORN_Communicator vorn;

    std::map<std::string, int> seen;
    std::atomic<bool> hostFailed{false};
    JobThread host;  // a hand-out stays on one thread
    auto hostJob = host.Post([&] {
        int taken = 0;
        while (taken < kTotal) {
            // Here the queue is tried first and the host waits only when it is empty. The text is
            // copied before UnlockMessage, and the unlock follows a null result too.
            const char* text = vorn.LockMessage();
            const std::string message = text ? text : "";
            vorn.UnlockMessage();
            if (!text) {
                if (!vornstandin::WaitForCalls(L"TriggerPayloadPoll", taken + 1, 30000)) {
                    hostFailed = true;
                    return;
                }
                continue;
            }
            ++taken;
            ++seen[message];
            // Every message is answered, including the queued ones that have no waiting sender;
            // those answers must not reach a waiter.
            vorn.SetResponse(("reply:" + message).c_str());
        }
    });

    std::atomic<int> wrongReplies{0};
    ASSERT_TRUE(RunThreads(kQueuers + kWaiters, [&](int sender) {
        // Senders 0 to 7 only queue, 8 to 11 wait for each reply before they send the next
        // message.
        if (sender < kQueuers) {
            for (int i = 0; i < kQueuedEach; ++i)
                vorn.SendMessageAndDoNotWaitForReply(("q-" + std::to_string(sender) + "-" + std::to_string(i)).c_str());
            return;
        }
        for (int i = 0; i < kWaitedEach; ++i) {
            const std::string message = "w-" + std::to_string(sender) + "-" + std::to_string(i);
            const char* reply = vorn.SendMessageAndWaitForReply(message.c_str());
            if (!reply || reply != "reply:" + message)
                ++wrongReplies;
            // Only after the comparison, since the reply is held until this call.
            if (reply)
                vorn.UnlockResponse();
        }
    }));
    ASSERT_TRUE(hostJob->Wait(60000));
    EXPECT_FALSE(hostFailed.load()) << "the host missed an announced message";
    EXPECT_EQ(wrongReplies.load(), 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kTotal));
    for (const auto& [message, count] : seen)
        EXPECT_EQ(count, 1) << message;
    EXPECT_EQ(Announces(), static_cast<size_t>(kTotal));
}
