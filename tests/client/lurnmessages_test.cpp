// The Lurn event texts as the host receives them: the exact text of a few
// events, every text parsed back and compared field by field, the escaping,
// the takes (BSTR, and BlyStr into the host's own string), the queue on the
// global KA_VORN_Communicator taken the host's way, and recorders on several
// threads. The module's state here is the test program's own copy; one test
// loads the DLL for the defaults, the log lines and the export names.
#include "client/exports.h"
#include "client/ka_vorn_communicator.h"
#include "client/lurnmessages.h"
#include "client/module_state.h"

#include "client/communicator_threads.h"
#include "client/management_host.h"
#include "support/test_files.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// SetUp hands this to LOG_SetMachineGUID, and both kHeader and the expected Ulvik texts are built
// from it, so a new value needs changing only here.
constexpr char kGuid[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
// The same text as kSidUtf8 and to be changed together with it: SetUp passes the wide spelling in,
// and the expected texts hold the narrow one.
constexpr wchar_t kSid[] = L"S-1-5-21-1004";
constexpr char kSidUtf8[] = "S-1-5-21-1004";
constexpr UINT kResourceText = 4711;  // "from a resource", in client_strings.rc

std::string Utf8(const std::wstring& text)
{
    // The result's data() may be null when there is nothing in it, and std::string must not be
    // built from a null pointer, hence the "" in its place.
    const Utf8String utf8 = Utf8FromWide(text);
    return std::string(utf8.data() ? utf8.data() : "", utf8.size());
}

// The host takes every queued message, answering each as it owes one reply.
std::vector<std::string> TakeQueued()
{
    std::vector<std::string> taken;
    for (;;) {
        // A null return means the queue is empty, but the communicator is still locked then, so
        // that path unlocks too before it returns.
        const char* text = vornCommunicator.LockMessage();
        if (!text) {
            vornCommunicator.UnlockMessage();
            return taken;
        }
        // The text is copied while the lock is held; the pointer is not used after UnlockMessage.
        taken.emplace_back(text);
        vornCommunicator.UnlockMessage();
        vornCommunicator.SetResponse("");
    }
}

// Every character is one that XML 1.0 allows (and the bytes are UTF-8).
bool OnlyXmlChars(const std::string& text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // Length 0 means that no sequence can start here. The bytes are validated before they are
        // decoded, so the range check below sees a real code point. Since length is at least 1
        // past this point, p moves on in every round and the loop ends.
        const size_t length = Utf8SequenceLength(p, end);
        if (length == 0 || !Utf8IsValid(p, p + length))
            return false;
        const char32_t c = Utf8DecodeCodePoint(p, p + length);
        // The three ranges leave out the surrogates (0xD800 to 0xDFFF) and U+FFFE and U+FFFF;
        // below 0x20 only tab, line feed and carriage return pass. A 0x01 that was not escaped
        // therefore fails, while the U+FFFD that stands in for it passes.
        const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                             (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        if (!allowed)
            return false;
        p += length;
    }
    return true;
}

// A parsed message: well-formed with one root element, or a failure.
struct Parsed {
    TiXmlDocument doc;
    // Points into doc, so it is valid only as long as this Parsed lives. A copy of a Parsed would
    // still point into the first one's document; that is why Parse fills an object the caller
    // owns.
    const TiXmlElement* root = nullptr;
};

::testing::AssertionResult Parse(const std::string& text, Parsed& parsed)
{
    // Checked on the raw text before the parser sees it, so that the verdict does not depend on
    // how strict TinyXML is about characters. Messages in failures are cut to 400 bytes because
    // some test texts are over a megabyte.
    if (!OnlyXmlChars(text))
        return ::testing::AssertionFailure() << "a character XML does not allow: " << text.substr(0, 400);
    // The encoding is given outright because the Ulvik messages carry no XML declaration that
    // could name it.
    parsed.doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (parsed.doc.Error())
        return ::testing::AssertionFailure() << parsed.doc.ErrorDesc() << " in " << text.substr(0, 400);
    parsed.root = parsed.doc.RootElement();
    // A second element beside the root, as two messages run together would give, is refused here.
    if (!parsed.root || parsed.root->NextSiblingElement())
        return ::testing::AssertionFailure() << "not one root element: " << text.substr(0, 400);
    return ::testing::AssertionSuccess();
}

// A missing element, an empty one and one whose first child is not text all read as "". A test
// that cares whether the element exists has to look for it separately.
std::string TextOf(const TiXmlElement* element)
{
    const char* text = element ? element->GetText() : nullptr;
    return text ? text : "";
}

std::string AttributeOf(const TiXmlElement* element, const char* name)
{
    const char* value = element ? element->Attribute(name) : nullptr;
    return value ? value : "<none>";
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The child elements of an element, names and texts in their order.
Fields ChildrenOf(const TiXmlElement* element)
{
    // The element is dereferenced straight away, so callers assert that it is not null first.
    // Keeping a vector of pairs rather than a map lets the comparison catch fields that are
    // swapped or written twice.
    Fields fields;
    for (const TiXmlElement* child = element->FirstChildElement(); child; child = child->NextSiblingElement())
        fields.emplace_back(child->Value(), TextOf(child));
    return fields;
}

std::vector<const TiXmlElement*> EventsOf(const TiXmlElement* root)
{
    // Looks at direct children of the root only. The pointers belong to the parsed document and
    // die with it.
    std::vector<const TiXmlElement*> events;
    for (const TiXmlElement* e = root->FirstChildElement("event"); e; e = e->NextSiblingElement("event"))
        events.push_back(e);
    return events;
}

// Replaces the digits between open and close by a mark, after checking that
// they are a current time in [before, after]; the text unchanged otherwise.
std::string MarkTime(const std::string& text, const std::string& open, const std::string& close, long long before,
                     long long after)
{
    // Only the first occurrence of open counts, and close is searched from there on. With open
    // "<time>", before 100 and after 102, "<time>101</time>" becomes "<time>NOW</time>", while
    // "<time>99</time>" stays as it is and then fails the caller's exact comparison with the wrong
    // time visible.
    const size_t start = text.find(open);
    const size_t stop = start == std::string::npos ? start : text.find(close, start);
    if (stop == std::string::npos)
        return text;
    const size_t first = start + open.size();
    const std::string digits = text.substr(first, stop - first);
    const long long value = std::atoll(digits.c_str());
    if (digits.empty() || value < before || value > after)
        return text;
    return text.substr(0, first) + "NOW" + text.substr(stop);
}

// One device event's arguments; null texts are allowed.
struct Device {
    // These defaults are the arguments that kDeviceEvent11 spells out. Changing one means changing
    // that text as well, and the tests that alter single fields of a default Device rely on the
    // rest staying put.
    const wchar_t* type = L"Information";
    const wchar_t* message = L"Device arrived";
    DWORD eventID = 11;
    int time = 1000;
    // Written into the message in binary digits: 5 becomes 101.
    DWORD removal = 5;
    const wchar_t* Enumerator = L"USB";
    const wchar_t* user = L"alice";
    const wchar_t* classGUID = L"{36fc9e60-c465-11cf-8056-444553540000}";
    const wchar_t* description = L"Mass storage";
    // When this is null or empty, the message carries the classGUID in the Manufacturer element
    // instead.
    const wchar_t* Manufacturer = L"Acme";
    const wchar_t* Friendly = L"Stick";
    const wchar_t* compatible = L"USB\\Class_08";
    // This and the next two are optional: null leaves the element out altogether, while an empty
    // text writes an empty element. The other texts get their element either way.
    const wchar_t* InstanceID = nullptr;
    const wchar_t* MBRState = nullptr;
    const wchar_t* InternalState = nullptr;
    const wchar_t* version = L"2.5";
};

// Goes the whole way through the export: the event is composed, taken from the accumulator and
// queued on vornCommunicator, so a test reads it back with OnlyQueued or TakeQueued and not with a
// take.
void Record(const Device& d)
{
    EXPECT_EQ(COM_RecordDeviceToLurn(d.type, d.message, d.eventID, d.time, d.removal, d.Enumerator, d.user, d.classGUID,
                                     d.description, d.Manufacturer, d.Friendly, d.compatible, d.InstanceID, d.MBRState,
                                     d.InternalState, d.version),
              0);
}

// Composes without taking, as a recorder holding the lock would.
void Compose(const Device& d)
{
    // The identity is read before the lock is taken; the hold then covers the compose call and
    // ends with the function. The event stays in the accumulator until some take fetches it, which
    // is what the tests of the takes need.
    const LurnIdentity identity = ReadLurnIdentity();
    LurnLockHold hold;
    // The compose call returns the event ID it was given, not a length or the 0 of the exports.
    EXPECT_EQ(ComposeMesageToLurn(identity, L"DEVICEMANAGER", d.type, d.message, d.eventID, d.time, d.removal,
                                  d.Enumerator, d.user, d.classGUID, d.description, d.Manufacturer, d.Friendly,
                                  d.compatible, d.InstanceID, d.MBRState, d.InternalState, d.version),
              d.eventID);
}

// The defaults make two of the four properties appear: classGUID and deviceInstanceID have a text,
// while the empty friendly and compatible are left out. The ampersand in deviceInstanceID makes
// the exact text cover attribute escaping, and the negative reasonID covers the sign.
struct Ulvik {
    int scenarioID = 4;
    int reasonID = -2;
    const wchar_t* reasonText = L"blocked";
    const wchar_t* opCode = L"write";
    const wchar_t* classGUID = L"{c1}";
    const wchar_t* friendly = L"";
    const wchar_t* compatible = L"";
    const wchar_t* deviceInstanceID = L"USB\\VID_1&PID_2";
};

void Record(const Ulvik& u)
{
    EXPECT_EQ(COM_RecordUlvikEventToLurn(u.scenarioID, u.reasonID, u.reasonText, u.opCode, u.classGUID, u.friendly,
                                         u.compatible, u.deviceInstanceID),
              0);
}

// The one message a record queued.
std::string OnlyQueued()
{
    // Empties the whole queue even when the count is wrong, so surplus messages do not reach the
    // next step of a test. An empty queue fails the expectation and gives "", as front() on an
    // empty vector is undefined.
    const std::vector<std::string> queued = TakeQueued();
    EXPECT_EQ(queued.size(), 1u);
    return queued.empty() ? std::string() : queued.front();
}

// The text a wide take hands out, or "<none>".
std::string TakeAsBstr(unsigned int* length = nullptr)
{
    BSTR out = nullptr;
    const unsigned int n = COM_GetLurnMessage(&out);
    if (length)
        *length = n;
    // Attach takes the BSTR over without copying it, and does so before the early return, so it is
    // freed on each path out of here.
    CComBSTR owner;
    owner.Attach(out);
    // A take that reports 0 must also leave the caller's pointer null; the other text makes the
    // calling test fail if it does not.
    if (n == 0)
        return out ? "<a BSTR with length 0>" : "<none>";
    // The returned length counts the wide characters of the BSTR without its terminator, not UTF-8
    // bytes. The two agree in the tests that compare it with size() only because those messages
    // are plain ASCII.
    EXPECT_EQ(n, owner.Length());
    return Utf8(std::wstring(owner.m_str, owner.Length()));
}

// Everything that comes before the first event, compared byte for byte, so the space in "param ="
// counts too. The version is the one from the default Device. The closing </brinmor> is missing on
// purpose: it is added at the take, after however many events were composed.
const std::string kHeader =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<brinmor>\n<header product=\"vaultyne\" version=\"2.5\" />\n"
    "<command command=\"LogClientEvent\" />\n<parameters>\n<machineGUID param =\"" +
    std::string(kGuid) + "\" />\n</parameters>\n";

// The event element for a default Device, without header or closing tag, so that tests can repeat
// it behind one kHeader. It shows the removal value 5 as 101.
const std::string kDeviceEvent11 = std::string("<event>\n\t<source>DEVICEMANAGER</source>\n\t<type>Information</type>\n"
                                               "\t<message>Device arrived</message>\n\t<userSID>") +
                                   kSidUtf8 +
                                   "</userSID>\n\t<eventID>11</eventID>\n\t<time>1000</time>\n"
                                   "\t<removal>101</removal>\n\t<Enumerator>USB</Enumerator>\n\t<user>alice</user>\n"
                                   "\t<classGUID>{36fc9e60-c465-11cf-8056-444553540000}</classGUID>\n"
                                   "\t<description>Mass storage</description>\n\t<Manufacturer>Acme</Manufacturer>\n"
                                   "\t<Friendly>Stick</Friendly>\n\t<compatible>USB\\Class_08</compatible>\n"
                                   "</event>\n";

class LurnMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lock has to exist before the first take below, because takes change nothing until it
        // does.
        CreateLurnLockIfPending();
        // Version 0 keeps events on the road through the accumulator and the queue; with version 3
        // the Ulvik events go to the management server instead. A test that changes it relies on
        // TearDown to set it back.
        SetServerVersion(0);
        ASSERT_EQ(LOG_SetMachineGUID(kGuid), 1);
        ASSERT_EQ(LOG_SetUserSid(kSid), 1);
        // A take with no place to put the text throws away whatever an earlier test left in the
        // accumulator, and TakeQueued then does the same for the queue. Both are needed, since
        // composing alone fills only the first.
        COM_GetLurnMessage(nullptr);
        TakeQueued();
        // This is a switch for the whole process. With condensing on, TinyXML would turn the tab
        // and line feed of a text such as "\tc\nd" into single spaces and the field comparisons
        // would fail. TearDown restores TinyXML's default.
        TiXmlBase::SetCondenseWhiteSpace(false);
    }
    void TearDown() override
    {
        TiXmlBase::SetCondenseWhiteSpace(true);
        COM_GetLurnMessage(nullptr);
        TakeQueued();
        SetServerVersion(0);
    }
};

}  // namespace

