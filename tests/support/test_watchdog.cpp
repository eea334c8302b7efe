#include "test_watchdog.h"

#include "common/srwlock.h"
#include "common/unique_handle.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <process.h>
#include <string>

namespace orva_test {

namespace {

constexpr unsigned long kDefaultLimitS = 120;
// Far above any test's need, far below where milliseconds would overflow.
constexpr unsigned long kLongestLimitS = 7 * 24 * 3600;

// Straight to the handle: the hung thread may hold the C run time's stream lock.
void WriteStderr(const char* text, size_t length)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

void WriteStderr(const char* text)
{
    WriteStderr(text, std::strlen(text));
}

// Watches one stretch of the run at a time (a test, a suite's set-up, the
// program's exit); when a stretch outlasts the limit the process ends at once,
// without the DLL detach or static destructors that a hang may block.
class Watchdog {
public:
    explicit Watchdog(unsigned long limitS) : m_limitS(limitS) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool Start()
    {
        orva::unique_handle thread(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Run, this, 0, nullptr)));
        return static_cast<bool>(thread);
    }

    // Starts the clock anew for the stretch called what.
    void Arm(std::string what)
    {
        {
            std::lock_guard<orva::SrwMutex> held(m_lock);
            m_what = std::move(what);
            m_deadline = GetTickCount64() + static_cast<ULONGLONG>(m_limitS) * 1000;
            ++m_generation;
        }
        m_changed.notify_all();
    }

private:
    static unsigned __stdcall Run(void* self)
    {
        static_cast<Watchdog*>(self)->Watch();
        return 0;
    }

    void Watch()
    {
        std::unique_lock<orva::SrwMutex> held(m_lock);
        for (;;) {
            const unsigned generation = m_generation;
            DWORD waitMs = INFINITE - 1;
            if (!m_what.empty()) {
                const ULONGLONG now = GetTickCount64();
                if (now >= m_deadline)
                    TimedOut();
                if (m_deadline - now < waitMs)
                    waitMs = static_cast<DWORD>(m_deadline - now);
            }
            m_changed.wait_for(held, waitMs, [&] { return m_generation != generation; });
        }
    }

    // Under the lock, so that no test re-arms meanwhile; nothing allocates.
    [[noreturn]] void TimedOut()
    {
        char limit[16];
        char* digit = limit + sizeof limit;
        *--digit = '\0';
        unsigned long rest = m_limitS;
        do {
            *--digit = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest);
        WriteStderr("\nTEST TIMED OUT: ");
        WriteStderr(m_what.data(), m_what.size());
        WriteStderr(" (still running after ");
        WriteStderr(digit);
        WriteStderr(" s; limit from ORVA_TEST_TIMEOUT_S, default 120)\n");
        TerminateProcess(GetCurrentProcess(), kTestTimedOutExitCode);
        ExitProcess(kTestTimedOutExitCode);
    }

    const unsigned long m_limitS;
    orva::SrwMutex m_lock;
    orva::SrwConditionVariable m_changed;
    std::string m_what;  // empty: nothing is watched
    ULONGLONG m_deadline = 0;
    unsigned m_generation = 0;
};

std::string TestName(const testing::TestInfo& test)
{
    return std::string(test.test_suite_name()) + "." + test.name();
}

// Names every stretch after what runs in it; a stretch ends where the next begins.
class WatchdogListener : public testing::EmptyTestEventListener {
public:
    explicit WatchdogListener(Watchdog& watchdog) : m_watchdog(watchdog) {}

    void OnEnvironmentsSetUpStart(const testing::UnitTest&) override { m_watchdog.Arm("(global set-up)"); }
    void OnTestSuiteStart(const testing::TestSuite& suite) override
    {
        m_watchdog.Arm(std::string(suite.name()) + ".SetUpTestSuite");
    }
    void OnTestStart(const testing::TestInfo& test) override { m_watchdog.Arm(TestName(test)); }
    // Until the next test starts: the suite's tear-down, when this was its last test.
    void OnTestEnd(const testing::TestInfo& test) override
    {
        m_watchdog.Arm(std::string(test.test_suite_name()) + ".TearDownTestSuite");
    }
    void OnEnvironmentsTearDownStart(const testing::UnitTest&) override { m_watchdog.Arm("(global tear-down)"); }
    // Static destructors and library shutdown after the last test.
    void OnTestProgramEnd(const testing::UnitTest&) override { m_watchdog.Arm("(program exit, after all tests)"); }

private:
    Watchdog& m_watchdog;
};

unsigned long LimitFromEnvironment()
{
    char text[32];
    const DWORD length = GetEnvironmentVariableA("ORVA_TEST_TIMEOUT_S", text, sizeof text);
    if (length == 0)
        return kDefaultLimitS;
    if (length < sizeof text) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && errno == 0 && text[0] != '-' && value <= kLongestLimitS)
            return value;
    }
    WriteStderr("test watchdog: ORVA_TEST_TIMEOUT_S is not a number of seconds; the limit is 120 s\n");
    return kDefaultLimitS;
}

}  // namespace

void InstallTestWatchdog()
{
    const unsigned long limitS = LimitFromEnvironment();
    if (limitS == 0)
        return;
    // Lives until the process ends: its thread watches the static destructors too.
    auto* watchdog = new Watchdog(limitS);
    if (!watchdog->Start()) {
        WriteStderr("test watchdog: no thread; tests run without a time limit\n");
        delete watchdog;
        return;
    }
    testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(*watchdog));
}

}  // namespace orva_test
