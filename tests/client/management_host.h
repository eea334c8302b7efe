#pragma once
// The host's side of the management-server messages, as the host runs it: a
// Win32 thread that takes every message out of the module's
// ServerCommunicator (Lock, ReadMessage, FreeMessage, Unlock), keeps its text
// and answers it with Respond. By default StoreDevice is answered with
// success and a new device GUID, LogDeviceEvent with success; a test queues
// other answers, each for the next request of its command. Also: the debug
// log sent to a file of the test's own, and the Lurn texts taken from the
// global KA_VORN_Communicator.
#include "client/communicator_testing.h"
#include "client/ka_vorn_communicator.h"
#include "client/module_state.h"
#include "client/servercommunicator.h"
#include "common/moduledebuglog.h"
#include "common/srwlock.h"
#include "common/unique_handle.h"
#include "support/module_debug_log_file.h"
#include "support/test_files.h"
#include "support/wait_until.h"

#include <tinyxml.h>

#include <windows.h>
#include <process.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace device_test {

// The text of a child element, "" for none or an empty one; null parent: "".
inline std::string TextOf(const TiXmlElement* parent, const char* name)
{
    const TiXmlElement* child = parent ? parent->FirstChildElement(name) : nullptr;
    const char* text = child ? child->GetText() : nullptr;
    return text ? text : "";
}

inline std::string AttributeOf(const TiXmlElement* element, const char* name)
{
    const char* value = element ? element->Attribute(name) : nullptr;
    return value ? value : "";
}

// The names of an element's child elements, in order.
inline std::vector<std::string> ChildNames(const TiXmlElement* parent)
{
    std::vector<std::string> names;
    for (const TiXmlElement* e = parent ? parent->FirstChildElement() : nullptr; e; e = e->NextSiblingElement())
        names.push_back(e->Value());
    return names;
}

// The host's way with a server communicator: every message out, marked sent,
// its text kept.
inline std::vector<std::string> TakeAllMessages(ServerCommunicator& communicator)
{
    std::vector<std::string> texts;
    communicator.Lock();
    char* text = nullptr;
    unsigned int length = 0;
    while (communicator.ReadMessage(&text, &length, true)) {
        texts.emplace_back(text, length);
        communicator.FreeMessage(text);
    }
    communicator.Unlock();
    return texts;
}

// One message as the host received it.
struct Received {
    std::string text;
    std::shared_ptr<TiXmlDocument> document;
    int sequence = 0;
    std::string command;  // the "command" attribute of the command element
    const TiXmlElement* Root() const { return document->FirstChildElement("brinmor"); }
};

// A reply body (what follows the sequenceID element).
inline std::string StatusReply(const std::string& status, const std::optional<std::string>& device = std::nullopt)
{
    std::string body = "<errorInfo><status param=\"" + status + "\" /></errorInfo>";
    if (device)
        body += "<device>" + *device + "</device>";
    return body;
}

class ManagementHost {
public:
    // What to answer a request with: a body, or nothing (no reply at all).
    using Answer = std::optional<std::string>;
    // Held: answered only when the test says so (AnswerHeld).
    static constexpr const char* kHold = "\x01hold";

    // Messages left from earlier tests are taken out first and not kept.
    ManagementHost()
    {
        TakeAllMessages(*GetServerCommunicatorInstance());
        m_thread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Run, this, 0, nullptr)));
    }
    ~ManagementHost()
    {
        m_stop.store(true);
        if (m_thread && WaitForSingleObject(m_thread.get(), 60000) != WAIT_OBJECT_0)
            TerminateThread(m_thread.get(), 1);  // only ever after a failed test
    }
    ManagementHost(const ManagementHost&) = delete;
    ManagementHost& operator=(const ManagementHost&) = delete;

    void Queue(const std::string& command, Answer answer)
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        m_answers[command].push_back(std::move(answer));
    }
    std::vector<Received> Messages() const
    {
        std::lock_guard<orva::SrwMutex> hold(m_lock);
        return m_received;
    }
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> commands;
        for (const Received& r : Messages())
            commands.push_back(r.command);
        return commands;
    }
    // Waits until count messages came, at most timeoutMs.
    bool WaitForMessages(size_t count, DWORD timeoutMs = 30000) const
    {
        return orva::test::WaitUntil([&] { return Messages().size() >= count; }, timeoutMs);
    }
    int StoredDevices() const { return m_guids.load(); }
    // Answers every held request with body; how many there were.
    size_t AnswerHeld(const std::string& body)
    {
        std::vector<int> held;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            held.swap(m_held);
        }
        for (int sequence : held)
            Respond(sequence, body);
        return held.size();
    }

