#include "client/servermessages.h"

#include "client/module_state.h"
#include "client/servercommunicator.h"
#include "client/xmltext.h"
#include "common/caught_exception.h"
#include "common/moduledebuglog.h"

#include <tinyxml.h>

#include <cstring>
#include <ctime>
#include <string>

// These words are compared exactly, case included, with the status param of a reply.
const char kXmlStatusSuccess[] = "XML_STATUS_SUCCESS";
const char kXmlStatusError[] = "XML_STATUS_ERROR";
const char kXmlStatusDeviceNotFound[] = "XML_STATUS_DEVICE_NOT_FOUND";

namespace {

// Writes the opening bracket only, so rest has to start with the closing one: "SendStoreDevice"
// and "] Failed" become "[SendStoreDevice] Failed". The caller also supplies the newline.
void Log(const char* function, const std::string& rest)
{
    std::string line = "[";
    line += function;
    line += rest;
    ModuleDebugLog().Write(line.data(), static_cast<int>(line.size()), true);
}

// A text child always, so that an empty text prints as an opening and a
// closing tag.
TiXmlElement* AddText(TiXmlElement* parent, const char* name, const Utf8String& text)
{
    auto* element = new TiXmlElement(name);
    // TinyXML copies the text, so the temporary string may die at the end of the statement. Linked
    // nodes are owned by their parent and freed with the document.
    element->LinkEndChild(new TiXmlText(XmlCarriableText(text).c_str()));
    parent->LinkEndChild(element);
    return element;
}

TiXmlElement* AddText(TiXmlElement* parent, const char* name, const std::string& text)
{
    // Goes through c_str, so text after an embedded NUL would be cut off. The callers here pass
    // short digits.
    return AddText(parent, name, Utf8String(text.c_str()));
}

TiXmlElement* AddElement(TiXmlElement* parent, const char* name)
{
    auto* element = new TiXmlElement(name);
    parent->LinkEndChild(element);
    return element;
}

void SetAttribute(TiXmlElement* element, const char* name, const Utf8String& value)
{
    // Only the value is cleaned; name goes in as given, and the callers here pass literals.
    element->SetAttribute(name, XmlCarriableText(value).c_str());
}

// header, command and parameters/machineGUID of both device requests.
void AddDeviceRequestHead(TiXmlElement* root, const char* command, const Utf8String& machineGUID)
{
    TiXmlElement* header = AddElement(root, "header");
    header->SetAttribute("product", "vaultyne");
    header->SetAttribute("version", "1");
    AddElement(root, "command")->SetAttribute("command", command);
    // The nested calls build parameters first and then machineGUID inside it, with the value as an
    // attribute instead of a text child.
    SetAttribute(AddElement(AddElement(root, "parameters"), "machineGUID"), "param", machineGUID);
}

std::string Printed(const TiXmlDocument& document)
{
    TiXmlPrinter printer;
    printer.SetIndent("\t");
    document.Accept(&printer);
    // The size is passed along, and the result is a copy that outlives the printer.
    return std::string(printer.CStr(), printer.Size());
}

// The reply's brinmor/errorInfo/status "param", or null.
const char* StatusWord(const TiXmlDocument& reply)
{
    // Each step tolerates a missing parent, so an empty reply ends as null. The returned pointer
    // belongs to the reply and is valid only while that document is unchanged.
    const TiXmlElement* root = reply.FirstChildElement("brinmor");
    const TiXmlElement* info = root ? root->FirstChildElement("errorInfo") : nullptr;
    const TiXmlElement* status = info ? info->FirstChildElement("status") : nullptr;
    return status ? status->Attribute("param") : nullptr;
}

// Meant for use inside a catch block, since it classifies the exception being handled.
void LogCaught(const char* function)
{
    const orva::CaughtException caught = orva::ClassifyCaughtException();
    ModuleDebugLog().Printf("[%s] exception, hr = 0x%lx\n", function, static_cast<unsigned long>(caught.hr));
}

// Logs the whole reply and returns 1 for either device request, whether the status was missing,
// unknown or, when storing, came without a device element.
int UnreadableReply(const char* function, const TiXmlDocument& reply)
{
    Log(function, "] Payload return error. Payload:\n" + Printed(reply) + "\n");
    return 1;
}

// Sends the request and waits for the reply; an answer that did not come
// leaves the reply empty, which reads as unreadable.
void Exchange(const TiXmlDocument& request, TiXmlDocument& reply)
{
    ServerCommunicator* communicator = GetServerCommunicatorInstance();
    // The result is ignored on purpose of the design below: callers look at the reply itself, and
    // a timeout leaves it without a status. The call can block for the communicator's full reply
    // wait.
    if (communicator)
        communicator->SendWithResponse(request, &reply, true);
}

}  // namespace

