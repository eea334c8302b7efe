// KA_VORN_Communicator as its senders and the host use it: which reply goes
// to the waiting sender, what a hand-out consumes, what a sender holds when
// it returns, copies, and the texts it takes. The test's main thread is the
// host; waiting senders run on threads that stay alive after their call. No
// framework (no announce).
#include "client/communicator_testing.h"
#include "client/ka_vorn_communicator.h"

#include "client/communicator_threads.h"
#include "support/background_call.h"
#include "support/import_patch.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using communicator_test::JobThread;
using orva::test::WaitUntil;
using orva_test::BackgroundCall;

namespace {

// A marker in words rather than an empty string, because an empty message is a real hand-out here:
// Take gives "" for it and kNothing only when LockMessage returned null.
constexpr const char* kNothing = "<nothing>";
// The test binary's string table must hold "from a resource" under this id and have no entry for
// kNoResource; TextsAsTheSendersGiveThem relies on both.
constexpr UINT kResourceText = 4711;
constexpr UINT kNoResource = 4712;

// The host takes one message: its text, or kNothing.
std::string Take(KA_VORN_Communicator& vorn)
{
    const char* text = vorn.LockMessage();
    // Copied before the unlock, since UnlockMessage consumes the message that the pointer belongs
    // to.
    std::string taken = text ? text : kNothing;
    vorn.UnlockMessage();
    return taken;
}

// The host takes one message and answers it at once, as it owes every message one reply.
std::string TakeAndAnswer(KA_VORN_Communicator& vorn)
{
    const std::string taken = Take(vorn);
    // Nothing taken means nothing to answer. A reply sent anyway would be counted against an
    // earlier hand-out that is still unanswered.
    if (taken != kNothing)
        vorn.SetResponse(("answer to " + taken).c_str());
    return taken;
}

// What the host would be handed next, seen through a copy so that nothing is taken.
std::string Next(const KA_VORN_Communicator& vorn)
{
    // A copy takes over the messages still waiting, so Take consumes from the copy and the
    // original keeps its own. Polling with this is therefore harmless.
    KA_VORN_Communicator view(vorn);
    return Take(view);
}

// A waiting sender on a thread of its own that outlives its call.
class Sender {
public:
    // Returns as soon as the job is posted, so the message may not be visible to the host yet;
    // callers poll for it with Next. The communicator is captured by reference and must outlive
    // the call. With unlockAfter false the sender's thread goes on holding the response after the
    // job ends.
    void Send(KA_VORN_Communicator& vorn, const char* text, bool unlockAfter = true)
    {
        // The job may run after the caller's pointer has gone, so it captures a string of its own.
        const std::string message = text;
        m_job = m_thread.Post([this, &vorn, message, unlockAfter] {
            const char* reply = vorn.SendMessageAndWaitForReply(message.c_str());
            m_gotReply = reply != nullptr;
            // Copied while the response is still held, because the unlock below consumes it.
            m_reply = reply ? reply : kNothing;
            // A null reply comes with no hold, so there is nothing to release.
            if (reply && unlockAfter)
                vorn.UnlockResponse();
        });
    }
    // False before the first Send as well as on a timeout. The job's thread writes the results
    // without a lock, so they may be read only once this has returned true.
    bool Done(DWORD timeoutMs = 30000) const { return m_job && m_job->Wait(timeoutMs); }
    // The reply, or kNothing.
    std::string Reply(DWORD timeoutMs = 30000) const { return Done(timeoutMs) ? m_reply : "<still waiting>"; }
    // Meaningful only after Done: it is also false while the sender is still waiting.
    bool GotReply() const { return m_gotReply; }
    // Response holds belong to a thread, so a test that wants to lock again or unlock for this
    // sender has to run its code here.
    JobThread& Thread() { return m_thread; }

private:
    JobThread m_thread;
    JobThread::JobRef m_job;
    std::string m_reply;
    bool m_gotReply = false;
};

class VornCommunicatorTest : public ::testing::Test {
protected:
    // Longer than the 30000 that Reply waits, so a reply that never arrives shows up as "<still
    // waiting>" and not as a sender that gave up. The setting belongs to no single object, hence
    // the reset in TearDown after tests that shorten it.
    void SetUp() override { communicator_testing::SetVornCommunicatorReplyWait(60000); }
    void TearDown() override { communicator_testing::SetVornCommunicatorReplyWait(0); }

