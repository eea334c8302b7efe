// ServerCommunicator as its senders and the host use it: headers, the text
// the host reads, which entries stay, go or wake their sender, and the host's
// lock. Each test has a communicator of its own; no framework (no announce).
#include "client/communicator_testing.h"
#include "client/servercommunicator.h"

#include "client/communicator_threads.h"
#include "client/management_host.h"
#include "support/background_call.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using communicator_test::JobThread;
using orva::test::WaitUntil;
using orva_test::BackgroundCall;

namespace {

// A message with the next header and one "payload" element.
TiXmlDocument Message(ServerCommunicator& communicator, const char* payload)
{
    // The number is taken when the document is built, not when it is sent, so the order of Message
    // calls decides who is 1 and who is 2. LinkEndChild hands the new nodes to the tree, which
    // deletes them.
    TiXmlDocument document;
    TiXmlElement* root = communicator.PrepareMessageHeader(&document);
    auto* element = new TiXmlElement("payload");
    element->LinkEndChild(new TiXmlText(payload));
    root->LinkEndChild(element);
    return document;
}

// A message without the header.
TiXmlDocument Headerless(const char* payload)
{
    // With no sequenceID to read, the communicator files such an entry under number 0, and
    // Reply(0, ...) is what reaches it.
    TiXmlDocument document;
    auto* element = new TiXmlElement("payload");
    element->LinkEndChild(new TiXmlText(payload));
    document.LinkEndChild(element);
    return document;
}

std::string Reply(int sequence, const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><brinmor><sequenceID param=\"" + std::to_string(sequence) +
           "\" /><status>" + body + "</status></brinmor>";
}

// What the reply's "status" element says.
std::string StatusOf(const TiXmlDocument& reply)
{
    // A missing root, a missing "status" and a "status" without text all give "", so a reply
    // document nobody filled compares as empty instead of crashing the test.
    const TiXmlElement* root = reply.FirstChildElement("brinmor");
    const TiXmlElement* status = root ? root->FirstChildElement("status") : nullptr;
    return status && status->GetText() ? status->GetText() : "";
}

using device_test::TakeAllMessages;

class ServerCommunicatorTest : public ::testing::Test {
protected:
    // In milliseconds, and far above the 10000 the tests allow a sender to finish. A sender that
    // no reply woke therefore fails its WaitFor instead of returning through the timeout. The
    // setting belongs to no single communicator, so TearDown sets it back.
    void SetUp() override { communicator_testing::SetServerCommunicatorReplyWait(60000); }
    void TearDown() override { communicator_testing::SetServerCommunicatorReplyWait(0); }

    // A sender on a thread of its own, waiting for the reply to document.
    std::unique_ptr<BackgroundCall<bool>> StartSender(const TiXmlDocument& document, TiXmlDocument* reply)
    {
        // The thread may start after this function has returned, and callers pass temporaries such
        // as Headerless("first"), so the closure keeps its own copy. The reply is only pointed to:
        // it must outlive the sender, which is why tests declare it first.
        auto copy = std::make_shared<TiXmlDocument>(document);
        return std::make_unique<BackgroundCall<bool>>(
            [this, copy, reply] { return communicator->SendWithResponse(*copy, reply, true); });
    }
    // Waits until the host sees count messages, taking them out.
    bool WaitForMessages(size_t count, std::vector<std::string>* texts = nullptr)
    {
        // Taking a message removes it from the next pass, so the count has to build up over the
        // polls. More than count is a failure too: two messages found when one was asked for end
        // the wait but return false.
        std::vector<std::string> seen;
        const bool done = WaitUntil([&] {
            for (auto& t : TakeAllMessages(*communicator))
                seen.push_back(t);
            return seen.size() >= count;
        });
        if (texts)
            *texts = seen;
        return done && seen.size() == count;
    }
    // Waits until a read finds a message; it peeks without marking, so the
    // message stays listed.
    bool WaitForListedMessage()
    {
        // Use this only for a sender that waits for its reply. A message sent without one is
        // deleted by any read, marked or not. The lock is dropped between polls, or the sender
        // could never get in to list its entry.
        return WaitUntil([&] {
            communicator->Lock();
            char* text = nullptr;
            unsigned int length = 0;
            const bool found = communicator->ReadMessage(&text, &length, false);
            communicator->FreeMessage(text);
            communicator->Unlock();
            return found;
        });
    }

