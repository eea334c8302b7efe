// Audit-log records: the record bytes, the queue on the framework's stand-in
// (opening, failures, a framework restart, concurrent writers), the machine
// GUID and user SID, and the exports as the host reaches them in the DLL.
#include "client/exports.h"
#include "client/module_state.h"
#include "client/vornlogdata.h"

#include "support/background_call.h"
#include "support/ole_alloc_counter.h"
#include "support/standin_server.h"
#include "support/test_files.h"

#include "standins/vornserver/control.h"
#include "standins/vornserver/registration.h"

#include <atlbase.h>
#include <atlsafe.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The twenty header fields for a source, severity text and time text, as the
// framework reads them: 0x1A marks an empty field, field 14 is empty unmarked.
std::string Header(const std::string& source, const std::string& severity, const std::string& time)
{
    const std::string empty = "\x1E\x1A";
    std::string h;
    for (int i = 1; i <= 8; ++i)
        h += empty;
    h += "\x1E" + (source.empty() ? "\x1A"s : source);
    h += empty;
    h += "\x1E" + (time.empty() ? "\x1A"s : time);
    h += "\x1E" + (severity.empty() ? "\x1A"s : severity);
    h += "\x1E"
         "KAPX";
    h += "\x1E";
    for (int i = 15; i <= 20; ++i)
        h += empty;
    return h;
}

std::string Build(unsigned long type, const char* source, int severity, LONGLONG time,
                  const std::vector<std::string>& body)
{
    VORN_logrecord_stream record(type);
    EXPECT_EQ(WriteVornRecordHeader(record, source, severity, time), 1);
    for (const auto& field : body)
        record.AppendField(field);
    return record.str();
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(b, sizeof b, "<%02X", c);
            out += b;
            out += '>';
        }
    }
    return out;
}

struct RecordCase {
    const char* name;
    unsigned long type;
    const char* source;
    int severity;
    LONGLONG time;
    std::vector<std::string> body;
    std::string expected;
};

}  // namespace

TEST(VornRecordText, BytesByteForByte)
{
    const RecordCase cases[] = {
        {"TOLV record, time 0",
         0x40002,
         "TOLV Audit",
         1,
         0,
         {"d", "a", "b", "e"},
         "262146\x1E\x1A\x1E\x1A\x1E\x1A\x1E\x1A\x1E\x1A\x1E\x1A\x1E\x1A\x1E\x1A\x1ETOLV Audit\x1E\x1A\x1E\x1A\x1E"
         "2\x1EKAPX\x1E\x1E\x1A\x1E\x1A\x1E\x1A\x1E\x1A\x1E\x1A\x1E\x1A\x1E"
         "d\x1E"
         "a\x1E"
         "b\x1E"
         "e"s},
        {"KA record, severity 0, empty text ends with a separator",
         7,
         "Src",
         0,
         0,
         {""},
         "7" + Header("Src", "1", "") + "\x1E"},
        {"severity 2, a time",
         4294967295ul,
         "s",
         2,
         1700000000123LL,
         {"x y"},
         "4294967295" + Header("s", "3", "1700000000123") + "\x1Ex y"},
        {"negative time", 0, "s", 1, -5, {"t"}, "0" + Header("s", "2", "-5") + "\x1Et"},
        {"severity past the table is an empty header field", 1, "s", 3, 0, {"t"}, "1" + Header("s", "", "") + "\x1Et"},
        {"negative severity", 1, "s", -1, 0, {"t"}, "1" + Header("s", "", "") + "\x1Et"},
        {"null source", 1, nullptr, 1, 0, {"t"}, "1" + Header("", "2", "") + "\x1Et"},
        {"empty source", 1, "", 1, 0, {"t"}, "1" + Header("", "2", "") + "\x1Et"},
        {"separator and empty-field bytes in texts are replaced",
         1,
         "a\x1E"
         "b\x1A",
         1,
         0,
         {"\x1E", "x\x1Ay\x1E\x1Ez", "\x1A"},
         "1" + Header("a?b?", "2", "") + "\x1E?\x1Ex?y??z\x1E?"},
        {"a source of only those bytes stays one field", 1, "\x1E\x1E", 1, 0, {}, "1" + Header("??", "2", "")},
    };
    for (const auto& c : cases) {
        const std::string got = Build(c.type, c.source, c.severity, c.time, c.body);
        EXPECT_EQ(Hex(got), Hex(c.expected)) << c.name;
        // Twenty header fields and the body: the separators count them all.
        EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), '\x1E')), 20 + c.body.size()) << c.name;
    }
}