// --- the texts ---------------------------------------------------------------------

TEST_F(LurnMessages, DeviceEventIsQueuedAsTheExactText)
{
    Record(Device{});
    EXPECT_EQ(OnlyQueued(), kHeader + kDeviceEvent11 + "</brinmor>\n");
    EXPECT_EQ(COM_GetLurnMessage(nullptr), 0u) << "the record took its own message";
}

// Starts from the text for event 11 and edits it. Event 20 carries the device fields as well; the
// time -1 is written as an unsigned 32-bit number, 4294967295; removal 0 is the single digit 0.
// The empty InstanceID gives an empty element, and InternalState, still null, gives none.
TEST_F(LurnMessages, OptionalElementsOnlyForTextsThatAreNotNull)
{
    Device d;
    d.InstanceID = L"";
    d.MBRState = L"1";
    d.time = -1;
    d.removal = 0;
    d.eventID = 20;
    Record(d);
    std::string expected = kHeader + kDeviceEvent11;
    // Replaces the first occurrence only. The searched text has to be there: otherwise find gives
    // npos and replace throws std::out_of_range, which fails the test.
    auto swap = [&expected](const std::string& from, const std::string& to) {
        expected.replace(expected.find(from), from.size(), to);
    };
    swap("<eventID>11</eventID>", "<eventID>20</eventID>");
    swap("<time>1000</time>", "<time>4294967295</time>");
    swap("<removal>101</removal>", "<removal>0</removal>");
    swap("</compatible>\n", "</compatible>\n\t<InstanceID></InstanceID>\n\t<MBRState>1</MBRState>\n");
    EXPECT_EQ(OnlyQueued(), expected + "</brinmor>\n");
}

