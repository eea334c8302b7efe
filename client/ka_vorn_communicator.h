#pragma once
// Carries text messages between the library and the Lurn event monitor's
// server, with the host as the carrier. Queued messages need no reply; one
// sender at a time may hand over a message and wait for its reply. The host
// takes one message at a time (LockMessage ... UnlockMessage, on one thread)
// and hands every reply in with SetResponse, in the order it took the
// messages; the replies of earlier messages are counted and dropped so that
// the waiting sender gets the reply of its own message.
//
// Locks: senderLock, then messageMutex, then responseMutex. Both mutexes are
// Win32 mutexes, recursive and owned by a thread. A thread that ends holding
// one takes its holds along: the next thread counts only its own, and resumes
// the hand-out or reads the response that was left.
#include "client/exports.h"
#include "common/blycritsection.h"
#include "common/blystr.h"
#include "common/unique_handle.h"

#include <atlcoll.h>
#include <windows.h>

#include <atomic>

class ORVACOM_CLASS KA_VORN_Communicator {
public:
    KA_VORN_Communicator();
    ~KA_VORN_Communicator();
    // A copy has handles and a lock of its own. It takes the messages still
    // waiting for the host (the texts are shared, counted); the replies due,
    // the response, a hand-out and a waiting sender stay with the original.
    // Assignment replaces just those messages.
    KA_VORN_Communicator(const KA_VORN_Communicator& other);
    KA_VORN_Communicator& operator=(const KA_VORN_Communicator& other);

    // Queues a message (a value below 0x10000 names a string resource; null
    // queues an empty text) and announces it.
    void SendMessageAndDoNotWaitForReply(const char* text);
    // Hands over one message and waits for its reply: the reply's text, held
    // until UnlockResponse on this thread, or null (no lock held then).
    const char* SendMessageAndWaitForReply(const char* text);

    // The host's side. LockMessage's text stays valid until UnlockMessage.
    const char* LockMessage();
    void UnlockMessage();
    void SetResponse(const char* reply);
    const char* LockResponse();
    void UnlockResponse();

private:
    enum class HandOut { None, Awaited, Queued };

    void SetMessageNoWaitResponse(const char* text);
    void SetMessageWithResponse(const char* text);
    const char* WaitForLockResponse();

    void Queue(const BlyStr& message);
    // The awaited message of a new sender; its ticket, 0 when it was not set.
    unsigned int Await(const BlyStr& message);
    // Waits for the reply of ticket (0: of whoever waits); withdraws on timeout.
    bool WaitForReply(DWORD milliseconds, unsigned int ticket);
    // After a signalled wait: the response held, or null with nothing held.
    const char* TakeSignalledResponse();
    bool TakeMessageMutex();
    bool TakeResponseMutex();
    void MakeHandles();
    void CopyStateFrom(const KA_VORN_Communicator& other);

    BlyStr awaitedMessage;                    // the message whose sender waits; empty when none
    CAtlList<BlyStr> messageQueue;            // messages without a waiting sender, first in first out
    BlyStr response;                          // the reply for the waiting sender
    orva::unique_mutex messageMutex;          // the fields of the messages; held by the host during a hand-out
    orva::unique_mutex responseMutex;         // response, responseLockCount
    orva::unique_event replyEvent;            // auto reset: the awaited reply is stored
    DWORD waitTimeout = INFINITE;             // limit of every mutex wait
    LONG messageLockCount = 0;                // holds of messageMutex in the current hand-out
    LONG responseLockCount = 0;               // holds of responseMutex by the current reader
    LONG repliesToSkip = -1;                  // replies still to come before the awaited one; < 0: none out
    std::atomic<LONG> outstandingReplies{0};  // replies due for queued messages handed out (>= 0)
    CBlyCritSection senderLock;               // one waiting sender at a time

    // Under messageMutex. What the current hand-out gave the host (kept so
    // that its text stays valid and UnlockMessage consumes just that).
    HandOut handOut = HandOut::None;
    BlyStr handedText;
    // Tickets tie a reply to its sender: the awaited message's, the one whose
    // reply repliesToSkip counts toward, and the sender's that waits (0: none).
    unsigned int lastTicket = 0;
    unsigned int awaitedTicket = 0;
    unsigned int answerTicket = 0;
    unsigned int waitingTicket = 0;
};