TEST(VornRecordText, BodyFieldsOfTheCallerKeepTheirSeparators)
{
    // An audit event's text brings its own fields (the incident report reads
    // them back); they follow the twenty header fields, which stay as they are.
    VORN_logrecord_stream record(7);
    WriteVornRecordHeader(record, "s\x1E", 1, 0);
    record.AppendBodyFields("a;x\x1E"
                            "b\x1E\x1A");
    EXPECT_EQ(Hex(record.str()), Hex("7" + Header("s?", "2", "") +
                                     "\x1E"
                                     "a;x\x1E"
                                     "b\x1E\x1A"));
    const char* text = record.str().c_str();
    unsigned length = 0;
    const char* field = GetRecordField(text, &length, 21);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(std::string(field, length), "b");
}

TEST(VornRecordText, GetRecordField)
{
    const std::string record = Build(262146, "TOLV Audit", 1, 0, {"d", "a", "b", "e"});
    const std::string last65 = "1\x1E" + std::string(65, 'x');
    const std::string last66 = "1\x1E" + std::string(66, 'x');
    struct Case {
        const char* name;
        const char* text;
        int n;
        const char* expected;  // null: no field
        unsigned length;
    } cases[] = {
        {"n = 0 is field 1, an empty header field", record.c_str(), 0, "\x1A", 1},
        {"the source", record.c_str(), 8, "TOLV Audit", 10},
        {"the severity", record.c_str(), 11, "2", 1},
        {"field 14 is there with length 0", record.c_str(), 13, "", 0},
        {"the first body field", record.c_str(), 20, "d", 1},
        {"the last field", record.c_str(), 23, "e", 1},
        {"past the last field", record.c_str(), 24, nullptr, 0},
        {"negative n", record.c_str(), -1, nullptr, 0},
        {"null text", nullptr, 0, nullptr, 0},
        {"no separator", "262146", 0, nullptr, 0},
        {"empty last field", "1\x1E", 0, nullptr, 0},
        {"last field of 65", last65.c_str(), 0, last65.c_str() + 2, 65},
        {"last field of 66 reports length 0", last66.c_str(), 0, last66.c_str() + 2, 0},
    };
    for (const auto& c : cases) {
        unsigned length = 12345;
        const char* field = GetRecordField(c.text, &length, c.n);
        if (!c.expected) {
            EXPECT_EQ(field, nullptr) << c.name;
            EXPECT_EQ(length, 0u) << c.name;
            continue;
        }
        ASSERT_NE(field, nullptr) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(std::string(field, std::strlen(c.expected)), c.expected) << c.name;
    }
    EXPECT_NE(GetRecordField(record.c_str(), nullptr, 8), nullptr) << "no length wanted";
}

TEST(VornRecordText, SeverityFromTextAndWideToUtf8)
{
    const std::pair<const char*, int> severities[] = {{"ERROR: disk", 2}, {"ALARM", 3}, {"error", 1},
                                                      {"ERRO", 1},        {"", 1},      {nullptr, 1},
                                                      {"INFO", 1}};
    for (const auto& s : severities)
        EXPECT_EQ(SeverityFromText(s.first), s.second) << (s.first ? s.first : "(null)");

    const struct {
        const wchar_t* text;
        const char* expected;  // null: no text
    } conversions[] = {
        {L"S-1-5-18", "S-1-5-18"}, {L"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"}, {L"", ""},
        {L"\u4e00", nullptr},  // three bytes for one character: more than the room
        {nullptr, nullptr},
    };
    for (const auto& c : conversions) {
        char* out = reinterpret_cast<char*>(1);
        EXPECT_EQ(WideToUtf8CoTaskMem(c.text, &out), 0);
        if (!c.expected) {
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out, c.expected);
        }
        CoTaskMemFree(out);
    }
    EXPECT_EQ(WideToUtf8CoTaskMem(L"x", nullptr), 0);
}

