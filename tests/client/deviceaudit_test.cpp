// The road of a device event: the portable-device filter, the routes by
// server version, the repeat rule with the event times, the server's
// forgetting of a device, and the hash that sorts the remembered devices.
#include "client/deviceaudit.h"

#include "client/exports.h"
#include "client/communicator_threads.h"
#include "client/management_host.h"
#include "support/background_call.h"
#include "support/wait_until.h"
#include "client/servermessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using device_test::DebugLogToFile;
using device_test::ManagementHost;
using device_test::Received;
using device_test::StatusReply;
using device_test::TakeLurnTexts;
using device_test::TextOf;

namespace {

const std::vector<std::string> kStoreAndLog = {"StoreDevice", "LogDeviceEvent"};
const std::vector<std::string> kLogOnly = {"LogDeviceEvent"};
const std::vector<std::string> kNothing = {};

// An instance id no other test uses: the device list and the record set
// live as long as the program.
std::wstring UniqueId(const wchar_t* stem)
{
    static int counter = 0;
    return std::wstring(stem) + L"\\" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
}

Utf8String U(const char* text)
{
    return Utf8String(text);
}

}  // namespace

// --- CRC and hash ----------------------------------------------------------

TEST(Crc32, StandardVectors)
{
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32("USB", 3), 0x9C721B62u);
    EXPECT_EQ(Crc32("a", 1), 0xE8B7BE43u);
    EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
    EXPECT_EQ(Crc32("123456789", 0), 0u);
    EXPECT_EQ(Crc32("123456789", -1), 0u);
    EXPECT_EQ(Crc32(nullptr, 5), 0u);
}

TEST(DeviceFieldsHash, HalvesAndTheFoldedBucketHash)
{
    const Utf8String none;
    EXPECT_EQ(DeviceFieldsHash(false, none, none, none, none, none, none, none, none, none), 0u);
    EXPECT_EQ(DeviceFieldsHash(true, none, none, none, none, none, none, none, none, none), 0u);  // removal not in it

    // A CRC with its top bit set keeps it through the shift.
    const std::uint64_t usb = DeviceFieldsHash(false, U("USB"), none, none, none, none, none, none, none, none);
    EXPECT_EQ(usb, 0xCE390DB1ull << 32);
    DeviceRecord record;
    FillDeviceRecord(false, U("USB"), none, none, none, none, none, none, none, none, record, 0);
    EXPECT_EQ(DeviceRecordSet::Hash()(&record), 0xCE390DB1u);

    // Each text lands in its half: the low half unshifted, the high half shifted.
    const std::uint32_t c = 0x9C721B62u;
    const std::uint64_t high = 0xCE390DB1ull << 32;
    struct Row {
        int field;  // 0..8: Enumerator, classGUID, description, Manufacturer, Friendly, compatible,
                    // InstanceID, MBRState, InternalState
        std::uint64_t hash;
    } rows[] = {{0, high}, {1, c}, {2, high}, {3, c}, {4, high}, {5, c}, {6, high}, {7, c}, {8, high}};
    for (const Row& row : rows) {
        Utf8String f[9];
        f[row.field] = U("USB");
        EXPECT_EQ(DeviceFieldsHash(false, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]), row.hash) << row.field;
    }
    // Equal texts in one half cancel out.
    EXPECT_EQ(DeviceFieldsHash(false, U("USB"), none, U("USB"), none, none, none, none, none, none), 0u);
    const std::uint32_t digits = Crc32("123456789", 9);  // top bit set as well
    EXPECT_EQ(DeviceFieldsHash(false, none, none, none, none, U("123456789"), none, none, none, none) >> 32,
              static_cast<std::uint32_t>(static_cast<std::int32_t>(digits) >> 1));
}

