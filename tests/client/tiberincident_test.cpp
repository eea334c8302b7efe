// Tiber incident reports: which KA records make an incident and with which
// fields (every document parsed back and compared element by element), the
// limit on failed reports, the debug-log lines, and the road from
// LOG_VornRecordKAEvent through the framework's stand-in.
#include "client/exports.h"
#include "client/module_state.h"
#include "client/tiberincident.h"

#include "support/background_call.h"
#include "support/import_patch.h"
#include "support/module_debug_log_file.h"
#include "support/ole_alloc_counter.h"
#include "support/standin_server.h"
#include "support/test_files.h"

#include "standins/vornserver/control.h"
#include "standins/vornserver/registration.h"

#include "common/moduledebuglog.h"

#include <atlbase.h>
#include <atlsafe.h>
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr DWORD kFile = kTiberFileRecordType;
constexpr DWORD kPlugin = kTiberPluginRecordType;
// The cast is needed because the literal does not fit a signed HRESULT. The value counts as failed
// for FAILED(), yet the failure limit treats it apart from other failures: it neither raises nor
// clears the count.
const HRESULT kNotConnected = static_cast<HRESULT>(0x80580004UL);

// ---- the framework's side, as the seam shows it ----

std::vector<std::wstring> sentIncidents;
// Results for RecordingSender, taken from the front, one per call. Like sentIncidents this is a
// plain container without a lock, so a test that reports from several threads must install a
// sender of its own.
std::deque<HRESULT> sendResults;  // empty: S_OK

// Stores the text before it picks a result, so a refused incident is recorded like an accepted
// one. ReportOne and the failure tests depend on that: the size of sentIncidents counts attempts,
// not successes.
HRESULT RecordingSender(const CComBSTR& xml)
{
    // The length comes from the BSTR itself, so an embedded null would not cut the text short. A
    // null BSTR is stored as an empty string because std::wstring must not be built from a null
    // pointer.
    sentIncidents.emplace_back(xml.m_str ? std::wstring(xml.m_str, SysStringLen(xml.m_str)) : std::wstring());
    if (sendResults.empty())
        return S_OK;
    const HRESULT hr = sendResults.front();
    sendResults.pop_front();
    return hr;
}