TEST(VornRecordText, ByteArrayHoldsExactlyTheBytes)
{
    orva::test::OleAllocScope allocations;
    for (const std::string& bytes : {"262146\x1E\x1A"s, ""s, "a\0b"s}) {
        comarray_T array(bytes);
        ASSERT_NE(array.get(), nullptr);
        VARTYPE vt = VT_EMPTY;
        ASSERT_EQ(SafeArrayGetVartype(array.get(), &vt), S_OK);
        EXPECT_EQ(vt, VT_UI1);
        EXPECT_EQ(SafeArrayGetDim(array.get()), 1u);
        LONG lower = -1, upper = -2;
        SafeArrayGetLBound(array.get(), 1, &lower);
        SafeArrayGetUBound(array.get(), 1, &upper);
        EXPECT_EQ(lower, 0);
        EXPECT_EQ(upper - lower + 1, static_cast<LONG>(bytes.size()));
        if (!bytes.empty()) {
            EXPECT_EQ(std::memcmp(array.get()->pvData, bytes.data(), bytes.size()), 0);
        }
    }
    const auto report = allocations.finish();
    EXPECT_TRUE(report.clean()) << report.describe();
    EXPECT_EQ(report.arrayAllocations, 3u);
    EXPECT_EQ(report.arrayFrees, 3u);
}

// ---- machine GUID and user SID ----

TEST(VornLogIdentity, MachineGuid)
{
    CVornLogData data;
    EXPECT_EQ(data.MachineGUID(), "{80CD3C69-88B7-4e0c-9C2B-3D0A32B87416}");
    const std::string longest(CVornLogData::kMaxIdentityChars, 'g');
    const std::string tooLong(CVornLogData::kMaxIdentityChars + 1, 'h');
    const struct {
        const char* text;
        int result;
        std::string after;
    } steps[] = {
        {"{11111111-2222-3333-4444-555555555555}", 1, "{11111111-2222-3333-4444-555555555555}"},
        {nullptr, 0, "{11111111-2222-3333-4444-555555555555}"},
        {tooLong.c_str(), 0, "{11111111-2222-3333-4444-555555555555}"},
        {longest.c_str(), 1, longest},
        {"", 1, ""},
        {"m", 1, "m"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(data.SetMachineGUID(s.text), s.result) << s.after;
        EXPECT_EQ(data.MachineGUID(), s.after);
    }
}

TEST(VornLogIdentity, UserSid)
{
    CVornLogData data;
    EXPECT_EQ(data.UserSid(), "SYSTEM");
    const std::wstring longest(CVornLogData::kMaxIdentityChars, L's');
    const std::wstring tooLong(CVornLogData::kMaxIdentityChars + 1, L't');
    const struct {
        const wchar_t* text;
        int result;
        std::string after;
    } steps[] = {
        {L"S-1-5-21-1-2-3-1001", 1, "S-1-5-21-1-2-3-1001"},
        {nullptr, 0, "S-1-5-21-1-2-3-1001"},          // kept
        {tooLong.c_str(), 0, "S-1-5-21-1-2-3-1001"},  // refused, kept
        {L"", 0, "SYSTEM"},                           // cleared
        {L"\u00e9", 1, "\xC3\xA9"},
        {L"\u4e00", 0, "SYSTEM"},  // needs more room than allowed: cleared
        {longest.c_str(), 1, std::string(longest.begin(), longest.end())},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(data.SetUserSid(s.text), s.result) << s.after;
        EXPECT_EQ(data.UserSid(), s.after);
    }
}

TEST(VornLogIdentity, ReadersGetWholeValuesWhileTheyAreReplaced)
{
    CVornLogData data;
    const std::string guids[] = {std::string(200, 'a'), std::string(3, 'b'), std::string(256, 'c')};
    const std::wstring sids[] = {std::wstring(150, L'x'), L"S-1-5-18"};
    HANDLE startEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    orva::unique_handle start(startEvent);
    std::vector<std::unique_ptr<orva_test::BackgroundCall<bool>>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(std::make_unique<orva_test::BackgroundCall<bool>>([&, t] {
            if (WaitForSingleObject(startEvent, 30000) != WAIT_OBJECT_0)
                return false;
            bool ok = true;
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    data.SetMachineGUID(guids[i % 3].c_str());
                    data.SetUserSid(sids[i % 2].c_str());
                } else {
                    const std::string g = data.MachineGUID();
                    const std::string s = data.UserSid();
                    ok = ok && (g == guids[0] || g == guids[1] || g == guids[2] || g.front() == '{');
                    ok = ok && (s == std::string(150, 'x') || s == "S-1-5-18" || s == "SYSTEM");
                }
            }
            return ok;
        }));
    }
    SetEvent(startEvent);
    for (auto& t : threads) {
        ASSERT_TRUE(t->WaitFor(60000));
        EXPECT_TRUE(t->Get());
    }
}

