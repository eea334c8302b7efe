#pragma once
// Carries XML messages between the library and the management server, with
// the host as the carrier. A sender hands over a document whose header holds
// a sequence number; a deep copy waits in the list until the host takes it
// out as text (Lock, ReadMessage..., Unlock) and, for a waited-for message,
// until the host hands the reply in (Respond) or the sender gives up.
//
// Locks: accessLock before listLock. The host holds accessLock exclusively
// from Lock to Unlock; senders and Respond hold it shared. listLock guards the
// list and its indexes and is only ever taken exclusively and briefly.
#include "client/exports.h"
#include "client/sharedmutex.h"
#include "common/unique_handle.h"

#include <tinyxml.h>
#include <windows.h>

#include <atomic>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

class ORVACOM_CLASS ServerCommunicator {
public:
    // One message in flight.
    struct ResponseContext {
        using Entries = std::list<std::shared_ptr<ResponseContext>>;

        int sequenceId = 0;                               // from the message's header; 0 without one
        bool waitForResponse = false;                     // a sender waits for the reply
        orva::unique_event responseEvent;                 // auto reset, reused; waited-for messages only
        std::shared_ptr<TiXmlDocument> responseDocument;  // the reply's copy, once it came
        std::shared_ptr<TiXmlDocument> messageDocument;   // the deep copy of the message
        bool sent = false;                                // the host took it out and asked to mark it
        bool deleteOnRead = false;                        // leaves the list when the host reads it

        // Where the entry stands while it is listed, so that taking it out
        // never searches: in messages, in the unsent queue (while !sent) and
        // among the entries of its number.
        bool listed = false;
        int signals = 0;  // times a reply set responseEvent
        Entries::iterator inMessages;
        Entries::iterator inUnsent;
        Entries::iterator inSequence;
    };

    ~ServerCommunicator();
    ServerCommunicator(const ServerCommunicator&) = delete;
    ServerCommunicator& operator=(const ServerCommunicator&) = delete;

    // Clears the document and writes the header with the next sequence
    // number; returns the root element (null for a null document).
    TiXmlElement* PrepareMessageHeader(TiXmlDocument* document);
    // Queues a copy for the host, which removes it when it reads it. False only
    // when the copy could not be queued.
    bool Send(const TiXmlDocument& document, bool logDocument);
    // Queues a copy and waits for the reply with the same sequence number;
    // true when it came (and was copied into reply, unless reply is null).
    bool SendWithResponse(const TiXmlDocument& document, TiXmlDocument* reply, bool logDocument);

    // The host's side.
    void Lock();
    // The first message not yet marked sent, as NUL-terminated UTF-8 text
    // from malloc (release it with FreeMessage); false when there is none or
    // the host does not hold Lock.
    bool ReadMessage(char** text, unsigned int* length, bool markSent);
    void FreeMessage(char* text);
    void Unlock();
    void Respond(TiXmlDocument* reply);
    void Respond(const char* replyText);
    void Update();

private:
    friend struct ServerCommunicatorAccess;
    using Entry = std::shared_ptr<ResponseContext>;
    using Entries = ResponseContext::Entries;

    ServerCommunicator();

    void LogDocument(const TiXmlDocument& document);
    // Under listLock.
    void Append(const Entry& entry);
    void Remove(const Entry& entry);
    void MarkSent(const Entry& entry);

    std::atomic<bool> locked{false};
    Entries messages;  // in order of arrival
    std::atomic<int> nextSequenceId{1};
    SharedMutex listLock;
    SharedMutex accessLock;

    Entries unsent;                               // the entries not marked sent, in order of arrival
    std::unordered_map<int, Entries> bySequence;  // the entries of each number, in order of arrival
    // Events of entries that are gone, unsignalled, for the next waited-for
    // messages: making and closing one per message costs two kernel calls.
    std::vector<orva::unique_event> idleEvents;
    // The thread that took Lock: a Respond on it must not wait for itself.
    std::atomic<DWORD> lockingThread{0};
};

// How long SendWithResponse waits for a reply (30,000 ms as shipped).
DWORD ServerCommunicatorReplyWait();
