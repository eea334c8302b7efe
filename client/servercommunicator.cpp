#include "client/servercommunicator.h"

#include "client/communicator_log.h"
#include "client/communicator_testing.h"
#include "client/payload_poll.h"
#include "common/blyexception.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr DWORD kShippedReplyWait = 30000;
constexpr size_t kMaxIdleEvents = 64;
std::atomic<DWORD> g_replyWait{kShippedReplyWait};

void LogLine(const char* text) noexcept
{
    LogPieces({text});
}

// atoi's reading of a number, without its undefined overflow: out-of-range
// values are clamped.
int SequenceNumberOf(const char* text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// The "param" of the first "sequenceID" of the first "brinmor" element.
const char* SequenceParam(const TiXmlNode& document)
{
    const TiXmlElement* root = document.FirstChildElement("brinmor");
    const TiXmlElement* sequence = root ? root->FirstChildElement("sequenceID") : nullptr;
    return sequence ? sequence->Attribute("param") : nullptr;
}

// A document without the header element gets 0, as does one whose param is not a number, so such
// messages share the list kept under 0 in bySequence.
int SequenceIdOf(const TiXmlDocument& document)
{
    const char* param = SequenceParam(document);
    return param ? SequenceNumberOf(param) : 0;
}

struct Printed {
    TiXmlPrinter printer;
    // Prints the whole document at construction. The text belongs to the printer, so a pointer
    // from CStr is good only while this object lives.
    explicit Printed(const TiXmlDocument& document)
    {
        printer.SetIndent("\t");
        document.Accept(&printer);
    }
};

}  // namespace

// The constructor is private: the module's instance and the tests' come from here.
struct ServerCommunicatorAccess {
    static ServerCommunicator* New() { return new ServerCommunicator; }
};

namespace {

// Shared hold of accessLock for senders and Respond. A thread that holds the
// exclusive Lock itself goes ahead under it instead of waiting for itself.
class AccessHold {
public:
    // A null m_lock means nothing is held, either because the thread already owns the lock
    // exclusively or because Leave has run. That lets the destructor call Leave again without a
    // second release.
    AccessHold(SharedMutex& lock, bool ownsExclusive) : m_lock(ownsExclusive ? nullptr : &lock)
    {
        if (m_lock)
            m_lock->LockShared();
    }
    ~AccessHold() { Leave(); }
    void Leave()
    {
        if (m_lock)
            m_lock->UnlockShared();
        m_lock = nullptr;
    }
    AccessHold(const AccessHold&) = delete;
    AccessHold& operator=(const AccessHold&) = delete;

private:
    SharedMutex* m_lock;
};

// The one instance, made on first use and never destroyed.
std::atomic<ServerCommunicator*> serverCommunicator{nullptr};

BOOL CALLBACK MakeServerCommunicator(INIT_ONCE*, void*, void**)
{
    // The exception must end here, since it may not unwind through the Windows function that runs
    // this callback. Returning FALSE leaves the INIT_ONCE not yet done.
    try {
        serverCommunicator.store(ServerCommunicatorAccess::New());
        return TRUE;
    } catch (...) {
        return FALSE;  // a later call tries again
    }
}

}  // namespace

ServerCommunicator* GetServerCommunicatorInstance()
{
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    // Once the instance is published, this load is the whole cost. Before that,
    // InitOnceExecuteOnce lets one thread run the callback while others wait; if making it failed,
    // the final load returns null, so callers have to test for it.
    if (ServerCommunicator* made = serverCommunicator.load())
        return made;
    InitOnceExecuteOnce(&once, &MakeServerCommunicator, nullptr, nullptr);
    return serverCommunicator.load();
}

ServerCommunicator* COM_GetServerCommunicator()
{
    return GetServerCommunicatorInstance();
}

void communicator_testing::SetServerCommunicatorReplyWait(DWORD milliseconds)
{
    // Zero restores the 30000 ms default. A sender loads the value once on entry, so a change does
    // not reach waits already under way.
    g_replyWait.store(milliseconds ? milliseconds : kShippedReplyWait);
}

DWORD ServerCommunicatorReplyWait()
{
    return g_replyWait.load();
}

std::unique_ptr<ServerCommunicator> communicator_testing::NewServerCommunicator()
{
    // This instance is separate from the shared one and belongs to the caller.
    return std::unique_ptr<ServerCommunicator>(ServerCommunicatorAccess::New());
}

