// The management server's requests as the host receives them, parsed back
// field by field, and what each reply makes of the request's result.
#include "client/servermessages.h"

#include "client/communicator_threads.h"
#include "client/management_host.h"
#include "support/background_call.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using device_test::AttributeOf;
using device_test::ChildNames;
using device_test::DebugLogToFile;
using device_test::ManagementHost;
using device_test::Received;
using device_test::StatusReply;
using device_test::TextOf;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

DeviceRecord Record()
{
    DeviceRecord r;
    // The values carry an ampersand, angle brackets, apostrophes and one empty text, so any test
    // using this record also exercises escaping. The arguments are neighbouring strings that could
    // be swapped without a compile error; the field list in the first StoreDevice test would show
    // it.
    FillDeviceRecord(false, "USB", "{36fc9e60-c465-11cf-8056-444553540000}", "Mass storage", "Maker & Sons",
                     "Stick <8 GB>", "USB\\Class_08", "USB\\VID_0781&PID_5567\\4C53", "", "state 'ok'", r, 0);
    return r;
}

class ServerMessages : public ::testing::Test {
protected:
    // Long enough that a slow host thread does not look like a missing reply. The test for missing
    // replies lowers it for itself.
    void SetUp() override { communicator_testing::SetServerCommunicatorReplyWait(20000); }
    void TearDown() override { communicator_testing::SetServerCommunicatorReplyWait(0); }

    // The one message the host received.
    Received Only()
    {
        // These are EXPECTs because a fatal gtest assertion cannot be used in a function that
        // returns a value. With no message an empty Received comes back, and ExpectHeader stops at
        // its null document.
        EXPECT_TRUE(host.WaitForMessages(1));
        const auto messages = host.Messages();
        EXPECT_EQ(messages.size(), 1u);
        return messages.empty() ? Received{} : messages[0];
    }

    // The host answers requests by itself. Answers given to Queue are used for the named command;
    // without one, StoreDevice succeeds with "guid-1". Being a member, it exists before SetUp runs
    // and for the whole test.
    ManagementHost host;
};

// What every message starts with: the declaration, the root and its number.
void ExpectHeader(const Received& r, const char* product, const char* command)
{
    // A fatal failure leaves only this helper; the calling test carries on.
    ASSERT_TRUE(r.document) << r.text;
    EXPECT_FALSE(r.document->Error()) << r.document->ErrorDesc() << "\n" << r.text;
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    EXPECT_EQ(r.text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<brinmor>\n\t<sequenceID param=\"", 0), 0u)
        << r.text;
    // Only the sign is checked. The requests go through the one shared communicator, whose numbers
    // run on from test to test, so a fixed number would depend on which tests ran before.
    EXPECT_GT(r.sequence, 0);
    const TiXmlElement* header = r.Root()->FirstChildElement("header");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(AttributeOf(header, "product"), product);
    EXPECT_EQ(AttributeOf(header, "version"), "1");
    // The lookups above ignore the order of attributes and the way the tag is closed. This fixes
    // both in the text itself.
    EXPECT_NE(r.text.find(std::string("<header product=\"") + product + "\" version=\"1\" />"), std::string::npos);
    EXPECT_EQ(AttributeOf(r.Root()->FirstChildElement("command"), "command"), command);
}

}  // namespace