TEST_F(LurnMessages, OtherEventIdWritesTheCurrentTimeAndNoDeviceFields)
{
    Device d;
    d.eventID = 7;
    // This value must not turn up in the message: for an event ID such as 7 the time argument is
    // ignored and the clock is used, and the fields from removal onward are left out.
    d.time = 1000;
    // Read before and after the record, so that the written time must lie between the two even if
    // the second changes in between.
    const long long before = _time64(nullptr);
    Record(d);
    const long long after = _time64(nullptr);
    const std::string expected = kHeader +
                                 "<event>\n\t<source>DEVICEMANAGER</source>\n\t<type>Information</type>\n"
                                 "\t<message>Device arrived</message>\n\t<userSID>" +
                                 kSidUtf8 +
                                 "</userSID>\n\t<eventID>7</eventID>\n\t<time>NOW</time>\n</event>\n"
                                 "</brinmor>\n";
    EXPECT_EQ(MarkTime(OnlyQueued(), "<time>", "</time>", before, after), expected);
}

TEST_F(LurnMessages, UlvikEventIsQueuedAsTheExactText)
{
    const long long before = _time64(nullptr);
    Record(Ulvik{});
    const long long after = _time64(nullptr);
    // The spacing is part of what is checked: a blank follows </kelmID>, and the header here
    // closes without a blank before the slash, unlike the one in kHeader. The IDs 21 and 30 are
    // fixed by the module; the Ulvik struct has no field for them.
    const std::string expected =
        std::string("<brinmor>\n<header product=\"Kaldara\" version=\"1\"/>\n<command command=\"UlvikEvent\" />\n"
                    "<ulvik>\n<eventID>21</eventID>\n<kelmID>30</kelmID> \n<userSID>") +
        kSidUtf8 + "</userSID>\n<machineGUID>" + kGuid +
        "</machineGUID>\n<timestamp>NOW</timestamp>\n<scenarioID>4</scenarioID>\n<reasonID>-2</reasonID>\n"
        "<reasonText>blocked</reasonText>\n<opCode>write</opCode>\n<properties>\n"
        "<property name=\"classGUID\" value=\"{c1}\"/>\n"
        "<property name=\"deviceInstanceID\" value=\"USB\\VID_1&amp;PID_2\"/>\n"
        "</properties>\n</ulvik>\n</brinmor>\n";
    EXPECT_EQ(MarkTime(OnlyQueued(), "<timestamp>", "</timestamp>", before, after), expected);
}

TEST_F(LurnMessages, UlvikWithoutPropertiesStillWritesTheElementAndTakesResourceTexts)
{
    Ulvik u;
    u.classGUID = nullptr;
    u.deviceInstanceID = nullptr;
    // Not a text but a resource number packed into the pointer, so it must not be read as a string
    // on this side. The module recognises it and loads the string, as the expected "from a
    // resource" shows.
    u.reasonText = MAKEINTRESOURCEW(kResourceText);
    Record(u);
    Parsed parsed;
    ASSERT_TRUE(Parse(OnlyQueued(), parsed));
    const TiXmlElement* ulvik = parsed.root->FirstChildElement("ulvik");
    ASSERT_NE(ulvik, nullptr);
    EXPECT_EQ(TextOf(ulvik->FirstChildElement("reasonText")), "from a resource");
    const TiXmlElement* properties = ulvik->FirstChildElement("properties");
    ASSERT_NE(properties, nullptr);
    // With classGUID and deviceInstanceID null and the other two empty, no property is written,
    // yet the surrounding element still is.
    EXPECT_EQ(properties->FirstChildElement(), nullptr);
}

// --- parsed back, field by field ---------------------------------------------------