TEST(DeviceRecordSet, ElevenBucketsOneRecordPerDevice)
{
    DeviceRecordSet set;
    // Asked for 11; the container rounds up to a size of its own.
    EXPECT_EQ(set.Records().bucket_count(), boost::unordered_set<int>(11).bucket_count());
    EXPECT_FLOAT_EQ(set.Records().max_load_factor(), 1.0f);
    EXPECT_FLOAT_EQ(deviceRecordSet.Records().max_load_factor(), 1.0f);

    auto make = [](bool removal, const char* instance) {
        auto r = std::make_unique<DeviceRecord>();
        FillDeviceRecord(removal, U("USB"), U("{c}"), U("d"), U("m"), U("f"), U("cp"), U(instance), U(""), U(""), *r,
                         5);
        return r;
    };
    DeviceRecord* first = set.Insert(make(false, "A"));
    EXPECT_EQ(set.Insert(make(false, "A")), first);
    EXPECT_NE(set.Insert(make(true, "A")), first);  // removal is part of the identity
    EXPECT_EQ(set.Records().size(), 2u);
    EXPECT_EQ(set.Find(*make(false, "A")), first);
    EXPECT_EQ(set.Find(*make(false, "B")), nullptr);
    // Each text of the identity counts, byte for byte.
    auto other = make(false, "A");
    other->InternalState = U("x");
    EXPECT_EQ(set.Find(*other), nullptr);
    other = make(false, "A");
    other->Friendly = U("F");
    EXPECT_EQ(set.Find(*other), nullptr);
    // The server state is not.
    other = make(false, "A");
    other->stored = true;
    other->deviceGUID = U("g");
    other->lastTime = 99;
    EXPECT_EQ(set.Find(*other), first);

    for (int i = 0; i < 40; ++i)
        set.Insert(make(false, std::to_string(i).c_str()));
    EXPECT_LE(set.Records().load_factor(), 1.0f);
}

// --- the portable-device filter ---------------------------------------------

TEST(WpdDeviceFilter, EchoesOfDevicesSeenUnderOtherEnumeratorsAreDropped)
{
    const std::wstring serial = UniqueId(L"SERIAL");
    const std::wstring usbId = L"USB\\VID_0781&PID_5567\\" + serial;
    const std::wstring other = UniqueId(L"OTHER");
    std::wstring lower = serial;
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(towlower(c));
    struct Row {
        const wchar_t* enumerator;
        std::wstring instance;
        bool nullInstance;
        bool drop;
    } rows[] = {
        {L"WpdBusEnumRoot", serial, false, false},         // before any other event of the device: passes
        {L"USB", usbId, false, false},                     // remembered
        {L"WpdBusEnumRoot", serial, false, true},          // inside the USB id
        {L"WpdBusEnumRoot", usbId, false, true},           // the whole id
        {L"WpdBusEnumRoot", serial + L"X", false, false},  // longer than anything seen
        {L"WpdBusEnumRootFoo", serial, false, true},       // only the first 14 characters count
        {L"wpdbusenumroot", serial, false, false},         // another enumerator: remembered, kept
        {L"WpdBusEnumRoot", lower, false, false},          // case-sensitive
        {L"WpdBusEnum", other, false, false},              // a shorter prefix is another enumerator
        {L"WpdBusEnumRoot", other, false, true},
        {nullptr, other + L"-null-enum", false, false},  // a null enumerator is another one
        {L"WpdBusEnumRoot", other + L"-null-enum", false, true},
        {L"USB", L"", true, false},  // null id: kept, nothing remembered
        {L"WpdBusEnumRoot", L"", true, false},
        {L"WpdBusEnumRoot", L"", false, true},  // the empty id is inside every entry
    };
    for (const Row& row : rows) {
        const size_t before = wpdDeviceList.Count();
        EXPECT_EQ(WpdDeviceFilter(row.enumerator, row.nullInstance ? nullptr : row.instance.c_str()), row.drop)
            << (row.enumerator ? AnsiFromWide(row.enumerator) : "(null)") << " " << AnsiFromWide(row.instance);
        const bool remembers = !row.nullInstance &&
                               (!row.enumerator || std::wcsncmp(row.enumerator, L"WpdBusEnumRoot", 14) != 0);
        EXPECT_EQ(wpdDeviceList.Count(), before + (remembers ? 1 : 0));
    }
    // An id seen again is not listed twice.
    const size_t before = wpdDeviceList.Count();
    EXPECT_FALSE(WpdDeviceFilter(L"USB", usbId.c_str()));
    EXPECT_EQ(wpdDeviceList.Count(), before);
}

// --- the routes ---------------------------------------------------------------

namespace {

// One device's events through LOG_VornAuditDevice.
struct Device {
    std::wstring instance = UniqueId(L"USB\\VID_0781&PID_5567");
    const wchar_t* enumerator = L"USB";
    const wchar_t* friendly = L"Cruzer";
    int Event(int time, int removalCode = 0, DWORD eventID = 11) const
    {
        return LOG_VornAuditDevice(time, eventID, L"Information", L"Device plugged", removalCode, enumerator,
                                   L"reserved", L"{class}", L"Disk drive", L"SanDisk", friendly, L"USBSTOR\\Disk",
                                   instance.c_str(), L"mbr", L"internal");
    }
};

class DeviceRoute : public ::testing::Test {
protected:
    void SetUp() override
    {
        communicator_testing::SetServerCommunicatorReplyWait(20000);
        TakeLurnTexts();
        serverVersion.store(3);
    }
    void TearDown() override
    {
        serverVersion.store(0);
        communicator_testing::SetServerCommunicatorReplyWait(0);
        TakeLurnTexts();
    }
    // The commands the host received since the last call.
    std::vector<std::string> NewCommands()
    {
        const auto all = host.Messages();
        std::vector<std::string> fresh;
        for (size_t i = seen; i < all.size(); ++i)
            fresh.push_back(all[i].command);
        seen = all.size();
        return fresh;
    }
    Received Last() const
    {
        const auto all = host.Messages();
        return all.empty() ? Received{} : all.back();
    }

