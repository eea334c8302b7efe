// The init-and-security library as the product reaches it: the stubs of
// common/sentrel.h calling the stand-in that a test steers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sentrel.h"
#include "common/unique_handle.h"
#include "standins/vornserver/registration.h"
#include "support/sentrel_control.h"
#include "support/test_files.h"

using orva::test::TempFolder;

namespace {

// A minimal image: a DOS header whose e_lfanew points at a PE signature and
// an empty file header.
std::string PEImage(LONG lfanew = 0x40, bool signature = true)
{
    // The clamp to 0x40 keeps room for the whole DOS header, whose e_lfanew fills bytes 0x3C to
    // 0x3F. PEImage(0x80) gives 128 + 4 + 20 = 152 bytes; PEImage(0x10) is clamped and gives 64 +
    // 4 + 20 = 88. A negative lfanew must not be passed, as it is also used as an index below.
    const size_t header = static_cast<size_t>(lfanew < 0x40 ? 0x40 : lfanew);
    std::string bytes(header + 4 + sizeof(IMAGE_FILE_HEADER), '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    std::memcpy(&bytes[0x3C], &lfanew, sizeof lfanew);
    // The signature goes to lfanew itself, not to the clamped offset. PEImage(0x10) therefore does
    // carry a signature, and its case tests the offset rather than a missing signature.
    if (signature)
        std::memcpy(&bytes[static_cast<size_t>(lfanew)], "PE\0\0", 4);
    return bytes;
}

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores. The bytes are a std::string because images contain zeros.
struct FileCase {
    const char* name;
    std::string bytes;
    bool valid;
};

// GoogleTest builds a new fixture for each case, so every file is judged with a fresh control and
// in a folder of its own.
class SentrelFileCheck : public ::testing::TestWithParam<FileCase> {
protected:
    SentrelControl sentrel;
    TempFolder folder;
};

TEST_P(SentrelFileCheck, JudgesTheFileByItsContent)
{
    // The file name is the same in every case, so a different verdict can come only from the
    // bytes.
    const std::wstring path = folder.Write(L"candidate.dll", GetParam().bytes);
    EXPECT_EQ(SentrelIsPEFileValid(path.c_str(), 1, 9) != 0, GetParam().valid);
}

// Each rejected case breaks one thing. "MzOnly" stops before e_lfanew, while "Text" is 200 bytes,
// longer than the 88 of a minimal image, so it cannot fail merely for being short.
INSTANTIATE_TEST_SUITE_P(Images, SentrelFileCheck,
                         ::testing::Values(FileCase{"MinimalImage", PEImage(), true},
                                           FileCase{"HeaderFurtherIn", PEImage(0x80), true},
                                           FileCase{"Empty", "", false}, FileCase{"Text", std::string(200, 'x'), false},
                                           FileCase{"MzOnly", "MZ", false},
                                           FileCase{"NoPESignature", PEImage(0x40, false), false},
                                           FileCase{"HeaderInsideDosHeader", PEImage(0x10), false},
                                           FileCase{"HeaderPastTheEnd",
                                                    [] {
                                                        // The offset is patched in afterwards because
                                                        // PEImage(0x10000) would grow the buffer to fit.
                                                        // Here the image stays 88 bytes long while e_lfanew
                                                        // points to 65536.
                                                        std::string b = PEImage();
                                                        LONG beyond = 0x10000;
                                                        std::memcpy(&b[0x3C], &beyond, sizeof beyond);
                                                        return b;
                                                    }(),
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sentrel, RefusesMissingFilesFoldersAndEmptyPaths)
{
    SentrelControl sentrel;
    TempFolder folder;
    EXPECT_EQ(SentrelIsPEFileValid((folder / L"missing.dll").c_str(), 1, 9), 0);
    // The folder exists, so this shows that a path which can be found is not enough; it must name
    // a file.
    EXPECT_EQ(SentrelIsPEFileValid(folder.path().c_str(), 1, 9), 0);
    EXPECT_EQ(SentrelIsPEFileValid(L"", 1, 9), 0);
    EXPECT_EQ(SentrelIsPEFileValid(nullptr, 1, 9), 0);
}

TEST(Sentrel, DenyListMatchesTheFileWhateverTheSpelling)
{
    SentrelControl sentrel;
    TempFolder folder;
    // Both copies have the same bytes and differ only in name, which lets the checks below tell a
    // denied path from denied content.
    const std::wstring denied = folder.Copy(vornstandin::ProgramFolder() + L"\\sentrel.dll", L"Denied.dll");
    const std::wstring other = folder.Copy(vornstandin::ProgramFolder() + L"\\sentrel.dll", L"other.dll");
    // Without this first acceptance, the refusal after Deny could have some other cause.
    ASSERT_NE(SentrelIsPEFileValid(denied.c_str(), 1, 9), 0);

    // The spelling differs in case and takes a detour through "sub", a folder this test never
    // creates, yet it resolves to the same file as Denied.dll.
    std::wstring spelled = folder / L"sub\\..\\DENIED.DLL";
    sentrel.Deny(spelled);
    EXPECT_EQ(SentrelIsPEFileValid(denied.c_str(), 1, 9), 0);
    EXPECT_NE(SentrelIsPEFileValid(other.c_str(), 1, 9), 0);

    // Reset empties the deny list, so the same path is accepted again.
    sentrel.Reset();
    EXPECT_NE(SentrelIsPEFileValid(denied.c_str(), 1, 9), 0);
}

struct Seen {
    int calls = 0;
    std::wstring path;
};

// The context is the pointer handed to SetCheckHook, here a Seen. The path is copied into a
// string, so the test can compare it after the check has returned; it must not be null.
void WINAPI RecordCheck(void* context, const wchar_t* path)
{
    auto* seen = static_cast<Seen*>(context);
    ++seen->calls;
    seen->path = path;
}

// The event proves that the routine ran, and the unusual exit code proves that the handle returned
// to the caller belongs to this very thread.
DWORD WINAPI SignalAndReturn7(void* parameter)
{
    SetEvent(static_cast<HANDLE>(parameter));
    return 7;
}

BOOL WINAPI RefuseThread(void*, const char*)
{
    return FALSE;
}

TEST(Sentrel, RecordsTheCheckAndRunsItsHook)
{
    SentrelControl sentrel;
    Seen seen;
    sentrel.SetCheckHook(&RecordCheck, &seen);
    // The file need not exist and the verdict is ignored: only the recorded arguments and the hook
    // call matter here.
    SentrelIsPEFileValid(L"C:\\nowhere\\x.dll", 1, 9);
    const auto check = sentrel.LastCheck();
    EXPECT_TRUE(check.happened);
    EXPECT_EQ(check.path, L"C:\\nowhere\\x.dll");
    EXPECT_EQ(check.option1, 1u);
    EXPECT_EQ(check.option2, 9u);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.path, L"C:\\nowhere\\x.dll");
    EXPECT_EQ(sentrel.Calls("SentrelIsPEFileValid"), 1);
}

TEST(Sentrel, NamedThreadRunsAndCanBeRefused)
{
    SentrelControl sentrel;
    LPTHREAD_START_ROUTINE routine = &SignalAndReturn7;
    // Manual reset keeps the event signalled once the thread has set it, until the test itself
    // resets it.
    orva::unique_event ran(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(ran);
    DWORD id = 0;
    orva::unique_handle thread(
        SentrelCreateNamedThread(SentrelGetSecurityAttributes(), 0, routine, ran.get(), 0, &id, "TestThread"));
    ASSERT_TRUE(thread);
    EXPECT_NE(id, 0u);
    // The exit code is meaningful only after the thread has ended; read earlier, it would be
    // STILL_ACTIVE instead of 7.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread.get(), &code);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(sentrel.LastThreadName(), "TestThread");

    sentrel.SetThreadHook(&RefuseThread, nullptr);
    // The first thread left the event set. Without this reset the final wait would succeed at once
    // and look as if the refused routine had run.
    ResetEvent(ran.get());
    EXPECT_EQ(SentrelCreateNamedThread(nullptr, 0, routine, ran.get(), 0, &id, "Refused"), nullptr);
    // The error code has to be read before another Win32 call can replace it, so it is checked
    // ahead of the wait.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(WaitForSingleObject(ran.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Sentrel, SecurityAttributesServeKernelObjects)
{
    SentrelControl sentrel;
    SECURITY_ATTRIBUTES* attributes = SentrelGetSecurityAttributes();
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(attributes->bInheritHandle);
    // The attributes are tried on a real object: creation must accept them, and the resulting
    // handle must allow both setting and waiting.
    orva::unique_event event(CreateEventW(attributes, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    EXPECT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST(Sentrel, ProcedureLookUpAndStartUp)
{
    SentrelControl sentrel;
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    EXPECT_EQ(SentrelGetProcAddress(kernel, "GetTickCount"), GetProcAddress(kernel, "GetTickCount"));
    EXPECT_EQ(SentrelGetProcAddress(kernel, "NoSuchEntry"), nullptr);
    // A null module or a null name gives a null result, just as an unknown name does.
    EXPECT_EQ(SentrelGetProcAddress(nullptr, "GetTickCount"), nullptr);
    EXPECT_EQ(SentrelGetProcAddress(kernel, nullptr), nullptr);

    // The start-up runs with the first stub called in this process, never again.
    const long startups = sentrel.Calls("SentrelStartup");
    // The count is 1 if a stub call above caused the start-up, and 0 if it happened before the
    // control reset the counts. Both are fine; what matters is that a further stub call leaves the
    // number unchanged.
    EXPECT_LE(startups, 1);
    SentrelGetSecurityAttributes();
    EXPECT_EQ(sentrel.Calls("SentrelStartup"), startups);
    SentrelDebugOutput("sentrel test\n");
    EXPECT_EQ(sentrel.Calls("SentrelDebugOutput"), 1);
}

}  // namespace

namespace {

// The event handle is borrowed from the starting function, which keeps both it and this struct
// alive until the threads have been waited for.
struct Call {
    HANDLE go;
    int which;
};

DWORD WINAPI CallAStub(void* parameter)
{
    const Call& call = *static_cast<const Call*>(parameter);
    // Holding every thread here until all exist makes their first stub calls overlap.
    WaitForSingleObject(call.go, 10000);
    // With six threads, 0 and 3 ask for the attributes, 1 and 4 look up a procedure, and 2 and 5
    // write debug output. Exit code 0 means success.
    switch (call.which % 3) {
    case 0:
        return SentrelGetSecurityAttributes() ? 0 : 1;
    case 1:
        return SentrelGetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount") ? 0 : 1;
    default:
        // This stub's result is not checked here; the caller counts the calls instead.
        SentrelDebugOutput("first use\n");
        return 0;
    }
}

// In a fresh process: nothing has reached the library; several threads call
// the stubs at once; the library is then loaded and started exactly once. The
// exit code names the first check that failed.
[[noreturn]] void FirstUseInAFreshProcess()
{
    // GetModuleHandleW finds only modules already loaded and loads nothing, so asking does not
    // disturb the condition being tested.
    if (GetModuleHandleW(L"sentrel.dll"))
        std::_Exit(1);
    constexpr int kThreads = 6;
    // One SetEvent must release all the threads; an auto-reset event would let only one through.
    orva::unique_event go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Call calls[kThreads];
    orva::unique_handle threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        calls[i] = {go.get(), i};
        threads[i].reset(CreateThread(nullptr, 0, &CallAStub, &calls[i], 0, nullptr));
        if (!threads[i])
            std::_Exit(2);
    }
    SetEvent(go.get());
    for (auto& thread : threads) {
        DWORD code = 1;
        if (WaitForSingleObject(thread.get(), 30000) != WAIT_OBJECT_0 || !GetExitCodeThread(thread.get(), &code))
            std::_Exit(3);
        if (code != 0)
            std::_Exit(4);
    }
    HMODULE loaded = GetModuleHandleW(L"sentrel.dll");
    if (!loaded)
        std::_Exit(5);
    // Read without SentrelControl, whose construction resets the counts.
    const auto calls_of = reinterpret_cast<SentrelTestGetCallCountFn>(
        reinterpret_cast<void*>(GetProcAddress(loaded, "SentrelTestGetCallCount")));
    if (!calls_of || calls_of("SentrelStartup") != 1)
        std::_Exit(6);
    SentrelGetSecurityAttributes();
    // Threads 2 and 5 wrote debug output, so 6 / 3 = 2 calls are expected, none lost while the
    // library was starting. The extra stub call above must not have started it again.
    if (calls_of("SentrelStartup") != 1 || calls_of("SentrelDebugOutput") != kThreads / 3)
        std::_Exit(7);
    std::_Exit(0);
}

}  // namespace

TEST(SentrelStartUp, RunsOnceWithTheFirstCallOfAnyStubAndNotBefore)
{
    // On Windows, GoogleTest runs the statement in a newly started copy of the test program, so a
    // library loaded by earlier tests in this process has no effect on it.
    EXPECT_EXIT(FirstUseInAFreshProcess(), ::testing::ExitedWithCode(0), "");
}
