#pragma once
// The exported classes as a host sees them: every public method, and the
// library's state as storage of the library's size and alignment (the
// library's build checks both). The methods carry the C++ ABI of the
// compiler that built the library; see orvaclientcom.h.
#include "orvaclientcom_exports.h"

#include <windows.h>

static_assert(sizeof(void*) == 4, "OrvaclientCOM is a 32-bit library; its classes' storage is sized for it");

// Carries XML messages between the library and the management server, with
// the host as the carrier. There is one instance (COM_GetServerCommunicator).
// The host's order: Lock, ReadMessage until it returns false (each text
// released with FreeMessage), Unlock, forward the texts; later Respond with
// each reply, never on a thread that holds Lock. Lock and Unlock may come
// from different threads.
class ORVACOM_CLASS ServerCommunicator {
public:
    ~ServerCommunicator();
    ServerCommunicator(const ServerCommunicator&) = delete;
    ServerCommunicator& operator=(const ServerCommunicator&) = delete;

    // The library's side, with documents of the TinyXML the library was built
    // with. Clears the document and writes the header with the next sequence
    // number; returns the root element (null for a null document).
    TiXmlElement* PrepareMessageHeader(TiXmlDocument* document);
    // Queues a copy for the host, which removes it when it reads it.
    bool Send(const TiXmlDocument& document, bool logDocument);
    // Queues a copy and waits (30 s at most) for the reply with the same
    // sequence number; true when it came (copied into reply unless null).
    bool SendWithResponse(const TiXmlDocument& document, TiXmlDocument* reply, bool logDocument);

    // The host's side.
    void Lock();
    // The first message not yet marked sent, as NUL-terminated UTF-8 text
    // (release it with FreeMessage); false when there is none or the host
    // does not hold Lock.
    bool ReadMessage(char** text, unsigned int* length, bool markSent);
    void FreeMessage(char* text);
    void Unlock();
    // A reply, as a document or as UTF-8 XML text; its header's sequence
    // number names the message it answers.
    void Respond(TiXmlDocument* reply);
    void Respond(const char* replyText);
    // Does nothing.
    void Update();

private:
    ServerCommunicator();

    alignas(4) unsigned char state_[124];
};

// Carries text messages between the library and the Lurn event monitor's
// server, with the host as the carrier. The global instance comes from
// COM_GetVORNCommunicator. The host's order: LockMessage; when it returns a
// text, forward it; UnlockMessage (also after a null result), on the same
// thread; later SetResponse with each reply, in the order of the messages.
class ORVACOM_CLASS KA_VORN_Communicator {
public:
    KA_VORN_Communicator();
    ~KA_VORN_Communicator();
    // A copy has handles and a lock of its own and takes the messages still
    // waiting for the host.
    KA_VORN_Communicator(const KA_VORN_Communicator& other);
    KA_VORN_Communicator& operator=(const KA_VORN_Communicator& other);

    // Queues a message (a value below 0x10000 names a string resource of the
    // process's executable; null queues an empty text).
    void SendMessageAndDoNotWaitForReply(const char* text);
    // Hands over one message and waits (100 s at most) for its reply: the
    // reply's text, held until UnlockResponse on this thread, or null.
    const char* SendMessageAndWaitForReply(const char* text);

    // The host's side. LockMessage's text stays valid until UnlockMessage.
    const char* LockMessage();
    void UnlockMessage();
    void SetResponse(const char* reply);
    // The response held until UnlockResponse on this thread, or null.
    const char* LockResponse();
    void UnlockResponse();

private:
    alignas(4) unsigned char state_[104];
};