namespace {

struct DeviceCase {
    const char* name;
    // Holds bare pointers, so the texts must outlive the vector that DeviceCases returns; string
    // literals and g_huge do.
    Device device;
    // Fields whose parsed text differs from the argument.
    std::map<std::string, std::string> differs;
};

// Global because the huge case keeps g_huge.c_str() after DeviceCases has returned; a local string
// would leave that pointer dangling. It is filled once and must not grow again, as growing could
// move the buffer.
std::wstring g_huge;
std::string g_hugeParsed;

std::vector<DeviceCase> DeviceCases()
{
    if (g_huge.empty()) {
        // The piece has 23 wide characters, so 45591 copies are needed to pass 1048576, giving
        // 1048593. Its two control characters each come back as U+FFFD, three bytes in UTF-8, so
        // the parsed piece has 27 bytes and the whole expected text 1230957.
        const std::wstring piece = L"<a href=\"x&y\">'q'</a>\x01\x1F";
        const std::string parsedPiece = "<a href=\"x&y\">'q'</a>\xEF\xBF\xBD\xEF\xBF\xBD";
        while (g_huge.size() < (1u << 20)) {
            g_huge += piece;
            g_hugeParsed += parsedPiece;
        }
    }
    std::vector<DeviceCase> cases;
    cases.push_back({"plain", Device{}, {}});
    {
        Device d;
        d.Friendly = L"Tom & Jerry's <stick> \"64\"";
        cases.push_back({"metacharacters", d, {}});
    }
    {
        Device d;
        // The literal is split after \x01 because the b that follows is a hex digit and would be
        // read as part of the escape. The expected bytes further down are split for the same
        // reason.
        d.description = L"a\x01"
                        L"b\x08\x0B\x0C\x1F\tc\nd\xFFFE\xFFFF";
        // Each lone surrogate becomes one U+FFFD, while the pair D83D DE00 is kept and arrives as
        // the four bytes of U+1F600.
        d.user = L"lone \xD800 high, lone \xDC00 low, pair \xD83D\xDE00";
        cases.push_back({"control characters and surrogates",
                         d,
                         {{"description", "a\xEF\xBF\xBD"
                                          "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\tc\nd"
                                          "\xEF\xBF\xBD\xEF\xBF\xBD"},
                          {"user", "lone \xEF\xBF\xBD high, lone \xEF\xBF\xBD low, pair \xF0\x9F\x98\x80"}}});
    }
    {
        Device d;
        // No entry in differs is needed: null texts are expected as empty elements, and the
        // Manufacturer falls back to a classGUID that is null as well. The null version gives an
        // empty attribute in the header.
        d.type = nullptr;
        d.message = nullptr;
        d.Enumerator = nullptr;
        d.user = nullptr;
        d.classGUID = nullptr;
        d.description = nullptr;
        d.Manufacturer = nullptr;
        d.Friendly = nullptr;
        d.compatible = nullptr;
        d.version = nullptr;
        cases.push_back({"null texts", d, {}});
    }
    {
        Device d;
        d.type = L"";
        d.message = L"";
        d.Enumerator = L"";
        // ExpectedFields works out this fallback too; the differs entry states the result as a
        // literal, so the case does not rest on that formula alone.
        d.Manufacturer = L"";
        d.InstanceID = L"";
        d.MBRState = L"";
        d.InternalState = L"";
        cases.push_back({"empty texts, manufacturer from classGUID",
                         d,
                         {{"Manufacturer", "{36fc9e60-c465-11cf-8056-444553540000}"}}});
    }
    {
        Device d;
        d.Friendly = g_huge.c_str();
        d.InternalState = g_huge.c_str();
        cases.push_back({"huge texts", d, {{"Friendly", g_hugeParsed}, {"InternalState", g_hugeParsed}}});
    }
    {
        Device d;
        d.eventID = 20;
        // Time is written as unsigned, so INT_MIN shows as 2147483648, without a sign. All 32 bits
        // of removal set give 32 ones. The version puts quotes and markup into an attribute rather
        // than an element.
        d.time = INT_MIN;
        d.removal = 0xFFFFFFFF;
        d.version = L"v\"1\" <&>";
        d.InstanceID = L"USB\\VID_0781&PID_5567\\4C53";
        cases.push_back({"extreme numbers", d, {{"time", "2147483648"}, {"removal", std::string(32, '1')}}});
    }
    return cases;
}

std::string FieldText(const wchar_t* text)
{
    return text ? Utf8(text) : std::string();
}

// Puts the lowest bit in front of the digits found so far: 5 gives 1, then 01, then 101. The
// do-while runs once even for 0, which therefore reads "0" and not an empty text.
std::string Binary(DWORD value)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (value & 1)));
        value >>= 1;
    } while (value);
    return digits;
}

// The fields of the event element as the Part lays them out.
Fields ExpectedFields(const DeviceCase& c)
{
    const Device& d = c.device;
    Fields fields = {{"source", "DEVICEMANAGER"},
                     {"type", FieldText(d.type)},
                     {"message", FieldText(d.message)},
                     {"userSID", kSidUtf8},
                     {"eventID", std::to_string(d.eventID)},
                     {"time", std::to_string(static_cast<unsigned int>(d.time))},
                     {"removal", Binary(d.removal)},
                     {"Enumerator", FieldText(d.Enumerator)},
                     {"user", FieldText(d.user)},
                     {"classGUID", FieldText(d.classGUID)},
                     {"description", FieldText(d.description)},
                     {"Manufacturer", FieldText(d.Manufacturer && *d.Manufacturer ? d.Manufacturer : d.classGUID)},
                     {"Friendly", FieldText(d.Friendly)},
                     {"compatible", FieldText(d.compatible)}};
    if (d.InstanceID)
        fields.emplace_back("InstanceID", FieldText(d.InstanceID));
    if (d.MBRState)
        fields.emplace_back("MBRState", FieldText(d.MBRState));
    if (d.InternalState)
        fields.emplace_back("InternalState", FieldText(d.InternalState));
    // Runs last, so an entry in differs wins over whatever was derived from the argument. It is
    // matched by element name; a misspelt name would simply have no effect.
    for (auto& field : fields) {
        const auto differs = c.differs.find(field.first);
        if (differs != c.differs.end())
            field.second = differs->second;
    }
    return fields;
}

}  // namespace

TEST_F(LurnMessages, EveryDeviceTextParsesBackFieldByField)
{
    for (const DeviceCase& c : DeviceCases()) {
        SCOPED_TRACE(c.name);
        Record(c.device);
        Parsed parsed;
        ASSERT_TRUE(Parse(OnlyQueued(), parsed));
        EXPECT_STREQ(parsed.root->Value(), "brinmor");
        const TiXmlElement* header = parsed.root->FirstChildElement("header");
        EXPECT_EQ(AttributeOf(header, "product"), "vaultyne");
        EXPECT_EQ(AttributeOf(header, "version"), FieldText(c.device.version));
        EXPECT_EQ(AttributeOf(parsed.root->FirstChildElement("command"), "command"), "LogClientEvent");
        const TiXmlElement* parameters = parsed.root->FirstChildElement("parameters");
        ASSERT_NE(parameters, nullptr);
        EXPECT_EQ(AttributeOf(parameters->FirstChildElement("machineGUID"), "param"), kGuid);
        const auto events = EventsOf(parsed.root);
        ASSERT_EQ(events.size(), 1u);
        const Fields fields = ChildrenOf(events[0]);
        const Fields expected = ExpectedFields(c);
        // Asserted before the loop because both lists are indexed with the same i.
        ASSERT_EQ(fields.size(), expected.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].first, expected[i].first);
            // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both texts
            // in full; for the huge case that is over a megabyte each. The first 200 bytes are
            // shown instead.
            EXPECT_TRUE(fields[i].second == expected[i].second)
                << fields[i].first << ": " << fields[i].second.substr(0, 200) << " | expected "
                << expected[i].second.substr(0, 200);
        }
    }
}

