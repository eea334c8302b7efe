// The registration watch on its own: a class of the test's own whose server
// binary lives in a folder of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <type_traits>

#include "common/unique_handle.h"
#include "comsec/eventmonitor.h"
#include "support/sentrel_control.h"
#include "support/test_files.h"
#include "test_class.h"

using comsec::CEventMonitor;
using comsec::MonitorOptions;
using orva::test::TempFolder;

namespace {

// Bounds the waits in these tests at 20 seconds, so that a signal that never comes ends in a
// failed expectation and not in a hung run.
constexpr DWORD kLimitMs = 20000;
// Marks that no result has arrived. It equals none of the wait results or exit codes expected
// below, so a callback that never ran cannot pass for a match.
constexpr DWORD kNoResult = 0xDEADu;

// The event is manual-reset and starts unsignalled. Once set it stays set, so a test may begin its
// wait after the thread has already signalled.
orva::unique_event NewEvent()
{
    return orva::unique_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Passes the watch thread's wait through and tells the test what it returned.
struct WaitProbe {
    // Set after result is stored. It stays signalled, so Result() may be called more than once.
    orva::unique_event returned = NewEvent();
    std::atomic<DWORD> result{kNoResult};

    // The callback captures this and runs on the watch thread, so the probe has to live longer
    // than the watch. The tests declare it ahead of the monitor for that reason: locals are
    // destroyed in reverse order.
    MonitorOptions Options()
    {
        MonitorOptions options;
        options.wait = [this](DWORD count, const HANDLE* handles) {
            // With FALSE one signalled handle is enough, and the lowest index is returned if
            // several are signalled. The tests count on this order: 0 is the stop, 1 the server's
            // folder, 2 the registry.
            const DWORD r = WaitForMultipleObjects(count, handles, FALSE, kLimitMs);
            // Stored before the event is set. The other way round, Result() could wake up and
            // still load kNoResult.
            result = r;
            SetEvent(returned.get());
            return r;
        };
        return options;
    }
    // Blocks until the callback has returned and gives the value it got. If the event is not set
    // in time it gives kNoResult, which fails the caller's comparison.
    DWORD Result() const
    {
        return WaitForSingleObject(returned.get(), kLimitMs) == WAIT_OBJECT_0 ? result.load() : kNoResult;
    }
};

class EventMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two bytes are enough because no test of this fixture activates the class. The file gives
        // the registration a real path in a folder that exists.
        server = folder.Write(L"server.dll", "MZ");
        cls.RegisterInProc(server);
    }

    SentrelControl sentrel;
    TempFolder folder;
    TestClass cls;
    std::wstring server;
};

TEST_F(EventMonitorTest, WatchesWithANamedThreadOfTheSecurityLibrary)
{
    // Default options, so this test runs the monitor's own wait and not a probe.
    CEventMonitor monitor;
    ASSERT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    EXPECT_EQ(monitor.Server().path, server);
    EXPECT_EQ(monitor.Server().context, static_cast<DWORD>(CLSCTX_INPROC_SERVER));
    EXPECT_EQ(sentrel.LastThreadName(), "COMSecEventMon");
    EXPECT_EQ(sentrel.Calls("SentrelCreateNamedThread"), 1);
    monitor.StopMonitor();
    // The stop is itself a signal to the thread. With nothing written in between it must not be
    // taken for a change.
    EXPECT_FALSE(monitor.IsChanged());
}

// An empty subkey stands for the class key itself, an empty value name for the key's default
// value. The name becomes part of the test's name, so it has to be unique and free of spaces.
struct KeyWrite {
    const char* name;
    const wchar_t* subkey;
    const wchar_t* value;
};

class EventMonitorKeyWrite : public EventMonitorTest, public ::testing::WithParamInterface<KeyWrite> {};

// The watch is armed when StartMonitor returns: a write straight after it is
// seen by the thread's wait itself, not only when the watch is stopped.
TEST_P(EventMonitorKeyWrite, AnyWriteBelowTheClassKeyIsAChange)
{
    WaitProbe probe;
    CEventMonitor monitor(probe.Options());
    ASSERT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    cls.SetValue(GetParam().subkey, GetParam().value, L"x");
    // Read before StopMonitor on purpose. Once the stop is signalled, the wait could return index
    // 0 and the test would no longer show that the write alone woke the thread.
    EXPECT_EQ(probe.Result(), WAIT_OBJECT_0 + 2);
    monitor.StopMonitor();
    EXPECT_TRUE(monitor.IsChanged());
}