std::string Utf8(const std::wstring& text)
{
    // WideCharToMultiByte reports an error for a length of 0, so empty text has to be answered
    // before the call.
    if (text.empty())
        return std::string();
    // With no output buffer the call returns the number of bytes needed. The input length is
    // passed explicitly, so no terminator is counted and n is exactly the size of the result; a
    // single U+00E9, for example, needs 2 bytes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// A host text in the ANSI code page, as the framework should read it (UTF-8).
std::string AnsiAsUtf8(const std::string& text)
{
    if (text.empty())
        return std::string();
    // Same two-step sizing as in Utf8, this time from the ANSI code page to UTF-16; Utf8 then does
    // the second half. The result depends on the machine's code page, so expected texts are
    // computed here rather than written as literals.
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return Utf8(wide);
}

// ---- records ----

// The incident fields of a host text: what precedes the ';', then every
// field behind its separator.
std::string HostText(const std::vector<std::string>& fields, const std::string& head = "Blocked;unused")
{
    // Field 0 is what follows the first separator. HostText({"a", "b"}) gives "Blocked;unused",
    // 0x1E, "a", 0x1E, "b", so "unused" belongs to no field and must never show up in an incident.
    std::string text = head;
    for (const std::string& f : fields)
        text += "\x1E" + f;
    return text;
}

// A full file record's fields 0 to 21 (21 only so that 20 is not the last).
std::vector<std::string> FileFields()
{
    // Positions matter here. Fields 0 to 2 become the media type, manufacturer and description, 9
    // is the action code, 10 the process name, 12 the source path, 13 the indicator data, 14 the
    // size, 18 the operation, 19 the data type and 20 the hash. The texts "f3", "f4" and so on
    // fill positions whose content must not reach the document. Code 12 gives "Prevent" even
    // though field 7 says "Allow".
    return {"Removable Media Devices",
            "Brinco",
            "Stick 16GB",
            "f3",
            "f4",
            "f5",
            "f6",
            "Allow",
            "f8",
            "12",
            "explorer.exe",
            "f11",
            "C:\\Data\\plan.txt",
            "E:\\plan.txt",
            "2048",
            "f15",
            "f16",
            "f17",
            "Copy",
            "Document",
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
            "tail"};
}

std::vector<std::string> PluginFields()
{
    // Code 43 together with "Block" in field 7 is what makes this record "Prevent"; changing
    // either one alone takes it down another path. Field 2 feeds both the media description and
    // the indicator data. Field 10 keeps the action code from being the last field, which is read
    // under different rules.
    return {"Keyboard", "Brinco", "USB keyboard", "f3", "f4", "f5", "f6", "Block", "f8", "43", "f10"};
}

// Works on its own copy, so the default records stay as they are and calls can be nested with
// Upto.
std::vector<std::string> With(std::vector<std::string> fields,
                              std::initializer_list<std::pair<size_t, std::string>> set)
{
    for (const auto& s : set) {
        // Setting a field past the end fills the gap with empty fields. With(FileFields(), {{30,
        // "x"}}) grows 22 fields to 31, where 22 to 29 are empty.
        if (fields.size() <= s.first)
            fields.resize(s.first + 1);
        fields[s.first] = s.second;
    }
    return fields;
}

// The second argument is a number of fields, not the last index: Upto(fields, 19) keeps 0 to 18
// and so makes 18 the last field. A count above the current size would append empty fields
// instead.
std::vector<std::string> Upto(std::vector<std::string> fields, size_t count)
{
    fields.resize(count);
    return fields;
}

// ---- the document ----

using Elements = std::vector<std::pair<std::string, std::string>>;  // path, text ("-": has elements)

// Walks depth first and lists a parent before its children, so the result keeps document order.
// The nested indicator yields "IndicatorsList", then "IndicatorsList/Indicator", then
// "IndicatorsList/Indicator/IndicatorType".
void Collect(const TiXmlElement* element, const std::string& prefix, Elements& out)
{
    for (const TiXmlElement* e = element->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string path = prefix + e->Value();
        if (e->FirstChildElement()) {
            out.emplace_back(path, "-");
            Collect(e, path + "/", out);
        } else {
            // GetText returns null for an element without text, which must not be turned into a
            // std::string, so it is listed as an empty text.
            out.emplace_back(path, e->GetText() ? e->GetText() : "");
        }
    }
}

// While ok is false the other members may be empty, so callers check it before they index into
// elements.
struct Parsed {
    bool ok = false;
    std::string declaration;
    Elements elements;
};

// The sent text read back as UTF-8 XML; attributes and other nodes count as faults.
Parsed Parse(const std::wstring& xml)
{
    Parsed parsed;
    const std::string utf8 = Utf8(xml);
    TiXmlDocument document;
    const bool condense = TiXmlBase::IsWhiteSpaceCondensed();
    // Condensing is a static setting of TinyXML that affects every later parse in the process.
    // Left on, it would shrink "  two  blanks " and hide lost or added blanks. The old value is
    // put back right after the parse, before the first early return can skip that.
    TiXmlBase::SetCondenseWhiteSpace(false);
    document.Parse(utf8.c_str(), nullptr, TIXML_ENCODING_UTF8);
    TiXmlBase::SetCondenseWhiteSpace(condense);
    if (document.Error()) {
        // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in
        // a function that returns Parsed.
        ADD_FAILURE() << document.ErrorDesc() << " in:\n" << utf8;
        return parsed;
    }
    const TiXmlNode* first = document.FirstChild();
    const TiXmlDeclaration* declaration = first ? first->ToDeclaration() : nullptr;
    const TiXmlElement* root = document.RootElement();
    if (!declaration || !root || root->NextSiblingElement()) {
        ADD_FAILURE() << "not one declaration and one root in:\n" << utf8;
        return parsed;
    }
    parsed.declaration = "version="s + declaration->Version() + " encoding=" + declaration->Encoding() +
                         " standalone=" + declaration->Standalone();
    // A wrong root name fails the test but leaves ok to become true, so the elements below it are
    // still compared and reported.
    if (std::string(root->Value()) != "TIBEREvent")
        ADD_FAILURE() << "root " << root->Value();
    Collect(root, "", parsed.elements);
    parsed.ok = true;
    return parsed;
}

// The elements an incident should have, in order; IncidentID and
// IncidentTime are checked on their own and compared here as "*".
Elements Expected(bool file, std::map<std::string, std::string> texts)
{
    // The order is part of the check, since ExpectDocument compares index by index. Other tests
    // use fixed positions from this list: 0 is IncidentID, 7 IncidentTime, 10 MediaDescription
    // and, in the file list, 14 ProcessID. An element added in the middle moves those numbers too.
    const char* const common[] = {"IncidentID",
                                  "IndicatorsList",
                                  "IndicatorsList/Indicator",
                                  "IndicatorsList/Indicator/IndicatorType",
                                  "IndicatorsList/Indicator/IndicatorData",
                                  "Severity",
                                  "TriggeredBy",
                                  "IncidentTime",
                                  "Action",
                                  "MediaType",
                                  "MediaDescription",
                                  "MediaManufacturer"};
    const char* const fileOnly[] = {"SHA256",     "ProcessName",   "ProcessID", "FileSize",
                                    "SourcePath", "FileOperation", "DataType"};
    // These entries are set after the caller's texts and replace them, so a case cannot change
    // them by accident.
    texts["IncidentID"] = texts["IncidentTime"] = "*";
    texts["IndicatorsList"] = texts["IndicatorsList/Indicator"] = "-";
    texts["IndicatorsList/Indicator/IndicatorType"] = file ? "IndicatorType::File" : "IndicatorType::Plugin";
    texts["TriggeredBy"] = "TriggerType::KAPX";
    Elements out;
    // Indexing the map creates an empty text for a name the caller left out. An omitted text
    // therefore means "present but empty", not "absent": a plug-in incident has 12 elements and a
    // file incident 19, whatever texts are given.
    for (const char* name : common)
        out.emplace_back(name, texts[name]);
    if (file) {
        for (const char* name : fileOnly)
            out.emplace_back(name, texts[name]);
    }
    return out;
}

// The texts of the default records' incidents.
std::map<std::string, std::string> FileTexts(std::map<std::string, std::string> changed = {})
{
    // Matches FileFields reported with severity index 1 and value 4242. Severity and ProcessID
    // come from those two arguments and not from the host text, so a case that passes other
    // numbers has to override both here.
    std::map<std::string, std::string> t = {
        {"IndicatorsList/Indicator/IndicatorData", "E:\\plan.txt"},
        {"Severity", "2"},
        {"Action", "Prevent"},
        {"MediaType", "Removable Media Devices"},
        {"MediaDescription", "Stick 16GB"},
        {"MediaManufacturer", "Brinco"},
        {"SHA256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
        {"ProcessName", "explorer.exe"},
        {"ProcessID", "4242"},
        {"FileSize", "2048"},
        {"SourcePath", "C:\\Data\\plan.txt"},
        {"FileOperation", "Copy"},
        {"DataType", "Document"},
    };
    // An override replaces the default of the same name. A misspelt name is added without
    // complaint but never looked up by Expected, so the case would go on comparing the default
    // text.
    for (auto& c : changed)
        t[c.first] = c.second;
    return t;
}

std::map<std::string, std::string> PluginTexts(std::map<std::string, std::string> changed = {})
{
    // Matches PluginFields with severity index 1. The record's value has no element in a plug-in
    // incident, so cases may pass any number for it.
    std::map<std::string, std::string> t = {
        {"IndicatorsList/Indicator/IndicatorData", "USB keyboard"},
        {"Severity", "2"},
        {"Action", "Prevent"},
        {"MediaType", "Keyboard"},
        {"MediaDescription", "USB keyboard"},
        {"MediaManufacturer", "Brinco"},
    };
    for (auto& c : changed)
        t[c.first] = c.second;
    return t;
}

// Accepts 36 characters in groups of 8, 4, 4, 4 and 12 with lower-case hex digits; braces or
// upper-case letters fail.
bool IsGuidText(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Compares a sent document with the expected elements; the variable ones are
// checked for their form.
void ExpectDocument(const std::wstring& xml, const Elements& expected, long long timeFrom, long long timeTo,
                    const std::string& name)
{
    const Parsed parsed = Parse(xml);
    // A failed ASSERT here leaves this function but not the calling test, so a loop over cases
    // goes on to its next case.
    ASSERT_TRUE(parsed.ok) << name;
    EXPECT_EQ(parsed.declaration, "version=1.0 encoding=utf-8 standalone=") << name;
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(parsed.elements.size(), expected.size()) << name;
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& got = parsed.elements[i];
        EXPECT_EQ(got.first, expected[i].first) << name;
        if (got.first == "IncidentID") {
            EXPECT_TRUE(IsGuidText(got.second)) << name << ": " << got.second;
        } else if (got.first == "IncidentTime") {
            const long long t = std::atoll(got.second.c_str());
            // Converting the number back proves the text is a plain decimal: "12x" would come back
            // as "12", "007" as "7" and an empty text as "0", and each would differ from what was
            // sent.
            EXPECT_EQ(std::to_string(t), got.second) << name;
            EXPECT_GE(t, timeFrom) << name;
            EXPECT_LE(t, timeTo) << name;
        } else {
            EXPECT_EQ(got.second, expected[i].second) << name << ": " << got.first;
        }
    }
}

class TiberReport : public testing::Test {
protected:
    // The failure count belongs to the module and outlives a test. Without the reset, a test that
    // reached the limit would silence the reports of the tests that follow it.
    void SetUp() override
    {
        sentIncidents.clear();
        sendResults.clear();
        incidentFailureCount.store(0);
        tiber_test::SetIncidentSender(&RecordingSender);
    }
    void TearDown() override
    {
        tiber_test::SetIncidentSender(nullptr);
        incidentFailureCount.store(0);
    }

    // Reports a qualifying plug-in record; true when it was handed over.
    static bool ReportOne()
    {
        // Compares sizes instead of looking at a result, because LOG_TIBER_Incident returns 0 for
        // dropped records as well. True means the sender was called, even if it then refused the
        // incident; false here means that reporting has ended.
        const size_t before = sentIncidents.size();
        LOG_TIBER_Incident(kPlugin, "s", HostText(PluginFields()), 1, 0);
        return sentIncidents.size() == before + 1;
    }

    // As a member it is created before SetUp and destroyed after TearDown, so its scope spans the
    // whole test, including what the fixtures set up and release.
    orva::test::OleAllocScope allocations;
};

struct QualifyingCase {
    const char* name;
    DWORD type;
    std::string text;
    // An index into the severity texts, not the text itself: 0 gives "1", 1 gives "2" and 2 gives
    // "3". An index outside the table, such as -1 or 7, still sends the incident, with an empty
    // Severity.
    int severity;
    // Becomes ProcessID in file incidents and is printed unsigned, so 0xFFFFFFFF must read
    // "4294967295" and not "-1".
    DWORD value;
    std::map<std::string, std::string> texts;
};

struct DroppedCase {
    const char* name;
    DWORD type;
    std::string text;
};

}  // namespace

TEST_F(TiberReport, QualifyingRecordsMakeTheTableDocument)
{
    const std::string longPath = "C:\\" + std::string(60000, 'p');
    const std::string sha66(66, 'a');
    const std::string sha65(65, 'b');
    const QualifyingCase cases[] = {
        {"file, prevented copy", kFile, HostText(FileFields()), 1, 4242, FileTexts()},
        {"file, prevented move reports the move", kFile, HostText(With(FileFields(), {{18, "Move"}})), 1, 4242,
         FileTexts({{"FileOperation", "Move"}})},
        {"file, detected copy", kFile, HostText(With(FileFields(), {{9, "43"}})), 1, 4242,
         FileTexts({{"Action", "Detect"}})},
        {"file, detect-only ignores the block decision", kFile, HostText(With(FileFields(), {{9, "43"}, {7, "Block"}})),
         1, 4242, FileTexts({{"Action", "Detect"}})},
        {"file, an empty action code is not 43", kFile, HostText(With(FileFields(), {{9, ""}})), 1, 4242, FileTexts()},
        {"file, an empty prevented operation", kFile, HostText(With(FileFields(), {{18, ""}})), 1, 4242,
         FileTexts({{"FileOperation", ""}})},
        {"file, severities and the largest value", kFile, HostText(FileFields()), 2, 0xFFFFFFFFu,
         FileTexts({{"Severity", "3"}, {"ProcessID", "4294967295"}})},
        {"file, severity index 0", kFile, HostText(FileFields()), 0, 0,
         FileTexts({{"Severity", "1"}, {"ProcessID", "0"}})},
        {"file, severity index past the table", kFile, HostText(FileFields()), 7, 1,
         FileTexts({{"Severity", ""}, {"ProcessID", "1"}})},
        {"file, negative severity index", kFile, HostText(FileFields()), -1, 1,
         FileTexts({{"Severity", ""}, {"ProcessID", "1"}})},
        {"file, last field of 66 reads empty", kFile, HostText(Upto(With(FileFields(), {{20, sha66}}), 21)), 1, 4242,
         FileTexts({{"SHA256", ""}})},
        {"file, last field of 65 is read", kFile, HostText(Upto(With(FileFields(), {{20, sha65}}), 21)), 1, 4242,
         FileTexts({{"SHA256", sha65}})},
        {"file, without fields 19 and 20", kFile, HostText(Upto(FileFields(), 19)), 1, 4242,
         FileTexts({{"SHA256", ""}, {"DataType", ""}})},
        {"file, extra fields are not read", kFile, HostText(With(FileFields(), {{30, "x"}, {31, "Keyboard"}})), 1, 4242,
         FileTexts()},
        {"file, a huge inner field is whole", kFile, HostText(With(FileFields(), {{12, longPath}})), 1, 4242,
         FileTexts({{"SourcePath", longPath}})},
        {"file, markup characters come back as given", kFile,
         HostText(With(FileFields(), {{10, "a<b>&\"c'.exe"}, {2, "&#x41; &amp;"}})), 1, 4242,
         FileTexts({{"ProcessName", "a<b>&\"c'.exe"}, {"MediaDescription", "&#x41; &amp;"}})},
        {"file, blanks are kept", kFile, HostText(With(FileFields(), {{1, "  two  blanks "}})), 1, 4242,
         FileTexts({{"MediaManufacturer", "  two  blanks "}})},
        {"file, a later ';' is text", kFile, HostText(With(FileFields(), {{2, "a;b"}}), "x;y;z"), 1, 4242,
         FileTexts({{"MediaDescription", "a;b"}})},
        {"file, characters XML cannot carry come as U+FFFD", kFile,
         HostText(With(FileFields(), {{1, "\x1A"}, {10, "a\x01\x1F\tz"}})), 1, 4242,
         FileTexts({{"MediaManufacturer", "\xEF\xBF\xBD"}, {"ProcessName", "a\xEF\xBF\xBD\xEF\xBF\xBD\tz"}})},
        {"plug-in, blocked keyboard", kPlugin, HostText(PluginFields()), 1, 99, PluginTexts()},
        {"plug-in, removable media, action not 43", kPlugin,
         HostText(With(PluginFields(), {{0, "Removable Media Devices"}, {9, "7"}, {7, "Allow"}})), 1, 0,
         PluginTexts({{"MediaType", "Removable Media Devices"}})},
        {"plug-in, 43 without a block is detected", kPlugin, HostText(With(PluginFields(), {{7, "Allow"}})), 1, 0,
         PluginTexts({{"Action", "Detect"}})},
        {"plug-in, 43 with an empty block decision", kPlugin, HostText(With(PluginFields(), {{7, ""}})), 1, 0,
         PluginTexts({{"Action", "Detect"}})},
        {"plug-in, 43 with a block decision in other case", kPlugin, HostText(With(PluginFields(), {{7, "block"}})), 1,
         0, PluginTexts({{"Action", "Detect"}})},
        {"plug-in, without an action code", kPlugin, HostText(Upto(PluginFields(), 3)), 0, 0,
         PluginTexts({{"Action", ""}, {"Severity", "1"}})},
        {"plug-in, without field 0", kPlugin, "Keyboard;Keyboard", 1, 0,
         PluginTexts({{"Action", ""},
                      {"MediaType", ""},
                      {"MediaDescription", ""},
                      {"MediaManufacturer", ""},
                      {"IndicatorsList/Indicator/IndicatorData", ""}})},
        {"plug-in, an empty last field 0 reads as none", kPlugin, "x;\x1E", 1, 0,
         PluginTexts({{"Action", ""},
                      {"MediaType", ""},
                      {"MediaDescription", ""},
                      {"MediaManufacturer", ""},
                      {"IndicatorsList/Indicator/IndicatorData", ""}})},
        {"plug-in, field 0 alone", kPlugin, HostText({"Keyboard"}), 1, 0,
         PluginTexts({{"Action", ""},
                      {"MediaDescription", ""},
                      {"MediaManufacturer", ""},
                      {"IndicatorsList/Indicator/IndicatorData", ""}})},
    };
    for (const auto& c : cases) {
        sentIncidents.clear();
        const long long from = _time64(nullptr);
        EXPECT_EQ(LOG_TIBER_Incident(c.type, "Device Control", c.text, c.severity, c.value), 0) << c.name;
        const long long to = _time64(nullptr);
        ASSERT_EQ(sentIncidents.size(), 1u) << c.name;
        ExpectDocument(sentIncidents[0], Expected(c.type == kFile, c.texts), from, to, c.name);
    }
    EXPECT_EQ(incidentFailureCount.load(), 0);
}

TEST_F(TiberReport, RecordsThatDoNotQualifyReportNothing)
{
    // Empty and missing are different things here. An empty field 0 with fields behind it is a
    // media type that does not match, and a lone field 0 of 66 characters reads as empty and drops
    // out the same way. An empty last field counts as missing, so an empty field 18 at the very
    // end drops the file record, while the same empty field further in can qualify when prevented.
    const DroppedCase cases[] = {
        {"audit record type", 0x40002, HostText(FileFields())},
        {"type 0", 0, HostText(FileFields())},
        {"a type next to the file type", kFile + 1, HostText(FileFields())},
        {"file, no ';'", kFile, "Blocked" + HostText(FileFields(), "")},
        {"plug-in, no ';'", kPlugin, "Keyboard" + HostText(PluginFields(), "")},
        {"empty text", kPlugin, ""},
        {"file, detected move", kFile, HostText(With(FileFields(), {{9, "43"}, {18, "Move"}}))},
        {"file, detected copy in other case", kFile, HostText(With(FileFields(), {{9, "43"}, {18, "copy"}}))},
        {"file, detected empty operation", kFile, HostText(With(FileFields(), {{9, "43"}, {18, ""}}))},
        {"file, no field 18", kFile, HostText(Upto(FileFields(), 18))},
        {"file, an empty last field 18", kFile, HostText(Upto(With(FileFields(), {{18, ""}}), 19))},
        {"file, no field 9", kFile, HostText(Upto(FileFields(), 9))},
        {"file, no fields", kFile, "Blocked;"},
        {"plug-in, other media", kPlugin, HostText(With(PluginFields(), {{0, "USB Mass Storage"}}))},
        {"plug-in, keyboard in other case", kPlugin, HostText(With(PluginFields(), {{0, "keyboard"}}))},
        {"plug-in, keyboard with a blank", kPlugin, HostText(With(PluginFields(), {{0, "Keyboard "}}))},
        {"plug-in, an empty field 0", kPlugin, HostText(With(PluginFields(), {{0, ""}}))},
        {"plug-in, field 0 of 66 alone reads empty", kPlugin, HostText({std::string(66, 'K')})},
    };
    for (const auto& c : cases) {
        sentIncidents.clear();
        // The source holds both a media type and a ';', so a case without a ';' in its text would
        // show it if the source were searched as well.
        EXPECT_EQ(LOG_TIBER_Incident(c.type, "Keyboard;", c.text, 1, 0), 0) << c.name;
        EXPECT_TRUE(sentIncidents.empty()) << c.name;
    }
    EXPECT_EQ(incidentFailureCount.load(), 0);
}

TEST_F(TiberReport, PrintedWithATabPerLevelAndTheHostsCodePage)
{
    // 0xE9 is a letter in the host's code page, not a negative number.
    const std::string description = "Cl\xE9 USB";
    LOG_TIBER_Incident(kPlugin, nullptr, HostText(With(PluginFields(), {{2, description}, {1, ""}})), 1, 0);
    ASSERT_EQ(sentIncidents.size(), 1u);
    const std::wstring& xml = sentIncidents[0];
    EXPECT_EQ(xml.find(L"\r"), std::wstring::npos);
    // Four blanks are the default indent of TinyXML's printer; their absence shows that the tab
    // setting is in force.
    EXPECT_EQ(xml.find(L"    "), std::wstring::npos);
    // rfind with position 0 can match at the very start and nowhere else, which makes this a
    // "starts with" check.
    EXPECT_EQ(xml.rfind(L"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<TIBEREvent>\n\t<IncidentID>", 0), 0u)
        << Utf8(xml);
    EXPECT_NE(xml.find(L"</IncidentID>\n\t<IndicatorsList>\n\t\t<Indicator>\n"
                       L"\t\t\t<IndicatorType>IndicatorType::Plugin</IndicatorType>\n"),
              std::wstring::npos)
        << Utf8(xml);
    EXPECT_NE(xml.find(L"\t\t</Indicator>\n\t</IndicatorsList>\n\t<Severity>2</Severity>\n"), std::wstring::npos);
    // TinyXML prints an element without children as a single self-closing tag, so the empty text
    // must be added as a node of its own to get this form. MediaManufacturer is the last element
    // of a plug-in incident, hence the closing root tag right behind it.
    EXPECT_NE(xml.find(L"\n\t<MediaManufacturer></MediaManufacturer>\n</TIBEREvent>\n"), std::wstring::npos)
        << "an empty text prints as an opening and a closing tag";

    wchar_t expected[16] = {};
    // The length -1 converts the terminator too, so expected can be used as a C string. Sixteen
    // characters hold the seven of the description and the terminator.
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, description.c_str(), -1, expected, 16), 0);
    EXPECT_NE(xml.find(L"<MediaDescription>"s + expected + L"</MediaDescription>"), std::wstring::npos) << Utf8(xml);
    const Parsed parsed = Parse(xml);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.elements[10], (std::pair<std::string, std::string>("MediaDescription", AnsiAsUtf8(description))));
}