    // Polls until the sender's thread has really placed its message. The text must differ from
    // whatever heads the queue, or this would succeed too early.
    bool WaitForAwaited(const std::string& text)
    {
        return WaitUntil([&] { return Next(vorn) == text; });
    }
    // A sender whose message the host has taken.
    void SendAndTake(Sender& sender, const char* text)
    {
        sender.Send(vorn, text);
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_TRUE(WaitForAwaited(text));
        ASSERT_EQ(Take(vorn), text);
    }

    KA_VORN_Communicator vorn;
};

}  // namespace

TEST_F(VornCommunicatorTest, RepliesOfMessagesHandedOutEarlierAreSkipped)
{
    for (const char* text : {"q1", "q2", "q3"})
        vorn.SendMessageAndDoNotWaitForReply(text);
    EXPECT_EQ(Take(vorn), "q1");
    EXPECT_EQ(Take(vorn), "q2");
    EXPECT_EQ(Take(vorn), "q3");
    Sender sender;
    SendAndTake(sender, "awaited");
    // Three unanswered hand-outs came before the awaited one, so r1 to r3 are used up by q1 to q3
    // and the fourth reply is the sender's. The count decides, not the text.
    for (const char* reply : {"r1", "r2", "r3", "r4"})
        vorn.SetResponse(reply);
    EXPECT_EQ(sender.Reply(), "r4");
    EXPECT_EQ(Take(vorn), kNothing);
}

TEST_F(VornCommunicatorTest, RepliesWhileNothingIsOutAreDroppedWithoutOwingAnything)
{
    // These must not be saved up as credit. If they were, q1 would look answered already and "for
    // q1" below would reach the sender.
    for (int i = 0; i < 3; ++i)
        vorn.SetResponse("stray");
    vorn.SendMessageAndDoNotWaitForReply("q1");
    EXPECT_EQ(Take(vorn), "q1");
    Sender sender;
    SendAndTake(sender, "awaited");
    vorn.SetResponse("for q1");
    vorn.SetResponse("for the awaited");
    EXPECT_EQ(sender.Reply(), "for the awaited");
}

TEST_F(VornCommunicatorTest, AHandOutLockedTwiceIsCountedAndConsumedOnce)
{
    vorn.SendMessageAndDoNotWaitForReply("q1");
    vorn.SendMessageAndDoNotWaitForReply("q2");
    const char* first = vorn.LockMessage();
    const char* again = vorn.LockMessage();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "q1");
    // Compares addresses, not texts: the second lock gives the same hand-out again.
    EXPECT_EQ(again, first);
    // One unlock ends both locks and removes q1 alone, so q2 comes next.
    vorn.UnlockMessage();
    EXPECT_EQ(Take(vorn), "q2");
    EXPECT_EQ(Take(vorn), kNothing);

    Sender sender;
    SendAndTake(sender, "awaited");
    // Three messages were handed out, so the third reply is the sender's. Had the double lock
    // counted twice, four would be needed and the sender would still be waiting.
    vorn.SetResponse("for q1");
    vorn.SetResponse("for q2");
    vorn.SetResponse("for the awaited");
    EXPECT_EQ(sender.Reply(), "for the awaited");
}

TEST_F(VornCommunicatorTest, TheAwaitedMessageGoesFirstThenTheQueueInOrder)
{
    vorn.SendMessageAndDoNotWaitForReply("q1");
    vorn.SendMessageAndDoNotWaitForReply("q2");
    Sender sender;
    sender.Send(vorn, "awaited");
    ASSERT_TRUE(WaitForAwaited("awaited"));
    EXPECT_EQ(Take(vorn), "awaited");
    EXPECT_EQ(Take(vorn), "q1");
    EXPECT_EQ(Take(vorn), "q2");
    EXPECT_EQ(Take(vorn), kNothing);
    // Replies follow the order of the hand-outs, not of the sends: the awaited message was taken
    // first, so the first reply is its own and the two after it must not replace it.
    vorn.SetResponse("for the awaited");
    vorn.SetResponse("for q1");
    vorn.SetResponse("for q2");
    EXPECT_EQ(sender.Reply(), "for the awaited");
}

