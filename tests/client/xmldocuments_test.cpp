// Every kind of document the library writes, fed host texts that XML cannot
// carry as they are, judged by a strict XML 1.0 checker (TinyXML's parser takes
// what XML forbids): the Lurn event and Ulvik texts (both takes), the
// management server's StoreDevice, LogDeviceEvent and UlvikEvent, the
// settings request and the forensic incident report.
#include "client/exports.h"
#include "client/ka_vorn_communicator.h"
#include "client/lurnmessages.h"
#include "client/module_state.h"
#include "client/servermessages.h"
#include "client/tiberincident.h"
#include "client/xmltext.h"

#include "client/management_host.h"
#include "support/strict_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using device_test::ManagementHost;
using device_test::StatusReply;
using device_test::TakeLurnTexts;
using orva_test::IsStrictXml;
using orva_test::Utf8OfUtf16Exactly;

namespace {

// ---- the judge itself ----

TEST(StrictXmlChecker, RefusesWhatXmlForbidsAndTakesTheRest)
{
    const struct {
        const char* name;
        std::string document;
        bool wellFormed;
    } cases[] = {
        {"a plain document", "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<a x='1' y=\"&amp;&#x9;\">t&lt;</a>\n",
         true},
        {"no declaration, blanks around '='", "<a b =\"1\"/>", true},
        {"references to tab, line feed and carriage return", "<a>&#x09;&#10;&#x0D;</a>", true},
        {"non-ASCII names and texts", "<Ger\xC3\xA4t \xC3\xA9=\"\xE2\x82\xAC\">\xF0\x9F\x98\x80</Ger\xC3\xA4t>", true},
        {"comments, CDATA and a processing instruction", "<!--c--><a><![CDATA[<&]]><?pi x?></a><?end?>", true},
        {"U+FFFD", "<a>\xEF\xBF\xBD</a>", true},
        {"a reference to a control", "<a>&#x1E;</a>", false},
        {"a decimal reference to a control", "<a>&#26;</a>", false},
        {"a reference to NUL", "<a v=\"&#0;\"/>", false},
        {"a reference to U+FFFE", "<a>&#xFFFE;</a>", false},
        {"a reference to a surrogate", "<a>&#xD800;</a>", false},
        {"a raw control", "<a>\x01</a>", false},
        {"a raw record separator", "<a v=\"\x1A\"/>", false},
        {"U+FFFE as UTF-8", "<a>\xEF\xBF\xBE</a>", false},
        {"a surrogate as UTF-8", "<a>\xED\xA0\x80</a>", false},
        {"a stray byte", "<a>\xFF</a>", false},
        {"an overlong form", "<a>\xC0\xAF</a>", false},
        {"a sequence cut short", "<a>\xE2\x82</a>", false},
        {"past U+10FFFF", "<a>\xF4\x90\x80\x80</a>", false},
        {"a name with '#'", "<a#b/>", false},
        {"a name starting with a digit", "<1a/>", false},
        {"a name with U+00D7",
         "<a\xC3\x97"
         "b/>",
         false},
        {"an attribute name with '&'", "<a b&amp;c=\"1\"/>", false},
        {"'<' in an attribute value", "<a v=\"<\"/>", false},
        {"an unquoted attribute value", "<a v=1/>", false},
        {"an attribute twice", "<a v=\"1\" v=\"2\"/>", false},
        {"a bare ampersand", "<a>&</a>", false},
        {"an undeclared entity", "<a>&nbsp;</a>", false},
        {"\"]]>\" in text", "<a>]]></a>", false},
        {"\"--\" in a comment", "<a><!-- a -- b --></a>", false},
        {"tags that do not match", "<a><b></a></b>", false},
        {"an element left open", "<a><b></b>", false},
        {"two root elements", "<a/><b/>", false},
        {"text outside the root", "<a/>x", false},
        {"a declaration out of place", "<a/><?xml version=\"1.0\"?>", false},
        {"another encoding declared", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a/>", false},
        {"no root", "<?xml version=\"1.0\"?>", false},
    };
    for (const auto& c : cases) {
        const std::string fault = orva_test::StrictXmlFault(c.document);
        EXPECT_EQ(fault.empty(), c.wellFormed) << c.name << ": " << fault;
    }
    EXPECT_EQ(Utf8OfUtf16Exactly(L"a\xD83D\xDE00"), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8OfUtf16Exactly(L"\xDC00"), "\xED\xB0\x80") << "a lone surrogate is not hidden";
}

// ---- the one set of rules the documents go through ----

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(XmlText, CarriableTextKeepsWhatXmlCarriesAndReplacesTheRest)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain & <meta> \"'", "plain & <meta> \"'"},
        {"tab\tline\ncr\r", "tab\tline\ncr\r"},
        {"a\x01z", "a" + kReplacement + "z"},
        {"\x1f\x08", kReplacement + kReplacement},
        {"\x1e\x1a", kReplacement + kReplacement},  // the record separators
        {"bad \xff byte", "bad " + kReplacement + " byte"},
        {"cut \xe2\x82", "cut " + kReplacement},
        {"\xc0\xaf", kReplacement},                                                        // overlong
        {"\xf4\x90\x80\x80", kReplacement},                                                // past U+10FFFF
        {"\xef\xbf\xbe", kReplacement},                                                    // U+FFFE
        {"\xef\xbf\xbf", kReplacement},                                                    // U+FFFF
        {"\xed\xa0\x80", kReplacement},                                                    // a surrogate's form
        {"\xc2\x85\xef\xbf\xbd", "\xc2\x85\xef\xbf\xbd"},                                  // U+0085, U+FFFD
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € 😀
    };
    for (const auto& c : cases) {
        const Utf8String out = XmlCarriableText(Utf8String(c.first.data(), c.first.data() + c.first.size()));
        EXPECT_EQ(std::string(out.data() ? out.data() : "", out.size()), c.second) << c.first;
    }
}