TEST_F(TiberReport, EveryIncidentHasItsOwnIdAndTheFallbackWhenNoneCanBeMade)
{
    ASSERT_TRUE(ReportOne());
    ASSERT_TRUE(ReportOne());
    const Parsed first = Parse(sentIncidents[0]);
    const Parsed second = Parse(sentIncidents[1]);
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_TRUE(IsGuidText(first.elements[0].second));
    EXPECT_NE(first.elements[0].second, second.elements[0].second);

    struct Failing {
        static HRESULT WINAPI CreateGuid(GUID*) { return E_OUTOFMEMORY; }
    };
    orva_test::ImportPatch patch("ole32.dll", "CoCreateGuid", reinterpret_cast<void*>(&Failing::CreateGuid));
    // If the import were not redirected, the real function would deliver a GUID and the comparison
    // with the fallback would fail for an unrelated reason.
    ASSERT_TRUE(patch.Applied());
    ASSERT_TRUE(ReportOne());
    const Parsed fallback = Parse(sentIncidents[2]);
    ASSERT_TRUE(fallback.ok);
    EXPECT_EQ(fallback.elements[0], (std::pair<std::string, std::string>("IncidentID", kFallbackIncidentId)));
}

TEST_F(TiberReport, FiveConsecutiveFailuresEndReporting)
{
    for (int i = 0; i < 5; ++i) {
        sendResults.push_back(E_FAIL);
        ASSERT_TRUE(ReportOne()) << i;
        EXPECT_EQ(incidentFailureCount.load(), i + 1);
    }
    // No result is queued any more, so a sixth report that got through would be answered with
    // S_OK. The unchanged size of sentIncidents shows that the sender is not even called.
    EXPECT_FALSE(ReportOne()) << "the limit is reached";
    // The count is shared by both record types: refusals of plug-in incidents stop file incidents
    // as well.
    LOG_TIBER_Incident(kFile, "s", HostText(FileFields()), 1, 0);
    EXPECT_EQ(sentIncidents.size(), 5u);
    EXPECT_EQ(incidentFailureCount.load(), kIncidentFailureLimit);
}