TEST_F(VornCommunicatorTest, AnUnlockWithoutAHandOutConsumesNothing)
{
    EXPECT_EQ(vorn.LockMessage(), nullptr);
    vorn.UnlockMessage();
    vorn.SendMessageAndDoNotWaitForReply("queued");
    vorn.UnlockMessage();  // stray: no hand-out
    vorn.UnlockMessage();
    EXPECT_EQ(TakeAndAnswer(vorn), "queued");

    Sender sender;
    sender.Send(vorn, "awaited");
    ASSERT_TRUE(WaitForAwaited("awaited"));
    // This time a message is waiting but has not been taken, so the unlock must leave it in place
    // for the Take below.
    vorn.UnlockMessage();
    EXPECT_EQ(Take(vorn), "awaited");
    vorn.SetResponse("reply");
    EXPECT_EQ(sender.Reply(), "reply");
}

TEST_F(VornCommunicatorTest, AnEmptyReplyGivesTheSenderNullAndLeavesNoLockHeld)
{
    for (const char* empty : {"", static_cast<const char*>(nullptr)}) {
        Sender sender;  // its thread stays alive: a lock it kept would stay held
        SendAndTake(sender, "awaited");
        vorn.SetResponse(empty);
        ASSERT_TRUE(sender.Done());
        EXPECT_FALSE(sender.GotReply());

        // Runs on another thread, where a response lock left behind by the sender would block it;
        // the limit on WaitFor turns that into a failure.
        BackgroundCall<bool> reader([&] {
            const bool empty = vorn.LockResponse() == nullptr;
            vorn.UnlockResponse();
            return empty;
        });
        ASSERT_TRUE(reader.WaitFor(10000)) << "the sender kept the response lock";
        EXPECT_TRUE(reader.Get());

        // The next exchange works as usual.
        Sender next;
        SendAndTake(next, "next");
        vorn.SetResponse("answer");
        EXPECT_EQ(next.Reply(), "answer");
    }
}

