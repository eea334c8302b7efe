/*
 * Runs log statements and checks what reaches the logger: text, level, source location and thread,
 * or that nothing is written. A test that looks at entries first puts up a LogCapture, then runs
 * its statements and picks out its own entries by the function name they carry. The case tables
 * hold statements as callables, so nothing is logged before the capture is up. Threads share one
 * "vorn" logger, so a test that changes its level has to put it back. What a thread asks of the
 * library is checked on a separate thread, since the test's own may already have its logger.
 */
#include "vornadaptor/vornlog.h"

#include "support/background_call.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

using orva_test::LogCapture;
using orva_test::Utf8;

namespace {

// The key that ties entries to these tests: Here puts it in the source location, VORN_LOG gets it
// as an argument, and EntriesOf and MessagesOf filter by it.
const char* const kFunction = "VornLogTest::Statement";

spdlog::source_loc Here(int line)
{
    return {"vornlog_test.cpp", line, kFunction};
}

// Looks the logger up on the calling thread each time, so a lambda that calls it uses the logger
// of the thread it runs on. The pointer is borrowed and adds no reference.
spdlog::logger* ThreadLogger()
{
    return GetThreadLogger().logger.get();
}

// Runs body on a background thread and waits up to 20 seconds, so body may use the caller's locals
// by reference. A failed ASSERT leaves only this helper; the calling test goes on to its own
// checks.
void OnFreshThread(const std::function<void()>& body)
{
    orva_test::BackgroundCall<bool> call([&] {
        body();
        // BackgroundCall<bool> needs a result; the value is not looked at, only whether the call
        // finished in time.
        return true;
    });
    ASSERT_TRUE(call.WaitFor(20000));
}

// One statement and the text it must produce. The expected text is UTF-8 even where the format is
// wide.
struct ShapeCase {
    const char* name;
    std::function<void()> statement;
    std::string expected;
};

class VornLogShapes : public testing::TestWithParam<ShapeCase> {};

// Used only for its address, in the %p test.
int marker = 0;

// Each row pins one printf rule. Under %s a narrow format is given narrow text and a wide format
// wide text. 4294967295 would come out as -1 if it were taken as signed. %5x pads 1a2 with two
// blanks. In %*.*s the arguments 3, 3 are width and precision, so "abcdef" is cut to "abc" before
// the second %s adds "...". Arguments left over are ignored, and wide characters outside ASCII
// arrive as UTF-8 bytes.
const ShapeCase kShapes[] = {
    {"NoArgument", [] { LogFormatted(ThreadLogger(), LogInfo, Here(1), L"Called"); }, "Called"},
    {"NarrowText", [] { LogFormatted(ThreadLogger(), LogError, Here(1), "std::exception occured %s", "bad"); },
     "std::exception occured bad"},
    {"WideText", [] { LogFormatted(ThreadLogger(), LogDebug, Here(1), L"Policy parsed - %s", L"<file/>"); },
     "Policy parsed - <file/>"},
    {"SignedInteger", [] { LogFormatted(ThreadLogger(), LogInfo, Here(1), "Called, refCount=%d", -3); },
     "Called, refCount=-3"},
    {"UnsignedInteger", [] { LogFormatted(ThreadLogger(), LogInfo, Here(1), L"Sleep %u ms", 4294967295u); },
     "Sleep 4294967295 ms"},
    {"HresultHex",
     [] { LogFormatted(ThreadLogger(), LogError, Here(1), "CAtlException occured hr=0x%x", HRESULT(0x80580005)); },
     "CAtlException occured hr=0x80580005"},
    {"HresultPadded", [] { LogFormatted(ThreadLogger(), LogError, Here(1), L"call failed, hr: 0x%08x", HRESULT(0x5)); },
     "call failed, hr: 0x00000005"},
    {"FieldWidthHex", [] { LogFormatted(ThreadLogger(), LogInfo, Here(1), L"TID=%5x", 0x1a2u); }, "TID=  1a2"},
    {"Signed64", [] { LogFormatted(ThreadLogger(), LogInfo, Here(1), L"Wakeup %lld ms", -9000000000LL); },
     "Wakeup -9000000000 ms"},
    {"UnsignedLong", [] { LogFormatted(ThreadLogger(), LogInfo, Here(1), L"OpType: %lu", DWORD(4000000000u)); },
     "OpType: 4000000000"},
    {"Mixed",
     [] { LogFormatted(ThreadLogger(), LogInfo, Here(1), L"Op: %s, type: %lu, content: %s", L"g", DWORD(7), L"c"); },
     "Op: g, type: 7, content: c"},
    {"HresultAndBooleans",
     [] { LogFormatted(ThreadLogger(), LogDebug, Here(1), L"hr=0x%08x %d %d", HRESULT(1), true, false); },
     "hr=0x00000001 1 0"},
    {"WidthPrecisionText",
     [] { LogFormatted(ThreadLogger(), LogDebug, Here(1), L"data %*.*s%s", 3, 3, L"abcdef", L"..."); }, "data abc..."},
    {"StdString", [] { LogFormatted(ThreadLogger(), LogInfo, Here(1), L"%s", std::wstring(L"w")); }, "w"},
    {"FewerConversionsThanArguments",
     [] { LogFormatted(ThreadLogger(), LogInfo, Here(1), L"no conversion", 42, L"extra"); }, "no conversion"},
    {"WideNonAscii", [] { LogFormatted(ThreadLogger(), LogInfo, Here(1), L"%s \u00e9\u20ac", L"\u65e5\u672c"); },
     "\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9\xe2\x82\xac"},
};

TEST_P(VornLogShapes, FormatsWithPrintfRules)
{
    LogCapture log;
    GetParam().statement();
    auto messages = log.MessagesOf(kFunction);
    // ASSERT rather than EXPECT: messages[0] must not be read when nothing was logged.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], GetParam().expected);
}

// The case name becomes the last part of the test's name, so it has to be unique in the table and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, VornLogShapes, testing::ValuesIn(kShapes),
                         [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(VornLog, PointerIsPrintedAsAddress)
{
    LogCapture log;
    LogFormatted(ThreadLogger(), LogInfo, Here(1), "Going to destruct this=%p", &marker);
    auto messages = log.MessagesOf(kFunction);
    ASSERT_EQ(messages.size(), 1u);
    char hex[32];
    // Only the digits are searched for, so leading zeros or a prefix in the entry do not matter.
    // Letter case does: %x gives lower-case digits.
    wsprintfA(hex, "%x", reinterpret_cast<UINT_PTR>(&marker));
    EXPECT_NE(messages[0].find(hex), std::string::npos) << messages[0];
}

TEST(VornLog, EntryCarriesLoggerNameLevelAndSourceLocation)
{
    LogCapture log;
    VORN_LOG(LogWarn, kFunction, L"Called, Not implemented");
    // Has to stay on the line right after the VORN_LOG statement, whose line number it works out.
    int line = __LINE__ - 1;
    auto entries = log.EntriesOf(kFunction);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].logger, "vorn");
    EXPECT_EQ(entries[0].level, LogWarn);
    EXPECT_EQ(entries[0].file, "vornlog_test.cpp");
    EXPECT_EQ(entries[0].line, line);
    EXPECT_EQ(entries[0].threadId, GetCurrentThreadId());
}

