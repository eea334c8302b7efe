#include "common/debuglogfile.h"
#include "support/environment.h"
#include "support/test_files.h"
#include "support/wait_until.h"
#include "support/write_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using orva::test::FileExists;
using orva::test::FileSize;
using orva::test::ReadFileBytes;
using orva::test::TempFolder;
using orva::test::TestRegistryKey;

namespace {

constexpr char kTestKeys[] = "Software\\OrvaTest";

std::string ThreadPrefix()
{
    char text[32];
    // Pads to at least four hex digits: id 0x1c reads "TID=0x001c", longer ids are printed in
    // full. It has to be called on the thread that writes the log.
    std::snprintf(text, sizeof text, "TID=0x%4.4lx\t\t", GetCurrentThreadId());
    return text;
}

std::string ReplaceMarks(const std::string& pattern, const std::string& prefix)
{
    std::string out;
    // Goes through the pattern by its length, so an embedded NUL is copied like any other
    // character.
    for (char c : pattern) {
        if (c == '|')
            out += prefix;
        else
            out += c;
    }
    return out;
}

// The text depends on the user's locale and changes with each second, so a test compares with a
// value taken before and one taken after the write.
std::string DateTimeNow()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char date[80] = {}, time[80] = {};
    GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &now, nullptr, date, sizeof date);
    GetTimeFormatA(LOCALE_USER_DEFAULT, TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT, &now, nullptr, time, sizeof time);
    return std::string(date) + " " + time + " \t";
}

// Grows (or shrinks) a file to bytes without writing them.
void SetFileSize(const std::string& path, LONGLONG bytes)
{
    orva::unique_file file(
        CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file);
    LARGE_INTEGER size;
    size.QuadPart = bytes;
    // SetEndOfFile cuts or extends at the current file pointer, so the move has to come first.
    ASSERT_TRUE(SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file.get()));
}

std::string FileTail(const std::string& path, int bytes)
{
    // Write sharing is needed because the log may still have the file open for writing.
    orva::unique_file file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    if (!file)
        return "";
    LARGE_INTEGER back;
    back.QuadPart = -bytes;
    // In a file shorter than bytes this move fails and the pointer stays at the start, so the read
    // returns the whole file.
    SetFilePointerEx(file.get(), back, nullptr, FILE_END);
    std::string tail(bytes, '\0');
    DWORD got = 0;
    ReadFile(file.get(), &tail[0], bytes, &got, nullptr);
    // Cut to what was really read, so a short file does not leave NULs at the end of the result.
    tail.resize(got);
    return tail;
}

class LogTest : public ::testing::Test {
protected:
    bool OpenWith(DWORD flags)
    {
        // Flags go in before Open, as kTruncateOnOpen takes effect while the file is being opened.
        log_.SetFlags(flags);
        // No registry switch means the log is on, and no mutex name means the file is not shared
        // with another log.
        return log_.Open(nullptr, path_.c_str(), nullptr);
    }
    std::string Content() const { return ReadFileBytes(path_); }

    // The order of the members matters: path_ is built from folder_, and log_ comes last so that
    // it is destroyed before the folder.
    TempFolder folder_{"orvalog"};
    std::string path_ = folder_ / "test.log";
    DebugLogFile log_;
};

}  // namespace

// The pieces are written one after the other, so a case can also show how a line continues across
// calls.
struct SplitCase {
    std::vector<std::string> writes;
    std::string expected;  // '|' stands for the line prefix
};

// Takes the parameters through WithParamInterface, because LogTest already brings the
// ::testing::Test base.
class DebugLogLines : public LogTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(DebugLogLines, EveryLineStartsWithThePrefixAndEndsInCrLf)
{
    // The thread id stays the same for the whole test, so the expected text can be compared
    // exactly.
    ASSERT_TRUE(OpenWith(DebugLogFile::kPrefixThreadId));
    // Passes pointer and size, so a text with a NUL inside reaches the log in full.
    for (const std::string& text : GetParam().writes)
        log_.Write(text.data(), static_cast<int>(text.size()), true);
    EXPECT_EQ(Content(), ReplaceMarks(GetParam().expected, ThreadPrefix()));
}