TEST_F(VornCommunicatorTest, AReplyAfterItsSenderGaveUpIsNeverTheNextSendersReply)
{
    // Each case is a script of these steps. It has to finish with End: unused places in the array
    // are zero, which is HandOutFirst.
    enum Step { HandOutFirst, FirstGivesUp, LateReply, SendSecond, HandOutSecond, End };
    struct Case {
        const char* name;
        Step order[6];
    } cases[] = {
        {"late reply before the next send", {HandOutFirst, FirstGivesUp, LateReply, SendSecond, HandOutSecond, End}},
        {"late reply while the next waits untaken",
         {HandOutFirst, FirstGivesUp, SendSecond, LateReply, HandOutSecond, End}},
        {"late reply after the next was taken",
         {HandOutFirst, FirstGivesUp, SendSecond, HandOutSecond, LateReply, End}},
        {"first never taken, then replaced", {FirstGivesUp, SendSecond, HandOutSecond, End}},
        {"first taken after it gave up", {FirstGivesUp, HandOutFirst, LateReply, SendSecond, HandOutSecond, End}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KA_VORN_Communicator fresh;
        Sender first, second;
        // Short, so that the first sender gives up on its own. SendSecond raises it again before
        // the second sender starts, which then stays waiting through the rest of the script.
        communicator_testing::SetVornCommunicatorReplyWait(200);
        first.Send(fresh, "first");
        ASSERT_TRUE(WaitUntil([&] { return Next(fresh) == "first"; }));
        for (const Step* step = c.order; *step != End; ++step) {
            switch (*step) {
            case HandOutFirst:
                EXPECT_EQ(Take(fresh), "first");
                break;
            case FirstGivesUp:
                ASSERT_TRUE(first.Done());
                EXPECT_FALSE(first.GotReply());
                break;
            case LateReply:
                fresh.SetResponse("late");
                break;
            case SendSecond:
                communicator_testing::SetVornCommunicatorReplyWait(60000);
                second.Send(fresh, "second");
                // When the first message was never taken, seeing "second" here also proves that it
                // replaced the abandoned one.
                ASSERT_TRUE(WaitUntil([&] { return Next(fresh) == "second"; }));
                break;
            case HandOutSecond:
                EXPECT_EQ(Take(fresh), "second");
                break;
            case End:
                break;
            }
        }
        // No reply meant for the second sender has been given yet, so it must still be waiting,
        // whatever became of the late one.
        EXPECT_FALSE(second.Done(100)) << "the second sender took another's reply: " << second.Reply(0);
        fresh.SetResponse("for the second");
        EXPECT_EQ(second.Reply(), "for the second");
        EXPECT_EQ(Take(fresh), kNothing);
    }
}

TEST_F(VornCommunicatorTest, TheReadersHoldsEndWithOneUnlockAndASecondUnlockDoesNothing)
{
    Sender sender;
    sender.Send(vorn, "awaited", false);  // keeps the response held
    ASSERT_TRUE(WaitForAwaited("awaited"));
    EXPECT_EQ(Take(vorn), "awaited");
    vorn.SetResponse("held");
    EXPECT_EQ(sender.Reply(), "held");

    BackgroundCall<bool> outsider([&] {
        const bool empty = vorn.LockResponse() == nullptr;
        vorn.UnlockResponse();
        return empty;
    });
    EXPECT_FALSE(outsider.WaitFor(100)) << "the response was not held";
    std::string again;
    // Must run on the sender's thread, which owns the hold; the outsider stays blocked until that
    // thread unlocks.
    ASSERT_TRUE(sender.Thread().Call([&] {
        const char* text = vorn.LockResponse();  // a second hold on the same thread
        again = text ? text : kNothing;
        vorn.UnlockResponse();  // ends both holds and consumes the response
        vorn.UnlockResponse();  // holds nothing: does nothing
    }));
    EXPECT_EQ(again, "held");
    ASSERT_TRUE(outsider.WaitFor(10000));
    EXPECT_TRUE(outsider.Get()) << "the response was not consumed";
}

TEST_F(VornCommunicatorTest, TheHostMayAnswerOnItsOwnThreadDuringTheHandOut)
{
    Sender sender;
    sender.Send(vorn, "awaited");
    ASSERT_TRUE(WaitForAwaited("awaited"));
    JobThread host;
    // On a thread of its own with a time limit, so a SetResponse that blocked on the open hand-out
    // would be reported as a failure.
    ASSERT_TRUE(host.Call(
        [&] {
            const char* text = vorn.LockMessage();
            EXPECT_STREQ(text, "awaited");
            // The message counts as handed out from LockMessage on, so a reply before the unlock
            // already belongs to it.
            vorn.SetResponse("answered inside");
            vorn.UnlockMessage();
        },
        10000));
    EXPECT_EQ(sender.Reply(), "answered inside");
}

TEST_F(VornCommunicatorTest, TextsAsTheSendersGiveThem)
{
    const std::string longText(1 << 20, 'x');
    struct Case {
        const char* name;
        const char* text;
        std::string queued;
    } cases[] = {
        {"null", nullptr, ""},
        {"empty", "", ""},
        {"string resource", MAKEINTRESOURCEA(kResourceText), "from a resource"},
        {"missing resource", MAKEINTRESOURCEA(kNoResource), ""},
        {"plain", "plain <text> & more", "plain <text> & more"},
        {"long", longText.c_str(), longText},
    };
    for (const auto& c : cases) {
        vorn.SendMessageAndDoNotWaitForReply(c.text);
        const std::string taken = TakeAndAnswer(vorn);
        // EXPECT_TRUE on the comparison keeps a failure from printing the text of 1,048,576
        // characters; the size is enough.
        EXPECT_TRUE(taken == c.queued) << c.name << ": " << taken.size() << " bytes";
    }
    EXPECT_EQ(Take(vorn), kNothing);

    // Nothing would answer an empty awaited message: the sender returns at once.
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        BackgroundCall<bool> sender([&] { return vorn.SendMessageAndWaitForReply(empty) == nullptr; });
        ASSERT_TRUE(sender.WaitFor(10000));
        EXPECT_TRUE(sender.Get());
    }
    EXPECT_EQ(Take(vorn), kNothing);

    Sender sender;
    sender.Send(vorn, "awaited");
    ASSERT_TRUE(WaitForAwaited("awaited"));
    EXPECT_EQ(Take(vorn), "awaited");
    vorn.SetResponse(longText.c_str());
    const std::string reply = sender.Reply();
    EXPECT_TRUE(reply == longText) << reply.size() << " bytes";
}