struct BrokenFormatCase {
    const char* name;
    std::function<void()> statement;
};

class VornLogBrokenFormats : public testing::TestWithParam<BrokenFormatCase> {};

const BrokenFormatCase kBroken[] = {
    {"RejectedConversion", [] { LogFormatted(ThreadLogger(), LogInfo, Here(77), "value %y", 1); }},
    {"MoreConversionsThanArguments", [] { LogFormatted(ThreadLogger(), LogInfo, Here(77), "%s and %d", "one"); }},
    {"WideMoreConversionsThanArguments", [] { LogFormatted(ThreadLogger(), LogDebug, Here(77), L"%s %s", L"a"); }},
};

// The failed statement still leaves one entry under its own function name, raised to LogError
// though the statements were info or debug, and naming the place of the statement.
TEST_P(VornLogBrokenFormats, WriteOneErrorEntryInstead)
{
    LogCapture log;
    GetParam().statement();
    auto entries = log.EntriesOf(kFunction);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogError);
    const std::string prefix = "vornlog_test.cpp:77 failed to write log - ex: ";
    EXPECT_EQ(entries[0].message.compare(0, prefix.size(), prefix), 0) << entries[0].message;
    // A reason has to follow the prefix; its wording is left open.
    EXPECT_GT(entries[0].message.size(), prefix.size());
}