    ManagementHost host;
    size_t seen = 0;
};

}  // namespace

// Every event ends its call before the next; the host has answered what it
// received by then, so the commands of each event are known when it returns.
TEST_F(DeviceRoute, RepeatsWithinSixtySecondsOfTheLatestEventAreSkipped)
{
    const Device device;
    struct Row {
        int time;
        int removalCode;
        std::vector<std::string> sent;
    } rows[] = {
        {1000, 0, kStoreAndLog},  // first event: the device is stored, then the event
        {1060, 0, kNothing},      // 60 s after: a repeat
        {1121, 0, kLogOnly},      // 61 s after the latest: sent, the device known
        {1171, 0, kNothing},      // 50 s steps: each skip moves the window
        {1221, 0, kNothing},     {1271, 0, kNothing},
        {1000, 0, kNothing},      // earlier than the latest counts as a repeat too
        {1100, 1, kStoreAndLog},  // removal: another record
        {1050, 2, kNothing},      // a removal code other than 1 is no removal: the first record, 50 s on
        {5000, 1, kLogOnly},     {5000, 0, kLogOnly},  // the first record's latest was 1000
    };
    for (const Row& row : rows) {
        EXPECT_EQ(device.Event(row.time, row.removalCode), 0);
        EXPECT_EQ(NewCommands(), row.sent) << "time " << row.time << " removal " << row.removalCode;
    }
    // The event carries the GUID the server gave its record.
    const auto messages = host.Messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(TextOf(messages[1].Root()->FirstChildElement("updateEvent"), "device"),
              "guid-" + std::to_string(host.StoredDevices() - 1));
}

TEST_F(DeviceRoute, TheEventsFieldsAsTheServerReadsThem)
{
    const Device device;
    ASSERT_EQ(device.Event(-7, 1, 20), 0);
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 2u);
    const TiXmlElement* store = messages[0].Root()->FirstChildElement("storeEvent");
    EXPECT_EQ(TextOf(store, "time"), "-7");
    EXPECT_EQ(TextOf(store, "removal"), "1");
    EXPECT_EQ(TextOf(store, "Enumerator"), "USB");
    EXPECT_EQ(TextOf(store, "classGUID"), "{class}");
    EXPECT_EQ(TextOf(store, "description"), "Disk drive");
    EXPECT_EQ(TextOf(store, "Manufacturer"), "SanDisk");
    EXPECT_EQ(TextOf(store, "Friendly"), "Cruzer");
    EXPECT_EQ(TextOf(store, "compatible"), "USBSTOR\\Disk");
    EXPECT_EQ(TextOf(store, "InstanceID"), AnsiFromWide(device.instance));
    EXPECT_EQ(TextOf(store, "MBRState"), "mbr");
    EXPECT_EQ(TextOf(store, "InternalState"), "internal");
    const TiXmlElement* event = messages[1].Root()->FirstChildElement("updateEvent");
    EXPECT_EQ(TextOf(event, "source"), "DEVICEMANAGER");
    EXPECT_EQ(TextOf(event, "type"), "Information");
    EXPECT_EQ(TextOf(event, "message"), "Device plugged");
    EXPECT_EQ(TextOf(event, "eventID"), "20");
    EXPECT_EQ(TextOf(event, "time"), "-7");
    EXPECT_EQ(TextOf(event, "user"), "");
    EXPECT_EQ(TextOf(event, "device"), "guid-" + std::to_string(host.StoredDevices()));
    EXPECT_EQ(TextOf(event, "userSID"), vornLogData.UserSid());
    for (const Received& r : messages)
        EXPECT_EQ(device_test::AttributeOf(r.Root()->FirstChildElement("parameters")->FirstChildElement("machineGUID"),
                                           "param"),
                  vornLogData.MachineGUID());
}