// A CR and an LF next to each other are one break in either order, while "\r\r" is two. So
// "a\n\r\nb" splits into the pair "\n\r" and a single "\n", which gives one empty line. The prefix
// is written when a line gets its first output, so "abc" and "def\n" share one prefix and an empty
// write adds none.
INSTANTIATE_TEST_SUITE_P(
    Breaks, DebugLogLines,
    ::testing::Values(SplitCase{{"one\ntwo\n"}, "|one\r\n|two\r\n"}, SplitCase{{"a\r\nb"}, "|a\r\n|b"},
                      SplitCase{{"a\n\rb"}, "|a\r\n|b"}, SplitCase{{"a\nb"}, "|a\r\n|b"},
                      SplitCase{{"a\rb"}, "|a\r\n|b"}, SplitCase{{"a\r\rb"}, "|a\r\n|\r\n|b"},
                      SplitCase{{"a\n\r\nb"}, "|a\r\n|\r\n|b"}, SplitCase{{"\n"}, "|\r\n"},
                      SplitCase{{"abc", "def\n"}, "|abcdef\r\n"}, SplitCase{{"x\ny", "z"}, "|x\r\n|yz"},
                      SplitCase{{"line\n", "", "next\n"}, "|line\r\n|next\r\n"},
                      // From a NUL on, the rest goes out as it is.
                      SplitCase{{std::string("a\nb\0c\nd", 7)}, std::string("|a\r\n|b\0c\nd", 10)}));

TEST_F(LogTest, NullOrEmptyWritesNothingNotEvenAPrefix)
{
    // Prefixes are on, so that one written ahead of an empty text would show in the file size.
    ASSERT_TRUE(OpenWith(DebugLogFile::kPrefixDate | DebugLogFile::kPrefixThreadId));
    log_.Write(nullptr, 5, true);
    log_.Write("abc", 0, true);
    log_.Write("abc", -1, true);
    log_ << static_cast<const char*>(nullptr) << static_cast<const wchar_t*>(nullptr) << L"" << "";
    // The format string is not empty but its result is, and that must count as nothing to write.
    log_.Printf("%s", "");
    EXPECT_EQ(FileSize(path_), 0);
}