INSTANTIATE_TEST_SUITE_P(Formats, VornLogBrokenFormats, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<BrokenFormatCase>& info) {
                             return std::string(info.param.name);
                         });

// Restores the level of the shared "vorn" logger.
class VornLogLevel : public testing::Test {
protected:
    // Runs after a failed assertion too. It sets trace rather than a remembered level, so the
    // debug entries other tests expect get through.
    void TearDown() override { ThreadLogger()->set_level(spdlog::level::trace); }
};

// With the level at info, both debug statements must vanish before their arguments are formatted.
// Comparing the whole list also shows that no error entry was added.
TEST_F(VornLogLevel, StatementBelowTheLoggersLevelIsNeitherFormattedNorWritten)
{
    LogCapture log;
    ThreadLogger()->set_level(spdlog::level::info);
    // Formatting this one would write an error entry.
    LogFormatted(ThreadLogger(), LogDebug, Here(1), "value %y", 1);
    LogFormatted(ThreadLogger(), LogDebug, Here(1), L"debug");
    LogFormatted(ThreadLogger(), LogInfo, Here(1), L"info");
    EXPECT_EQ(log.MessagesOf(kFunction), std::vector<std::string>{"info"});
}

TEST_F(VornLogLevel, LevelChangeTakesEffectAtOnceOnOtherThreads)
{
    ThreadLogger();  // the library's logger object is shared by every thread
    LogCapture log;
    ThreadLogger()->set_level(spdlog::level::err);
    // The lambda calls ThreadLogger itself, so the level set above is seen through the logger the
    // new thread obtained, not through a pointer handed over.
    OnFreshThread([] {
        LogFormatted(ThreadLogger(), LogWarn, Here(1), L"warn");
        LogFormatted(ThreadLogger(), LogError, Here(1), L"error");
    });
    EXPECT_EQ(log.MessagesOf(kFunction), std::vector<std::string>{"error"});
}

TEST(VornLog, NullLoggerIsSilent)
{
    LogCapture log;
    LogFormatted(nullptr, LogError, Here(1), "value %y", 1);
    LogFormatted(nullptr, LogError, Here(1), L"text %s", L"x");
    // Looks at all entries, not just those of kFunction, so a complaint logged under another name
    // would show as well.
    EXPECT_TRUE(log.Entries().empty());
}

struct RefusalCase {
    const char* name;
    ScrivelTestMode mode;
};

class VornLogRefusingLibrary : public testing::TestWithParam<RefusalCase> {};