ServerCommunicator::ServerCommunicator()
{
    // Reserving the full 64 slots up front means the push_back in SendWithResponse cannot
    // allocate, and so cannot throw, at a place that stands outside its try blocks.
    idleEvents.reserve(kMaxIdleEvents);
}

// The members close accessLock's semaphores, then listLock's, then release the entries.
ServerCommunicator::~ServerCommunicator() = default;

TiXmlElement* ServerCommunicator::PrepareMessageHeader(TiXmlDocument* document)
{
    if (!document)
        return nullptr;
    document->Clear();
    document->LinkEndChild(new TiXmlDeclaration("1.0", "utf-8", ""));
    auto* root = new TiXmlElement("brinmor");
    document->LinkEndChild(root);
    auto* sequence = new TiXmlElement("sequenceID");
    // fetch_add returns the value before the increment, so the first header gets 1 and the next 2,
    // and concurrent callers get different numbers. Each linked node is owned by its parent, so
    // the returned root lives only as long as the document keeps it.
    sequence->SetAttribute("param", nextSequenceId.fetch_add(1));
    root->LinkEndChild(sequence);
    return root;
}

bool ServerCommunicator::Send(const TiXmlDocument& document, bool logDocument)
{
    try {
        auto entry = std::make_shared<ResponseContext>();
        entry->deleteOnRead = true;
        entry->messageDocument = std::make_shared<TiXmlDocument>();
        {
            // The comparison needs no lock: lockingThread can equal this thread's id only if this
            // thread stored it in Lock and has not yet unlocked.
            AccessHold access(accessLock, lockingThread.load() == GetCurrentThreadId());
            entry->sequenceId = SequenceIdOf(document);
            LogLine("ServerCommunicator::Send --> \n");
            if (logDocument) {
                LogDocument(document);
            } else {
                LogPieces({"Document logging is disabled for payload ", Decimal(entry->sequenceId), "\n"});
            }
            *entry->messageDocument = document;
        }
        {
            std::lock_guard<SharedMutex> list(listLock);
            Append(entry);
        }
    } catch (...) {
        LogLine("Error: ServerCommunicator::Send could not queue the message\n");
        return false;
    }
    // The poll is triggered after the entry is listed and both locks are released, so a read it
    // causes can already find the message.
    TriggerServerPayloadPoll();
    LogLine("<-- ServerCommunication::Send \n");
    return true;
}

bool ServerCommunicator::SendWithResponse(const TiXmlDocument& document, TiXmlDocument* reply, bool logDocument)
{
    const DWORD replyWait = g_replyWait.load();
    Entry entry;
    try {
        AccessHold access(accessLock, lockingThread.load() == GetCurrentThreadId());
        LogLine("ServerCommunicator::SendWithResponse --> \n");
        if (logDocument) {
            LogDocument(document);
        } else {
            LogLine("Document logging is disabled\n");
        }
        // The entry is completed, deep copy included, before listLock is taken, which keeps that
        // lock short. If anything below throws, the entry dies with its event and nothing stays
        // listed.
        auto made = std::make_shared<ResponseContext>();
        made->waitForResponse = true;
        made->sequenceId = SequenceIdOf(document);
        made->messageDocument = std::make_shared<TiXmlDocument>(document);
        std::lock_guard<SharedMutex> list(listLock);
        if (!idleEvents.empty()) {
            made->responseEvent = std::move(idleEvents.back());
            idleEvents.pop_back();
        } else {
            // Auto reset and initially unsignalled: one successful wait consumes the signal, which
            // is what makes the event reusable for another message.
            made->responseEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
            if (!made->responseEvent)
                throw CBlyException(HRESULT_FROM_WIN32(GetLastError()), "no response event");
        }
        Append(made);
        entry = std::move(made);
    } catch (...) {
        LogLine("Error: ServerCommunicator::SendWithResponse could not queue the message\n");
        return false;
    }

    TriggerServerPayloadPoll();

    // Neither lock is held during the wait, because their guards ended with the try block. Holding
    // the shared access here would keep the host from getting through Lock to read the very
    // message being waited for.
    const DWORD waited = WaitForSingleObject(entry->responseEvent.get(), replyWait);
    std::shared_ptr<TiXmlDocument> response;
    {
        // Only this entry goes, whatever other entries carry the same number.
        std::lock_guard<SharedMutex> list(listLock);
        // Taken under listLock together with the removal, so Respond cannot replace the document
        // halfway. If several replies came, this is the latest one.
        response = entry->responseDocument;
        Remove(entry);
        // Gone from the list, nobody signals the event any more: it goes back
        // unsignalled (a second reply left a signal the wait did not take).
        if (waited == WAIT_OBJECT_0 || waited == WAIT_TIMEOUT) {
            const int taken = waited == WAIT_OBJECT_0 ? 1 : 0;
            // Example: two replies came and the wait took one signal, so signals is 2, taken is 1
            // and the event is reset. A reply arriving just after a timeout gives 1 against 0 and
            // is reset too; without this the next message would wake at once with no reply.
            if (entry->signals > taken)
                ResetEvent(entry->responseEvent.get());
            if (idleEvents.size() < kMaxIdleEvents)
                idleEvents.push_back(std::move(entry->responseEvent));  // room reserved: no allocation
        }
    }
    const Decimal number(entry->sequenceId);
    bool answered = false;
    // Only a wait that ended by the signal counts as answered. A reply that slipped in between the
    // timeout and the removal is discarded.
    if (waited == WAIT_OBJECT_0) {
        answered = true;
        try {
            if (reply && response) {
                *reply = *response;
                if (logDocument)
                    LogDocument(*reply);
            }
        } catch (...) {
            LogPieces({"Error: ServerCommunicator::SendWithResponse could not copy the reply with SequenceID ", number,
                       "\n"});
            answered = false;
        }
    } else if (waited == WAIT_TIMEOUT) {
        LogPieces({"Error: WaitForSingleObject timed out. Removing message with SequenceID ", number, "\n"});
    } else if (waited == WAIT_FAILED) {
        LogPieces({"Error: WaitForSingleObject failed. Removing message with SequenceID ", number, "\n"});
    } else {
        LogPieces({"Error: WaitForSingleObject failed with unknowing error [", Decimal(waited),
                   "]. Removing message with SequenceID ", number, "\n"});
    }
    LogLine("<-- ServerCommunicator::SendWithResponse\n");
    return answered;
}