TEST_F(LogTest, DefaultLineIsDateTimeThreadIdAndTwoTabs)
{
    ASSERT_TRUE(OpenWith(DebugLogFile::kPrefixDate | DebugLogFile::kPrefixThreadId));
    // The clock may move on to the next second during the write. Each line may therefore match
    // either of the two times.
    const std::string before = DateTimeNow();
    log_.Write("one\ntwo\n", 8, true);
    const std::string after = DateTimeNow();

    const std::string content = Content();
    const std::string tid = ThreadPrefix();
    std::vector<std::string> lines;
    // Splits at CR LF and steps over both characters. A last line without its break stops the test
    // here.
    for (size_t at = 0; at < content.size();) {
        const size_t end = content.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(content.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 2u);
    const char* words[] = {"one", "two"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(lines[i] == before + tid + words[i] || lines[i] == after + tid + words[i]) << lines[i];
    }
}

// Either expected or pattern is used. The function runs inside the test body, not when the suite
// is set up; the pattern is for parts that change from run to run.
struct PrefixCase {
    DWORD flags;
    std::function<std::string()> expected;  // empty function: checked by pattern
    const char* pattern;
};

class DebugLogPrefix : public LogTest, public ::testing::WithParamInterface<PrefixCase> {};

std::string ModuleTag()
{
    char name[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, name, MAX_PATH);
    // Keeps what follows the last backslash, so "C:\dir\tests.exe" gives "tests.exe".
    const char* slash = std::strrchr(name, '\\');
    return slash ? slash + 1 : name;
}

std::string Pid()
{
    char text[32];
    std::snprintf(text, sizeof text, "PID=0x%4.4lx\t", GetCurrentProcessId());
    return text;
}

TEST_P(DebugLogPrefix, PartsInTheirOrder)
{
    ASSERT_TRUE(OpenWith(GetParam().flags));
    log_.Write("text\n", 5, true);
    const std::string content = Content();
    // A std::function without a target converts to false, which selects the pattern.
    if (GetParam().expected) {
        EXPECT_EQ(content, GetParam().expected() + "text\r\n");
    } else {
        EXPECT_TRUE(std::regex_match(content, std::regex(GetParam().pattern))) << content;
    }
}

// Each part ends in a tab and one more tab closes the prefix: the module name alone is followed by
// two, while no part at all gives no tab. The order is date and time, elapsed time, module,
// process and thread, whichever flags are set. The elapsed pattern allows one digit before the
// point, so it holds for times below ten seconds.
INSTANTIATE_TEST_SUITE_P(
    Flags, DebugLogPrefix,
    ::testing::Values(
        PrefixCase{0, [] { return std::string(); }, nullptr},
        PrefixCase{DebugLogFile::kPrefixThreadId, [] { return ThreadPrefix(); }, nullptr},
        PrefixCase{DebugLogFile::kPrefixProcessId, [] { return Pid() + "\t"; }, nullptr},
        PrefixCase{DebugLogFile::kPrefixModuleTag, [] { return ModuleTag() + "\t\t"; }, nullptr},
        PrefixCase{DebugLogFile::kPrefixModuleTag | DebugLogFile::kPrefixProcessId | DebugLogFile::kPrefixThreadId,
                   [] { return ModuleTag() + "\t" + Pid() + ThreadPrefix(); }, nullptr},
        // Bits above the low byte add no tab of their own.
        PrefixCase{DebugLogFile::kTruncateOnOpen, [] { return std::string(); }, nullptr},
        PrefixCase{DebugLogFile::kPrefixElapsed, {}, R"(   \d\.\d\ds\t\ttext\r\n)"},
        PrefixCase{0x1F, {}, R"([^\t]+ \t   \d\.\d\ds\t[^\t]+\tPID=0x[0-9a-f]{4,}\tTID=0x[0-9a-f]{4,}\t\ttext\r\n)"}));

TEST_F(LogTest, PrintfWritesAtMost4095Characters)
{
    ASSERT_TRUE(OpenWith(0));
    // Longer than the limit and without a line break, so the next Printf must carry on in the same
    // line, directly behind character 4095.
    const std::string text(5000, 'x');
    log_.Printf("%s", text.c_str());
    EXPECT_EQ(Content(), text.substr(0, 4095));
    log_.Printf(" %d-%s\n", 42, "end");
    EXPECT_EQ(Content(), text.substr(0, 4095) + " 42-end\r\n");
}

TEST_F(LogTest, PrintfWhoseFormattingFailsWritesNoNulBytes)
{
    ASSERT_TRUE(OpenWith(0));
    // The C runtime cannot convert this character in its default locale and
    // gives up part way with a negative result.
    log_.Printf("before %ls after", L"\x20AC");
    const std::string content = Content();
    // A negative formatting result must not be used as a length, and the rest of the buffer must
    // not reach the file.
    EXPECT_EQ(content.find('\0'), std::string::npos) << content.size() << " bytes";
    // What was converted before the failure is still logged, so a bad argument does not lose the
    // whole message.
    EXPECT_EQ(content.substr(0, 6), "before");
    EXPECT_LT(content.size(), 100u);
}

TEST_F(LogTest, StreamWriters)
{
    ASSERT_TRUE(OpenWith(0));
    // Numbers, narrow and wide text go into one line, and the "\n" becomes CR LF here as in Write.
    // The last number is the largest int.
    log_ << "n=" << 42 << " m=" << -7 << L" wide" << "\n" << 2147483647;
    EXPECT_EQ(Content(), "n=42 m=-7 wide\r\n2147483647");
}

TEST_F(LogTest, DisabledLogDoesNothing)
{
    // A log that was never opened must accept all kinds of writes without a file behind it.
    DebugLogFile never;
    never.Printf("%s", "text");
    never << "text";
    never.Write("text", 4, true);
    EXPECT_FALSE(never.IsEnabled());

    ASSERT_TRUE(OpenWith(0));
    TestRegistryKey key(HKEY_CURRENT_USER, kTestKeys);
    key.SetDword("Enable", 0);
    // The log is open at this point. A switch that reads 0 must turn it off and close its file,
    // not merely make Open return false.
    EXPECT_FALSE(log_.Open(("HKCU\\" + key.subkey() + "\\Enable").c_str(), path_.c_str(), nullptr));
    log_ << "ignored";
    EXPECT_EQ(FileSize(path_), 0);
    // The deletion fails while a handle without delete sharing is open, so it shows whether the
    // file was let go.
    EXPECT_TRUE(DeleteFileA(path_.c_str())) << "the disabled log still holds its file";
}

TEST_F(LogTest, WritersKeepTheCallersLastError)
{
    // The prefixes are on because building them takes further system calls, which could change the
    // error code.
    ASSERT_TRUE(OpenWith(DebugLogFile::kPrefixDate | DebugLogFile::kPrefixThreadId));
    const std::vector<std::function<void()>> writers = {
        [this] { log_.Write("write\n", 6, true); },
        [this] { log_.Printf("printf %d\n", 1); },
        [this] { log_ << L"wide\n"; },
        [this] { log_ << "narrow\n"; },
        [this] { log_ << 5; },
    };
    for (size_t i = 0; i < writers.size(); ++i) {
        // A different value for each writer, so a code left over from the previous round cannot
        // pass the check.
        SetLastError(0xDEAD0000 + static_cast<DWORD>(i));
        writers[i]();
        EXPECT_EQ(GetLastError(), 0xDEAD0000 + static_cast<DWORD>(i)) << "writer " << i;
    }
}

struct NarrowCase {
    const wchar_t* text;
    int bytes;  // 0: nothing is written
};

class DebugLogWideText : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(DebugLogWideText, ConversionMustFitLengthPlusThree)
{
    // Starts as null, so the free at the end does no harm when no buffer is handed out. A buffer
    // that is returned belongs to the caller.
    char* out = nullptr;
    const int length = static_cast<int>(wcslen(GetParam().text));
    // The converted text may have at most three bytes more than the source has characters. Four
    // letters and one CJK character are 5 characters and 7 bytes, within 8. Two letters and two
    // CJK characters are 4 characters and 8 bytes, over 7, so the result is 0.
    EXPECT_EQ(debuglog_detail::NarrowForLog(CP_UTF8, GetParam().text, length, &out), GetParam().bytes);
    std::free(out);
}

// In UTF-8 a CJK character takes three bytes.
INSTANTIATE_TEST_SUITE_P(Utf8, DebugLogWideText,
                         ::testing::Values(NarrowCase{L"abcd", 4}, NarrowCase{L"\x4e2d", 3},
                                           NarrowCase{L"abcd\x4e2d", 7}, NarrowCase{L"ab\x4e2d\x6587", 0},
                                           NarrowCase{L"\x4e2d\x6587", 0}));

struct SwitchCase {
    const char* name;
    DWORD type;
    std::vector<unsigned char> data;  // empty with type 0: no value at all
    bool enabled;
};

class DebugLogSwitch : public LogTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(DebugLogSwitch, FirstFourBytesNotZeroSwitchTheLogOn)
{
    const SwitchCase& c = GetParam();
    TestRegistryKey key(HKEY_CURRENT_USER, kTestKeys);
    // Type 0 leaves the value out, so Open meets a key without it.
    if (c.type != 0)
        key.Set("Enable", c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    log_.SetFlags(0);
    EXPECT_EQ(log_.Open(("HKCU\\" + key.subkey() + "\\Enable").c_str(), path_.c_str(), nullptr), c.enabled);
    EXPECT_EQ(log_.IsEnabled(), c.enabled);
    // A log that stays off must not even create its file.
    EXPECT_EQ(FileExists(path_), c.enabled);
}

// The type of the value plays no part, just its raw bytes. Fewer than four bytes mean off, which
// includes the string "1" with its terminator; from four bytes on, the first four decide and later
// ones are ignored.
INSTANTIATE_TEST_SUITE_P(Values, DebugLogSwitch,
                         ::testing::Values(SwitchCase{"DwordZero", REG_DWORD, {0, 0, 0, 0}, false},
                                           SwitchCase{"DwordOne", REG_DWORD, {1, 0, 0, 0}, true},
                                           SwitchCase{"BinaryHighByte", REG_BINARY, {0, 0, 0, 1}, true},
                                           SwitchCase{"BinaryThreeBytes", REG_BINARY, {1, 1, 1}, false},
                                           SwitchCase{"BinaryZeroThenMore", REG_BINARY, {0, 0, 0, 0, 1, 1}, false},
                                           SwitchCase{"StringOneIsTwoBytes", REG_SZ, {'1', 0}, false},
                                           SwitchCase{"StringOfFourBytes", REG_SZ, {'a', 'b', 'c', 0}, true},
                                           SwitchCase{"Missing", 0, {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, FilePathFromTheRegistryOrWithEnvironmentVariables)
{
    TestRegistryKey key(HKEY_CURRENT_USER, kTestKeys);
    key.SetDword("Enable", 1);
    key.SetString("Path", path_);
    const std::string enable = "HKCU\\" + key.subkey() + "\\Enable";
    log_.SetFlags(0);

    ASSERT_TRUE(log_.Open(enable.c_str(), ("HKCU\\" + key.subkey() + "\\Path").c_str(), nullptr));
    log_ << "from registry";
    EXPECT_EQ(Content(), "from registry");

    // A file path naming a value that cannot be read changes nothing.
    EXPECT_FALSE(log_.Open(enable.c_str(), ("HKCU\\" + key.subkey() + "\\NoSuchValue").c_str(), nullptr));
    EXPECT_TRUE(log_.IsEnabled());
    log_ << ", still open";
    EXPECT_EQ(Content(), "from registry, still open");

    const orva::test::ScopedEnvironmentVariable directory(L"ORVA_LOG_TEST_DIR", folder_.path());
    ASSERT_TRUE(log_.Open(enable.c_str(), "%ORVA_LOG_TEST_DIR%\\expanded.log", nullptr));
    log_ << "expanded";
    EXPECT_EQ(ReadFileBytes(folder_ / "expanded.log"), "expanded");
}

TEST_F(LogTest, OpenFailures)
{
    // The folder of the file does not exist.
    EXPECT_FALSE(log_.Open(nullptr, (folder_ / "missing\\test.log").c_str(), nullptr));
    EXPECT_FALSE(log_.IsEnabled());

    // The mutex name is taken by an object of another kind.
    const std::string name = orva::test::UniqueName("OrvaLogTestEvent");
    // Events and mutexes share one namespace in Windows, so creating a mutex with the name of this
    // event fails.
    orva::unique_event event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(event);
    EXPECT_FALSE(log_.Open(nullptr, path_.c_str(), name.c_str()));
    EXPECT_FALSE(log_.IsEnabled());

    // Without a file the log is on, and only the copies would receive text.
    EXPECT_TRUE(log_.Open(nullptr, nullptr, nullptr));
    log_ << "nowhere\n";
}

TEST_F(LogTest, NamedMutexSharesOneFile)
{
    const std::string mutex = orva::test::UniqueName("OrvaLogTestMutex");
    {
        // Opened without sharing, so the handle must be closed by the end of this block, before
        // the logs open the file.
        orva::unique_file file(CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        WriteFile(file.get(), "old", 3, &written, nullptr);
    }
    const DWORD flags = DebugLogFile::kTruncateOnOpen | DebugLogFile::kPrefixThreadId;
    // Two logs with one mutex name compete for the file like two processes would. Whether a log
    // truncates depends on which of them created the mutex; otherwise the second would wipe lines
    // of the first.
    DebugLogFile first, second;
    first.SetFlags(flags);
    second.SetFlags(flags);
    ASSERT_TRUE(first.Open(nullptr, path_.c_str(), mutex.c_str()));   // made the mutex: truncates
    ASSERT_TRUE(second.Open(nullptr, path_.c_str(), mutex.c_str()));  // found it: appends
    EXPECT_EQ(FileSize(path_), 0);

    constexpr int kLines = 200;
    auto writer = [kLines](DebugLogFile* log, char name) {
        // Each line is one Printf call, so prefix, text and line break have to reach the file as
        // one piece.
        for (int i = 0; i < kLines; ++i)
            log->Printf("%c-%03d\n", name, i);
    };
    std::thread a(writer, &first, 'A');
    std::thread b(writer, &second, 'B');
    a.join();
    b.join();

    const std::string content = Content();
    const std::regex line(R"(TID=0x[0-9a-f]{4,}\t\t[AB]-\d{3}\r\n)");
    const auto count = std::distance(std::sregex_iterator(content.begin(), content.end(), line),
                                     std::sregex_iterator());
    // Two writers with 200 lines each must give 400 complete lines, in whatever order.
    EXPECT_EQ(count, 2 * kLines);
    // Once the whole lines are taken out nothing may remain; a rest would be part of a line split
    // by the other writer.
    EXPECT_EQ(std::regex_replace(content, line, ""), "") << "pieces of lines mixed";
}

class LogRotation : public LogTest {
protected:
    std::string backup_ = path_ + ".bak";
};

TEST_F(LogRotation, PastTheLimitTheFileBecomesTheBackup)
{
    {
        // An older backup stands in the way and has to be replaced by the rotation. Its 12 bytes
        // also tell the old backup from the new one.
        orva::unique_file old(CreateFileA(backup_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        WriteFile(old.get(), "older backup", 12, &written, nullptr);
    }
    // Extending the file brings it just below the limit without writing all the text.
    SetFileSize(path_, DebugLogFile::kRotateSize - 3);
    ASSERT_TRUE(OpenWith(0));

    log_ << "abc";  // exactly at the limit: no rotation
    EXPECT_EQ(FileSize(path_), DebugLogFile::kRotateSize);
    EXPECT_EQ(FileSize(backup_), 12);

    // The size is checked after the write, so the backup ends up two bytes over the limit and no
    // text is split between two files.
    log_ << "de";  // past it: this piece still goes into the old file
    EXPECT_EQ(FileSize(backup_), DebugLogFile::kRotateSize + 2);
    EXPECT_EQ(FileTail(backup_, 5), "abcde");
    // The new file is there straight after the rotation, still empty, and the log stays on.
    EXPECT_EQ(FileSize(path_), 0);
    EXPECT_TRUE(log_.IsEnabled());

    log_ << "fresh";
    EXPECT_EQ(Content(), "fresh");
}

TEST_F(LogRotation, FailedRenameKeepsLoggingAndTriesAgainAtTheNextLimit)
{
    // A folder in the way of the backup: the rename cannot replace it.
    ASSERT_TRUE(CreateDirectoryA(backup_.c_str(), nullptr));
    // One byte below the limit: "ab" passes it by one and triggers the failing rename, and "cd"
    // brings the file to three bytes over.
    SetFileSize(path_, DebugLogFile::kRotateSize - 1);
    ASSERT_TRUE(OpenWith(0));

    log_ << "ab";
    // After a failed rename the log must go on with the old file and not switch itself off.
    EXPECT_TRUE(log_.IsEnabled());
    log_ << "cd";
    EXPECT_EQ(FileSize(path_), DebugLogFile::kRotateSize + 3);
    EXPECT_EQ(FileTail(path_, 4), "abcd");

    ASSERT_TRUE(RemoveDirectoryA(backup_.c_str()));
    log_ << "e";  // not yet: the next try waits for the next limit
    EXPECT_FALSE(FileExists(backup_));

    // The file is grown from outside, and the log has to go by its real end. The "f" then passes
    // twice the limit, which brings the next try, and this time the way is clear.
    SetFileSize(path_, 2 * DebugLogFile::kRotateSize);
    log_ << "f";
    EXPECT_EQ(FileSize(backup_), 2 * DebugLogFile::kRotateSize + 1);
    log_ << "new file";
    EXPECT_EQ(Content(), "new file");
}

// A Unix symbolic link, which Wine shows as a reparse point; Wine cannot make
// one itself, so a program of the machine does (Wine starts Unix programs).
class UnixLink {
public:
    UnixLink(const std::string& target, const std::string& link) : m_link(link)
    {
        // The link counts as made only if it appeared and also shows as a reparse point, which the
        // next check reads from its attributes.
        m_made = Run("/bin/ln", "-s \"" + UnixName(target) + "\" \"" + UnixName(link) + "\"", true);
        if (m_made)
            m_made = (GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    }
    // Removed while its target still exists: Win32 calls would act on the target.
    ~UnixLink()
    {
        // Does nothing when the link was never made, so a skipped test starts no program here.
        if (FileExists(m_link))
            Run("/bin/rm", "\"" + UnixName(m_link) + "\"", false);
    }
    bool made() const { return m_made; }

private:
    static std::string UnixName(const std::string& path)
    {
        using ToUnix = char* (*)(const wchar_t*);
        // Only Wine's kernel32 exports this function. On Windows the lookup gives null, the name
        // stays empty and the test is skipped.
        auto toUnix = reinterpret_cast<ToUnix>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
        if (!toUnix)
            return "";
        // Widens byte by byte, which is right for ASCII paths only.
        std::wstring wide(path.begin(), path.end());
        char* name = toUnix(wide.c_str());
        std::string result = name ? name : "";
        // The name comes from the process heap and belongs to the caller, so it is freed here
        // after the copy into result.
        HeapFree(GetProcessHeap(), 0, name);
        return result;
    }

    // A Unix child cannot be waited for: watch for the link, within a limit.
    bool Run(const char* program, const std::string& arguments, bool linkWanted)
    {
        if (UnixName(m_link).empty())
            return false;
        std::string command = std::string(program) + " " + arguments;
        const std::string image = std::string("Z:") + program;
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        if (!CreateProcessA(image.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process))
            return false;
        orva::unique_handle processHandle(process.hProcess), threadHandle(process.hThread);
        return orva::test::WaitUntil([&] { return FileExists(m_link) == linkWanted; }, 10000);
    }

    std::string m_link;
    bool m_made = false;
};

TEST_F(LogTest, RefusesAFolderThatIsALink)
{
    const std::string target = folder_ / "elsewhere";
    ASSERT_TRUE(CreateDirectoryA(target.c_str(), nullptr));
    // A local object, so it is destroyed before the fixture's folder and the link is removed while
    // its target still exists.
    UnixLink link(target, folder_ / "linked");
    if (!link.made())
        GTEST_SKIP() << "no way to make a link here";

    EXPECT_FALSE(log_.Open(nullptr, (folder_ / "linked\\test.log").c_str(), nullptr));
    EXPECT_FALSE(log_.IsEnabled());
    // Checks the real folder as well: the refusal must come before a file is created through the
    // link.
    EXPECT_FALSE(FileExists(target + "\\test.log"));
    // The same folder opened by its own path works, so the refusal was due to the link.
    EXPECT_TRUE(log_.Open(nullptr, (target + "\\test.log").c_str(), nullptr));
}

namespace {

bool IsSid(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return IsWellKnownSid(sid, type) != FALSE;
}

}  // namespace

TEST(DebugLogFolder, SecurityGivesWriteOnlyToSystemAndAdministrators)
{
    orva::unique_local_mem descriptor(debuglog_detail::NewLogFolderSecurity());
    ASSERT_TRUE(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.get(), &control, &revision));
    // A protected list keeps inheritable entries of the parent folder from being added, which
    // could give others write access.
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits from the parent";

    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
    // A list that is present but null would grant everyone full access, so both have to be
    // checked.
    ASSERT_TRUE(present && dacl);
    // Three entries in total, and below each expected one is found exactly once, so there is no
    // room for a further grant.
    ASSERT_EQ(dacl->AceCount, 3);
    int system = 0, admins = 0, world = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // Both flags are needed so that files and subfolders made later in the folder get the same
        // rights.
        EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        // The SID is stored inside the entry itself, and SidStart is its first part, so its
        // address is the address of the SID.
        PSID sid = &ace->SidStart;
        // The masks are compared for equality: an entry with the right SID but other rights is not
        // counted and fails the totals below.
        if (IsSid(sid, WinLocalSystemSid) && ace->Mask == FILE_ALL_ACCESS)
            ++system;
        else if (IsSid(sid, WinBuiltinAdministratorsSid) && ace->Mask == FILE_ALL_ACCESS)
            ++admins;
        else if (IsSid(sid, WinWorldSid) && ace->Mask == (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE))
            ++world;
    }
    EXPECT_EQ(system, 1);
    EXPECT_EQ(admins, 1);
    EXPECT_EQ(world, 1);
}

TEST(DebugLogFolder, CreatedFolderGrantsNoWriteToOthers)
{
    TempFolder parent("orvalogdir");
    const std::string path = parent / "Logs";
    EXPECT_TRUE(DebugLogFile::CreateLogFolder(path.c_str()));
    // The result tells whether the folder was newly made, so a second call on the same path gives
    // false.
    EXPECT_FALSE(DebugLogFile::CreateLogFolder(path.c_str()));  // exists: left alone
    EXPECT_FALSE(DebugLogFile::CreateLogFolder(nullptr));

    // What Wine reports back is derived from what it could store; whatever it
    // is, nobody but SYSTEM, Administrators and the owner may write.
    EXPECT_TRUE(orva::test::OnlySystemAdminsOrOwnerMayWrite(path));
}

struct RegistryPathCase {
    const char* name;
    const char* text;  // "{key}" stands for the test's own key (under Software)
    int result;
};

class ReadRegistryValueByPath : public ::testing::TestWithParam<RegistryPathCase> {};

TEST_P(ReadRegistryValueByPath, RootsSubkeyAndValueName)
{
    // The key lies under HKEY_LOCAL_MACHINE, so the test needs the right to write there.
    TestRegistryKey machine(HKEY_LOCAL_MACHINE, "Software");
    TestRegistryKey user(HKEY_CURRENT_USER, kTestKeys);
    // The two roots hold different texts under the same value name, so a mixed-up root shows in
    // the result.
    machine.SetString("Value", "machine");
    user.SetString("Value", "user");

    std::string text = GetParam().text;
    // Puts the real name of the test's key in place of its mark; a text without the mark stays as
    // it is.
    for (auto [mark, key] : {std::pair<const char*, const TestRegistryKey*>{"{machine}", &machine},
                             std::pair<const char*, const TestRegistryKey*>{"{user}", &user}}) {
        const size_t at = text.find(mark);
        if (at != std::string::npos)
            text.replace(at, std::strlen(mark), key->subkey());
    }
    // A dummy value that does not point to a block, so the buffer may be freed only after a result
    // of 1.
    void* buffer = reinterpret_cast<void*>(1);
    DWORD size = 0;
    const int result = DebugLogFile::ReadRegistryValueByPath(text.c_str(), &buffer, &size);
    EXPECT_EQ(result, GetParam().result) << text;
    if (result == 1) {
        // The size includes the terminator of the stored string, so "user" comes back as 5 bytes
        // and "machine" as 8.
        const std::string value(static_cast<const char*>(buffer), size);
        EXPECT_EQ(value, text.find("HKEY_CURRENT_USER") == 0 || text.find("HKCU") == 0 ? std::string("user", 5)
                                                                                       : std::string("machine", 8));
        std::free(buffer);
    }
}

// 1 means the value was read, 0 that the path is well formed but nothing could be read, and -1
// that the text is no registry path of the supported kind. HKLM and HKCU are accepted in short and
// long form and in any case, and a subkey is needed between root and value. That is how Open can
// tell a file path from a registry path.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadRegistryValueByPath,
    ::testing::Values(RegistryPathCase{"LowerCaseShortRoot", "hklm\\{machine}\\Value", 1},
                      RegistryPathCase{"MixedCaseLongRoot", "Hkey_Local_Machine\\{machine}\\Value", 1},
                      RegistryPathCase{"CurrentUser", "HKEY_CURRENT_USER\\{user}\\Value", 1},
                      RegistryPathCase{"CurrentUserShort", "HKCU\\{user}\\Value", 1},
                      RegistryPathCase{"MissingValue", "HKCU\\{user}\\NoSuchValue", 0},
                      RegistryPathCase{"MissingKey", "HKCU\\{user}\\NoSuchKey\\Value", 0},
                      RegistryPathCase{"ValueDirectlyUnderRoot", "HKLM\\Value", -1},
                      RegistryPathCase{"OtherRoot", "HKEY_CLASSES_ROOT\\CLSID\\Value", -1},
                      RegistryPathCase{"RootOnly", "HKLM", -1}, RegistryPathCase{"FilePath", "C:\\Logs\\file.log", -1},
                      RegistryPathCase{"Empty", "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadRegistryValueByPathLimits, LengthAndNullArguments)
{
    void* buffer = nullptr;
    DWORD size = 0;
    const std::string base = "HKCU\\Software\\";
    // The base has 14 characters, so 496 letters and the two of "\v" make exactly 512.
    const std::string at512 = base + std::string(512 - base.size() - 2, 'k') + "\\v";
    ASSERT_EQ(at512.size(), 512u);
    // At 512 characters the path is still accepted and merely not found, hence 0; one character
    // more makes it -1.
    EXPECT_EQ(DebugLogFile::ReadRegistryValueByPath(at512.c_str(), &buffer, &size), 0);
    const std::string at513 = at512 + "v";
    EXPECT_EQ(DebugLogFile::ReadRegistryValueByPath(at513.c_str(), &buffer, &size), -1);
    // A null path counts as no registry path, while a null output pointer gives 0 like a value
    // that could not be read.
    EXPECT_EQ(DebugLogFile::ReadRegistryValueByPath(nullptr, &buffer, &size), -1);
    EXPECT_EQ(DebugLogFile::ReadRegistryValueByPath("HKCU\\Software\\v", nullptr, &size), 0);
    EXPECT_EQ(DebugLogFile::ReadRegistryValueByPath("HKCU\\Software\\v", &buffer, nullptr), 0);
}