    // Built anew for each test, so numbering starts at 1 and tests can write the numbers 1 and 2
    // into their replies. It is destroyed after the locals of the test body.
    std::unique_ptr<ServerCommunicator> communicator = communicator_testing::NewServerCommunicator();
};

}  // namespace

TEST_F(ServerCommunicatorTest, HeadersCountFromOneAndReplaceWhatTheDocumentHeld)
{
    TiXmlDocument document;
    document.Parse("<old><stuff/></old>");
    TiXmlElement* root = communicator->PrepareMessageHeader(&document);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "brinmor");
    EXPECT_EQ(communicator->PrepareMessageHeader(nullptr), nullptr);  // takes no number

    // This one has to come out as 2. Had the null call above used up a number, it would be 3.
    TiXmlDocument second;
    communicator->PrepareMessageHeader(&second);
    EXPECT_TRUE(communicator->Send(document, true));
    EXPECT_TRUE(communicator->Send(second, false));

    const auto texts = TakeAllMessages(*communicator);
    ASSERT_EQ(texts.size(), 2u);
    // The whole text is compared, so anything left of the "old" root would show, as would a change
    // in the order of sending.
    EXPECT_EQ(texts[0],
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<brinmor>\n\t<sequenceID param=\"1\" />\n</brinmor>\n");
    EXPECT_EQ(texts[1],
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<brinmor>\n\t<sequenceID param=\"2\" />\n</brinmor>\n");
}

TEST_F(ServerCommunicatorTest, MessageTextIsIndentedEscapedUtf8WithItsLengthAndANul)
{
    TiXmlDocument document;
    TiXmlElement* root = communicator->PrepareMessageHeader(&document);
    auto* device = new TiXmlElement("device");
    // The value holds a double quote, an ampersand and both angle brackets, so the choice of quote
    // character and the escaping are tested together.
    device->SetAttribute("name", "\"A\" & <B>");
    auto* inner = new TiXmlElement("id");
    inner->LinkEndChild(new TiXmlText("caf\xC3\xA9 & <x>"));
    device->LinkEndChild(inner);
    root->LinkEndChild(device);
    communicator->Send(document, true);

    communicator->Lock();
    char* text = nullptr;
    unsigned int length = 0;
    ASSERT_TRUE(communicator->ReadMessage(&text, &length, true));
    // The printer quotes a value holding a double quote with single quotes.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<brinmor>\n\t<sequenceID param=\"1\" />\n"
        "\t<device name='&quot;A&quot; &amp; &lt;B&gt;'>\n\t\t<id>caf\xC3\xA9 &amp; &lt;x&gt;</id>\n\t</device>\n"
        "</brinmor>\n";
    // The string made from text stops at the first NUL. Together with the two checks below this
    // shows that no NUL sits inside the message and that length leaves out the final one. The
    // length counts bytes: the accented letter adds two.
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(text[length], '\0');
    communicator->FreeMessage(text);
    communicator->Unlock();
    // Polling loops free whatever ReadMessage left in their pointer, which is null when nothing
    // was found, so null has to be accepted, here even without the lock.
    communicator->FreeMessage(nullptr);
}

TEST_F(ServerCommunicatorTest, ReadMessageWithoutTheLockHandsNothingOutAndKeepsTheMessage)
{
    // Nobody waits for this message, so one successful read would delete it. Finding it at the end
    // proves that the refused reads left the list alone.
    communicator->Send(Message(*communicator, "kept"), false);
    struct Case {
        const char* name;
        // The rows run on one communicator, one after the other. In the last row one Lock meets
        // two Unlocks, and the surplus must not leave a state that passes for locked.
        int locks, unlocks;
    } cases[] = {{"never locked", 0, 0}, {"after Unlock", 1, 1}, {"after two Unlocks", 1, 2}};
    for (const auto& c : cases) {
        for (int i = 0; i < c.locks; ++i)
            communicator->Lock();
        for (int i = 0; i < c.unlocks; ++i)
            communicator->Unlock();
        // Both outputs start with recognisable values, so a refused read that still wrote a null
        // pointer or a zero length would be caught.
        char sentinel = 0;
        char* text = &sentinel;
        unsigned int length = 77;
        EXPECT_FALSE(communicator->ReadMessage(&text, &length, true)) << c.name;
        EXPECT_EQ(text, &sentinel) << c.name;
        EXPECT_EQ(length, 77u) << c.name;
    }
    // Now the lock is held, so the refusal can only come from the missing output pointer. It has
    // to happen before the entry is removed, as the message is still expected below.
    communicator->Lock();
    char* text = nullptr;
    unsigned int length = 0;
    EXPECT_FALSE(communicator->ReadMessage(nullptr, &length, true));
    EXPECT_FALSE(communicator->ReadMessage(&text, nullptr, true));
    communicator->Unlock();
    const auto texts = TakeAllMessages(*communicator);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("kept"), std::string::npos);
}