void ServerCommunicator::Lock()
{
    // The owner's id and the flag are written only once the exclusive lock is held, so a thread
    // still waiting here never overwrites the current holder's.
    accessLock.Lock();
    lockingThread.store(GetCurrentThreadId());
    locked.store(true);
}

void ServerCommunicator::Unlock()
{
    // The flag goes before the lock, so that nobody reads under a lock that is
    // already free; a second Unlock finds it clear and releases nothing.
    if (!locked.exchange(false))
        return;
    // Cleared while the lock is still held; clearing it afterwards could wipe the id of the next
    // thread to enter Lock.
    lockingThread.store(0);
    accessLock.Unlock();
}

bool ServerCommunicator::ReadMessage(char** text, unsigned int* length, bool markSent)
{
    if (!locked.load()) {
        LogLine("ServerCommunicator::ReadMessage: ServerCommunicator is not locked\n");
        return false;
    }
    if (!text || !length)
        return false;
    try {
        std::lock_guard<SharedMutex> list(listLock);
        if (unsent.empty())
            return false;
        // A copy of the shared pointer, not a reference into the list: Remove and MarkSent erase
        // the list's node while the entry is still in use.
        const Entry entry = unsent.front();
        Printed printed(*entry->messageDocument);
        const size_t size = printed.printer.Size();
        // The text is printed and copied before the list changes, so a failure up to here leaves
        // the message queued. The extra byte is for the NUL, which length does not count.
        char* copy = static_cast<char*>(std::malloc(size + 1));
        if (!copy)
            return false;  // the message stays for a later read
        std::memcpy(copy, printed.printer.CStr(), size);
        copy[size] = '\0';
        const Decimal number(entry->sequenceId);
        // Deletion takes precedence over markSent. A waited-for entry is never removed here:
        // marking it takes it out of unsent only, so Respond can still find it, and without
        // marking the next read returns the same message.
        if (entry->deleteOnRead) {
            LogPieces({"Deleted SequenceID ", number, "\n"});
            Remove(entry);
        } else if (markSent) {
            MarkSent(entry);
            LogPieces({"Reading SequenceID ", number, ", setting as sent\n"});
        } else {
            LogPieces({"Reading SequenceID ", number, ", setting as not sent\n"});
        }
        *text = copy;
        *length = static_cast<unsigned int>(size);
        return true;
    } catch (...) {
        return false;
    }
}

void ServerCommunicator::FreeMessage(char* text)
{
    std::free(text);
}