TEST(XmlText, CharactersAndNames)
{
    for (char32_t c : {0x9u, 0xAu, 0xDu, 0x20u, 0xD7FFu, 0xE000u, 0xFFFDu, 0x10000u, 0x10FFFFu})
        EXPECT_TRUE(IsXmlChar(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {0x0u, 0x1u, 0x8u, 0xBu, 0x1Au, 0x1Eu, 0x1Fu, 0xD800u, 0xDFFFu, 0xFFFEu, 0xFFFFu, 0x110000u})
        EXPECT_FALSE(IsXmlChar(c)) << std::hex << static_cast<unsigned>(c);

    for (const char* name :
         {"a", "_a", ":a", "ns:a.b-c_1", "Ger\xC3\xA4t", "\xE6\x97\xA5", "a\xC2\xB7\xCC\x80", "\xF0\x90\x80\x80"})
        EXPECT_TRUE(IsXmlName(name)) << name;
    for (const char* name : {"", "1a", "-a", ".a", "a b", "a#b", "a;b", "a\x7F", "a\xC3\x97", "\xCC\x80", "\xC2\xB7",
                             "a\xFF", "a\xC3", "\xC0\xAF", "a\xED\xA0\x80", "a\xEF\xBF\xBE", "\xF3\xB0\x80\x80"})
        EXPECT_FALSE(IsXmlName(name)) << name;
    EXPECT_FALSE(IsXmlName(nullptr));
}

// ---- the odd texts ----

// One odd text as a host hands it in: as UTF-16 to the wide exports and as
// bytes to the narrow ones (the machine GUID, the audit record) and to the
// message builders that take UTF-8.
struct OddText {
    const char* name;
    std::wstring wide;
    std::string bytes;
};

const std::vector<OddText>& OddTexts()
{
    static const std::vector<OddText> texts = {
        {"controls", L"a\x01\x02\x08\x0B\x0C\x1F\x7Fz", "a\x01\x02\x08\x0B\x0C\x1F\x7Fz"},
        {"record separators", L"\x1E|field\x1A", "\x1E|field\x1A"},
        {"tab, line feed, carriage return", L"\t\n\r", "\t\n\r"},
        {"noncharacters", L"\xFFFE x \xFFFF", "\xEF\xBF\xBE x \xEF\xBF\xBF"},
        {"lone surrogates", L"\xD800 \xDFFF \xDC00\xD800", "\xED\xA0\x80 \xED\xBF\xBF"},
        {"bytes that are not UTF-8", L"\x00FF\x00C3", "\xFF \xC3 \xC0\xAF \x80 \xF4\x90\x80\x80 \xE2\x82 \xF8\x88"},
        {"CDATA ends", L"]]> ]]]]>", "]]> ]]]]>"},
        {"quotes", L"\"'\"'", "\"'\"'"},
        {"ampersands and markup", L"& &amp; &#x1E; &#0; &#xFFFE; <a> </b> <!-- --> <?pi?>",
         "& &amp; &#x1E; &#0; &#xFFFE; <a> </b> <!-- --> <?pi?>"},
        {"non-ASCII", L"Ger\x00E4t \x20AC \xD83D\xDE00 \x65E5\x672C \x0085",
         "Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC \xC2\x85"},
    };
    return texts;
}

Utf8String Bytes(const std::string& bytes)
{
    return Utf8String(bytes.data(), bytes.data() + bytes.size());
}

// The module-wide state these documents read, set for a test and put back.
class XmlDocuments : public ::testing::Test {
protected:
    void SetUp() override
    {
        CreateLurnLockIfPending();
        communicator_testing::SetServerCommunicatorReplyWait(20000);
        m_guid = vornLogData.MachineGUID();
        m_sid = vornLogData.UserSid();
        COM_GetLurnMessage(nullptr);
        TakeLurnTexts();
    }
    void TearDown() override
    {
        tiber_test::SetIncidentSender(nullptr);
        incidentFailureCount.store(0);
        SetServerVersion(0);
        LOG_SetMachineGUID(m_guid.c_str());
        LOG_SetUserSid(WideFromUtf8(m_sid).c_str());
        COM_GetLurnMessage(nullptr);
        TakeLurnTexts();
        communicator_testing::SetServerCommunicatorReplyWait(0);
    }

    // The machine GUID and user SID of the messages: odd as well.
    static void SetIdentity(const OddText& odd)
    {
        LOG_SetMachineGUID(odd.bytes.c_str());
        LOG_SetUserSid(odd.wide.c_str());
    }

    // The messages the management host received since the last call.
    std::vector<std::string> Received()
    {
        const std::vector<device_test::Received> all = host.Messages();
        std::vector<std::string> texts;
        for (size_t i = m_seen; i < all.size(); ++i)
            texts.push_back(all[i].text);
        m_seen = all.size();
        return texts;
    }

    ManagementHost host;

private:
    std::string m_guid;
    std::string m_sid;
    size_t m_seen = 0;
};

}  // namespace