TEST_F(LurnMessages, UlvikTextsParseBackFieldByField)
{
    Ulvik u;
    // Scenario and reason IDs are written with their sign, unlike the time of a device event, so
    // both ends of the int range are expected back unchanged.
    u.scenarioID = INT_MIN;
    u.reasonID = INT_MAX;
    u.reasonText = L"a<b & \"c\" 'd'\x02";
    u.opCode = nullptr;
    u.classGUID = L"{\"quoted\"}";
    u.friendly = L"F&F";
    u.compatible = L"<c>";
    std::wstring huge;
    while (huge.size() < (1u << 20))
        huge += L"<&>\"' USB\\";
    // Taken only after the loop, since appending may move the buffer. The piece has 10 characters,
    // so 104858 copies make 1048580, and huge must stay alive until the record below is done.
    u.deviceInstanceID = huge.c_str();
    // Markup in the SID shows that the identity is escaped like the arguments. The next test's
    // SetUp puts kSid back.
    ASSERT_EQ(LOG_SetUserSid(L"S-1-<&>"), 1);
    Record(u);
    Parsed parsed;
    ASSERT_TRUE(Parse(OnlyQueued(), parsed));
    EXPECT_EQ(AttributeOf(parsed.root->FirstChildElement("header"), "product"), "Kaldara");
    EXPECT_EQ(AttributeOf(parsed.root->FirstChildElement("command"), "command"), "UlvikEvent");
    const TiXmlElement* ulvik = parsed.root->FirstChildElement("ulvik");
    ASSERT_NE(ulvik, nullptr);
    const Fields fields = ChildrenOf(ulvik);
    ASSERT_EQ(fields.size(), 10u);
    // The timestamp is compared with itself, as its value cannot be known here; the test of the
    // exact text checks it against the clock. The null opCode is an empty element, and properties
    // reads "" because it holds elements and no text.
    const Fields expected = {{"eventID", "21"},
                             {"kelmID", "30"},
                             {"userSID", "S-1-<&>"},
                             {"machineGUID", kGuid},
                             {"timestamp", fields[4].second},
                             {"scenarioID", std::to_string(INT_MIN)},
                             {"reasonID", std::to_string(INT_MAX)},
                             {"reasonText", "a<b & \"c\" 'd'\xEF\xBF\xBD"},
                             {"opCode", ""},
                             {"properties", ""}};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(fields[i], expected[i]);
    std::vector<std::pair<std::string, std::string>> properties;
    for (const TiXmlElement* p = ulvik->FirstChildElement("properties")->FirstChildElement(); p;
         p = p->NextSiblingElement())
        properties.emplace_back(AttributeOf(p, "name"), AttributeOf(p, "value"));
    const std::vector<std::pair<std::string, std::string>> expectedProperties = {{"classGUID", "{\"quoted\"}"},
                                                                                 {"friendly", "F&F"},
                                                                                 {"compatible", "<c>"},
                                                                                 {"deviceInstanceID",
                                                                                  Utf8(u.deviceInstanceID)}};
    // Does not stop the test on a mismatch, so the loop below has to stay within both sizes.
    EXPECT_EQ(properties.size(), expectedProperties.size());
    for (size_t i = 0; i < properties.size() && i < expectedProperties.size(); ++i) {
        EXPECT_EQ(properties[i].first, expectedProperties[i].first);
        EXPECT_TRUE(properties[i].second == expectedProperties[i].second)
            << properties[i].first << ": " << properties[i].second.substr(0, 200);
    }
}

// --- escaping ----------------------------------------------------------------------

TEST(LurnEscaping, WideTable)
{
    // Entities in the input are treated as plain text, so "&amp;" turns into "&amp;amp;" and
    // escaping twice is not the same as escaping once. A surrogate pair in the wrong order gives
    // two U+FFFD, one for each half, while 0x7F stays because XML allows it.
    const struct {
        std::wstring in;
        std::wstring out;
    } cases[] = {
        {L"", L""},
        {L"plain text", L"plain text"},
        {L"a&b", L"a&amp;b"},
        {L"<>", L"&lt;&gt;"},
        {L"\"'", L"&quot;&apos;"},
        {L"&amp;", L"&amp;amp;"},
        {L"&lt;x&gt;", L"&amp;lt;x&amp;gt;"},
        {L"tab\tlf\ncr\r", L"tab\tlf\ncr\r"},
        {std::wstring(L"nul\0in", 6), L"nul\xFFFDin"},
        {L"\x01\x1F\x7F", L"\xFFFD\xFFFD\x7F"},
        {L"\xFFFE\xFFFF\xFFFD", L"\xFFFD\xFFFD\xFFFD"},
        {L"\xD800x\xDC00", L"\xFFFDx\xFFFD"},
        {L"\xDBFF", L"\xFFFD"},
        {L"\xD83D\xDE00", L"\xD83D\xDE00"},
        {L"\xDE00\xD83D", L"\xFFFD\xFFFD"},
    };
    for (const auto& c : cases) {
        BlyWStr text;
        // Assigned with a count, and read back below with GetLength, because one input contains a
        // NUL that would otherwise end the text early.
        text.Assign(static_cast<int>(c.in.size()), c.in.data());
        XmlEscapeW(text);
        EXPECT_EQ(std::wstring(text.c_str(), text.GetLength()), c.out) << Utf8(c.out);
    }
}

TEST(LurnEscaping, Utf8Table)
{
    // A malformed but complete sequence gives one U+FFFD as a whole: the three bytes ED A0 80
    // become a single mark, as do the two of C0 AF. After a stray byte the text goes on normally,
    // so the ampersand behind 0x80 is still escaped.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a&b<c>\"d\"'e'", "a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos;"},
        {"&amp;", "&amp;amp;"},
        {"Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x98\x80", "Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\x01x\t\n", "\xEF\xBF\xBDx\t\n"},
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE
        {"\xC3", "\xEF\xBF\xBD"},          // cut short
        {"\xFF"
         "a",
         "\xEF\xBF\xBD"
         "a"},                             // no lead byte
        {"\xC0\xAF", "\xEF\xBF\xBD"},      // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD"},  // a surrogate
        {"\x80&", "\xEF\xBF\xBD&amp;"},    // a lone continuation byte
    };
    for (const auto& c : cases) {
        Utf8String text(c.in.data(), c.in.data() + c.in.size());
        XmlEscape(text);
        EXPECT_EQ(std::string(text.data() ? text.data() : "", text.size()), c.out) << c.in;
    }
}

TEST(LurnEscaping, ReplaceAllSearchesOnAfterTheReplacement)
{
    // The case "aaa" with a to aa pins the rule down: each original a is replaced once, giving
    // six. A search that looked into its own replacement would never end. An empty from matches
    // nothing and leaves the text as it is.
    const struct {
        const char* text;
        const char* from;
        const char* to;
        const char* out;
    } cases[] = {
        {"a&b&c", "&", "&amp;", "a&amp;b&amp;c"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"\xC3\xA4x\xC3\xA4", "\xC3\xA4", "ae", "aexae"},
        {"abc", "", "x", "abc"},
        {"abc", "d", "x", "abc"},
        {"abab", "ab", "", ""},
    };
    for (const auto& c : cases) {
        Utf8String text(c.text);
        ReplaceAll(text, Utf8String(c.from), Utf8String(c.to));
        EXPECT_EQ(std::string(text.data() ? text.data() : "", text.size()), c.out) << c.text;
    }
}