TEST_F(TiberReport, TheFailureLimitCountsOnlyConsecutiveRefusals)
{
    const HRESULT kNoInterface = static_cast<HRESULT>(0x8058000BUL);
    const HRESULT kCallFailed = static_cast<HRESULT>(0x80580005UL);
    const struct {
        const char* name;
        std::vector<HRESULT> results;  // one per report, in order
        int countAfter;
        // The outcome of one more report after the listed results are used up; if it goes out, it
        // is answered with S_OK.
        bool stillReporting;
    } cases[] = {
        {"a success resets", {E_FAIL, E_FAIL, E_FAIL, E_FAIL, S_OK, E_FAIL, E_FAIL, E_FAIL, E_FAIL}, 4, true},
        {"S_FALSE is a success", {kCallFailed, kCallFailed, kCallFailed, kCallFailed, S_FALSE}, 0, true},
        {"other success codes too", {E_FAIL, E_FAIL, static_cast<HRESULT>(2)}, 0, true},
        {"the adaptor's refusals count",
         {kNoInterface, kCallFailed, kNoInterface, kCallFailed, kNoInterface},
         5,
         false},
        {"not connected neither counts nor resets",
         {E_FAIL, E_FAIL, E_FAIL, kNotConnected, kNotConnected, kNotConnected, kNotConnected, kNotConnected,
          kNotConnected, E_FAIL},
         4,
         true},
        {"not connected at start-up leaves the whole limit",
         {kNotConnected, kNotConnected, kNotConnected, kNotConnected, kNotConnected, kNotConnected, E_FAIL, E_FAIL,
          E_FAIL, E_FAIL},
         4,
         true},
        {"not connected, then five refusals", {kNotConnected, E_FAIL, E_FAIL, E_FAIL, E_FAIL, E_FAIL}, 5, false},
    };
    // Worked through for "neither counts nor resets": three refusals give 3, six "not connected"
    // leave it at 3, one more refusal gives 4, which is below the limit of 5, so the next report
    // still goes out. Had "not connected" reset the count, it would end at 1.
    for (const auto& c : cases) {
        incidentFailureCount.store(0);
        sentIncidents.clear();
        sendResults.assign(c.results.begin(), c.results.end());
        for (size_t i = 0; i < c.results.size(); ++i)
            ASSERT_TRUE(ReportOne()) << c.name << " " << i;
        EXPECT_EQ(incidentFailureCount.load(), c.countAfter) << c.name;
        EXPECT_EQ(ReportOne(), c.stillReporting) << c.name;
    }
}