TEST_F(ServerCommunicatorTest, WhileTheHostHoldsTheLockSendersWaitAlsoAfterAStrayUnlock)
{
    communicator->Lock();
    communicator->Unlock();
    communicator->Unlock();  // the stray one releases nothing
    // Were the stray Unlock remembered as an extra release, this Lock would no longer keep others
    // out and the sender below would finish within its 200 milliseconds.
    communicator->Lock();
    // Building the message runs on the sender's thread as well, so taking the number and queueing
    // the message both happen while the host holds the lock.
    BackgroundCall<bool> sender([&] { return communicator->Send(Message(*communicator, "later"), false); });
    EXPECT_FALSE(sender.WaitFor(200)) << "a sender got in while the host held the lock";
    communicator->Unlock();
    ASSERT_TRUE(sender.WaitFor(10000));
    EXPECT_TRUE(sender.Get());
    EXPECT_EQ(TakeAllMessages(*communicator).size(), 1u);
}

TEST_F(ServerCommunicatorTest, WhichReadsKeepAMessage)
{
    struct Case {
        const char* name;
        bool waited;
        bool markSent;
        bool handedOutAgain;
    } cases[] = {
        {"sent without reply, marked", false, true, false},
        {"sent without reply, not marked", false, false, false},  // deleted on read either way
        {"waited for, marked", true, true, false},
        {"waited for, not marked", true, false, true},
    };
    for (const auto& c : cases) {
        const TiXmlDocument document = Message(*communicator, c.name);
        TiXmlDocument reply;
        std::unique_ptr<BackgroundCall<bool>> sender;
        if (c.waited) {
            sender = StartSender(document, &reply);
            // The first read finds the entry once it is listed.
            ASSERT_TRUE(WaitForListedMessage()) << c.name;
        } else {
            communicator->Send(document, false);
        }
        communicator->Lock();
        char* first = nullptr;
        char* second = nullptr;
        unsigned int length = 0;
        ASSERT_TRUE(communicator->ReadMessage(&first, &length, c.markSent)) << c.name;
        EXPECT_NE(std::string(first).find(c.name), std::string::npos);
        const bool again = communicator->ReadMessage(&second, &length, c.markSent);
        EXPECT_EQ(again, c.handedOutAgain) << c.name;
        if (again) {
            EXPECT_STREQ(first, second) << c.name;
        }
        communicator->FreeMessage(first);
        communicator->FreeMessage(second);
        communicator->Unlock();
        if (sender) {
            const char* param =
                document.FirstChildElement("brinmor")->FirstChildElement("sequenceID")->Attribute("param");
            communicator->Respond(Reply(atoi(param), "answered").c_str());
            ASSERT_TRUE(sender->WaitFor(10000)) << c.name;
            EXPECT_TRUE(sender->Get()) << c.name;
            EXPECT_EQ(StatusOf(reply), "answered") << c.name;
        }
        EXPECT_TRUE(TakeAllMessages(*communicator).empty()) << c.name << ": the entry stayed";
    }
}