TEST_F(XmlDocuments, LurnTexts)
{
    for (const OddText& odd : OddTexts()) {
        SCOPED_TRACE(odd.name);
        SetIdentity(odd);
        const wchar_t* t = odd.wide.c_str();
        EXPECT_EQ(COM_RecordDeviceToLurn(t, t, 11, 1000, 1, t, t, t, t, t, t, t, t, t, t, t), 0);
        EXPECT_EQ(COM_RecordDeviceToLurn(t, t, 7, 1000, 1, t, t, t, t, t, t, t, t, t, t, t), 0);
        EXPECT_EQ(COM_RecordUlvikEventToLurn(1, 2, t, t, t, t, t, t), 0);
        const std::vector<std::string> queued = TakeLurnTexts();
        ASSERT_EQ(queued.size(), 3u);
        for (const std::string& text : queued)
            EXPECT_TRUE(IsStrictXml(text));

        // Composed and taken as the wide text.
        {
            const LurnIdentity identity = ReadLurnIdentity();
            LurnLockHold hold;
            ComposeMesageToLurn(identity, t, t, t, 20, 5, 0, t, t, t, t, t, t, t, t, t, t, t);
        }
        BSTR taken = nullptr;
        ASSERT_GT(COM_GetLurnMessage(&taken), 0u);
        CComBSTR owner;
        owner.Attach(taken);
        EXPECT_TRUE(IsStrictXml(Utf8OfUtf16Exactly(std::wstring(owner.m_str, owner.Length()))));
    }
}

TEST_F(XmlDocuments, ManagementServerRequests)
{
    for (const OddText& odd : OddTexts()) {
        SCOPED_TRACE(odd.name);
        const Utf8String b = Bytes(odd.bytes);
        DeviceRecord record;
        FillDeviceRecord(true, b, b, b, b, b, b, b, b, b, record, 0);
        const size_t before = host.Messages().size();
        SendStoreDevice(record, 1, b);
        record.deviceGUID = b;
        SendLogDeviceEvent(b, b, b, b, b, 11, record, 1, b);
        EXPECT_EQ(SendUlvikMessage(1, 2, b, b, b, b, b, b, b, b), 0);
        ASSERT_TRUE(host.WaitForMessages(before + 3));
        const std::vector<std::string> texts = Received();
        ASSERT_EQ(texts.size(), 3u);
        for (const std::string& text : texts)
            EXPECT_TRUE(IsStrictXml(text));
    }
}