// ---- the queue on the framework's stand-in ----

namespace {

// A class id of this test program's own for the stand-in.
const CLSID kClsid = {0x5f0c2b7e, 0x13a4, 0x4d86, {0x9b, 0x21, 0x6e, 0x4a, 0x0d, 0x77, 0xc3, 0x58}};

class LogQueue : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(registration.Result(), S_OK);
        vornstandin::Reset();
        ASSERT_TRUE(orva::test::CountOleAllocationsOf(vornstandin::Module()));
        vornLogData.ForgetQueue();
        ASSERT_EQ(Activate(), S_OK);
    }

    void TearDown() override
    {
        vornLogData.ForgetQueue();
        WithdrawMainServer();
        vornstandin::Reset();
        CoUninitialize();
    }

    // A new stand-in object as the export link's server object.
    static HRESULT Activate()
    {
        CComPtr<IVORNServer> server;
        const HRESULT hr = orva_test::CreateStandinServer(kClsid, server);
        PublishMainServer(server, 0);
        return hr;
    }

    struct Record {
        unsigned object;
        std::wstring queue;
        std::string bytes;
        HRESULT result;
    };

    // Every record the stand-in was handed, in order, with its bytes.
    static std::vector<Record> Records()
    {
        std::vector<Record> records;
        const int n = VORN_STANDIN(CallCount)();
        for (int i = 0; i < n; ++i) {
            if (vornstandin::TakeText(VORN_STANDIN(CallMethod)(i)) != L"LOG_CreateLogRecord")
                continue;
            Record r{VORN_STANDIN(CallObject)(i), vornstandin::TakeText(VORN_STANDIN(CallArg)(i, 0)), "",
                     VORN_STANDIN(CallResult)(i)};
            orva::unique_safearray copy;
            if (VORN_STANDIN(CallArray)(i, 1, copy.put()) == S_OK && copy) {
                void* data = nullptr;
                if (SUCCEEDED(SafeArrayAccessData(copy.get(), &data))) {
                    r.bytes.assign(static_cast<const char*>(data), copy.get()->rgsabound[0].cElements);
                    SafeArrayUnaccessData(copy.get());
                }
            }
            records.push_back(std::move(r));
        }
        return records;
    }

    // The audit-log calls the stand-in took, in order (activation left out).
    static std::vector<std::wstring> Methods()
    {
        std::vector<std::wstring> methods;
        for (auto& c : vornstandin::Calls()) {
            if (c.method.rfind(L"LOG_", 0) == 0)
                methods.push_back(c.method);
        }
        return methods;
    }

    static size_t Count(const wchar_t* method) { return vornstandin::CallsOf(method).size(); }

    vornstandin::ScopedServerRegistration registration{kClsid, vornstandin::ServerValue::InProcServer32};
    orva::test::OleAllocScope allocations;
};

}  // namespace

TEST_F(LogQueue, RecordsOpenTheQueueOnceAndAreCommittedOneByOne)
{
    EXPECT_EQ(LOG_VornAuditTOLVEvent("a", "b", 99, "d", "e", 0), S_OK);
    EXPECT_EQ(LOG_VornRecordKAEvent(12, "Kelm", "text", 0, 5), S_OK);
    EXPECT_EQ(LOG_VornAuditTOLVEvent(nullptr, "", 0, nullptr, "z", 1700000000123LL), S_OK);

    EXPECT_EQ(Methods(),
              (std::vector<std::wstring>{L"LOG_CreateLogQueue", L"LOG_CreateLogRecord", L"LOG_CommitLogQueue",
                                         L"LOG_CreateLogRecord", L"LOG_CommitLogQueue", L"LOG_CreateLogRecord",
                                         L"LOG_CommitLogQueue"}));
    for (auto& commit : vornstandin::CallsOf(L"LOG_CommitLogQueue"))
        EXPECT_EQ(commit.args, std::vector<std::wstring>{L"1"});

    const auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    const std::string expected[] = {
        "262146" + Header("TOLV Audit", "2", "") +
            "\x1E"
            "d\x1E"
            "a\x1E"
            "b\x1E"
            "e",
        "12" + Header("Kelm", "1", "") + "\x1Etext",
        "262146" + Header("TOLV Audit", "2", "1700000000123") + "\x1E\x1E\x1E\x1Ez",
    };
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].queue, L"1");
        EXPECT_EQ(Hex(records[i].bytes), Hex(expected[i])) << i;
    }
    EXPECT_EQ(vornLogData.Init(), 1u) << "an open queue is kept";
    EXPECT_EQ(Count(L"LOG_CreateLogQueue"), 1u);
}