TEST_F(TiberReport, ConcurrentRefusalsNeverCountPastTheLimit)
{
    // Static because a lambda that captures cannot be converted to the plain function pointer the
    // seam takes. A static also keeps its value when the test is repeated in one process, hence
    // the explicit store.
    static std::atomic<int> sends;
    sends.store(0);
    tiber_test::SetIncidentSender([](const CComBSTR&) -> HRESULT {
        sends.fetch_add(1);
        return E_FAIL;
    });
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<orva_test::BackgroundCall<bool>>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<orva_test::BackgroundCall<bool>>([] {
            const std::string text = HostText(PluginFields());
            for (int i = 0; i < 50; ++i)
                LOG_TIBER_Incident(kPlugin, "s", text, 1, 0);
            return true;
        }));
    }
    for (auto& thread : threads)
        ASSERT_TRUE(thread->WaitFor(30000));
    // Up to 400 reports compete for 5 counted refusals. The exact value requires that checking the
    // limit and raising the count happen as one step; a separate load and add could overshoot.
    EXPECT_EQ(incidentFailureCount.load(), kIncidentFailureLimit);
    // Reports already under way when the limit is reached may still go out,
    // at most one per thread.
    EXPECT_GE(sends.load(), kIncidentFailureLimit);
    // The thread whose refusal reaches the limit has no other report under way, and each of the
    // other seven can have one that already passed the check: 5 + 7 = 12 at most.
    EXPECT_LE(sends.load(), kIncidentFailureLimit + kThreads - 1);
}