Utf8String MessageMachineGUID()
{
    // The stored GUID is in the ANSI code page, while the messages carry UTF-8, hence the
    // conversion.
    return Utf8FromAnsi(vornLogData.MachineGUID());
}

Utf8String MessageUserSid()
{
    // Kept as UTF-8 already.
    return Utf8String(vornLogData.UserSid().c_str());
}

namespace {

// Returns 0 only if the status is success and the device element holds a non-empty GUID, which is
// then kept in the record. An error status or an unreadable reply returns 1 and leaves the record
// as it was.
int StoreDeviceExchange(DeviceRecord& record, LONGLONG time, const Utf8String& machineGUID)
{
    static const char kFunction[] = "SendStoreDevice";
    ServerCommunicator* communicator = GetServerCommunicatorInstance();
    if (!communicator)
        return 1;
    TiXmlDocument request;
    TiXmlElement* root = communicator->PrepareMessageHeader(&request);
    AddDeviceRequestHead(root, "StoreDevice", machineGUID);
    TiXmlElement* event = AddElement(root, "storeEvent");
    AddText(event, "time", std::to_string(time));
    // Naming std::string selects the matching AddText overload for a literal.
    AddText(event, "removal", std::string(record.removal ? "1" : "0"));
    AddText(event, "Enumerator", record.Enumerator);
    AddText(event, "classGUID", record.classGUID);
    AddText(event, "description", record.description);
    AddText(event, "Manufacturer", record.Manufacturer);
    AddText(event, "Friendly", record.Friendly);
    AddText(event, "compatible", record.compatible);
    AddText(event, "InstanceID", record.InstanceID);
    AddText(event, "MBRState", record.MBRState);
    AddText(event, "InternalState", record.InternalState);

    TiXmlDocument reply;
    Exchange(request, reply);
    const char* status = StatusWord(reply);
    if (!status)
        return UnreadableReply(kFunction, reply);
    // The error word is tested ahead of the success test so that it gets its own log line;
    // whatever is neither word counts as unreadable.
    if (std::strcmp(status, kXmlStatusError) == 0) {
        Log(kFunction, "] Server failed to store device. Return XML_STATUS_ERROR\n");
        return 1;
    }
    if (std::strcmp(status, kXmlStatusSuccess) != 0)
        return UnreadableReply(kFunction, reply);
    // The root needs no null test here, because StatusWord has already found a status beneath it.
    const TiXmlElement* device = reply.FirstChildElement("brinmor")->FirstChildElement("device");
    const char* guid = device ? device->GetText() : nullptr;
    if (!guid)
        return UnreadableReply(kFunction, reply);
    // An empty text differs from an absent one: the server answered with success but gave no GUID,
    // so the old one is cleared and the record is marked as not stored.
    if (!*guid) {
        record.deviceGUID = Utf8String();
        record.stored = false;
        Log(kFunction, "] Failed to store device guid\n");
        return 1;
    }
    // Copied because guid points into reply, which is destroyed on return.
    record.deviceGUID = Utf8String(guid);
    record.stored = true;
    return 0;
}

// Unlike the store request, success needs nothing beyond the status word. The record is const and
// only its deviceGUID is sent.
int LogDeviceEventExchange(const Utf8String& source, const Utf8String& type, const Utf8String& message,
                           const Utf8String& userSID, const Utf8String& machineGUID, int eventID,
                           const DeviceRecord& record, LONGLONG time, const Utf8String& user)
{
    static const char kFunction[] = "SendLogDeviceEvent";
    ServerCommunicator* communicator = GetServerCommunicatorInstance();
    if (!communicator)
        return kLogDeviceEventFailure;
    TiXmlDocument request;
    TiXmlElement* root = communicator->PrepareMessageHeader(&request);
    AddDeviceRequestHead(root, "LogDeviceEvent", machineGUID);
    TiXmlElement* event = AddElement(root, "updateEvent");
    AddText(event, "source", source);
    AddText(event, "type", type);
    AddText(event, "message", message);
    AddText(event, "userSID", userSID);
    AddText(event, "eventID", std::to_string(eventID));
    AddText(event, "time", std::to_string(time));
    AddText(event, "user", user);
    AddText(event, "device", record.deviceGUID);

    TiXmlDocument reply;
    Exchange(request, reply);
    const char* status = StatusWord(reply);
    if (!status)
        return UnreadableReply(kFunction, reply);
    if (std::strcmp(status, kXmlStatusSuccess) == 0)
        return kLogDeviceEventSuccess;
    if (std::strcmp(status, kXmlStatusError) == 0) {
        Log(kFunction, "] Server returned XML_STATUS_ERROR\n");
        return kLogDeviceEventFailure;
    }
    // Kept apart from a plain failure so the caller can react to a GUID the server does not know;
    // nothing in the record changes here.
    if (std::strcmp(status, kXmlStatusDeviceNotFound) == 0) {
        Log(kFunction,
            std::string("] Server could not find device GUID ") + record.deviceGUID.c_str() + ". Resetting device\n");
        return kLogDeviceEventDeviceNotFound;
    }
    return UnreadableReply(kFunction, reply);
}

int QueueUlvikMessage(int scenarioID, int reasonID, const Utf8String& reasonText, const Utf8String& opCode,
                      const Utf8String& classGUID, const Utf8String& friendly, const Utf8String& compatible,
                      const Utf8String& deviceInstanceID, const Utf8String& userSID, const Utf8String& machineGUID)
{
    ServerCommunicator* communicator = GetServerCommunicatorInstance();
    if (!communicator)
        return 1;
    TiXmlDocument request;
    TiXmlElement* root = communicator->PrepareMessageHeader(&request);
    TiXmlElement* header = AddElement(root, "header");
    header->SetAttribute("product", "Kaldara");
    header->SetAttribute("version", "1");
    AddElement(root, "command")->SetAttribute("command", "UlvikEvent");
    TiXmlElement* ulvik = AddElement(root, "ulvik");
    AddText(ulvik, "eventID", std::string("21"));
    AddText(ulvik, "kelmID", std::string("30"));
    AddText(ulvik, "userSID", userSID);
    AddText(ulvik, "machineGUID", machineGUID);
    // The time is taken while the message is built, in contrast to the device requests, which
    // carry the time their caller passes.
    AddText(ulvik, "timestamp", std::to_string(static_cast<long long>(std::time(nullptr))));
    AddText(ulvik, "scenarioID", std::to_string(scenarioID));
    AddText(ulvik, "reasonID", std::to_string(reasonID));
    AddText(ulvik, "reasonText", reasonText);
    AddText(ulvik, "opCode", opCode);
    TiXmlElement* properties = AddElement(ulvik, "properties");
    // The rows hold references to the parameters, so nothing is copied, and they are used only
    // within this call. Adding a row adds a property element with a name and a cleaned value.
    const struct {
        const char* name;
        const Utf8String& value;
    } rows[] = {
        {"classGUID", classGUID},
        {"friendly", friendly},
        {"compatible", compatible},
        {"deviceInstanceID", deviceInstanceID},
    };
    for (const auto& row : rows) {
        TiXmlElement* property = AddElement(properties, "property");
        property->SetAttribute("name", row.name);
        SetAttribute(property, "value", row.value);
    }
    // A result of 0 means the message was queued, not that the server received or accepted it.
    return communicator->Send(request, true) ? 0 : 1;
}

}  // namespace