TEST(LurnEscaping, SemicolonsToNewlines)
{
    // An array and not a pointer to a literal, because the function changes the text in place. Its
    // result is the number of semicolons replaced; a null text counts as 0.
    char text[] = "a;b;;c";
    EXPECT_EQ(SemicolonsToNewlines(text), 3);
    EXPECT_STREQ(text, "a\nb\n\nc");
    char none[] = "abc";
    EXPECT_EQ(SemicolonsToNewlines(none), 0);
    EXPECT_EQ(SemicolonsToNewlines(nullptr), 0);
}

// --- the takes ---------------------------------------------------------------------

TEST_F(LurnMessages, ComposedEventsShareOneHeaderUntilTheTake)
{
    // The first compose writes the header and the second adds only its event. The take appends the
    // closing tag and empties the accumulator, so the compose after it has to write the header
    // anew.
    Compose(Device{});
    Compose(Device{});
    unsigned int length = 0;
    EXPECT_EQ(TakeAsBstr(&length), kHeader + kDeviceEvent11 + kDeviceEvent11 + "</brinmor>\n");
    EXPECT_EQ(length, (kHeader + kDeviceEvent11 + kDeviceEvent11 + "</brinmor>\n").size());
    EXPECT_EQ(TakeAsBstr(), "<none>");
    Compose(Device{});
    EXPECT_EQ(TakeAsBstr(), kHeader + kDeviceEvent11 + "</brinmor>\n") << "the header again after the take";
    EXPECT_TRUE(TakeQueued().empty()) << "composing alone queues nothing";
}

TEST_F(LurnMessages, TakeWithoutAPlaceDropsTheMessage)
{
    Compose(Device{});
    // Returns the length of the message although nobody receives it; the second call shows that it
    // is gone.
    EXPECT_EQ(COM_GetLurnMessage(nullptr), (kHeader + kDeviceEvent11 + "</brinmor>\n").size());
    EXPECT_EQ(COM_GetLurnMessage(nullptr), 0u);
}

TEST_F(LurnMessages, TakeAsBlyStrAssignsTheUtf8Bytes)
{
    Device d;
    // Characters of two, three and four UTF-8 bytes, so that a count of wide characters could not
    // pass for the byte length checked below.
    d.Friendly = L"Ger\x00E4t \x20AC \xD83D\xDE00";
    Compose(d);
    BlyStr out;
    const unsigned int length = COM_GetLurnMessageAsBlyStr(&out);
    const std::string text(out.c_str(), out.GetLength());
    EXPECT_EQ(length, text.size());
    EXPECT_NE(text.find("<Friendly>Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x98\x80</Friendly>"), std::string::npos);
    // The closing tag with its line feed is 11 characters long, so this says that the message ends
    // there.
    EXPECT_EQ(text.rfind("</brinmor>\n"), text.size() - 11);
    EXPECT_EQ(COM_GetLurnMessage(nullptr), 0u) << "the take emptied the accumulator";

    // Nothing pending: 0, and the host's string keeps its text.
    EXPECT_EQ(COM_GetLurnMessageAsBlyStr(&out), 0u);
    EXPECT_EQ(std::string(out.c_str(), out.GetLength()), text);

    // No string to put it in: nothing is taken.
    Compose(Device{});
    EXPECT_EQ(COM_GetLurnMessageAsBlyStr(nullptr), 0u);
    EXPECT_EQ(TakeAsBstr(), kHeader + kDeviceEvent11 + "</brinmor>\n");
}

TEST_F(LurnMessages, TakeAsBlyStrNeverWritesIntoAHostBlockWithANegativeCount)
{
    // A static block of the host's own, as its empty strings are.
    struct {
        // The header says -1 references, length 5 for "hello", and room for 63 characters, the 64
        // of the array less the terminator. The characters must follow the header directly, since
        // a BlyStr points at them and finds its header in front.
        BlyStrHeader header;
        char chars[64];
    } hostBlock = {{-1, 5, 63}, "hello"};
    const auto before = hostBlock;
    BlyStr out;
    *reinterpret_cast<char**>(&out) = hostBlock.chars;  // the host's string points at its block

    Compose(Device{});
    const std::string expected = kHeader + kDeviceEvent11 + "</brinmor>\n";
    EXPECT_EQ(COM_GetLurnMessageAsBlyStr(&out), expected.size());
    EXPECT_EQ(std::string(out.c_str(), out.GetLength()), expected);
    // The take has to give the string a block of its own; the comparison with the copy made above
    // then shows that not even the count in the host's header was touched.
    EXPECT_NE(out.c_str(), hostBlock.chars);
    EXPECT_EQ(std::memcmp(&hostBlock, &before, sizeof hostBlock), 0) << "the host's block was written into";

    // A text the host shares with another string: the other keeps its text.
    BlyStr shared = out;
    Compose(Device{});
    EXPECT_EQ(COM_GetLurnMessageAsBlyStr(&out), expected.size());
    // Both messages have the same text, so comparing texts could not tell a shared block that was
    // overwritten from a new one. The differing pointers do.
    EXPECT_NE(out.c_str(), shared.c_str());
    EXPECT_EQ(std::string(shared.c_str(), shared.GetLength()), expected);
}

// --- the queue and the lock --------------------------------------------------------

TEST_F(LurnMessages, EveryRecordQueuesItsOwnMessageOnTheCommunicator)
{
    Device first;
    first.Friendly = L"first";
    Device second;
    second.Friendly = L"second";
    Record(first);
    Record(second);
    Record(Ulvik{});
    const std::vector<std::string> queued = TakeQueued();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_NE(queued[0].find("<Friendly>first</Friendly>"), std::string::npos);
    EXPECT_NE(queued[1].find("<Friendly>second</Friendly>"), std::string::npos);
    // A search from the end that may only match at position 0, so this tests that the message
    // starts with the text.
    EXPECT_EQ(queued[2].rfind("<brinmor>\n<header product=\"Kaldara\"", 0), 0u);
    EXPECT_EQ(COM_GetLurnMessage(nullptr), 0u);
}

TEST_F(LurnMessages, UlvikEventKeepsAPendingDeviceEvent)
{
    Compose(Device{});
    // The Ulvik event must not pick up the device event that waits in the accumulator, nor empty
    // it. Its own message is queued alone, and the take at the end still finds the device event
    // complete.
    Record(Ulvik{});
    const std::string ulvik = OnlyQueued();
    EXPECT_EQ(ulvik.find("<event>"), std::string::npos) << "the device event went into the Ulvik message";
    Parsed parsed;
    EXPECT_TRUE(Parse(ulvik, parsed));
    EXPECT_EQ(TakeAsBstr(), kHeader + kDeviceEvent11 + "</brinmor>\n") << "the pending event was lost";
}