void ServerCommunicator::Respond(TiXmlDocument* reply)
{
    LogLine("ServerCommunicator::Respond --->\n");
    try {
        AccessHold access(accessLock, lockingThread.load() == GetCurrentThreadId());
        const TiXmlElement* root = reply ? reply->FirstChildElement("brinmor") : nullptr;
        const TiXmlElement* sequence = root ? root->FirstChildElement("sequenceID") : nullptr;
        if (root && !sequence)
            LogLine("Error: Response does not have a sequenceID element. Don't know how to process response\n");
        const char* param = sequence ? sequence->Attribute("param") : nullptr;
        // A reply without the param is dropped without any lookup, while one that reads as 0 is
        // matched against the entries filed under 0.
        if (param) {
            const int number = SequenceNumberOf(param);
            // Copied before the list is locked; dropped if nobody waits for it.
            auto copy = std::make_shared<TiXmlDocument>(*reply);
            std::lock_guard<SharedMutex> list(listLock);
            const auto found = bySequence.find(number);
            if (found == bySequence.end() || found->second.empty()) {
                LogPieces({"Error: Did not found message for SequenceID ", Decimal(number), "\n"});
            } else {
                // With several entries of one number the oldest gets the reply, and keeps getting
                // further ones until its sender removes it.
                const Entry entry = found->second.front();
                if (entry->waitForResponse) {
                    entry->responseDocument = std::move(copy);
                    ++entry->signals;
                    // Set while listLock is held. The sender needs that lock to remove the entry
                    // and recycle the event, so this signal cannot land on another message's wait.
                    SetEvent(entry->responseEvent.get());
                } else {
                    // Nobody waits for this entry, so a reply merely ends it, even if the host has
                    // not read it yet.
                    Remove(entry);
                }
                LogPieces({"Found message for SequenceID ", Decimal(number), "\n"});
            }
        }
    } catch (...) {
        LogLine("Error: ServerCommunicator::Respond could not keep the reply\n");
    }
    LogLine("<--- ServerCommunicator::Respond\n");
}

void ServerCommunicator::Respond(const char* replyText)
{
    // Parse errors leave a document without the header, which Respond drops.
    TiXmlDocument reply;
    try {
        // A null text skips parsing and goes on as an empty document.
        if (replyText)
            reply.Parse(replyText, nullptr, TIXML_ENCODING_UTF8);
    } catch (...) {
        reply.Clear();
    }
    Respond(&reply);
}

void ServerCommunicator::Update() {}

void ServerCommunicator::LogDocument(const TiXmlDocument& document)
{
    // Tested first to spare the printing when the log is off. Exceptions below are swallowed, so a
    // failed log entry does not fail the send.
    if (!DebugLogOn())
        return;
    try {
        Printed printed(document);
        LogPieces({printed.printer.CStr(), "\n"});
    } catch (...) {
    }
}

void ServerCommunicator::Append(const Entry& entry)
{
    // All three places or none: a failed insertion takes back the ones made.
    entry->inMessages = messages.insert(messages.end(), entry);
    try {
        entry->inUnsent = unsent.insert(unsent.end(), entry);
        try {
            // The lookup creates an empty list for a new number. The inner handler erases it again
            // if the insertion fails, so no number keeps an empty list.
            Entries& same = bySequence[entry->sequenceId];
            try {
                entry->inSequence = same.insert(same.end(), entry);
            } catch (...) {
                if (same.empty())
                    bySequence.erase(entry->sequenceId);
                throw;
            }
        } catch (...) {
            unsent.erase(entry->inUnsent);
            throw;
        }
    } catch (...) {
        messages.erase(entry->inMessages);
        throw;
    }
    entry->listed = true;
}

// The caller passes its own shared pointer, not the list's element, which is destroyed on the way.
// A repeated call is harmless because listed is then false.
void ServerCommunicator::Remove(const Entry& entry)
{
    if (!entry->listed)
        return;
    entry->listed = false;
    // Once sent, inUnsent points at an erased node, and erasing it again would be undefined
    // behaviour.
    if (!entry->sent)
        unsent.erase(entry->inUnsent);
    const auto same = bySequence.find(entry->sequenceId);
    if (same != bySequence.end()) {
        // Stored iterators stay usable because list nodes do not move when neighbours come and go,
        // nor when the map rehashes.
        same->second.erase(entry->inSequence);
        if (same->second.empty())
            bySequence.erase(same);
    }
    messages.erase(entry->inMessages);  // last: it may hold the last reference
}

void ServerCommunicator::MarkSent(const Entry& entry)
{
    if (entry->sent)
        return;
    // The flag and the erasure belong together, as Remove relies on sent to know whether inUnsent
    // is still valid.
    entry->sent = true;
    unsent.erase(entry->inUnsent);
}