TEST_F(ServerMessages, StoreDeviceCarriesTheRecordAndTakesTheServersGuid)
{
    DeviceRecord record = Record();
    // The negative time shows that the value is written as a signed number. The GUID in the record
    // afterwards is the one from the host's reply, as Record() sets none.
    EXPECT_EQ(SendStoreDevice(record, -5, "{machine}"), 0);
    EXPECT_TRUE(record.stored);
    EXPECT_STREQ(record.deviceGUID.c_str(), "guid-1");

    const Received r = Only();
    ExpectHeader(r, "vaultyne", "StoreDevice");
    // The names are compared as a list, so a missing, extra or reordered element fails here,
    // before the contents are looked at.
    EXPECT_EQ(ChildNames(r.Root()),
              (std::vector<std::string>{"sequenceID", "header", "command", "parameters", "storeEvent"}));
    EXPECT_EQ(AttributeOf(r.Root()->FirstChildElement("parameters")->FirstChildElement("machineGUID"), "param"),
              "{machine}");
    const TiXmlElement* event = r.Root()->FirstChildElement("storeEvent");
    EXPECT_EQ(ChildNames(event),
              (std::vector<std::string>{"time", "removal", "Enumerator", "classGUID", "description", "Manufacturer",
                                        "Friendly", "compatible", "InstanceID", "MBRState", "InternalState"}));
    const std::pair<const char*, const char*> fields[] = {
        {"time", "-5"},
        {"removal", "0"},
        {"Enumerator", "USB"},
        {"classGUID", "{36fc9e60-c465-11cf-8056-444553540000}"},
        {"description", "Mass storage"},
        {"Manufacturer", "Maker & Sons"},
        {"Friendly", "Stick <8 GB>"},
        {"compatible", "USB\\Class_08"},
        {"InstanceID", "USB\\VID_0781&PID_5567\\4C53"},
        {"MBRState", ""},
        {"InternalState", "state 'ok'"},
    };
    for (const auto& field : fields)
        EXPECT_EQ(TextOf(event, field.first), field.second) << field.first;
    // Printed with a tab per level; an empty text still has both tags; the
    // metacharacters reach the host as entities, each once.
    EXPECT_NE(r.text.find("\n\t<storeEvent>\n\t\t<time>-5</time>\n\t\t<removal>0</removal>\n"), std::string::npos)
        << r.text;
    // Once parsed, a self-closing tag and an empty pair both read as "", so only the raw text can
    // tell which one was sent.
    EXPECT_NE(r.text.find("<MBRState></MBRState>"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("<Manufacturer>Maker &amp; Sons</Manufacturer>"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("<Friendly>Stick &lt;8 GB&gt;</Friendly>"), std::string::npos) << r.text;
}

TEST_F(ServerMessages, StoreDeviceRemovalIsOne)
{
    DeviceRecord record = Record();
    record.removal = true;
    // This time does not fit in 32 bits, whose unsigned limit is 4294967295, so a narrowing
    // anywhere on the way to the text would change the digits.
    EXPECT_EQ(SendStoreDevice(record, 1234567890123LL, "m"), 0);
    const Received r = Only();
    EXPECT_EQ(TextOf(r.Root()->FirstChildElement("storeEvent"), "removal"), "1");
    EXPECT_EQ(TextOf(r.Root()->FirstChildElement("storeEvent"), "time"), "1234567890123");
}

namespace {

struct StoreReplyCase {
    const char* name;
    // What the host puts inside the reply after the number, or std::nullopt for a request it
    // leaves unanswered.
    ManagementHost::Answer answer;
    int result;
    // Null means the log is not looked at for that row, not that it must be empty.
    const char* logged;  // a line of the debug log, or null
};

}  // namespace

TEST_F(ServerMessages, StoreDeviceReplies)
{
    // Success takes both the exact status word, found inside errorInfo, and a device with text.
    // The rows break one condition at a time: the lower-case word shows that case matters, and the
    // row without errorInfo that a status directly under the root is not accepted. Only
    // XML_STATUS_ERROR gets a log line of its own; the other failures log the whole payload.
    const StoreReplyCase cases[] = {
        {"success with a device", StatusReply("XML_STATUS_SUCCESS", std::string("{g-1}")), 0, nullptr},
        {"success without a device", StatusReply("XML_STATUS_SUCCESS"), 1,
         "[SendStoreDevice] Payload return error. Payload:\n<?xml"},
        {"success with an empty device", StatusReply("XML_STATUS_SUCCESS", std::string("")), 1,
         "[SendStoreDevice] Payload return error. Payload:\n<?xml"},
        {"error", StatusReply("XML_STATUS_ERROR", std::string("{g-2}")), 1,
         "[SendStoreDevice] Server failed to store device. Return XML_STATUS_ERROR\n"},
        {"device not found", StatusReply("XML_STATUS_DEVICE_NOT_FOUND", std::string("{g-3}")), 1,
         "[SendStoreDevice] Payload return error. Payload:\n<?xml"},
        {"unknown word", StatusReply("xml_status_success", std::string("{g-4}")), 1,
         "[SendStoreDevice] Payload return error. Payload:\n<?xml"},
        {"no errorInfo", std::string("<status param=\"XML_STATUS_SUCCESS\" /><device>{g-5}</device>"), 1,
         "[SendStoreDevice] Payload return error. Payload:\n<?xml"},
        {"status without param", std::string("<errorInfo><status /></errorInfo><device>{g-6}</device>"), 1,
         "[SendStoreDevice] Payload return error. Payload:\n<?xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the request so that the lines written during the call are captured for
        // this row.
        DebugLogToFile log;
        host.Queue("StoreDevice", c.answer);
        DeviceRecord record = Record();
        // A value to lose: a failed store must leave it, even where the reply did carry a device,
        // as in the error row with {g-2}.
        record.deviceGUID = "old";
        EXPECT_EQ(SendStoreDevice(record, 1, "m"), c.result);
        EXPECT_EQ(record.stored, c.result == 0);
        // Only the first row succeeds, so its GUID can stand here as a constant.
        EXPECT_STREQ(record.deviceGUID.c_str(), c.result == 0 ? "{g-1}" : "old");
        if (c.logged) {
            EXPECT_NE(log.Lines().find(c.logged), std::string::npos) << c.logged << "\n" << log.Lines();
        }
    }
}

TEST_F(ServerMessages, AMissingReplyIsAFailureWithAnEmptyPayloadLogged)
{
    // Replaces the long wait from SetUp, as both requests below have to run into the timeout:
    // about 600 milliseconds together.
    communicator_testing::SetServerCommunicatorReplyWait(300);
    DebugLogToFile log;
    host.Queue("StoreDevice", std::nullopt);
    host.Queue("LogDeviceEvent", std::nullopt);
    DeviceRecord record = Record();
    EXPECT_EQ(SendStoreDevice(record, 1, "m"), 1);
    EXPECT_FALSE(record.stored);
    // The failed store gave no GUID, so one is set by hand for the event to refer to.
    record.deviceGUID = "{known}";
    EXPECT_EQ(SendLogDeviceEvent("DEVICEMANAGER", "t", "m", "S-1", "g", 11, record, 1, ""), 1);
    const std::string lines = log.Lines();
    // Two line ends in a row mean that nothing was printed as payload. A reply that arrived but
    // was rejected would show "<?xml" there instead.
    EXPECT_NE(lines.find("[SendStoreDevice] Payload return error. Payload:\n\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[SendLogDeviceEvent] Payload return error. Payload:\n\n"), std::string::npos) << lines;
}

TEST_F(ServerMessages, LogDeviceEventCarriesTheEventAndTheDeviceGuid)
{
    DeviceRecord record = Record();
    // Of the whole record only this GUID is expected in the message, as the "device" element. The
    // descriptive fields went out with StoreDevice.
    record.deviceGUID = "{device-guid}";
    record.stored = true;
    EXPECT_EQ(SendLogDeviceEvent("DEVICEMANAGER", "Warning", "USB <blocked> & logged", "S-1-5-18", "{machine}", -20,
                                 record, -5, ""),
              0);
    const Received r = Only();
    ExpectHeader(r, "vaultyne", "LogDeviceEvent");
    EXPECT_EQ(ChildNames(r.Root()),
              (std::vector<std::string>{"sequenceID", "header", "command", "parameters", "updateEvent"}));
    // The machine's GUID travels under "parameters", beside the event and not inside it, just as
    // for StoreDevice.
    EXPECT_EQ(AttributeOf(r.Root()->FirstChildElement("parameters")->FirstChildElement("machineGUID"), "param"),
              "{machine}");
    const TiXmlElement* event = r.Root()->FirstChildElement("updateEvent");
    EXPECT_EQ(ChildNames(event),
              (std::vector<std::string>{"source", "type", "message", "userSID", "eventID", "time", "user", "device"}));
    // Event number and time are both negative but different, -20 and -5, so a swap of the two
    // would show.
    const std::pair<const char*, const char*> fields[] = {
        {"source", "DEVICEMANAGER"},
        {"type", "Warning"},
        {"message", "USB <blocked> & logged"},
        {"userSID", "S-1-5-18"},
        {"eventID", "-20"},
        {"time", "-5"},
        {"user", ""},
        {"device", "{device-guid}"},
    };
    for (const auto& field : fields)
        EXPECT_EQ(TextOf(event, field.first), field.second) << field.first;
    EXPECT_NE(r.text.find("\t\t<user></user>\n"), std::string::npos) << r.text;
}

namespace {

struct LogReplyCase {
    const char* name;
    ManagementHost::Answer answer;
    int result;
    const char* logged;
};

}  // namespace

TEST_F(ServerMessages, LogDeviceEventReplies)
{
    // The result has three values: 0 for success, 2 when the server does not know the device, and
    // 1 for every other row. The separate 2 lets a caller tell a device that must be stored again
    // from a plain failure.
    const LogReplyCase cases[] = {
        {"success", StatusReply("XML_STATUS_SUCCESS"), 0, nullptr},
        {"error", StatusReply("XML_STATUS_ERROR"), 1, "[SendLogDeviceEvent] Server returned XML_STATUS_ERROR\n"},
        {"device not found", StatusReply("XML_STATUS_DEVICE_NOT_FOUND"), 2,
         "[SendLogDeviceEvent] Server could not find device GUID {dev}. Resetting device\n"},
        {"unknown word", StatusReply("XML_STATUS_WHATEVER"), 1,
         "[SendLogDeviceEvent] Payload return error. Payload:\n<?xml"},
        {"no status", std::string("<errorInfo />"), 1, "[SendLogDeviceEvent] Payload return error. Payload:\n<?xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DebugLogToFile log;
        host.Queue("LogDeviceEvent", c.answer);
        DeviceRecord record = Record();
        record.deviceGUID = "{dev}";
        record.stored = true;
        // The log line for result 2 speaks of resetting the device, but the checks below show that
        // this call leaves the record alone. Acting on the 2 is up to the caller.
        EXPECT_EQ(SendLogDeviceEvent("DEVICEMANAGER", "t", "m", "S-1", "g", 11, record, 1, "u"), c.result);
        // The record is the caller's to change.
        EXPECT_TRUE(record.stored);
        EXPECT_STREQ(record.deviceGUID.c_str(), "{dev}");
        if (c.logged) {
            EXPECT_NE(log.Lines().find(c.logged), std::string::npos) << c.logged << "\n" << log.Lines();
        }
    }
}

TEST_F(ServerMessages, UlvikEventIsQueuedWithFourPropertiesAlways)
{
    // The arguments are scenario, reason, reason text and operation code, then the four property
    // texts, the user's SID and the machine's GUID. The property texts are all empty here, to show
    // that empty ones are still sent.
    EXPECT_EQ(SendUlvikMessage(-3, 7, "reason & more", "op", "", "", "", "", "S-1-5-18", "{machine}"), 0);
    const Received r = Only();
    ExpectHeader(r, "Kaldara", "UlvikEvent");
    EXPECT_EQ(ChildNames(r.Root()), (std::vector<std::string>{"sequenceID", "header", "command", "ulvik"}));
    const TiXmlElement* ulvik = r.Root()->FirstChildElement("ulvik");
    EXPECT_EQ(ChildNames(ulvik),
              (std::vector<std::string>{"eventID", "kelmID", "userSID", "machineGUID", "timestamp", "scenarioID",
                                        "reasonID", "reasonText", "opCode", "properties"}));
    // This number and the next are not among the arguments: the request sets them itself.
    EXPECT_EQ(TextOf(ulvik, "eventID"), "21");
    EXPECT_EQ(TextOf(ulvik, "kelmID"), "30");
    EXPECT_EQ(TextOf(ulvik, "userSID"), "S-1-5-18");
    EXPECT_EQ(TextOf(ulvik, "machineGUID"), "{machine}");
    const long long stamp = std::atoll(TextOf(ulvik, "timestamp").c_str());
    // Read after the message was built, so the stamp cannot be later. The stamp is in whole
    // seconds, and the 60 allowed below cover a slow run.
    const long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_LE(stamp, now);
    EXPECT_GE(stamp, now - 60);
    EXPECT_EQ(TextOf(ulvik, "scenarioID"), "-3");
    EXPECT_EQ(TextOf(ulvik, "reasonID"), "7");
    EXPECT_EQ(TextOf(ulvik, "reasonText"), "reason & more");
    EXPECT_EQ(TextOf(ulvik, "opCode"), "op");
    std::vector<std::pair<std::string, std::string>> properties;
    for (const TiXmlElement* p = ulvik->FirstChildElement("properties")->FirstChildElement(); p;
         p = p->NextSiblingElement()) {
        EXPECT_STREQ(p->Value(), "property");
        properties.emplace_back(AttributeOf(p, "name"), AttributeOf(p, "value"));
        // The pairs are compared as strings, where a missing value could pass for an empty one.
        // The pointer tells them apart.
        EXPECT_NE(p->Attribute("value"), nullptr);
    }
    EXPECT_EQ(properties, (std::vector<std::pair<std::string, std::string>>{{"classGUID", ""},
                                                                            {"friendly", ""},
                                                                            {"compatible", ""},
                                                                            {"deviceInstanceID", ""}}));
    EXPECT_NE(r.text.find("<property name=\"classGUID\" value=\"\" />"), std::string::npos) << r.text;
    // Unlike the two device requests, this one carries the machine's GUID in its own element and
    // has no "parameters".
    EXPECT_EQ(r.Root()->FirstChildElement("parameters"), nullptr);
}

TEST_F(ServerMessages, UlvikPropertiesCarryTheirTexts)
{
    // Each property gets a text of its own, so the order of the values below proves which argument
    // ends up in which property. The quotes and the ampersand have to survive being written into
    // an attribute and parsed back.
    EXPECT_EQ(SendUlvikMessage(1, 2, "r", "o", "{class}", "Friendly \"quoted\"", "compat", "USB\\1&2", "sid", "m"), 0);
    const Received r = Only();
    std::vector<std::string> values;
    for (const TiXmlElement* p =
             r.Root()->FirstChildElement("ulvik")->FirstChildElement("properties")->FirstChildElement();
         p; p = p->NextSiblingElement())
        values.push_back(AttributeOf(p, "value"));
    EXPECT_EQ(values, (std::vector<std::string>{"{class}", "Friendly \"quoted\"", "compat", "USB\\1&2"}));
}

TEST_F(ServerMessages, ControlCharactersAndHugeTextsGiveAWellFormedMessage)
{
    DeviceRecord record = Record();
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, "\x07bell" would read the b and e as part of the number.
    record.Friendly = "ring\x07"
                      "bell";
    // 1 << 20 is 1048576 characters, enough to expose a fixed buffer or a length limit between the
    // sender and the host.
    record.description = Utf8String(std::string(1 << 20, 'd').c_str());
    record.InstanceID = "id\x01\x02&<>";
    EXPECT_EQ(SendStoreDevice(record, 1, "m"), 0);
    const Received r = Only();
    ASSERT_FALSE(r.document->Error()) << r.document->ErrorDesc();
    // No character reference to a character XML 1.0 forbids.
    EXPECT_EQ(r.text.find("&#x0"), std::string::npos);
    EXPECT_EQ(r.text.find("&#x1"), std::string::npos);
    const TiXmlElement* event = r.Root()->FirstChildElement("storeEvent");
    EXPECT_EQ(TextOf(event, "Friendly"), "ring" + kReplacement + "bell");
    // Each control character gives its own replacement, while the metacharacters after them come
    // back as they were, so replacing and escaping do not disturb each other.
    EXPECT_EQ(TextOf(event, "InstanceID"), "id" + kReplacement + kReplacement + "&<>");
    EXPECT_EQ(TextOf(event, "description").size(), size_t(1) << 20);
}

// A reply built as a document can carry a device element whose text is empty
// (a parsed one cannot): the store failed, the record keeps no GUID.
TEST(ServerMessagesDocumentReply, AnEmptyDeviceTextIsAFailedStore)
{
    communicator_testing::SetServerCommunicatorReplyWait(20000);
    {
        ManagementHost drain;
    }  // nothing left from earlier tests
    DebugLogToFile log;
    DeviceRecord record = Record();
    record.stored = true;
    record.deviceGUID = "old";
    orva_test::BackgroundCall<int> store([&] { return SendStoreDevice(record, 1, "m"); });
    ServerCommunicator* communicator = GetServerCommunicatorInstance();
    std::string text;
    ASSERT_TRUE(orva::test::WaitUntil([&] {
        communicator->Lock();
        char* message = nullptr;
        unsigned int length = 0;
        const bool read = communicator->ReadMessage(&message, &length, true);
        if (read) {
            text.assign(message, length);
            communicator->FreeMessage(message);
        }
        communicator->Unlock();
        return read;
    }));
    TiXmlDocument request;
    request.Parse(text.c_str());
    const TiXmlElement* sequence = request.FirstChildElement("brinmor")->FirstChildElement("sequenceID");
    TiXmlDocument reply;
    reply.Parse(("<brinmor><sequenceID param=\"" + AttributeOf(sequence, "param") +
                 "\" /><errorInfo><status param=\"XML_STATUS_SUCCESS\" /></errorInfo></brinmor>")
                    .c_str());
    auto* device = new TiXmlElement("device");
    device->LinkEndChild(new TiXmlText(""));
    reply.FirstChildElement("brinmor")->LinkEndChild(device);
    communicator->Respond(&reply);
    ASSERT_TRUE(store.WaitFor(30000));
    EXPECT_EQ(store.Get(), 1);
    EXPECT_FALSE(record.stored);
    EXPECT_TRUE(record.deviceGUID.empty());
    EXPECT_NE(log.Lines().find("[SendStoreDevice] Failed to store device guid\n"), std::string::npos) << log.Lines();
    communicator_testing::SetServerCommunicatorReplyWait(0);
}