TEST_F(LogQueue, GenericEventWritesNothing)
{
    EXPECT_EQ(LOG_VornRecordGenericEvent(), S_OK);
    EXPECT_TRUE(Methods().empty());
}

TEST_F(LogQueue, CommitLogOpensWithoutCommittingThenCommitsNothingPending)
{
    EXPECT_EQ(LOG_commitLog(), 0) << "no queue yet: it is opened";
    EXPECT_TRUE(vornLogData.IsQueueOpen());
    EXPECT_EQ(LOG_commitLog(), 1);
    // Every record committed itself: nothing is left for the framework.
    EXPECT_EQ(LOG_VornRecordKAEvent(1, "s", "t", 1, 0), S_OK);
    EXPECT_EQ(LOG_commitLog(), 1);
    EXPECT_EQ(Methods(),
              (std::vector<std::wstring>{L"LOG_CreateLogQueue", L"LOG_CreateLogRecord", L"LOG_CommitLogQueue"}));
}

TEST_F(LogQueue, WithoutAServerNothingIsWrittenAndFailureIsReported)
{
    WithdrawMainServer();
    EXPECT_EQ(LOG_commitLog(), 0);
    EXPECT_FALSE(vornLogData.IsQueueOpen());
    EXPECT_EQ(LOG_VornAuditTOLVEvent("a", "b", 0, "c", "d", 0), E_FAIL);
    EXPECT_EQ(LOG_VornRecordKAEvent(1, "s", "t", 1, 0), E_FAIL);
    EXPECT_TRUE(Methods().empty());

    // A queue that is open while the server object goes away: the record is
    // not written, and the export says so.
    ASSERT_EQ(Activate(), S_OK);
    ASSERT_NE(vornLogData.Init(), 0u);
    const CComPtr<IVORNServer> keep = WithdrawMainServer();
    EXPECT_EQ(LOG_VornRecordKAEvent(1, "s", "t", 1, 0), E_FAIL);
    EXPECT_EQ(vornLogData.Commit(), 0);
    EXPECT_EQ(Count(L"LOG_CreateLogRecord"), 0u);
}

TEST_F(LogQueue, FrameworkFailuresAreReportedByTheExports)
{
    const HRESULT kRefused = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    const struct {
        const wchar_t* method;
        HRESULT exportResult;
        std::vector<std::wstring> calls;  // after the queue was opened by an earlier record, or not
    } cases[] = {
        {L"LOG_CreateLogQueue", E_FAIL, {L"LOG_CreateLogQueue"}},
        {L"LOG_CreateLogRecord", kRefused, {L"LOG_CreateLogQueue", L"LOG_CreateLogRecord"}},
        {L"LOG_CommitLogQueue", kRefused, {L"LOG_CreateLogQueue", L"LOG_CreateLogRecord", L"LOG_CommitLogQueue"}},
    };
    for (const auto& c : cases) {
        vornstandin::Reset();
        vornLogData.ForgetQueue();
        vornstandin::FailMethod(c.method, kRefused, 1);
        EXPECT_EQ(LOG_VornRecordKAEvent(1, "s", "t", 1, 0), c.exportResult) << c.method;
        EXPECT_EQ(Methods(), c.calls) << c.method;
        // The next record goes through; a refused queue is opened now.
        EXPECT_EQ(LOG_VornAuditTOLVEvent("a", "b", 0, "c", "d", 0), S_OK) << c.method;
        const auto records = Records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().result, S_OK);
        EXPECT_EQ(records.back().queue, L"1") << c.method;
        EXPECT_EQ(Count(L"LOG_CreateLogQueue"), 1u + (c.exportResult == E_FAIL ? 1u : 0u)) << c.method;
    }
}