// The server forgot the device: it is stored again at once and the event sent
// once more, so that the event is not lost.
TEST_F(DeviceRoute, AForgottenDeviceIsStoredAgainAndItsEventSentOnceMore)
{
    DebugLogToFile log;
    const Device device;
    ASSERT_EQ(device.Event(100), 0);
    EXPECT_EQ(NewCommands(), kStoreAndLog);
    const std::string firstGuid = "guid-" + std::to_string(host.StoredDevices());

    host.Queue("LogDeviceEvent", StatusReply("XML_STATUS_DEVICE_NOT_FOUND"));
    ASSERT_EQ(device.Event(200), 0);
    EXPECT_EQ(NewCommands(), (std::vector<std::string>{"LogDeviceEvent", "StoreDevice", "LogDeviceEvent"}));
    const auto messages = host.Messages();
    const std::string secondGuid = "guid-" + std::to_string(host.StoredDevices());
    EXPECT_NE(secondGuid, firstGuid);
    const TiXmlElement* refused = messages[messages.size() - 3].Root()->FirstChildElement("updateEvent");
    const TiXmlElement* resent = messages.back().Root()->FirstChildElement("updateEvent");
    EXPECT_EQ(TextOf(refused, "device"), firstGuid);
    EXPECT_EQ(TextOf(resent, "device"), secondGuid);
    EXPECT_EQ(TextOf(resent, "time"), "200");
    EXPECT_EQ(TextOf(messages[messages.size() - 2].Root()->FirstChildElement("storeEvent"), "time"), "200");

    // Known again: the next event goes alone, with the new GUID.
    ASSERT_EQ(device.Event(300), 0);
    EXPECT_EQ(NewCommands(), kLogOnly);
    EXPECT_EQ(TextOf(Last().Root()->FirstChildElement("updateEvent"), "device"), secondGuid);
    const std::string lines = log.Lines();
    EXPECT_NE(lines.find("[SendLogDeviceEvent] Server could not find device GUID " + firstGuid +
                         ". Resetting device\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("[COM_SequenceID_RecordDeviceToLurn] Server did not recognize device GUID. Resetting "
                         "device.\n"),
              std::string::npos);
}

TEST_F(DeviceRoute, AForgottenDeviceWhoseNewStoreFailsIsStoredOnItsNextEvent)
{
    const Device device;
    ASSERT_EQ(device.Event(100), 0);
    EXPECT_EQ(NewCommands(), kStoreAndLog);
    host.Queue("LogDeviceEvent", StatusReply("XML_STATUS_DEVICE_NOT_FOUND"));
    host.Queue("StoreDevice", StatusReply("XML_STATUS_ERROR"));
    ASSERT_EQ(device.Event(200), 0);
    EXPECT_EQ(NewCommands(), (std::vector<std::string>{"LogDeviceEvent", "StoreDevice"}));
    ASSERT_EQ(device.Event(261), 0);
    EXPECT_EQ(NewCommands(), kStoreAndLog);
}

TEST_F(DeviceRoute, AServerThatForgetsTwiceIsNotAskedAThirdTime)
{
    const Device device;
    ASSERT_EQ(device.Event(100), 0);
    EXPECT_EQ(NewCommands(), kStoreAndLog);
    host.Queue("LogDeviceEvent", StatusReply("XML_STATUS_DEVICE_NOT_FOUND"));
    host.Queue("LogDeviceEvent", StatusReply("XML_STATUS_DEVICE_NOT_FOUND"));
    ASSERT_EQ(device.Event(200), 0);
    EXPECT_EQ(NewCommands(), (std::vector<std::string>{"LogDeviceEvent", "StoreDevice", "LogDeviceEvent"}));
    ASSERT_EQ(device.Event(261), 0);
    EXPECT_EQ(NewCommands(), kStoreAndLog);  // forgotten again: stored anew
}

namespace {

struct FailureRow {
    const char* name;
    const char* command;
    ManagementHost::Answer answer;
    std::vector<std::string> first;  // the first event's requests
    std::vector<std::string> next;   // an event 10 s later
};

}  // namespace

TEST_F(DeviceRoute, FailedRequests)
{
    communicator_testing::SetServerCommunicatorReplyWait(300);
    const FailureRow rows[] = {
        // A device the server did not store is not remembered: its next event tries again.
        {"store refused", "StoreDevice", StatusReply("XML_STATUS_ERROR"), {"StoreDevice"}, kStoreAndLog},
        {"store without reply", "StoreDevice", std::nullopt, {"StoreDevice"}, kStoreAndLog},
        {"store unknown word", "StoreDevice", StatusReply("OK", std::string("g")), {"StoreDevice"}, kStoreAndLog},
        {"store without device", "StoreDevice", StatusReply("XML_STATUS_SUCCESS"), {"StoreDevice"}, kStoreAndLog},
        // A failed event leaves the device stored; the next is a repeat.
        {"event refused", "LogDeviceEvent", StatusReply("XML_STATUS_ERROR"), kStoreAndLog, kNothing},
        {"event without reply", "LogDeviceEvent", std::nullopt, kStoreAndLog, kNothing},
        {"event unknown word", "LogDeviceEvent", StatusReply("XML_STATUS_SUCCESS "), kStoreAndLog, kNothing},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Device device;
        host.Queue(row.command, row.answer);
        EXPECT_EQ(device.Event(1000), 0);
        EXPECT_EQ(NewCommands(), row.first);
        EXPECT_EQ(device.Event(1010), 0);
        EXPECT_EQ(NewCommands(), row.next);
    }
}