TEST_F(ServerCommunicatorTest, RepliesWithoutAUsableHeaderWakeNobodyAndLeaveTheMessage)
{
    const TiXmlDocument document = Message(*communicator, "waiting");  // number 1
    TiXmlDocument reply;
    auto sender = StartSender(document, &reply);
    ASSERT_TRUE(WaitForMessages(1));

    // The only entry has number 1. Several rows do contain a 1, but in a cut-off text, under
    // another root or in another element, so the number alone must not be enough. The twenty-digit
    // value must not turn into 1 when converted.
    const char* bad[] = {
        nullptr,
        "",
        "this is not XML",
        "<brinmor><sequenceID param=\"1\"",  // cut off
        "<other><sequenceID param=\"1\" /></other>",
        "<brinmor />",
        "<brinmor><other param=\"1\" /></brinmor>",
        "<brinmor><sequenceID /></brinmor>",
        "<brinmor><sequenceID param=\"2\" /></brinmor>",
        "<brinmor><sequenceID param=\"-1\" /></brinmor>",
        "<brinmor><sequenceID param=\"99999999999999999999\" /></brinmor>",
        "<brinmor><sequenceID param=\"x1\" /></brinmor>",  // reads as 0
    };
    for (const char* text : bad)
        communicator->Respond(text);
    // Respond takes text or a document, so a bare nullptr would be ambiguous. The null in the list
    // above covers the text form.
    communicator->Respond(static_cast<TiXmlDocument*>(nullptr));
    EXPECT_FALSE(sender->WaitFor(100)) << "a reply without the sender's number woke it";

    // The sender still answers to its number, so none of the bad replies removed the entry on the
    // way.
    communicator->Respond(Reply(1, "mine").c_str());
    ASSERT_TRUE(sender->WaitFor(10000));
    EXPECT_TRUE(sender->Get());
    EXPECT_EQ(StatusOf(reply), "mine");
}

TEST_F(ServerCommunicatorTest, AReplyForAMessageTheHostHasNotReadRemovesIt)
{
    communicator->Send(Message(*communicator, "one"), false);  // 1
    communicator->Send(Message(*communicator, "two"), false);  // 2
    // No sender waits for 1 and the host has not read it. The reply alone takes it off the list,
    // leaving only "two" to be read.
    communicator->Respond(Reply(1, "done").c_str());
    auto texts = TakeAllMessages(*communicator);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("two"), std::string::npos);
    communicator->Respond(Reply(2, "late").c_str());  // read already: nothing to find
    EXPECT_TRUE(TakeAllMessages(*communicator).empty());
}

TEST_F(ServerCommunicatorTest, AReplyThatNeverComesEndsTheWaitAndTheEntry)
{
    communicator_testing::SetServerCommunicatorReplyWait(200);
    const TiXmlDocument document = Message(*communicator, "unanswered");
    TiXmlDocument reply;
    // Filled beforehand so that a timeout can be seen to leave the caller's document as it was.
    reply.Parse("<untouched/>");
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(communicator->SendWithResponse(document, &reply, true));
    // The limit is below the 200 milliseconds set above because the tick count advances in coarse
    // steps and may show a little less than the time that passed.
    EXPECT_GE(GetTickCount64() - start, 150u);
    EXPECT_NE(reply.FirstChildElement("untouched"), nullptr);
    // The host never read this message, so an entry left behind by the sender would be handed out
    // here.
    EXPECT_TRUE(TakeAllMessages(*communicator).empty());
    communicator->Respond(Reply(1, "late").c_str());  // finds nothing
    EXPECT_TRUE(TakeAllMessages(*communicator).empty());
}

TEST_F(ServerCommunicatorTest, ASenderThatGivesUpRemovesItsOwnEntryNotAnEarlierOneWithTheSameNumber)
{
    // Both documents lack the header: both entries carry number 0.
    TiXmlDocument firstReply;
    auto first = StartSender(Headerless("first"), &firstReply);
    ASSERT_TRUE(WaitForMessages(1));

    // Shortened only after the host has seen the first entry, as the first sender is meant to keep
    // its long wait while the second gives up.
    communicator_testing::SetServerCommunicatorReplyWait(200);
    EXPECT_FALSE(communicator->SendWithResponse(Headerless("second"), nullptr, false));

    // Removing by number would have taken the first entry with number 0, the wrong one. This reply
    // arrives only if the second sender removed exactly the entry it had added.
    communicator->Respond(Reply(0, "for the first").c_str());
    ASSERT_TRUE(first->WaitFor(10000)) << "the first sender's entry was removed by the second";
    EXPECT_TRUE(first->Get());
    EXPECT_EQ(StatusOf(firstReply), "for the first");
}