TEST_F(LogQueue, OverLongTextsAreRefusedBeforeAnythingIsWritten)
{
    const std::string longest(kMaxRecordFieldBytes, 'x');
    const std::string tooLong(kMaxRecordFieldBytes + 1, 'y');
    EXPECT_EQ(LOG_VornRecordKAEvent(1, tooLong.c_str(), "t", 1, 0), E_INVALIDARG);
    EXPECT_EQ(LOG_VornRecordKAEvent(1, "s", tooLong.c_str(), 1, 0), E_INVALIDARG);
    EXPECT_EQ(LOG_VornAuditTOLVEvent("a", "b", 0, "c", tooLong.c_str(), 0), E_INVALIDARG);
    EXPECT_EQ(LOG_VornAuditTOLVEvent(tooLong.c_str(), "b", 0, "c", "d", 0), E_INVALIDARG);
    EXPECT_TRUE(Methods().empty());

    EXPECT_EQ(LOG_VornRecordKAEvent(1, "s", longest.c_str(), 1, 0), S_OK);
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes, "1" + Header("s", "2", "") + "\x1E" + longest);
}

TEST_F(LogQueue, AfterAFrameworkRestartRecordsReachTheNewServersQueue)
{
    ASSERT_EQ(LOG_VornRecordKAEvent(1, "s", "before", 1, 0), S_OK);
    const unsigned oldServer = VORN_STANDIN(LastServerSerial)();

    vornstandin::Die();
    EXPECT_EQ(LOG_VornRecordKAEvent(1, "s", "lost", 1, 0), HRESULT(0x800706BA)) << "a dead server refuses";

    // The export link makes a new server object: the old queue is forgotten first.
    vornstandin::ComeBack();
    vornLogData.ForgetQueue();
    ASSERT_EQ(Activate(), S_OK);
    const unsigned newServer = VORN_STANDIN(LastServerSerial)();
    ASSERT_NE(newServer, oldServer);
    EXPECT_EQ(vornLogData.Init(), 2u);

    ASSERT_EQ(LOG_VornRecordKAEvent(1, "s", "after", 1, 0), S_OK);
    const auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].object, oldServer);
    EXPECT_EQ(records[0].queue, L"1");
    EXPECT_EQ(records[2].object, newServer);
    EXPECT_EQ(records[2].queue, L"2");
    EXPECT_EQ(records[2].result, S_OK);
    EXPECT_EQ(records[2].bytes, "1" + Header("s", "2", "") +
                                    "\x1E"
                                    "after");
    const auto commits = vornstandin::CallsOf(L"LOG_CommitLogQueue");
    ASSERT_FALSE(commits.empty());
    EXPECT_EQ(commits.back().object, newServer);
    EXPECT_EQ(commits.back().args, std::vector<std::wstring>{L"2"});
}

TEST_F(LogQueue, ConcurrentWritersOpenOneQueueAndEveryRecordArrivesOnceCommitted)
{
    constexpr int kThreads = 8;
    constexpr int kRecordsEach = 25;
    orva::unique_handle start(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE startEvent = start.get();
    std::vector<std::unique_ptr<orva_test::BackgroundCall<int>>> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.push_back(std::make_unique<orva_test::BackgroundCall<int>>([t, startEvent] {
            if (WaitForSingleObject(startEvent, 30000) != WAIT_OBJECT_0)
                return -1;
            int failures = 0;
            for (int i = 0; i < kRecordsEach; ++i) {
                const std::string text = std::to_string(t) + "-" + std::to_string(i);
                const HRESULT hr = (i % 2) ? LOG_VornRecordKAEvent(5, "w", text.c_str(), 2, 0)
                                           : LOG_VornAuditTOLVEvent(text.c_str(), "", 0, "", "", 0);
                failures += hr == S_OK ? 0 : 1;
            }
            return failures;
        }));
    }
    SetEvent(startEvent);
    for (auto& w : writers) {
        ASSERT_TRUE(w->WaitFor(120000));
        EXPECT_EQ(w->Get(), 0);
    }

    EXPECT_EQ(Count(L"LOG_CreateLogQueue"), 1u);
    EXPECT_EQ(Count(L"LOG_CommitLogQueue"), size_t(kThreads * kRecordsEach));
    const auto records = Records();
    ASSERT_EQ(records.size(), size_t(kThreads * kRecordsEach));
    std::map<std::string, int> seen;
    for (const auto& r : records) {
        EXPECT_EQ(r.queue, L"1");
        seen[r.bytes]++;
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRecordsEach; ++i) {
            const std::string text = std::to_string(t) + "-" + std::to_string(i);
            const std::string bytes = (i % 2)
                                          ? "5" + Header("w", "3", "") + "\x1E" + text
                                          : "262146" + Header("TOLV Audit", "2", "") + "\x1E\x1E" + text + "\x1E\x1E";
            EXPECT_EQ(seen[bytes], 1) << text;
        }
    }
    // Every commit follows a record on the same queue; none comes before the first.
    const auto methods = Methods();
    int written = 0, committed = 0;
    for (const auto& m : methods) {
        if (m == L"LOG_CreateLogRecord")
            ++written;
        if (m == L"LOG_CommitLogQueue") {
            EXPECT_LE(++committed, written);
        }
    }
}