// The third case creates keys two levels below LocalServer32, which did not exist when the watch
// began. It passes only if the watch covers the whole subtree and new keys as well as values.
INSTANTIATE_TEST_SUITE_P(Writes, EventMonitorKeyWrite,
                         ::testing::Values(KeyWrite{"ServerValue", L"InProcServer32", L""},
                                           KeyWrite{"ValueOfTheClassKey", L"", L"AppID"},
                                           KeyWrite{"NewSubkeyDeepBelow", L"LocalServer32\\a\\b", L"v"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventMonitorTest, AChangeInTheServerFolderIsAChange)
{
    WaitProbe probe;
    CEventMonitor monitor(probe.Options());
    ASSERT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    // The new file has nothing to do with the registered binary. A file appearing beside
    // server.dll is enough, since a library loaded from there could be picked up by the server.
    folder.Write(L"planted.dll", "MZ");
    // Index 1 is the folder's handle. Index 2 here would mean that the registry had changed as
    // well or instead.
    EXPECT_EQ(probe.Result(), WAIT_OBJECT_0 + 1);
    monitor.StopMonitor();
    EXPECT_TRUE(monitor.IsChanged());
}

// The validity check reads the binary and COM loads it: neither may count.
TEST_F(EventMonitorTest, ReadingTheServerBinaryIsNoChange)
{
    WaitProbe probe;
    CEventMonitor monitor(probe.Options());
    ASSERT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    {
        // The inner block closes the stream before the registry write below, so opening, reading
        // and closing the binary are all covered.
        std::ifstream in(std::filesystem::path(server), std::ios::binary);
        char bytes[2] = {};
        in.read(bytes, 2);
        ASSERT_EQ(std::string(bytes, 2), "MZ");
    }
    // A registry write is signalled at once; a folder signal from the read,
    // had there been one, would have come before it.
    cls.SetValue(L"", L"After", L"x");
    // If the read had signalled the folder, index 1 would win over the registry's index 2. Getting
    // 2 therefore shows that the folder was still quiet.
    EXPECT_EQ(probe.Result(), WAIT_OBJECT_0 + 2);
}

TEST_F(EventMonitorTest, ChangeSignalledBeforeTheStopStillCounts)
{
    // The thread is slow to reach its wait: by then the change and the stop
    // are both signalled, and the stop comes first in the wait's order.
    std::atomic<DWORD> result{kNoResult};
    MonitorOptions options;
    options.wait = [&result](DWORD count, const HANDLE* handles) {
        // handles[0] is the stop event. It has to stay signalled after this wait, so that the next
        // one finds both it and the registry signalled and returns 0.
        WaitForSingleObject(handles[0], kLimitMs);
        const DWORD r = WaitForMultipleObjects(count, handles, FALSE, kLimitMs);
        result = r;
        return r;
    };
    CEventMonitor monitor(options);
    ASSERT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    cls.SetDefault(L"InProcServer32", L"C:\\elsewhere\\server.dll");
    monitor.StopMonitor();
    // The wait reported the stop and nothing else. That IsChanged() is still true shows that the
    // change is looked for apart from the wait's result.
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_TRUE(monitor.IsChanged());
}

TEST_F(EventMonitorTest, NoChangeWhileWatchedIsNoChange)
{
    CEventMonitor monitor;
    ASSERT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    // The flag may be asked for while the watch runs, and asking does not end it.
    EXPECT_FALSE(monitor.IsChanged());
    monitor.StopMonitor();
    EXPECT_FALSE(monitor.IsChanged());
    // StopMonitor has already ended the watch, so this second stop finds nothing to do and still
    // reports success.
    EXPECT_EQ(monitor.Stop(), ERROR_SUCCESS);
}

// Separates two ways for a start to fail. With no usable path there is nothing to watch and the
// flag stays clear; with a path that cannot be watched the flag is set, so that the failure is not
// read as no change.
struct BadRegistration {
    const char* name;
    const wchar_t* inproc;  // null: none registered
    bool changed;           // a watch was tried and failed
};

class EventMonitorBadRegistration : public ::testing::TestWithParam<BadRegistration> {
protected:
    SentrelControl sentrel;
    TestClass cls;
};

TEST_P(EventMonitorBadRegistration, StartsNothing)
{
    // A null inproc still creates the class key, just without a server below it. This differs from
    // an empty InProcServer32 value, which is a case of its own.
    if (GetParam().inproc)
        cls.SetDefault(L"InProcServer32", GetParam().inproc);
    else
        cls.CreateKey();
    CEventMonitor monitor;
    EXPECT_FALSE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    EXPECT_EQ(monitor.IsChanged(), GetParam().changed);
    // Stopping after a failed start must be harmless, whether or not a watch was tried.
    monitor.StopMonitor();
}

// A lone double quote leaves no path once the quote is taken off, so it counts like an empty
// value. A bare server.dll does give a path, but one that names no folder to watch, hence true.
INSTANTIATE_TEST_SUITE_P(
    Registrations, EventMonitorBadRegistration,
    ::testing::Values(BadRegistration{"NoServer", nullptr, false}, BadRegistration{"EmptyValue", L"", false},
                      BadRegistration{"OnlyADoubleQuote", L"\"", false},
                      BadRegistration{"PathWithoutAFolder", L"server.dll", true},
                      BadRegistration{"FolderThatDoesNotExist", L"C:\\no\\such\\folder\\server.dll", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Here even the class key is missing, whereas the NoServer case above has an empty one.
TEST(EventMonitor, ClassWithoutAKeyStartsNothing)
{
    TestClass cls;
    CEventMonitor monitor;
    EXPECT_FALSE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    EXPECT_FALSE(monitor.IsChanged());
}

TEST(EventMonitor, StopOfAMonitorNeverStartedDoesNothing)
{
    CEventMonitor monitor;
    monitor.StopMonitor();
    EXPECT_FALSE(monitor.IsChanged());
    EXPECT_EQ(monitor.Stop(), ERROR_SUCCESS);
}

TEST_F(EventMonitorTest, SecondStartLeavesTheRunningWatchAlone)
{
    // The second class has a folder and a binary of its own, so a watch that had moved over to it
    // would show in Server().path.
    TempFolder otherFolder;
    TestClass other;
    other.RegisterInProc(otherFolder.Write(L"other.dll", "MZ"));

    WaitProbe probe;
    CEventMonitor monitor(probe.Options());
    ASSERT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    EXPECT_FALSE(monitor.StartMonitor(other.Clsid(), IID_IUnknown));
    EXPECT_EQ(monitor.Server().path, server);
    EXPECT_EQ(sentrel.Calls("SentrelCreateNamedThread"), 1);
    // Written to the first class. The probe can report index 2 only if the first watch is still
    // armed after the refused second start.
    cls.SetValue(L"", L"Later", L"x");
    EXPECT_EQ(probe.Result(), WAIT_OBJECT_0 + 2);
    monitor.StopMonitor();
    EXPECT_TRUE(monitor.IsChanged());
}

// A thread hook that returns FALSE makes the thread's creation fail. Neither argument is used.
BOOL WINAPI RefuseThread(void*, const char*)
{
    return FALSE;
}

TEST_F(EventMonitorTest, RefusedThreadFailsTheStartUntilStopped)
{
    sentrel.SetThreadHook(&RefuseThread, nullptr);
    CEventMonitor monitor;
    EXPECT_FALSE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    // The stop event made before the refusal stays until StopMonitor.
    sentrel.SetThreadHook(nullptr, nullptr);
    // The hook is gone, so the refusal now comes from the state that the first start left behind.
    // StopMonitor clears it, and the third start succeeds on the same monitor.
    EXPECT_FALSE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    monitor.StopMonitor();
    EXPECT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
}

// Passed to the hook as its context pointer. It borrows cls, so both it and the class must live
// until StartMonitor has returned.
struct ThreadHookWrite {
    const TestClass* cls;
    std::wstring value;
};

// Runs while the thread is being created, after StartMonitor has read the registration. Returning
// TRUE lets the creation go ahead, so the start fails because of the moved value and not for want
// of a thread.
BOOL WINAPI MoveRegistrationBeforeTheThread(void* context, const char*)
{
    auto* write = static_cast<ThreadHookWrite*>(context);
    write->cls->SetDefault(L"InProcServer32", write->value);
    return TRUE;
}

// The registration is read before the thread arms the watch; one that moved
// in between is caught when StartMonitor reads it again under the watch.
TEST_F(EventMonitorTest, RegistrationMovedBeforeTheWatchWasArmed)
{
    // elsewhere.dll is written before the start and lies in the same folder as server.dll. The
    // folder is thus the right one and does not change; only comparing the registered path again
    // can reveal the move.
    ThreadHookWrite write{&cls, folder.Write(L"elsewhere.dll", "MZ")};
    sentrel.SetThreadHook(&MoveRegistrationBeforeTheThread, &write);
    CEventMonitor monitor;
    EXPECT_FALSE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    EXPECT_TRUE(monitor.IsChanged());
}

struct ThrownCase {
    const char* name;
    void (*thrower)();
};

class EventMonitorThrow : public EventMonitorTest, public ::testing::WithParamInterface<ThrownCase> {};

TEST_P(EventMonitorThrow, ExceptionInTheWatchThreadIsAChange)
{
    MonitorOptions options;
    auto thrower = GetParam().thrower;
    // StartMonitor still succeeds below, since the watch is armed before the wait is called. The
    // exception can therefore show only in the flag after the stop.
    options.wait = [thrower](DWORD, const HANDLE*) -> DWORD {
        thrower();
        // Reached only if the thrower returns. It would look like a plain stop, the flag would
        // stay clear and the test would fail.
        return WAIT_OBJECT_0;
    };
    CEventMonitor monitor(options);
    ASSERT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    monitor.StopMonitor();
    EXPECT_TRUE(monitor.IsChanged());
}

// The int matches neither std::exception nor std::bad_alloc, so only a catch-all handler can stop
// it. An exception leaving a thread's function would end the whole test program.
INSTANTIATE_TEST_SUITE_P(Exceptions, EventMonitorThrow,
                         ::testing::Values(ThrownCase{"Standard", [] { throw std::runtime_error("boom"); }},
                                           ThrownCase{"OutOfMemory", [] { throw std::bad_alloc(); }},
                                           ThrownCase{"Other", [] { throw 42; }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventMonitorTest, FailedWaitIsAChange)
{
    MonitorOptions options;
    options.wait = [](DWORD, const HANDLE*) -> DWORD {
        // Sets the last error as a real failed wait does, for code that reads it after
        // WAIT_FAILED.
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    };
    CEventMonitor monitor(options);
    ASSERT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    monitor.StopMonitor();
    EXPECT_TRUE(monitor.IsChanged());
}

// When throws is set the callback throws before it gets to waitResult, so that field then has no
// effect.
struct ExitCase {
    const char* name;
    DWORD waitResult;
    bool throws;
    bool changed;
    DWORD exitCode;
};

// GoogleTest finds this by its name and argument types and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.name;
}

class EventMonitorExit : public EventMonitorTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(EventMonitorExit, TheWaitsResultGivesTheFlagAndTheExitCode)
{
    const ExitCase c = GetParam();
    orva::unique_handle thread;  // the watch thread, for its exit code
    // Taken here so that the watch thread can write its handle through the pointer. The test reads
    // thread only after StopMonitor has waited for that thread, so the two do not overlap.
    HANDLE* slot = thread.put();
    MonitorOptions options;
    options.wait = [slot, c](DWORD, const HANDLE*) -> DWORD {
        // GetCurrentThread gives a pseudo handle that means whichever thread uses it. Duplicating
        // it inside the callback yields a real handle to the watch thread, and it has to happen
        // before the throw or the case Thrown would have none.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), slot,
                        SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0);
        if (c.throws)
            throw std::runtime_error("wait");
        return c.waitResult;
    };
    CEventMonitor monitor(options);
    ASSERT_TRUE(monitor.StartMonitor(cls.Clsid(), IID_IUnknown));
    monitor.StopMonitor();  // waits for the thread's end
    ASSERT_TRUE(thread);
    DWORD code = kNoResult;
    // Works after the thread has ended because the duplicated handle keeps the thread object
    // alive.
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(monitor.IsChanged(), c.changed);
}

// Thread exit codes are DWORD while E_FAIL is a signed HRESULT, so it is converted once for the
// comparison.
constexpr DWORD kFail = static_cast<DWORD>(E_FAIL);

// The stop and both kinds of change end the thread with 0; they differ in the flag alone. Any
// other result, a timeout included, sets the flag and ends it with E_FAIL.
INSTANTIATE_TEST_SUITE_P(Results, EventMonitorExit,
                         ::testing::Values(ExitCase{"Stop", WAIT_OBJECT_0, false, false, 0},
                                           ExitCase{"Folder", WAIT_OBJECT_0 + 1, false, true, 0},
                                           ExitCase{"Registry", WAIT_OBJECT_0 + 2, false, true, 0},
                                           ExitCase{"Failed", WAIT_FAILED, false, true, kFail},
                                           ExitCase{"TimedOut", WAIT_TIMEOUT, false, true, kFail},
                                           ExitCase{"Thrown", 0, true, true, kFail}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventMonitor, ThreadWithoutItsWatchEndsWithInvalidParameter)
{
    EXPECT_EQ(CEventMonitor::ThreadProc(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// What the thread writes outlives a monitor that gave up waiting for it.
TEST_F(EventMonitorTest, ThreadOutlivingItsMonitorWritesNothingFreed)
{
    // Its destructor signals freed, which makes the moment the last shared_ptr goes visible to the
    // test. freed is a borrowed handle because it has to be usable after the probe is gone.
    struct Probe {
        orva::unique_event release = NewEvent();
        orva::unique_event waiting = NewEvent();
        HANDLE freed;
        explicit Probe(HANDLE freedEvent) : freed(freedEvent) {}
        ~Probe() { SetEvent(freed); }
    };
    orva::unique_event freed = NewEvent();
    auto probe = std::make_shared<Probe>(freed.get());
    HANDLE release = probe->release.get();
    HANDLE waiting = probe->waiting.get();

    MonitorOptions options;
    // Short, so that StopMonitor soon gives up on a thread that does not react.
    options.stopTimeoutMs = 50;
    // Deaf to the stop: ends only when the test lets it, then reports a
    // registry change, which the thread writes into its watch.
    options.wait = [probe](DWORD, const HANDLE*) -> DWORD {
        SetEvent(probe->waiting.get());
        WaitForSingleObject(probe->release.get(), kLimitMs);
        return WAIT_OBJECT_0 + 2;
    };

    // The monitor is built in a buffer of the test's own, so its bytes can still be looked at
    // after its destructor has run. alignas is needed because a char array has no such alignment
    // by itself.
    alignas(CEventMonitor) unsigned char storage[sizeof(CEventMonitor)];
    // Moved and not copied: a callback left in options would hold a reference to the probe until
    // the test's end, and freed would not be signalled in time.
    auto* monitor = new (storage) CEventMonitor(std::move(options));
    ASSERT_TRUE(monitor->StartMonitor(cls.Clsid(), IID_IUnknown));
    // Makes sure the thread is inside the callback before the stop, so that the stop really runs
    // into its timeout.
    ASSERT_EQ(WaitForSingleObject(waiting, kLimitMs), WAIT_OBJECT_0);
    monitor->StopMonitor();
    // The thread did not end in time: what it saw is unknown, so it counts.
    EXPECT_TRUE(monitor->IsChanged());
    monitor->~CEventMonitor();
    // A known pattern over the dead monitor's bytes. A later write through a stale pointer would
    // disturb it.
    std::memset(storage, 0xCD, sizeof storage);

    // Only the thread holds the watch now.
    HANDLE releaseCopy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), release, GetCurrentProcess(), &releaseCopy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    orva::unique_event releaseOwner(releaseCopy);
    probe.reset();
    // A timeout of 0 only polls. The test has dropped its reference, so the probe can still be
    // alive only through the callback that the thread is using.
    EXPECT_EQ(WaitForSingleObject(freed.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The callback now returns index 2, which the thread records as a change long after the
    // monitor's destruction.
    SetEvent(releaseOwner.get());
    // The watch goes with the thread, and the monitor's memory was not written.
    ASSERT_EQ(WaitForSingleObject(freed.get(), kLimitMs), WAIT_OBJECT_0);
    for (unsigned char byte : storage)
        ASSERT_EQ(byte, 0xCD);
}

}  // namespace