TEST_F(TiberReport, WithoutTheAdaptorLinkNothingIsSentAndNothingCounted)
{
    tiber_test::SetIncidentSender(nullptr);
    EXPECT_EQ(SendIncidentToFramework(CComBSTR(L"<x/>")), kNotConnected);
    // Ten reports are twice the limit, so if the missing link were counted as a failure, reporting
    // would have ended before the sender comes back below.
    for (int i = 0; i < 2 * kIncidentFailureLimit; ++i)
        LOG_TIBER_Incident(kPlugin, "s", HostText(PluginFields()), 1, 0);
    EXPECT_EQ(incidentFailureCount.load(), 0);
    tiber_test::SetIncidentSender(&RecordingSender);
    EXPECT_TRUE(ReportOne());
}

TEST_F(TiberReport, ForensicReportOfADocumentItWasGiven)
{
    EXPECT_EQ(KA_COM_Forensic_Report(nullptr), E_POINTER);
    EXPECT_TRUE(sentIncidents.empty());

    // Built by hand instead of through LOG_TIBER_Incident, so no id or time is generated: what the
    // structure holds is what must be printed, empty texts included.
    TiberIncident incident;
    incident.fileRecord = true;
    incident.incidentId = "id";
    incident.processId = "7";
    TiXmlDocument document;
    BuildTiberDocument(incident, document);
    sendResults.push_back(S_FALSE);
    // The sender's result is handed back unchanged; S_FALSE is not flattened to S_OK.
    EXPECT_EQ(KA_COM_Forensic_Report(&document), S_FALSE);
    ASSERT_EQ(sentIncidents.size(), 1u);
    const Parsed parsed = Parse(sentIncidents[0]);
    ASSERT_TRUE(parsed.ok);
    ASSERT_EQ(parsed.elements.size(), Expected(true, {}).size());
    EXPECT_EQ(parsed.elements[0].second, "id");
    EXPECT_EQ(parsed.elements[7].second, "") << "IncidentTime as given";
    EXPECT_EQ(parsed.elements[14].second, "7");
}