TEST_F(LurnMessages, ServerVersion3LeavesTheAccumulatorAndTheQueueAlone)
{
    // Set up before the version is switched, so that it is there when the first event is sent.
    device_test::ManagementHost host;
    SetServerVersion(3);
    Compose(Device{});
    Record(Ulvik{});
    Ulvik resources;
    resources.reasonText = MAKEINTRESOURCEW(kResourceText);
    // Another resource number in place of a text, so that the road to the server also meets one in
    // a property.
    resources.deviceInstanceID = MAKEINTRESOURCEW(1);
    Record(resources);
    EXPECT_TRUE(TakeQueued().empty());
    // Composing a device event does not depend on the server version: it is still waiting in the
    // accumulator, and the Ulvik events sent to the server left it alone.
    EXPECT_EQ(TakeAsBstr(), kHeader + kDeviceEvent11 + "</brinmor>\n");
    // Both events went to the management server instead, as sequenced documents.
    ASSERT_TRUE(host.WaitForMessages(2));
    for (const auto& message : host.Messages()) {
        ASSERT_NE(message.Root(), nullptr);
        const TiXmlElement* command = message.Root()->FirstChildElement("command");
        ASSERT_NE(command, nullptr);
        EXPECT_STREQ(command->Attribute("command"), "UlvikEvent");
    }
}

TEST_F(LurnMessages, ServerVersion3UlvikEventHasEachFieldInItsPlace)
{
    device_test::ManagementHost host;
    SetServerVersion(3);
    Ulvik u;
    u.scenarioID = -5;
    u.reasonID = 77;
    u.reasonText = MAKEINTRESOURCEW(kResourceText);
    u.opCode = L"op <&>";
    u.classGUID = L"{class}";
    u.friendly = MAKEINTRESOURCEW(4713);
    u.compatible = L"compat";
    u.deviceInstanceID = MAKEINTRESOURCEW(4714);
    const long long before = _time64(nullptr);
    Record(u);
    ASSERT_TRUE(host.WaitForMessages(1));
    const long long after = _time64(nullptr);
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const TiXmlElement* root = messages[0].Root();
    ASSERT_NE(root, nullptr) << messages[0].text;
    EXPECT_EQ(device_test::ChildNames(root), (std::vector<std::string>{"sequenceID", "header", "command", "ulvik"}));
    EXPECT_EQ(AttributeOf(root->FirstChildElement("header"), "product"), "Kaldara");
    EXPECT_EQ(messages[0].command, "UlvikEvent");
    const TiXmlElement* ulvik = root->FirstChildElement("ulvik");
    ASSERT_NE(ulvik, nullptr);
    const Fields fields = ChildrenOf(ulvik);
    const long long stamp = fields.size() > 4 ? std::atoll(fields[4].second.c_str()) : 0;
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    const Fields expected = {{"eventID", "21"},
                             {"kelmID", "30"},
                             {"userSID", kSidUtf8},
                             {"machineGUID", kGuid},
                             {"timestamp", std::to_string(stamp)},
                             {"scenarioID", "-5"},
                             {"reasonID", "77"},
                             {"reasonText", "from a resource"},
                             {"opCode", "op <&>"},
                             {"properties", ""}};
    EXPECT_EQ(fields, expected);
    std::vector<std::pair<std::string, std::string>> properties;
    for (const TiXmlElement* p = ulvik->FirstChildElement("properties")->FirstChildElement(); p;
         p = p->NextSiblingElement())
        properties.emplace_back(AttributeOf(p, "name"), AttributeOf(p, "value"));
    EXPECT_EQ(properties,
              (std::vector<std::pair<std::string, std::string>>{{"classGUID", "{class}"},
                                                                {"friendly", "friendly from a resource"},
                                                                {"compatible", "compat"},
                                                                {"deviceInstanceID", "instance from a resource"}}));
}

TEST_F(LurnMessages, ANonAsciiUserSidReachesEveryTextAsItIs)
{
    const wchar_t sid[] = L"S-1-5-21-\x00FC\x00DF-\x65E5";
    const std::string sidUtf8 = "S-1-5-21-\xC3\xBC\xC3\x9F-\xE6\x97\xA5";
    ASSERT_EQ(LOG_SetUserSid(sid), 1);
    Record(Device{});
    Record(Ulvik{});
    const std::vector<std::string> queued = TakeQueued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_NE(queued[0].find("\t<userSID>" + sidUtf8 + "</userSID>\n"), std::string::npos) << queued[0];
    EXPECT_NE(queued[1].find("\n<userSID>" + sidUtf8 + "</userSID>\n"), std::string::npos) << queued[1];

    // The wide take holds the SID's own characters.
    Compose(Device{});
    BSTR out = nullptr;
    ASSERT_GT(COM_GetLurnMessage(&out), 0u);
    CComBSTR owner;
    owner.Attach(out);
    const std::wstring text(owner.m_str, owner.Length());
    EXPECT_NE(text.find(std::wstring(L"<userSID>") + sid + L"</userSID>"), std::wstring::npos) << Utf8(text);
}

TEST_F(LurnMessages, RecordersOnSeveralThreadsGetOneMessageEach)
{
    // Device events on two threads and Ulvik events on a third, all at once:
    // every event in a message of its own, none twice, none lost, no empty
    // message.
    constexpr int kThreads = 3;
    constexpr int kPerThread = 150;
    LONG ready = 0;
    ASSERT_TRUE(communicator_test::RunThreads(kThreads, [&](int thread) {
        // Start together, so that the records overlap.
        InterlockedIncrement(&ready);
        orva::test::WaitUntil([&] { return InterlockedCompareExchange(&ready, 0, 0) == kThreads; }, 30000);
        for (int i = 0; i < kPerThread; ++i) {
            const std::wstring tag = L"t" + std::to_wstring(thread) + L"-" + std::to_wstring(i);
            if (thread < 2) {
                Device d;
                d.message = tag.c_str();
                Record(d);
            } else {
                Ulvik u;
                u.opCode = tag.c_str();
                Record(u);
            }
        }
    })) << "the recorders did not end";
    std::set<std::string> tags;
    size_t devices = 0, ulviks = 0;
    for (const std::string& message : TakeQueued()) {
        ASSERT_FALSE(message.empty());
        Parsed parsed;
        ASSERT_TRUE(Parse(message, parsed));
        const auto events = EventsOf(parsed.root);
        if (const TiXmlElement* ulvik = parsed.root->FirstChildElement("ulvik")) {
            ++ulviks;
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(tags.insert(TextOf(ulvik->FirstChildElement("opCode"))).second);
        } else {
            ++devices;
            ASSERT_EQ(events.size(), 1u) << message;
            EXPECT_TRUE(tags.insert(TextOf(events[0]->FirstChildElement("message"))).second);
        }
    }
    EXPECT_EQ(devices, 2u * kPerThread);
    EXPECT_EQ(ulviks, 1u * kPerThread);
    EXPECT_EQ(tags.size(), 3u * kPerThread);
}