TEST_F(VornCommunicatorTest, ACopyOwnsItsHandlesAndTakesTheMessagesStillWaiting)
{
    auto original = std::make_unique<KA_VORN_Communicator>();
    original->SendMessageAndDoNotWaitForReply("q1");
    original->SendMessageAndDoNotWaitForReply("q2");

    // Made during the original's hand-out on this thread: the copy has none.
    const char* handed = original->LockMessage();
    ASSERT_NE(handed, nullptr);
    KA_VORN_Communicator copy(*original);
    copy.UnlockMessage();  // no hand-out of its own: consumes nothing
    // Removes q1 from the original only. The copy was made before this and still has q1 and q2,
    // while the assignment below finds just q2.
    original->UnlockMessage();
    original->SetResponse("answer to q1");  // owed to the original, not to the copy

    KA_VORN_Communicator assigned;
    assigned.SendMessageAndDoNotWaitForReply("replaced");
    assigned = *original;
    // Self-assignment must keep the waiting q2, which is taken further down.
    assigned = assigned;
    original.reset();  // the copies' handles must outlive it

    EXPECT_EQ(TakeAndAnswer(copy), "q1");
    EXPECT_EQ(TakeAndAnswer(copy), "q2");
    EXPECT_EQ(Take(copy), kNothing);
    EXPECT_EQ(TakeAndAnswer(assigned), "q2");
    EXPECT_EQ(Take(assigned), kNothing);

    // Both carry messages and replies of their own.
    for (KA_VORN_Communicator* vornCopy : {&copy, &assigned}) {
        vornCopy->SendMessageAndDoNotWaitForReply("after");
        EXPECT_EQ(TakeAndAnswer(*vornCopy), "after");
        Sender sender;
        sender.Send(*vornCopy, "awaited");
        ASSERT_TRUE(WaitUntil([&] { return Next(*vornCopy) == "awaited"; }));
        EXPECT_EQ(Take(*vornCopy), "awaited");
        vornCopy->SetResponse("reply");
        EXPECT_EQ(sender.Reply(), "reply");
    }
}

TEST_F(VornCommunicatorTest, ACopyOfAWaitingSendersObjectNeverAnswersThatSender)
{
    // Short, because this sender is meant to run out of time: the copy gets the waiting message
    // but not the sender that waits for its answer.
    communicator_testing::SetVornCommunicatorReplyWait(300);
    Sender sender;
    sender.Send(vorn, "awaited");
    ASSERT_TRUE(WaitForAwaited("awaited"));
    KA_VORN_Communicator copy(vorn);
    EXPECT_EQ(Take(copy), "awaited");
    copy.SetResponse("from the copy");  // nobody waits on the copy: dropped
    ASSERT_TRUE(sender.Done());
    EXPECT_FALSE(sender.GotReply());
}

namespace {

// Watches every mutex release of one thread: a release that fails because the
// thread does not own the mutex is counted, and each time a release succeeds,
// another thread tries the mutex at once and, when it is free, runs a call
// under it (as a host thread waiting for it would be let in right then).
class ReleaseWatch {
public:
    ReleaseWatch() : m_patch("KERNEL32.dll", "ReleaseMutex", reinterpret_cast<void*>(&Release)) {}
    ~ReleaseWatch() { Watch(0, nullptr); }
    ReleaseWatch(const ReleaseWatch&) = delete;
    ReleaseWatch& operator=(const ReleaseWatch&) = delete;