// ---- the debug-log lines ----

namespace {

// The module's debug log in a file of the test's own.
class DebugLogLines : public orva_test::ModuleDebugLogFile {
public:
    DebugLogLines() : ModuleDebugLogFile("tiber") {}

    // The incident lines written so far, without their prefixes.
    std::vector<std::string> Lines() const
    {
        // The base class has a function of the same name, so the call below must name the base; an
        // unqualified call would recurse without end.
        std::vector<std::string> lines;
        for (auto& line : ModuleDebugLogFile::Lines())
            if (line.rfind("[LOG_TIBER", 0) == 0 || line.rfind("[KA_COM", 0) == 0 || line.rfind("[Report", 0) == 0)
                lines.push_back(std::move(line));
        return lines;
    }
};

}  // namespace

TEST_F(TiberReport, DebugLogLines)
{
    DebugLogLines log;
    ASSERT_TRUE(log.on());
    const std::string start = "[LOG_TIBER_Incident] Start ", end = "[LOG_TIBER_Incident] End ",
                      processing = "[LOG_TIBER_Incident] Processing ",
                      report = "[KA_COM_Forensic_Report] TIBER Incident:";

    // Lines() returns everything since the log was opened, so each comparison below repeats the
    // lines of the earlier steps and adds its own.
    LOG_TIBER_Incident(0x40002, "TOLV Audit", HostText(FileFields()), 1, 0);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{start, end})) << "a wrong type";

    LOG_TIBER_Incident(kFile, "s", HostText(With(FileFields(), {{9, "43"}, {18, "Move"}})), 1, 0);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{start, end, start, processing}))
        << "a detected move is dropped without the end line";

    // The first two refusals write "Disable succeeding calls", yet the following reports still go
    // out, because the count is only at 1 and then 2. The missing connection gets its own wording
    // and leaves the count alone.
    sendResults.assign({E_FAIL, static_cast<HRESULT>(0x80580005UL), kNotConnected});
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ReportOne());
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{start, end, start, processing, start, processing, report,
                                        "[ReportIncident] FAILED, error = 0x80004005 Disable succeeding calls", end,
                                        start, processing, report,
                                        "[ReportIncident] FAILED, error = 0x80580005 Disable succeeding calls", end,
                                        start, processing, report, "[ReportIncident] not connected, error = 0x80580004",
                                        end}));

    incidentFailureCount.store(kIncidentFailureLimit);
    EXPECT_FALSE(ReportOne());
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    // 2 lines for the wrong type, 2 for the detected move, 5 for each of the three reports and 1
    // start line make 20.
    EXPECT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.back(), start) << "past the limit only the start line";
}