TEST_F(DeviceRoute, OnlyDeviceEventsPassAndTheFilterSeesEveryEvent)
{
    Device usb;
    const DWORD ids[] = {0, 7, 10, 12, 19, 21, 0xFFFFFFFF};
    for (DWORD id : ids) {
        EXPECT_EQ(usb.Event(100, 0, id), 0);
        EXPECT_EQ(NewCommands(), kNothing) << id;
    }
    // The id 12 event put the USB id into the list: its portable-device echo is dropped.
    Device echo;
    echo.enumerator = L"WpdBusEnumRoot";
    echo.instance = usb.instance.substr(usb.instance.rfind(L'\\') + 1);
    EXPECT_EQ(echo.Event(100), 0);
    EXPECT_EQ(NewCommands(), kNothing);
    // A portable device of its own passes.
    Device wpd;
    wpd.enumerator = L"WpdBusEnumRoot";
    EXPECT_EQ(wpd.Event(100), 0);
    EXPECT_EQ(NewCommands(), kStoreAndLog);
    EXPECT_EQ(usb.Event(100, 0, 11), 0);
    EXPECT_EQ(NewCommands(), kStoreAndLog);
}

TEST_F(DeviceRoute, NullEmptyAndOddTextsGiveWellFormedMessages)
{
    EXPECT_EQ(LOG_VornAuditDevice(1, 11, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr),
              0);
    const std::wstring huge(200000, L'h');
    const std::wstring odd = UniqueId(L"a&b<c>\"d'e\x01\x1f\xFFFE\xD800z");
    EXPECT_EQ(LOG_VornAuditDevice(1, 11, L"", L"", 0, L"", L"", L"", huge.c_str(), L"", L"&amp;", L"", odd.c_str(), L"",
                                  L""),
              0);
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size() % 2, 0u);
    ASSERT_GE(messages.size(), 2u);  // the all-null device may be known from an earlier run of this test
    for (const Received& r : messages) {
        EXPECT_FALSE(r.document->Error()) << r.document->ErrorDesc();
        EXPECT_EQ(r.text.find("&#x0"), std::string::npos);
        EXPECT_EQ(r.text.find("&#x1"), std::string::npos);
    }
    const TiXmlElement* store = messages[messages.size() - 2].Root()->FirstChildElement("storeEvent");
    EXPECT_EQ(TextOf(store, "description").size(), huge.size());
    EXPECT_EQ(TextOf(store, "Friendly"), "&amp;");  // escaped once, read back as given
    const std::string id = TextOf(store, "InstanceID");
    EXPECT_EQ(id.rfind("a&b<c>\"d'e\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0), 0u) << id;
    EXPECT_NE(Last().text.find("<type></type>"), std::string::npos);
    // The same odd event again is a repeat of the same record.
    EXPECT_EQ(LOG_VornAuditDevice(2, 11, L"", L"", 0, L"", L"", L"", huge.c_str(), L"", L"&amp;", L"", odd.c_str(), L"",
                                  L""),
              0);
    EXPECT_EQ(host.Messages().size(), messages.size());
}

// The host reports from one thread at a time as a rule; several at once are
// served one look-up at a time, none waits for another device's server round
// trip.
TEST_F(DeviceRoute, SeveralHostThreadsAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5;
    std::vector<Device> devices(kThreads * kPerThread);
    const Device shared;
    ASSERT_TRUE(communicator_test::RunThreads(kThreads, [&](int t) {
        for (int i = 0; i < kPerThread; ++i) {
            devices[t * kPerThread + i].Event(1000);
            shared.Event(1000 + i);
        }
    }));
    // The shared device is stored once and its first event sent; the rest are repeats.
    const std::vector<std::string> first = NewCommands();
    EXPECT_EQ(first.size(), 2u * kThreads * kPerThread + 2);
    EXPECT_EQ(std::count(first.begin(), first.end(), "StoreDevice"), kThreads * kPerThread + 1);
    // Every device is known now: one more event each sends the event alone.
    for (const Device& device : devices)
        device.Event(2000);
    shared.Event(2000);
    EXPECT_EQ(NewCommands(), std::vector<std::string>(devices.size() + 1, "LogDeviceEvent"));
}

// A request waiting for the server holds no lock: another device's event goes
// through meanwhile.
TEST_F(DeviceRoute, AnEventWaitingForTheServerDoesNotHoldUpAnother)
{
    const Device slow;
    const Device quick;
    host.Queue("StoreDevice", ManagementHost::kHold);
    orva_test::BackgroundCall<int> waiting([&] { return slow.Event(100); });
    ASSERT_TRUE(host.WaitForMessages(1));
    EXPECT_EQ(quick.Event(100), 0);
    EXPECT_FALSE(waiting.WaitFor(0));
    EXPECT_EQ(host.AnswerHeld(StatusReply("XML_STATUS_SUCCESS", std::string("{slow}"))), 1u);
    ASSERT_TRUE(waiting.WaitFor(30000));
    EXPECT_EQ(NewCommands(),
              (std::vector<std::string>{"StoreDevice", "StoreDevice", "LogDeviceEvent", "LogDeviceEvent"}));
    EXPECT_EQ(TextOf(Last().Root()->FirstChildElement("updateEvent"), "device"), "{slow}");
}

namespace {

const char kWaitsForStore[] = "[COM_SequenceID_RecordDeviceToLurn] Device store in progress, waiting for it.\n";
const char kGaveUpWaiting[] = "[COM_SequenceID_RecordDeviceToLurn] Device store still in progress, event not sent.\n";

bool Logged(const DebugLogToFile& log, const char* line)
{
    return log.Lines().find(line) != std::string::npos;
}

std::vector<std::string> Sorted(std::vector<std::string> commands)
{
    std::sort(commands.begin(), commands.end());
    return commands;
}

}  // namespace

// Two host threads report the same new device: the second waits for the
// first's StoreDevice, then follows the repeat rule against what the first
// left. Never two StoreDevice of the device, and the record keeps the one
// GUID the server gave with the latest event's time.
TEST_F(DeviceRoute, ASecondEventOfADeviceBeingStoredWaitsForTheStore)
{
    struct Row {
        const char* name;
        int secondTime;                 // the first event is at 100
        std::string answer;             // to the first's StoreDevice
        std::vector<std::string> sent;  // from the first's StoreDevice on, in any order
        bool storedByFirst;             // else the second stored the device
    } rows[] = {
        {"a repeat", 110, StatusReply("XML_STATUS_SUCCESS", std::string("{held}")), kStoreAndLog, true},
        {"61 s later",
         161,
         StatusReply("XML_STATUS_SUCCESS", std::string("{held}")),
         {"StoreDevice", "LogDeviceEvent", "LogDeviceEvent"},
         true},
        // Not remembered after the failed store: the second stores it itself.
        {"store refused",
         110,
         StatusReply("XML_STATUS_ERROR"),
         {"StoreDevice", "StoreDevice", "LogDeviceEvent"},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DebugLogToFile log;
        const Device device;
        NewCommands();
        const size_t before = host.Messages().size();
        host.Queue("StoreDevice", ManagementHost::kHold);
        orva_test::BackgroundCall<int> first([&] { return device.Event(100); });
        ASSERT_TRUE(host.WaitForMessages(before + 1));
        orva_test::BackgroundCall<int> second([&] { return device.Event(row.secondTime); });
        ASSERT_TRUE(
            orva::test::WaitUntil([&] { return Logged(log, kWaitsForStore) || host.Messages().size() > before + 1; }));
        EXPECT_EQ(host.Messages().size(), before + 1) << "a second request while the store was in flight";
        EXPECT_FALSE(second.WaitFor(0));

        EXPECT_EQ(host.AnswerHeld(row.answer), 1u);
        ASSERT_TRUE(first.WaitFor(30000));
        ASSERT_TRUE(second.WaitFor(30000));
        EXPECT_EQ(Sorted(NewCommands()), Sorted(row.sent));
        const std::string guid = row.storedByFirst ? "{held}" : "guid-" + std::to_string(host.StoredDevices());
        const auto messages = host.Messages();
        for (size_t i = before; i < messages.size(); ++i) {
            if (messages[i].command == "LogDeviceEvent") {
                EXPECT_EQ(TextOf(messages[i].Root()->FirstChildElement("updateEvent"), "device"), guid);
            }
        }

        // One record: the server's GUID and the latest event's time.
        EXPECT_EQ(device.Event(row.secondTime + 60), 0);
        EXPECT_EQ(NewCommands(), kNothing);
        EXPECT_EQ(device.Event(row.secondTime + 121), 0);
        EXPECT_EQ(NewCommands(), kLogOnly);
        EXPECT_EQ(TextOf(Last().Root()->FirstChildElement("updateEvent"), "device"), guid);
    }
}

// A store that does not end (here: its reply held beyond the second's limit,
// which is the requests' reply wait) is waited for only that long: the second
// event is not sent, and still no second StoreDevice goes.
TEST_F(DeviceRoute, ASecondEventWaitsForAStoreInFlightOnlyAsLongAsARequestWaitsForItsReply)
{
    DebugLogToFile log;
    const Device device;
    host.Queue("StoreDevice", ManagementHost::kHold);
    orva_test::BackgroundCall<int> first([&] { return device.Event(100); });
    ASSERT_TRUE(host.WaitForMessages(1));
    communicator_testing::SetServerCommunicatorReplyWait(300);  // the first keeps the 20 s it started with
    orva_test::BackgroundCall<int> second([&] { return device.Event(200); });
    ASSERT_TRUE(second.WaitFor(30000));
    EXPECT_EQ(host.Messages().size(), 1u);
    EXPECT_TRUE(Logged(log, kGaveUpWaiting)) << log.Lines();
    EXPECT_FALSE(first.WaitFor(0));

    communicator_testing::SetServerCommunicatorReplyWait(20000);
    EXPECT_EQ(host.AnswerHeld(StatusReply("XML_STATUS_SUCCESS", std::string("{held}"))), 1u);
    ASSERT_TRUE(first.WaitFor(30000));
    EXPECT_EQ(NewCommands(), kStoreAndLog);
    // The event that gave up changed nothing: 61 s after the first is no repeat.
    EXPECT_EQ(device.Event(161), 0);
    EXPECT_EQ(NewCommands(), kLogOnly);
}

// Two events find the device forgotten at once (status 2 for both): it is
// stored again once, and both events are sent once more with the new GUID.
TEST_F(DeviceRoute, TwoEventsThatFindTheDeviceForgottenStoreItAgainOnce)
{
    const Device device;
    ASSERT_EQ(device.Event(100), 0);
    EXPECT_EQ(NewCommands(), kStoreAndLog);
    const std::string firstGuid = "guid-" + std::to_string(host.StoredDevices());
    host.Queue("LogDeviceEvent", ManagementHost::kHold);
    host.Queue("LogDeviceEvent", ManagementHost::kHold);
    orva_test::BackgroundCall<int> a([&] { return device.Event(200); });
    ASSERT_TRUE(host.WaitForMessages(3));
    orva_test::BackgroundCall<int> b([&] { return device.Event(300); });
    ASSERT_TRUE(host.WaitForMessages(4));
    EXPECT_EQ(host.AnswerHeld(StatusReply("XML_STATUS_DEVICE_NOT_FOUND")), 2u);
    ASSERT_TRUE(a.WaitFor(30000));
    ASSERT_TRUE(b.WaitFor(30000));

    EXPECT_EQ(NewCommands(), (std::vector<std::string>{"LogDeviceEvent", "LogDeviceEvent", "StoreDevice",
                                                       "LogDeviceEvent", "LogDeviceEvent"}));
    const std::string secondGuid = "guid-" + std::to_string(host.StoredDevices());
    EXPECT_NE(secondGuid, firstGuid);
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 7u);
    for (size_t i = 5; i < 7; ++i)
        EXPECT_EQ(TextOf(messages[i].Root()->FirstChildElement("updateEvent"), "device"), secondGuid);
    ASSERT_EQ(device.Event(361), 0);
    EXPECT_EQ(NewCommands(), kLogOnly);
    EXPECT_EQ(TextOf(Last().Root()->FirstChildElement("updateEvent"), "device"), secondGuid);
}

TEST(DeviceAuditExport, TheDllExportsTheEntry)
{
    ASSERT_EQ(GetModuleHandleW(L"OrvaclientCOM.dll"), nullptr);
    HMODULE dll = LoadLibraryW(L"OrvaclientCOM.dll");
    ASSERT_NE(dll, nullptr);
    auto entry = reinterpret_cast<decltype(&LOG_VornAuditDevice)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "LOG_VornAuditDevice")));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(1, 12, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr),
              0);
    EXPECT_EQ(entry(1, 11, nullptr, nullptr, 1, L"USB", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, L"id",
                    nullptr, nullptr),
              0);  // version 0: the Lurn route, queued in the DLL's own communicator
    FreeLibrary(dll);
}