    bool Applied() const { return m_patch.Applied() && s_original; }
    // Watches thread's releases (0: none); call runs with the mutex taken.
    void Watch(DWORD thread, std::function<void()> call)
    {
        s_watch.store(nullptr);
        s_thread.store(thread);
        m_call = std::move(call);
        if (thread)
            s_watch.store(this);
    }
    int NotOwnerFailures() const { return m_notOwner.load(); }

private:
    using ReleaseFunction = BOOL(WINAPI*)(HANDLE);

    // Other threads of the program release mutexes through the patch too:
    // they only ever reach the real function.
    static BOOL WINAPI Release(HANDLE mutex)
    {
        const BOOL released = s_original(mutex);
        const DWORD error = GetLastError();
        ReleaseWatch* watch = GetCurrentThreadId() == s_thread.load() ? s_watch.load() : nullptr;
        if (watch) {
            if (!released && error == ERROR_NOT_OWNER)
                ++watch->m_notOwner;
            if (released)
                watch->Probe(mutex);
        }
        SetLastError(error);
        return released;
    }

    void Probe(HANDLE mutex)
    {
        // Once the probe holds the mutex its own waits on it are recursive: it never blocks.
        EXPECT_TRUE(m_prober.Call([&] {
            const DWORD waited = WaitForSingleObject(mutex, 0);
            if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
                return;
            m_call();
            s_original(mutex);
        }));
    }

    static const ReleaseFunction s_original;
    static std::atomic<DWORD> s_thread;
    static std::atomic<ReleaseWatch*> s_watch;
    JobThread m_prober;
    std::function<void()> m_call;
    std::atomic<int> m_notOwner{0};
    orva_test::ImportPatch m_patch;  // last: in place only while the rest is
};

const ReleaseWatch::ReleaseFunction ReleaseWatch::s_original = reinterpret_cast<ReleaseWatch::ReleaseFunction>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ReleaseMutex")));
std::atomic<DWORD> ReleaseWatch::s_thread{0};
std::atomic<ReleaseWatch*> ReleaseWatch::s_watch{nullptr};

}  // namespace

// A host thread ends inside a hand-out, holding the message mutex twice: the
// next host thread's hand-out resumes it (the dead thread never confirmed it)
// with holds of its own only, so its UnlockMessage keeps the mutex until the
// message is consumed and then lets it go. Every message is consumed once and
// owes one reply.
TEST_F(VornCommunicatorTest, AHandOutAfterAHostThreadEndedInsideOneCountsOnlyItsOwnHolds)
{
    for (const char* text : {"q1", "q2", "q3"})
        vorn.SendMessageAndDoNotWaitForReply(text);
    BackgroundCall<std::string> dead([&] {
        vorn.LockMessage();
        const char* text = vorn.LockMessage();
        return std::string(text ? text : kNothing);
    });
    ASSERT_TRUE(dead.WaitFor(10000));
    EXPECT_EQ(dead.Get(), "q1");

    ReleaseWatch watch;
    ASSERT_TRUE(watch.Applied());
    std::vector<std::string> letIn;  // what a host thread let in at a release took
    JobThread host;
    watch.Watch(host.Id(), [&] { letIn.push_back(Take(vorn)); });
    std::string resumed;
    ASSERT_TRUE(host.Call([&] { resumed = Take(vorn); }, 10000));
    watch.Watch(0, nullptr);

    EXPECT_EQ(resumed, "q1");
    EXPECT_EQ(watch.NotOwnerFailures(), 0);
    // Let in only once the mutex was free, that is after the hand-out was consumed.
    ASSERT_EQ(letIn, std::vector<std::string>{"q2"});
    EXPECT_EQ(Take(vorn), "q3");
    EXPECT_EQ(Take(vorn), kNothing);

    // The mutex is free for others, and one reply per message is owed.
    Sender sender;
    SendAndTake(sender, "awaited");
    for (const char* reply : {"for q1", "for q2", "for q3"})
        vorn.SetResponse(reply);
    EXPECT_FALSE(sender.Done(100)) << sender.Reply(0);
    vorn.SetResponse("for the awaited");
    EXPECT_EQ(sender.Reply(), "for the awaited");
}