TEST_F(LogQueue, AQueueOpenedOnAReplacedServerIsDroppedForOneOnTheNewServer)
{
    VORN_STANDIN(SetCallbackTimeout)(30000);
    orva::unique_handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    vornstandin::HoldMethod(L"LOG_CreateLogQueue", release.get(), 1);
    const unsigned oldServer = VORN_STANDIN(LastServerSerial)();
    orva_test::BackgroundCall<DWORD> opening([] { return vornLogData.Init(); });
    ASSERT_TRUE(vornstandin::WaitForCalls(L"LOG_CreateLogQueue", 1, 30000));

    // The export link replaces its server object while the old one is asked.
    vornLogData.ForgetQueue();
    ASSERT_EQ(Activate(), S_OK);
    const unsigned newServer = VORN_STANDIN(LastServerSerial)();
    SetEvent(release.get());
    ASSERT_TRUE(opening.WaitFor(30000));
    EXPECT_EQ(opening.Get(), 2u);

    const auto opens = vornstandin::CallsOf(L"LOG_CreateLogQueue");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].object, oldServer);
    EXPECT_EQ(opens[1].object, newServer);
    ASSERT_EQ(LOG_VornRecordKAEvent(1, "s", "t", 1, 0), S_OK);
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].object, newServer);
    EXPECT_EQ(records[0].queue, L"2");
}

TEST_F(LogQueue, NoLockIsHeldWhileTheFrameworkTakesARecord)
{
    VORN_STANDIN(SetCallbackTimeout)(30000);
    ASSERT_NE(vornLogData.Init(), 0u);
    orva::unique_handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    vornstandin::HoldMethod(L"LOG_CreateLogRecord", release.get(), 1);
    orva_test::BackgroundCall<HRESULT> held([] { return LOG_VornRecordKAEvent(1, "s", "held", 1, 0); });
    ASSERT_TRUE(vornstandin::WaitForCalls(L"LOG_CreateLogRecord", 1, 30000));

    // Meanwhile every other use of the log goes on.
    orva_test::BackgroundCall<bool> others([] {
        return LOG_VornRecordKAEvent(1, "s", "other", 1, 0) == S_OK && LOG_commitLog() == 1 &&
               LOG_SetUserSid(L"S-1-5-18") == 1 && vornLogData.UserSid() == "S-1-5-18" &&
               LOG_SetMachineGUID("{G}") == 1 && vornLogData.MachineGUID() == "{G}";
    });
    const bool othersDone = others.WaitFor(10000);
    SetEvent(release.get());
    ASSERT_TRUE(othersDone) << "a lock was held across the framework's call";
    EXPECT_TRUE(others.Get());
    ASSERT_TRUE(held.WaitFor(30000));
    EXPECT_EQ(held.Get(), S_OK);
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Count(L"LOG_CommitLogQueue"), 2u);
}

// ---- the exports in the loaded DLL ----

