#include "client/ka_vorn_communicator.h"

#include "client/communicator_log.h"
#include "client/communicator_testing.h"
#include "client/module_state.h"
#include "client/payload_poll.h"
#include "common/blyexception.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kShippedReplyWait = 100000;
std::atomic<DWORD> g_replyWait{kShippedReplyWait};

void LogLine(const char* text) noexcept
{
    LogPieces({text});
}

bool Taken(DWORD waited)
{
    // An abandoned mutex is ours all the same.
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

// A sender's text as a message: a value below 0x10000 names a string resource
// of the process, null gives an empty text, anything else is copied up to its NUL.
BlyStr MessageText(const char* text)
{
    BlyStr message;
    if (!text)
        return message;
    const UINT_PTR value = reinterpret_cast<UINT_PTR>(text);
    if (value < 0x10000) {
        message.LoadString(static_cast<UINT>(value));
        return message;
    }
    const size_t length = std::strlen(text);
    if (length >= static_cast<size_t>(INT_MAX))
        throw CBlyException(E_INVALIDARG, "KA_VORN_Communicator: text too long");
    message.Assign(static_cast<int>(length), text);
    return message;
}

struct MutexRelease {
    HANDLE mutex;
    ~MutexRelease() { ReleaseMutex(mutex); }
};

}  // namespace

void communicator_testing::SetVornCommunicatorReplyWait(DWORD milliseconds)
{
    g_replyWait.store(milliseconds ? milliseconds : kShippedReplyWait);
}

KA_VORN_Communicator::KA_VORN_Communicator()
{
    MakeHandles();
}

// The members close the event and the mutexes, delete senderLock and free the texts.
KA_VORN_Communicator::~KA_VORN_Communicator() = default;

KA_VORN_Communicator::KA_VORN_Communicator(const KA_VORN_Communicator& other)
{
    MakeHandles();
    waitTimeout = other.waitTimeout;
    CopyStateFrom(other);
}

KA_VORN_Communicator& KA_VORN_Communicator::operator=(const KA_VORN_Communicator& other)
{
    if (this != &other) {
        waitTimeout = other.waitTimeout;
        CopyStateFrom(other);
    }
    return *this;
}