// When a sender is the first to take the mutex after such a thread, the
// hand-out is still left for the next LockMessage: an UnlockMessage of a
// thread that holds none does not consume it.
TEST_F(VornCommunicatorTest, AHandOutLeftByAHostThreadThatEndedIsConsumedOnlyByTheOneThatResumesIt)
{
    vorn.SendMessageAndDoNotWaitForReply("q1");
    BackgroundCall<bool> dead([&] { return vorn.LockMessage() != nullptr; });
    ASSERT_TRUE(dead.WaitFor(10000));
    EXPECT_TRUE(dead.Get());
    vorn.SendMessageAndDoNotWaitForReply("q2");  // takes the mutex the thread left
    vorn.UnlockMessage();                        // stray: no hand-out of this thread
    EXPECT_EQ(Take(vorn), "q1");
    EXPECT_EQ(Take(vorn), "q2");
    EXPECT_EQ(Take(vorn), kNothing);

    Sender sender;
    SendAndTake(sender, "awaited");
    vorn.SetResponse("for q1");
    vorn.SetResponse("for q2");
    vorn.SetResponse("for the awaited");
    EXPECT_EQ(sender.Reply(), "for the awaited");
}

// The same for a reader of the response that ends holding it twice: the next
// reader gets the response, and its UnlockResponse consumes it under the
// mutex before anyone else reads.
TEST_F(VornCommunicatorTest, AResponseReadAfterAReaderEndedInsideOneCountsOnlyItsOwnHolds)
{
    BackgroundCall<std::string> dead([&] {
        const char* reply = vorn.SendMessageAndWaitForReply("awaited");  // held until UnlockResponse
        const char* again = vorn.LockResponse();
        return std::string(reply && again ? again : kNothing);
    });
    ASSERT_TRUE(WaitForAwaited("awaited"));
    EXPECT_EQ(Take(vorn), "awaited");
    vorn.SetResponse("the reply");
    ASSERT_TRUE(dead.WaitFor(30000));
    EXPECT_EQ(dead.Get(), "the reply");

    ReleaseWatch watch;
    ASSERT_TRUE(watch.Applied());
    std::vector<std::string> letIn;
    JobThread reader;
    watch.Watch(reader.Id(), [&] {
        const char* text = vorn.LockResponse();
        letIn.push_back(text ? text : kNothing);
        vorn.UnlockResponse();
    });
    std::string read;
    ASSERT_TRUE(reader.Call(
        [&] {
            const char* text = vorn.LockResponse();
            read = text ? text : kNothing;
            vorn.UnlockResponse();
        },
        10000));
    watch.Watch(0, nullptr);

    EXPECT_EQ(read, "the reply");
    EXPECT_EQ(watch.NotOwnerFailures(), 0);
    ASSERT_EQ(letIn, std::vector<std::string>{kNothing});  // consumed before the mutex was free

    // The next exchange gets its own reply, read once.
    Sender next;
    SendAndTake(next, "next");
    vorn.SetResponse("the next reply");
    EXPECT_EQ(next.Reply(), "the next reply");
    BackgroundCall<bool> outsider([&] {
        const bool empty = vorn.LockResponse() == nullptr;
        vorn.UnlockResponse();
        return empty;
    });
    ASSERT_TRUE(outsider.WaitFor(10000));
    EXPECT_TRUE(outsider.Get());
}

TEST(VornCommunicatorGlobal, TheSameInstanceFromLoadToUnload)
{
    KA_VORN_Communicator* global = COM_GetVORNCommunicator();
    ASSERT_NE(global, nullptr);
    // A second call must give the same object, not a new one.
    EXPECT_EQ(COM_GetVORNCommunicator(), global);
}