// ---- from LOG_VornRecordKAEvent, through the framework's stand-in ----

namespace {

const CLSID kIncidentClsid = {0x2d6f93a1, 0x5c0e, 0x4b7a, {0x8e, 0x14, 0x3b, 0x95, 0xa2, 0x61, 0x0f, 0xd7}};

class IncidentFromRecord : public TiberReport {
protected:
    void SetUp() override
    {
        TiberReport::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(registration.Result(), S_OK);
        vornstandin::Reset();
        vornLogData.ForgetQueue();
        ASSERT_EQ(Activate(), S_OK);
    }
    void TearDown() override
    {
        vornLogData.ForgetQueue();
        WithdrawMainServer();
        vornstandin::Reset();
        CoUninitialize();
        TiberReport::TearDown();
    }

    // A new stand-in object as the export link's server object.
    static HRESULT Activate()
    {
        CComPtr<IVORNServer> server;
        const HRESULT hr = orva_test::CreateStandinServer(kIncidentClsid, server);
        PublishMainServer(server, 0);
        return hr;
    }

    // As a member it is constructed before SetUp, which checks its result, and destroyed after
    // TearDown, so the class stays registered for as long as the test can create the server.
    vornstandin::ScopedServerRegistration registration{kIncidentClsid, vornstandin::ServerValue::InProcServer32};
};

}  // namespace

TEST_F(IncidentFromRecord, AQualifyingKaRecordIsWrittenAndReported)
{
    const std::string text = HostText(With(FileFields(), {{18, "Delete"}}));
    EXPECT_EQ(LOG_VornRecordKAEvent(kFile, "Device Control", text.c_str(), 2, 4242), S_OK);
    EXPECT_EQ(vornstandin::CallsOf(L"LOG_CreateLogRecord").size(), 1u);
    ASSERT_EQ(sentIncidents.size(), 1u);
    ExpectDocument(sentIncidents[0], Expected(true, FileTexts({{"Severity", "3"}, {"FileOperation", "Delete"}})), 0,
                   _time64(nullptr), "file record");

    // A ';' and separators in the source move nothing: only the host's text is read.
    sentIncidents.clear();
    EXPECT_EQ(LOG_VornRecordKAEvent(kPlugin, "Src;\x1EKeyboard",
                                    "no semicolon\x1E"
                                    "Keyboard",
                                    1, 0),
              S_OK);
    EXPECT_TRUE(sentIncidents.empty());
    EXPECT_EQ(LOG_VornRecordKAEvent(kPlugin,
                                    "A;\x1E"
                                    "B",
                                    HostText(PluginFields()).c_str(), 1, 0),
              S_OK);
    ASSERT_EQ(sentIncidents.size(), 1u);
    ExpectDocument(sentIncidents[0], Expected(false, PluginTexts()), 0, _time64(nullptr), "plug-in record");

    // Records that are not written make no incident.
    sentIncidents.clear();
    const std::string tooLong(kMaxRecordFieldBytes + 1, 'x');
    EXPECT_EQ(LOG_VornRecordKAEvent(kPlugin, "s", (HostText(PluginFields()) + tooLong).c_str(), 1, 0), E_INVALIDARG);
    WithdrawMainServer();
    vornLogData.ForgetQueue();
    EXPECT_EQ(LOG_VornRecordKAEvent(kPlugin, "s", HostText(PluginFields()).c_str(), 1, 0), E_FAIL);
    EXPECT_TRUE(sentIncidents.empty());
}