// A failure to build a message (out of memory) is a failed request, never an
// exception for the caller.

int SendStoreDevice(DeviceRecord& record, LONGLONG time, const Utf8String& machineGUID)
{
    try {
        return StoreDeviceExchange(record, time, machineGUID);
    } catch (...) {
        // The handler covers building the request as well as reading the reply. An exception
        // thrown before the record is assigned leaves it unchanged.
        LogCaught("SendStoreDevice");
        return 1;
    }
}

int SendLogDeviceEvent(const Utf8String& source, const Utf8String& type, const Utf8String& message,
                       const Utf8String& userSID, const Utf8String& machineGUID, int eventID,
                       const DeviceRecord& record, LONGLONG time, const Utf8String& user)
{
    try {
        return LogDeviceEventExchange(source, type, message, userSID, machineGUID, eventID, record, time, user);
    } catch (...) {
        LogCaught("SendLogDeviceEvent");
        // Returns the same code as a status of error, so the caller cannot tell the two apart
        // except by the log.
        return kLogDeviceEventFailure;
    }
}

int SendUlvikMessage(int scenarioID, int reasonID, const Utf8String& reasonText, const Utf8String& opCode,
                     const Utf8String& classGUID, const Utf8String& friendly, const Utf8String& compatible,
                     const Utf8String& deviceInstanceID, const Utf8String& userSID, const Utf8String& machineGUID)
{
    // Does not wait for a reply, so the caller is not held up by the reply timeout.
    try {
        return QueueUlvikMessage(scenarioID, reasonID, reasonText, opCode, classGUID, friendly, compatible,
                                 deviceInstanceID, userSID, machineGUID);
    } catch (...) {
        LogCaught("SendUlvikMessage");
        return 1;
    }
}