TEST_F(ServerCommunicatorTest, ASecondReplyNeverWakesTheNextSenderOnTheSameEvent)
{
    TiXmlDocument firstReply;
    auto first = StartSender(Message(*communicator, "first"), &firstReply);  // 1
    ASSERT_TRUE(WaitForMessages(1));
    communicator->Respond(Reply(1, "one").c_str());
    // If the sender has not yet woken, its entry may still be found and the reply replaced by
    // "two"; otherwise this finds nothing. Both outcomes are allowed, but no signal may be left
    // over.
    communicator->Respond(Reply(1, "two").c_str());  // may come before or after the wake
    ASSERT_TRUE(first->WaitFor(10000));
    EXPECT_TRUE(first->Get());
    const std::string got = StatusOf(firstReply);
    EXPECT_TRUE(got == "one" || got == "two") << got;

    // The next waited-for message takes the first one's event.
    TiXmlDocument secondReply;
    auto second = StartSender(Message(*communicator, "second"), &secondReply);  // 2
    ASSERT_TRUE(WaitForMessages(1));
    // A signal left set by the extra reply would end this wait at once, with no reply for number
    // 2.
    EXPECT_FALSE(second->WaitFor(100)) << "woken by a signal left from the first";
    communicator->Respond(Reply(2, "mine").c_str());
    ASSERT_TRUE(second->WaitFor(10000));
    EXPECT_TRUE(second->Get());
    EXPECT_EQ(StatusOf(secondReply), "mine");
}

TEST_F(ServerCommunicatorTest, ARepliedSenderWithoutAReplyDocumentStillSucceeds)
{
    auto sender = std::make_unique<BackgroundCall<bool>>(
        [&] { return communicator->SendWithResponse(Message(*communicator, "x"), nullptr, true); });
    // Responding before the entry is listed would find nothing and leave the sender waiting, so
    // the tests wait for the message first.
    ASSERT_TRUE(WaitForMessages(1));
    communicator->Respond(Reply(1, "ok").c_str());
    ASSERT_TRUE(sender->WaitFor(10000));
    EXPECT_TRUE(sender->Get());
}

TEST_F(ServerCommunicatorTest, TheHostsOwnThreadMayRespondAndSendWhileItHoldsTheLock)
{
    TiXmlDocument reply;
    auto sender = StartSender(Message(*communicator, "waiting"), &reply);
    ASSERT_TRUE(WaitForMessages(1));
    JobThread host;
    ASSERT_TRUE(host.Call(
        [&] {
            communicator->Lock();
            communicator->Respond(Reply(1, "from the locked host").c_str());
            communicator->Send(Message(*communicator, "queued by the host"), false);
            communicator->Unlock();
        },
        10000))
        << "the host waited for its own lock";
    ASSERT_TRUE(sender->WaitFor(10000));
    EXPECT_EQ(StatusOf(reply), "from the locked host");
    EXPECT_EQ(TakeAllMessages(*communicator).size(), 1u);
}

TEST_F(ServerCommunicatorTest, AHostThatLocksAfterAnotherAlwaysReadsUnderItsOwnLock)
{
    // A waited-for message read without marking is handed out by every read.
    TiXmlDocument reply;
    auto sender = StartSender(Message(*communicator, "always there"), &reply);
    ASSERT_TRUE(WaitForListedMessage());

    std::atomic<int> refused{0};
    // Two threads with 300 rounds make 600 reads, and each must succeed. If Unlock released the
    // lock before clearing its "locked" state, the other thread could lock in between, have its
    // state cleared, and be refused while holding the lock.
    ASSERT_TRUE(communicator_test::RunThreads(2, [&](int) {
        for (int i = 0; i < 300; ++i) {
            communicator->Lock();
            char* text = nullptr;
            unsigned int length = 0;
            if (!communicator->ReadMessage(&text, &length, false))
                ++refused;
            communicator->FreeMessage(text);
            communicator->Unlock();
        }
    }));
    EXPECT_EQ(refused.load(), 0) << "a host holding the lock was told it was not locked";
    // Unmarked reads never use the entry up, so only a reply ends the sender before the
    // communicator goes away.
    communicator->Respond(Reply(1, "bye").c_str());
    ASSERT_TRUE(sender->WaitFor(10000));
}

TEST(ServerCommunicatorInstance, OneInstanceForEveryCallerAndThread)
{
    ServerCommunicator* first = COM_GetServerCommunicator();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetServerCommunicatorInstance(), first);
    std::atomic<int> others{0};
    // Odd threads call one function and even threads the other, four each. All must get the
    // address already obtained above.
    ASSERT_TRUE(communicator_test::RunThreads(8, [&](int i) {
        if ((i % 2 ? COM_GetServerCommunicator() : GetServerCommunicatorInstance()) != first)
            ++others;
    }));
    EXPECT_EQ(others.load(), 0);
}