private:
    static unsigned __stdcall Run(void* self)
    {
        static_cast<ManagementHost*>(self)->Loop();
        return 0;
    }

    void Loop()
    {
        ServerCommunicator* communicator = GetServerCommunicatorInstance();
        while (!m_stop.load()) {
            const std::vector<std::string> texts = TakeAllMessages(*communicator);
            for (const std::string& t : texts)
                Reply(t);
            if (texts.empty())
                Sleep(1);
        }
    }

    void Reply(const std::string& text)
    {
        Received r;
        r.text = text;
        r.document = std::make_shared<TiXmlDocument>();
        r.document->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        const TiXmlElement* root = r.Root();
        const TiXmlElement* sequence = root ? root->FirstChildElement("sequenceID") : nullptr;
        r.sequence = sequence ? std::atoi(AttributeOf(sequence, "param").c_str()) : 0;
        r.command = AttributeOf(root ? root->FirstChildElement("command") : nullptr, "command");
        ManagementHost::Answer answer;
        {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            m_received.push_back(r);
            auto& queued = m_answers[r.command];
            if (!queued.empty()) {
                answer = queued.front();
                queued.pop_front();
            } else if (r.command == "StoreDevice") {
                answer = StatusReply("XML_STATUS_SUCCESS", "guid-" + std::to_string(++m_guids));
            } else if (r.command == "LogDeviceEvent") {
                answer = StatusReply("XML_STATUS_SUCCESS");
            }
        }
        if (answer && *answer == kHold) {
            std::lock_guard<orva::SrwMutex> hold(m_lock);
            m_held.push_back(r.sequence);
        } else if (answer) {
            Respond(r.sequence, *answer);
        }
    }

    static void Respond(int sequence, const std::string& body)
    {
        const std::string reply = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><brinmor><sequenceID param=\"" +
                                  std::to_string(sequence) + "\" />" + body + "</brinmor>";
        GetServerCommunicatorInstance()->Respond(reply.c_str());
    }

    mutable orva::SrwMutex m_lock;
    std::map<std::string, std::deque<ManagementHost::Answer>> m_answers;
    std::vector<Received> m_received;
    std::vector<int> m_held;  // the sequence numbers of held requests
    std::atomic<int> m_guids{0};
    std::atomic<bool> m_stop{false};
    orva::unique_handle m_thread;
};

// The module's debug log goes to a file of the test's own while this lives.
class DebugLogToFile : public orva_test::ModuleDebugLogFile {
public:
    DebugLogToFile() : ModuleDebugLogFile("devlog", "OrvaCom.log") {}

    // The text without the line prefixes: the part of each line after its
    // last prefix tab ("date time \tTID=0x....\t\t"), lines joined by "\n".
    std::string Lines() const
    {
        std::string out;
        const std::string all = Text();
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find("\r\n", at);
            if (end == std::string::npos)
                end = all.size();
            std::string line = all.substr(at, end - at);
            const size_t tid = line.find("TID=0x");
            if (tid != std::string::npos) {
                const size_t tab = line.find('\t', tid);
                line = tab == std::string::npos ? std::string() : line.substr(tab + 1);
                if (!line.empty() && line[0] == '\t')
                    line.erase(0, 1);
            }
            out += line + "\n";
            at = end + 2;
        }
        return out;
    }
};

// The Lurn texts waiting in the global KA_VORN_Communicator, taken as the
// host takes them (each answered, as the host owes every message a reply).
inline std::vector<std::string> TakeLurnTexts()
{
    std::vector<std::string> texts;
    for (;;) {
        const char* text = vornCommunicator.LockMessage();
        if (!text) {
            vornCommunicator.UnlockMessage();
            return texts;
        }
        texts.emplace_back(text);
        vornCommunicator.UnlockMessage();
        vornCommunicator.SetResponse("ok");
    }
}

}  // namespace device_test