TEST_F(DeviceRoute, RepeatsAreLoggedAsSkipped)
{
    DebugLogToFile log;
    const Device device;
    device.Event(10);
    device.Event(20);
    const std::string lines = log.Lines();
    EXPECT_NE(lines.find("* LOG_VornAuditDevice *\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[COM_SequenceID_RecordDeviceToLurn] Skip duplicate device plugin to lurn.\n"),
              std::string::npos)
        << lines;
}

// --- the Lurn route -------------------------------------------------------------

namespace {

struct LurnRow {
    int version;
    const char* header;
    // The event's fields from Enumerator on, as the Lurn text carries them.
    std::vector<std::pair<const char*, const char*>> fields;
    bool states;  // MBRState and InternalState written
};

}  // namespace

TEST_F(DeviceRoute, OtherVersionsGoToLurnWithTheirFieldOrder)
{
    const LurnRow rows[] = {
        {1,
         "4",
         {{"Enumerator", "USB"},
          {"user", ""},
          {"classGUID", "{class}"},
          {"description", "Disk drive"},
          {"Manufacturer", "SanDisk"},
          {"Friendly", "Cruzer"},
          {"compatible", "USBSTOR\\Disk"}},
         true},
        {2,
         "4",
         {{"Enumerator", "USB"},
          {"user", ""},
          {"classGUID", "{class}"},
          {"description", "Disk drive"},
          {"Manufacturer", "SanDisk"},
          {"Friendly", "Cruzer"},
          {"compatible", "USBSTOR\\Disk"}},
         true},
        {0,
         "3",
         {{"Enumerator", "USB"},
          {"user", "{class}"},
          {"classGUID", "Disk drive"},
          {"description", "SanDisk"},
          {"Manufacturer", "Cruzer"},
          {"Friendly", "USBSTOR\\Disk"},
          {"compatible", ""}},
         false},
        {5,
         "3",
         {{"Enumerator", "USB"},
          {"user", "{class}"},
          {"classGUID", "Disk drive"},
          {"description", "SanDisk"},
          {"Manufacturer", "Cruzer"},
          {"Friendly", "USBSTOR\\Disk"},
          {"compatible", ""}},
         false},
    };
    for (const LurnRow& row : rows) {
        SCOPED_TRACE(row.version);
        serverVersion.store(row.version);
        const Device device;
        // The repeat rule is the version-3 route's: both events go.
        EXPECT_EQ(device.Event(1000, 1), 0);
        EXPECT_EQ(device.Event(1001, 0), 0);
        EXPECT_EQ(NewCommands(), kNothing);
        const auto texts = TakeLurnTexts();
        ASSERT_EQ(texts.size(), 2u);
        TiXmlDocument lurn;
        lurn.Parse(texts[0].c_str(), nullptr, TIXML_ENCODING_UTF8);
        ASSERT_FALSE(lurn.Error()) << lurn.ErrorDesc() << "\n" << texts[0];
        const TiXmlElement* root = lurn.FirstChildElement("brinmor");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(device_test::AttributeOf(root->FirstChildElement("header"), "version"), row.header);
        EXPECT_EQ(device_test::AttributeOf(root->FirstChildElement("command"), "command"), "LogClientEvent");
        const TiXmlElement* event = root->FirstChildElement("event");
        EXPECT_EQ(TextOf(event, "source"), "DEVICEMANAGER");
        EXPECT_EQ(TextOf(event, "eventID"), "11");
        EXPECT_EQ(TextOf(event, "time"), "1000");
        EXPECT_EQ(TextOf(event, "removal"), "1");
        for (const auto& field : row.fields)
            EXPECT_EQ(TextOf(event, field.first), field.second) << field.first;
        EXPECT_EQ(TextOf(event, "InstanceID"), AnsiFromWide(device.instance));
        EXPECT_EQ(event->FirstChildElement("MBRState") != nullptr, row.states);
        EXPECT_EQ(event->FirstChildElement("InternalState") != nullptr, row.states);
        if (row.states) {
            EXPECT_EQ(TextOf(event, "MBRState"), "mbr");
            EXPECT_EQ(TextOf(event, "InternalState"), "internal");
        }
    }
}

TEST_F(DeviceRoute, LurnRouteTakesNullTextsAsEmpty)
{
    serverVersion.store(2);
    EXPECT_EQ(LOG_VornAuditDevice(1, 20, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr),
              0);
    const auto texts = TakeLurnTexts();
    ASSERT_EQ(texts.size(), 1u);
    TiXmlDocument lurn;
    lurn.Parse(texts[0].c_str(), nullptr, TIXML_ENCODING_UTF8);
    ASSERT_FALSE(lurn.Error()) << texts[0];
    const TiXmlElement* event = lurn.FirstChildElement("brinmor")->FirstChildElement("event");
    EXPECT_NE(event->FirstChildElement("InstanceID"), nullptr);  // an empty text, not an absent one
    EXPECT_EQ(TextOf(event, "InstanceID"), "");
    EXPECT_EQ(TextOf(event, "removal"), "0");
}