TEST_F(XmlDocuments, ManagementServerRequestsThroughTheExports)
{
    SetServerVersion(3);
    int device = 0;
    for (const OddText& odd : OddTexts()) {
        SCOPED_TRACE(odd.name);
        SetIdentity(odd);
        const wchar_t* t = odd.wide.c_str();
        // A device of its own each time, so that no event is a repeat.
        const std::wstring description = odd.wide + L" #" + std::to_wstring(++device) + L" " +
                                         std::to_wstring(GetTickCount64());
        const size_t before = host.Messages().size();
        EXPECT_EQ(LOG_VornAuditDevice(1000, 11, t, t, 0, t, t, t, description.c_str(), t, t, t, t, t, t), 0);
        EXPECT_EQ(COM_RecordUlvikEventToLurn(1, 2, t, t, t, t, t, t), 0);
        ASSERT_TRUE(host.WaitForMessages(before + 3));
        const std::vector<std::string> texts = Received();
        ASSERT_EQ(texts.size(), 3u);
        for (const std::string& text : texts)
            EXPECT_TRUE(IsStrictXml(text));
    }
}

namespace {

// A settings tree whose names XML carries and whose values are odd.
struct OddTree {
    explicit OddTree(const OddText& odd)
        : valueNode{nullptr, 2, odd.wide.c_str(), 0, nullptr, 0},
          numberNode{nullptr, 1, nullptr, -7, nullptr, 0},
          keyValue{nullptr, 2, odd.wide.c_str(), 0, nullptr, 0},
          key{nullptr, 0, nullptr, 0, keyChildren, 1},
          inner{nullptr, 0, nullptr, 0, innerChildren, 2},
          top{nullptr, 0, nullptr, 0, topChildren, 3}
    {
        name.Assign(6, ".value");
        number.Assign(7, ".number");
        param.Assign(6, ".param");
        dek.Assign(3, "DEK");
        innerName.Assign(8, "Ger\xC3\xA4t_1");
        topName.Assign(8, "settings");
        valueNode.name = name.c_str();
        numberNode.name = number.c_str();
        keyValue.name = param.c_str();
        key.name = dek.c_str();
        inner.name = innerName.c_str();
        top.name = topName.c_str();
    }
    OddTree(const OddTree&) = delete;
    OddTree& operator=(const OddTree&) = delete;

    BlyStr name, number, param, dek, innerName, topName;
    BlySettings valueNode, numberNode, keyValue, key, inner, top;
    BlySettings* keyChildren[1] = {&keyValue};
    BlySettings* innerChildren[2] = {&valueNode, &key};
    BlySettings* topChildren[3] = {&valueNode, &numberNode, &inner};
};

}  // namespace

TEST_F(XmlDocuments, SettingsRequest)
{
    for (const OddText& odd : OddTexts()) {
        SCOPED_TRACE(odd.name);
        OddTree tree(odd);
        host.Queue("", StatusReply("XML_STATUS_SUCCESS"));
        char* out = nullptr;
        unsigned length = 0;
        EXPECT_EQ(SendBlySettings(&tree.top, &out, &length), 0);
        FreeBlySettingsResponse(out);
        const std::vector<std::string> texts = Received();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(IsStrictXml(texts[0]));
        EXPECT_NE(texts[0].find("<Ger\xC3\xA4t_1 value="), std::string::npos) << texts[0];
    }
}

namespace {

std::vector<std::wstring> sentIncidents;

HRESULT RecordIncident(const CComBSTR& xml)
{
    sentIncidents.emplace_back(xml.m_str, xml.Length());
    return S_OK;
}

// The host's text of a KA record: ';', then each incident field behind 0x1E.
std::string RecordText(const std::vector<std::string>& fields)
{
    std::string text = "Blocked;";
    for (const std::string& field : fields)
        text += "\x1E" + field;
    return text;
}

}  // namespace

TEST_F(XmlDocuments, ForensicIncidentReport)
{
    tiber_test::SetIncidentSender(&RecordIncident);
    for (const OddText& odd : OddTexts()) {
        SCOPED_TRACE(odd.name);
        const std::string& o = odd.bytes;
        // A prevented copy of a file, and a blocked keyboard: every text field odd.
        const std::vector<std::string> file = {"Removable Media Devices",
                                               o,
                                               o,
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "12",
                                               o,
                                               "",
                                               o,
                                               o,
                                               o,
                                               "",
                                               "",
                                               "",
                                               "Copy",
                                               o,
                                               "sha",
                                               "end"};
        const std::vector<std::string> plugin = {"Keyboard", o, o, "", "", "", "", "Block", "", "43", "end"};
        sentIncidents.clear();
        EXPECT_EQ(LOG_TIBER_Incident(kTiberFileRecordType, "s", RecordText(file), 1, 7), 0);
        EXPECT_EQ(LOG_TIBER_Incident(kTiberPluginRecordType, "s", RecordText(plugin), 1, 7), 0);
        ASSERT_EQ(sentIncidents.size(), 2u);
        for (const std::wstring& xml : sentIncidents)
            EXPECT_TRUE(IsStrictXml(Utf8OfUtf16Exactly(xml)));
    }
}