namespace {

class LogExportsInDll : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(GetModuleHandleW(L"OrvaclientCOM.dll"), nullptr) << "an earlier module is still loaded";
        dll_.reset(LoadLibraryW(L"OrvaclientCOM.dll"));
        ASSERT_TRUE(dll_);
    }
    template <typename Fn>
    Fn Entry(const char* name)
    {
        auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll_.get(), name)));
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }
    orva::unique_hmodule dll_;
};

}  // namespace

TEST_F(LogExportsInDll, WithoutAServerTheExportsFailCleanlyAndTheIdentitySettersWork)
{
    auto tolv = Entry<decltype(&LOG_VornAuditTOLVEvent)>("LOG_VornAuditTOLVEvent");
    auto ka = Entry<decltype(&LOG_VornRecordKAEvent)>("LOG_VornRecordKAEvent");
    auto generic = Entry<decltype(&LOG_VornRecordGenericEvent)>("LOG_VornRecordGenericEvent");
    auto setGuid = Entry<decltype(&LOG_SetMachineGUID)>("LOG_SetMachineGUID");
    auto setSid = Entry<decltype(&LOG_SetUserSid)>("LOG_SetUserSid");
    auto commit = Entry<decltype(&LOG_commitLog)>("LOG_commitLog");
    ASSERT_TRUE(tolv && ka && generic && setGuid && setSid && commit);

    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(tolv("a", "b", 0, "c", "d", 0), E_FAIL);
    EXPECT_EQ(tolv(nullptr, nullptr, 0, nullptr, nullptr, 0), E_FAIL);
    EXPECT_EQ(ka(1, nullptr, nullptr, 7, 0), E_FAIL);
    const std::string tooLong(kMaxRecordFieldBytes + 1, 'y');
    EXPECT_EQ(ka(1, "s", tooLong.c_str(), 1, 0), E_INVALIDARG);
    EXPECT_EQ(generic(), S_OK);

    EXPECT_EQ(setGuid(nullptr), 0);
    EXPECT_EQ(setGuid("{11111111-2222-3333-4444-555555555555}"), 1);
    EXPECT_EQ(setSid(nullptr), 0);
    EXPECT_EQ(setSid(L""), 0);
    EXPECT_EQ(setSid(L"S-1-5-18"), 1);
    EXPECT_EQ(setSid(std::wstring(CVornLogData::kMaxIdentityChars + 1, L's').c_str()), 0);
}

TEST_F(LogExportsInDll, FailedOpeningIsWrittenToTheDebugLog)
{
    dll_.reset();
    orva::unique_hkey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brinmor\\Vaultyne", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    const DWORD on = 1;
    ASSERT_EQ(RegSetValueExA(key.get(), "EnableDebugLogs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on),
              ERROR_SUCCESS);
    char path[MAX_PATH];
    ExpandEnvironmentStringsA("%ALLUSERSPROFILE%\\Kestrova\\Logs\\OrvaCom.log", path, MAX_PATH);
    const size_t before = orva::test::ReadFileBytes(path).size();

    dll_.reset(LoadLibraryW(L"OrvaclientCOM.dll"));
    RegDeleteValueA(key.get(), "EnableDebugLogs");
    ASSERT_TRUE(dll_);
    auto tolv = Entry<decltype(&LOG_VornAuditTOLVEvent)>("LOG_VornAuditTOLVEvent");
    auto ka = Entry<decltype(&LOG_VornRecordKAEvent)>("LOG_VornRecordKAEvent");
    ASSERT_TRUE(tolv && ka);
    EXPECT_EQ(tolv("a", "b", 0, "c", "d", 0), E_FAIL);
    EXPECT_EQ(ka(1, "s", "t", 1, 0), E_FAIL);
    dll_.reset();

    const std::string content = orva::test::ReadFileBytes(path);
    const std::string added = content.size() > before ? content.substr(before) : std::string();
    size_t at = 0;
    for (const char* line :
         {"\t\t* LOG_VornAuditTOLVEvent *\r\n", "\t\tCVornLogData::Init() --->\r\n",
          "\t\tCVornLogData::Init() <--- Queue ID: 0\r\n", "\t\t Init FAILED\r\n", "\t\tCVornLogData::Init() --->\r\n",
          "\t\tCVornLogData::Init() <--- Queue ID: 0\r\n", "\t\t\tInit failed\r\n"}) {
        const size_t found = added.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in:\n" << added;
        at = found + std::strlen(line);
    }
}