// --- the DLL as the host loads it --------------------------------------------------

namespace {

// A fresh module with its debug log switched on; the switch is put back.
class LurnMessagesInDll : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests in this fixture need the module's initial state. If it were still loaded,
        // LoadLibraryW would only raise its reference count and hand out the used state.
        ASSERT_EQ(GetModuleHandleW(L"OrvaclientCOM.dll"), nullptr) << "an earlier module is still loaded";
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brinmor\\Vaultyne", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, key_.put(), nullptr),
                  ERROR_SUCCESS);
        const DWORD on = 1;
        // Must be in the registry before LoadLibraryW, as it is deleted again straight after the
        // load. Writing under HKEY_LOCAL_MACHINE with full access needs elevated rights.
        ASSERT_EQ(RegSetValueExA(key_.get(), "EnableDebugLogs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                                 sizeof on),
                  ERROR_SUCCESS);
        char path[MAX_PATH];
        ExpandEnvironmentStringsA("%ALLUSERSPROFILE%\\Kestrova\\Logs\\OrvaCom.log", path, MAX_PATH);
        logPath_ = path;
        // The log may already hold lines from earlier runs; remembering its size lets LogAdded
        // return only what this test adds.
        logBefore_ = orva::test::ReadFileBytes(logPath_).size();
        dll_.reset(LoadLibraryW(L"OrvaclientCOM.dll"));
        // Deleted before the load is asserted, so a failed load does not leave logging switched
        // on. TearDown deletes it once more for the case that an assertion above ended SetUp
        // early.
        RegDeleteValueA(key_.get(), "EnableDebugLogs");
        ASSERT_TRUE(dll_);
    }
    void TearDown() override
    {
        dll_.reset();
        if (key_)
            RegDeleteValueA(key_.get(), "EnableDebugLogs");
    }
    template <typename Fn>
    Fn Entry(const char* name)
    {
        auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll_.get(), name)));
        // An ASSERT cannot be used in a function that returns a value, so a missing export is only
        // reported here and the caller has to check the pointer before calling it.
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }
    std::string LogAdded() const
    {
        const std::string content = orva::test::ReadFileBytes(logPath_);
        return content.size() > logBefore_ ? content.substr(logBefore_) : std::string();
    }

    orva::unique_hkey key_;
    orva::unique_hmodule dll_;
    std::string logPath_;
    size_t logBefore_ = 0;
};

}  // namespace

TEST_F(LurnMessagesInDll, DefaultsLogLinesAndTheHostsTake)
{
    // The signatures come from exports.h, but the addresses come from the DLL by name. Calling the
    // functions directly would reach the test program's own copy of the module and its separate
    // state.
    auto record = Entry<decltype(&COM_RecordDeviceToLurn)>("COM_RecordDeviceToLurn");
    auto ulvik = Entry<decltype(&COM_RecordUlvikEventToLurn)>("COM_RecordUlvikEventToLurn");
    auto take = Entry<decltype(&COM_GetLurnMessage)>("COM_GetLurnMessage");
    auto takeBly = Entry<decltype(&COM_GetLurnMessageAsBlyStr)>("COM_GetLurnMessageAsBlyStr");
    auto communicator = Entry<decltype(&COM_GetVORNCommunicator)>("COM_GetVORNCommunicator");
    ASSERT_TRUE(record && ulvik && take && takeBly && communicator);

    // Before the lock exists the takes change nothing.
    BSTR none = nullptr;
    EXPECT_EQ(take(&none), 0u);
    EXPECT_EQ(none, nullptr);
    BlyStr out;
    EXPECT_EQ(takeBly(&out), 0u);
    EXPECT_TRUE(out.IsEmpty());

    Device d;
    // Blank on purpose, to bring about the fallback to classGUID and the log line that goes with
    // it.
    d.Manufacturer = L"";
    EXPECT_EQ(record(d.type, d.message, d.eventID, d.time, d.removal, d.Enumerator, d.user, d.classGUID, d.description,
                     d.Manufacturer, d.Friendly, d.compatible, d.InstanceID, d.MBRState, d.InternalState, d.version),
              0);
    EXPECT_EQ(ulvik(1, 2, L"r", L"o", nullptr, nullptr, nullptr, nullptr), 0);

    // The host's take: one message at a time, in order.
    KA_VORN_Communicator* vorn = communicator();
    std::vector<std::string> queued;
    // SetResponse runs in the loop's step, after the body has unlocked, so each message is
    // answered before the next is asked for. The null that ends the loop leaves the communicator
    // locked, which the UnlockMessage after it undoes.
    for (const char* text; (text = vorn->LockMessage()) != nullptr; vorn->SetResponse("")) {
        queued.emplace_back(text);
        vorn->UnlockMessage();
    }
    vorn->UnlockMessage();
    ASSERT_EQ(queued.size(), 2u);
    // Nobody has set a GUID or a SID in the DLL, so its built-in values appear in both messages:
    // this GUID, and SYSTEM for the user.
    const char* const defaultGuid = "{80CD3C69-88B7-4e0c-9C2B-3D0A32B87416}";
    EXPECT_NE(queued[0].find(std::string("<machineGUID param =\"") + defaultGuid + "\" />"), std::string::npos);
    EXPECT_NE(queued[0].find("<userSID>SYSTEM</userSID>"), std::string::npos);
    EXPECT_NE(queued[0].find("<Manufacturer>{36fc9e60-c465-11cf-8056-444553540000}</Manufacturer>"), std::string::npos);
    EXPECT_NE(queued[1].find(std::string("<machineGUID>") + defaultGuid + "</machineGUID>"), std::string::npos);
    EXPECT_NE(queued[1].find("<userSID>SYSTEM</userSID>"), std::string::npos);
    EXPECT_EQ(take(nullptr), 0u);
    // Unloads the module before its log is read. From here on vorn and the function pointers above
    // must not be used; the second reset in TearDown then has nothing left to do.
    dll_.reset();

    // The lines of the road, in order.
    const std::string log = LogAdded();
    size_t at = 0;
    for (const char* line :
         {"* RecordDeviceToLurn *\r\n", "* Lurn Critical Section Init\r\n", "ComposeMesageToLurn \r\n",
          "ComposeMesageToLurn: manufacturer was blank so switching to classGUID which is really "
          "description\r\n",
          "* GetLurnMessage\r\n", "COM_RecordDeviceToLurn leaving Record Device To Lurn\r\n",
          "ComposeUlvikMesageToLurn \r\n", "* GetLurnMessage\r\n",
          "COM_RecordUlvikEventToLurn leaving Ulvik event To Lurn\r\n"}) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        // The next search starts behind the line just found. That enforces the order and makes the
        // two GetLurnMessage lines match two separate takes, one for each record; other lines may
        // stand in between.
        at = found + std::strlen(line);
    }
    EXPECT_NE(log.find("<Friendly>Stick</Friendly>"), std::string::npos) << "the message itself is logged";
}