// A refusal is remembered like a logger: three statements and one direct GetThreadLogger make four
// lookups on the thread, yet the library is asked once.
TEST_P(VornLogRefusingLibrary, ThreadLogsNothingAndAsksOnce)
{
    LogCapture log;
    long callsBefore = 0;
    long callsAfter = 0;
    // Starts as true so that the check below fails if the body never ran.
    bool hasLogger = true;
    {
        // Must be in force before the new thread's first statement, because that is when the
        // library is asked.
        scrivel_test::ScopedMode refuse(GetParam().mode);
        OnFreshThread([&] {
            callsBefore = ScrivelTest_GetLoggerCalls();
            for (int i = 0; i < 3; ++i)
                VORN_LOG(LogError, kFunction, L"statement %d", i);
            hasLogger = GetThreadLogger().logger != nullptr;
            callsAfter = ScrivelTest_GetLoggerCalls();
        });
    }
    EXPECT_FALSE(hasLogger);
    EXPECT_EQ(callsAfter - callsBefore, 1);
    EXPECT_TRUE(log.EntriesOf(kFunction).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, VornLogRefusingLibrary,
                         testing::Values(RefusalCase{"EmptyPointer", ScrivelTestModeEmpty},
                                         RefusalCase{"ThrowsStdException", ScrivelTestModeThrowStd},
                                         RefusalCase{"ThrowsOther", ScrivelTestModeThrowOther}),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Counts references to show ownership: if the count is 3 before, it must be 4 while the thread
// runs and 3 again afterwards, even though the thread logs twice.
TEST(VornLog, EachThreadAsksOnceAndReleasesItsLoggerWhenItEnds)
{
    auto shared = Scrivel_spdlog::setup::v1::getLogger("vorn");
    long before = shared.use_count();
    long whileRunning = 0;
    long calls = 0;
    OnFreshThread([&] {
        long first = ScrivelTest_GetLoggerCalls();
        VORN_LOG(LogTrace, kFunction, L"one");
        VORN_LOG(LogTrace, kFunction, L"two");
        calls = ScrivelTest_GetLoggerCalls() - first;
        // Read inside the body, while the thread still holds its reference.
        whileRunning = shared.use_count();
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(whileRunning, before + 1);
    EXPECT_EQ(shared.use_count(), before);
}

// The format here uses {} placeholders, not printf conversions. An empty logger pointer drops the
// statement, so only the first message is left.
TEST(VornLogPreformatted, HandsTheArgumentToTheLoggersFormat)
{
    LogCapture log;
    LogPreformatted(LogInfo, "{}", GetThreadLogger().logger, Here(5), std::string("ready message"));
    LogPreformatted(LogInfo, "{}", std::shared_ptr<spdlog::logger>(), Here(5), std::string("dropped"));
    EXPECT_EQ(log.MessagesOf(kFunction), std::vector<std::string>{"ready message"});
}

TEST_F(VornLogLevel, PreformattedBelowLevelIsDropped)
{
    LogCapture log;
    ThreadLogger()->set_level(spdlog::level::warn);
    // Two placeholders but one argument: formatting could not succeed, so an empty result shows
    // that the level was checked first.
    LogPreformatted(LogInfo, "{} {}", GetThreadLogger().logger, Here(9), 1);
    EXPECT_TRUE(log.EntriesOf(kFunction).empty());
}

// The stand-in's file sink, which the demo uses to show the adaptor's log.
TEST(ScrivelStandIn, WritesEachLoggerToAFileInTheNamedFolder)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its path with a backslash, so the folder name follows directly. The
    // process id keeps runs at the same time apart.
    std::wstring folder = std::wstring(temp) + L"scrivel-test-" + std::to_wstring(GetCurrentProcessId());
    std::string name = "filetest";
    SetEnvironmentVariableW(L"SCRIVEL_LOG_DIR", folder.c_str());
    auto logger = Scrivel_spdlog::setup::v1::getLogger(name);
    // Passing null removes the variable again, so the folder must have been taken up while the
    // logger was being made.
    SetEnvironmentVariableW(L"SCRIVEL_LOG_DIR", nullptr);
    ASSERT_TRUE(logger);
    LogFormatted(logger.get(), LogInfo, Here(3), L"to the file \u00e9");
    std::wstring path = folder + L"\\filetest.log";
    std::string content;
    {
        // The logger is still alive here, so the entry must already be in the file and the file
        // must allow a second reader.
        FILE* f = _wfopen(path.c_str(), L"rb");
        ASSERT_NE(f, nullptr);
        char buffer[4096];
        size_t n = fread(buffer, 1, sizeof buffer, f);
        content.assign(buffer, n);
        fclose(f);
    }
    EXPECT_NE(content.find("to the file \xc3\xa9"), std::string::npos) << content;
    EXPECT_NE(content.find("vornlog_test.cpp:3"), std::string::npos) << content;
    // Order matters: the test's reference and then the library's go first so that the log file can
    // be closed. Only then can it be deleted, and RemoveDirectoryW takes only an empty folder.
    logger.reset();
    ScrivelTest_ForgetLogger(name.c_str());
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_TRUE(RemoveDirectoryW(folder.c_str()));
}

}  // namespace