void KA_VORN_Communicator::MakeHandles()
{
    // Made at load: a failure is not thrown; every operation then finds its
    // mutex missing and does nothing.
    messageMutex.reset(CreateMutexW(nullptr, FALSE, nullptr));
    responseMutex.reset(CreateMutexW(nullptr, FALSE, nullptr));
    replyEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

void KA_VORN_Communicator::CopyStateFrom(const KA_VORN_Communicator& other)
{
    // The messages still waiting for the host go along; the replies due, the
    // response and any hand-out belong to exchanges with the other object.
    // Copied out under the other's lock, then in under ours: never both at once.
    // Out of memory, the copy may lack messages; the other object keeps all of its own.
    BlyStr awaited;
    CAtlList<BlyStr> queue;
    auto& source = const_cast<KA_VORN_Communicator&>(other);
    try {
        if (source.TakeMessageMutex()) {
            MutexRelease release{source.messageMutex.get()};
            awaited = source.awaitedMessage;
            queue.AddTailList(&source.messageQueue);
        }
    } catch (...) {
        LogLine("ERROR: KA_VORN_Communicator: the messages could not be copied\n");
        return;
    }
    if (!TakeMessageMutex())
        return;
    MutexRelease release{messageMutex.get()};
    awaitedMessage = awaited;
    messageQueue.RemoveAll();
    try {
        messageQueue.AddTailList(&queue);
    } catch (...) {
        LogLine("ERROR: KA_VORN_Communicator: the messages could not be copied\n");
    }
    // No sender of this object waits for the other's awaited message.
    if (++lastTicket == 0)
        ++lastTicket;
    awaitedTicket = lastTicket;
}

// A mutex comes back abandoned when the thread that held it ended: its holds
// ended with it, so the count starts again from this one. What it held stays:
// a hand-out it never unlocked is resumed by the next LockMessage, a response
// it never unlocked is read by the next reader.
bool KA_VORN_Communicator::TakeMessageMutex()
{
    const DWORD waited = WaitForSingleObject(messageMutex.get(), waitTimeout);
    if (waited == WAIT_ABANDONED)
        messageLockCount = 0;
    return Taken(waited);
}

bool KA_VORN_Communicator::TakeResponseMutex()
{
    const DWORD waited = WaitForSingleObject(responseMutex.get(), waitTimeout);
    if (waited == WAIT_ABANDONED)
        responseLockCount = 0;
    return Taken(waited);
}

void KA_VORN_Communicator::SendMessageAndDoNotWaitForReply(const char* text)
{
    try {
        const BlyStr message = MessageText(text);
        LogPieces({"KA_VORN_Communicator::SendMessageAndDoNotWaitForReply --> \nCount: ",
                   Decimal(outstandingReplies.load()), "\nMessage: ", message.c_str(), "\n"});
        Queue(message);
    } catch (...) {
        LogLine("ERROR: KA_VORN_Communicator::SendMessageAndDoNotWaitForReply: the message could not be queued\n");
        return;
    }
    TriggerServerPayloadPoll();
    LogLine("KA_VORN_Communicator::SendMessageAndDoNotWaitForReply <--\n");
}

void KA_VORN_Communicator::SetMessageNoWaitResponse(const char* text)
{
    try {
        Queue(MessageText(text));
    } catch (...) {
        LogLine("ERROR: KA_VORN_Communicator::SetMessageNoWaitResponse: the message could not be queued\n");
    }
}

void KA_VORN_Communicator::Queue(const BlyStr& message)
{
    if (!TakeMessageMutex())
        throw CBlyException(E_UNEXPECTED, "KA_VORN_Communicator: no message lock");
    MutexRelease release{messageMutex.get()};
    messageQueue.AddTail(message);
}

const char* KA_VORN_Communicator::SendMessageAndWaitForReply(const char* text)
{
    const DWORD replyWait = g_replyWait.load();
    CBlyCritSectionLock sender(senderLock);
    unsigned int ticket = 0;
    try {
        const BlyStr message = MessageText(text);
        LogPieces({"KA_VORN_Communicator::SendMessageAndWaitForReply --> message ", message.c_str(), "\n"});
        // An empty message is never handed out: nothing would answer it.
        if (!message.IsEmpty())
            ticket = Await(message);
    } catch (...) {
        ticket = 0;
    }
    if (ticket == 0) {
        LogLine("ERROR: KA_VORN_Communicator::SendMessageAndWaitForReply: no message to send\n");
        return nullptr;
    }
    TriggerServerPayloadPoll();

    const bool signalled = WaitForReply(replyWait, ticket);
    const char* result = nullptr;
    if (signalled)
        result = TakeSignalledResponse();
    else
        LogLine("WARNING: KA_VORN_Communicator::WaitForLockResponse: 'WaitForSingleObject' failed to return "
                "'WAIT_OBJECT_0'\n");
    LogPieces({"KA_VORN_Communicator::SendMessageAndWaitForReply <-- response ", result, "\n"});
    return result;
}

void KA_VORN_Communicator::SetMessageWithResponse(const char* text)
{
    try {
        Await(MessageText(text));
    } catch (...) {
        LogLine("ERROR: KA_VORN_Communicator::SetMessageWithResponse: the message could not be set\n");
    }
}

unsigned int KA_VORN_Communicator::Await(const BlyStr& message)
{
    if (!TakeMessageMutex())
        return 0;
    MutexRelease release{messageMutex.get()};
    // An earlier awaited message that the host has not taken is replaced.
    awaitedMessage = message;
    if (++lastTicket == 0)
        ++lastTicket;
    awaitedTicket = lastTicket;
    waitingTicket = lastTicket;
    // A new exchange: a signal still on the event belongs to no one now.
    ResetEvent(replyEvent.get());
    return lastTicket;
}

bool KA_VORN_Communicator::WaitForReply(DWORD milliseconds, unsigned int ticket)
{
    if (WaitForSingleObject(replyEvent.get(), milliseconds) == WAIT_OBJECT_0)
        return true;
    if (!TakeMessageMutex())
        return false;
    // Withdraw from waiting, unless the reply was stored meanwhile: then its
    // signal is still on the event and the reply is this sender's.
    MutexRelease release{messageMutex.get()};
    if (waitingTicket != 0 && (ticket == 0 || waitingTicket == ticket)) {
        waitingTicket = 0;
        return false;
    }
    return WaitForSingleObject(replyEvent.get(), 0) == WAIT_OBJECT_0;
}

const char* KA_VORN_Communicator::WaitForLockResponse()
{
    if (WaitForReply(g_replyWait.load(), 0))
        return TakeSignalledResponse();
    LogLine("WARNING: KA_VORN_Communicator::WaitForLockResponse: 'WaitForSingleObject' failed to return "
            "'WAIT_OBJECT_0'\n");
    return nullptr;
}

const char* KA_VORN_Communicator::TakeSignalledResponse()
{
    if (!TakeResponseMutex())
        return nullptr;
    ++responseLockCount;
    if (!response.IsEmpty())
        return response.c_str();
    // Nothing to read: the caller gets null and holds nothing.
    --responseLockCount;
    ReleaseMutex(responseMutex.get());
    return nullptr;
}

const char* KA_VORN_Communicator::LockMessage()
{
    if (!TakeMessageMutex())
        return nullptr;
    ++messageLockCount;
    if (handOut == HandOut::None) {
        try {
            if (!awaitedMessage.IsEmpty()) {
                // An awaited message handed out earlier still has its reply to come.
                if (repliesToSkip >= 0)
                    ++outstandingReplies;
                repliesToSkip = outstandingReplies.load();
                answerTicket = awaitedTicket;
                handedText = awaitedMessage;
                handOut = HandOut::Awaited;
            } else if (!messageQueue.IsEmpty()) {
                handedText = messageQueue.GetHead();
                ++outstandingReplies;
                handOut = HandOut::Queued;
            }
        } catch (...) {
            handOut = HandOut::None;
        }
    }
    // The mutex stays held until UnlockMessage, also when there is nothing.
    return handOut == HandOut::None ? nullptr : handedText.c_str();
}

void KA_VORN_Communicator::UnlockMessage()
{
    if (!TakeMessageMutex())
        return;
    // A thread that holds no hand-out consumes none (one left by a thread that
    // ended is the next LockMessage's to resume). Only what the hand-out gave
    // the host is consumed.
    if (messageLockCount > 0) {
        for (; messageLockCount > 0; --messageLockCount)
            ReleaseMutex(messageMutex.get());
        if (handOut == HandOut::Awaited)
            awaitedMessage.Release();
        else if (handOut == HandOut::Queued && !messageQueue.IsEmpty())
            messageQueue.RemoveHeadNoReturn();
        handOut = HandOut::None;
        handedText.Release();
    }
    ReleaseMutex(messageMutex.get());
}

void KA_VORN_Communicator::SetResponse(const char* reply)
{
    BlyStr text;
    try {
        text = MessageText(reply && reinterpret_cast<UINT_PTR>(reply) < 0x10000 ? nullptr : reply);
    } catch (...) {
        text.Release();  // still counts as the reply, an empty one
    }
    if (!TakeMessageMutex())
        return;
    MutexRelease release{messageMutex.get()};
    LogPieces({"KA_VORN_Communicator::SetResponse --> count: ", Decimal(outstandingReplies.load()), "\n"});
    const LONG old = repliesToSkip;
    repliesToSkip = old < 0 ? -1 : old - 1;
    if (old != 0) {
        // The reply of an earlier message.
        if (outstandingReplies.load() > 0)
            --outstandingReplies;
        return;
    }
    if (waitingTicket == 0 || waitingTicket != answerTicket) {
        // Its sender gave up: nobody else may take it for their own.
        LogLine("KA_VORN_Communicator::SetResponse: no sender waits for this reply, dropped\n");
        return;
    }
    if (!TakeResponseMutex())
        return;
    {
        MutexRelease releaseResponse{responseMutex.get()};
        response = text;
    }
    waitingTicket = 0;
    SetEvent(replyEvent.get());
}

const char* KA_VORN_Communicator::LockResponse()
{
    if (!TakeResponseMutex())
        return nullptr;
    ++responseLockCount;
    return response.IsEmpty() ? nullptr : response.c_str();
}

void KA_VORN_Communicator::UnlockResponse()
{
    if (!TakeResponseMutex())
        return;
    // A thread that holds no response consumes none.
    if (responseLockCount > 0) {
        for (; responseLockCount > 0; --responseLockCount)
            ReleaseMutex(responseMutex.get());
        response.Release();
    }
    ReleaseMutex(responseMutex.get());
}

KA_VORN_Communicator* COM_GetVORNCommunicator()
{
    return &vornCommunicator;
}
