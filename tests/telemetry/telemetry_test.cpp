// Telemetry through the telemetry library's stand-in: the folders the library
// and its imports come from (also for a host in another folder than the
// product), the guard's result codes with the library missing, incomplete or
// throwing, the daily event id, the texts the library receives, the log lines,
// and the export of the DLL.
#include "client/telemetry.h"

#include "common/suite_library.h"
#include "common/unique_handle.h"
#include "common/win32helpers.h"
#include "standins/qvtmis/qvtmis_test.h"
#include "support/child_process.h"
#include "support/sentrel_control.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using TelemetryIS::CallResult;
using TelemetryIS::Telemetry;

namespace {

// Gives the folder without a trailing backslash, so callers add their own: C:\t\x.exe gives C:\t.
std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

// What the log callback received; the callback is a plain function.
std::vector<std::string> g_lines;
// Copies the line, so the caller's pointer need not outlive the call. Lines pile up across tests
// in one process, which is why the fixtures that compare them clear g_lines in SetUp.
void Capture(const char* line)
{
    g_lines.emplace_back(line);
}

// The stand-in as the test holds it: the same module instance the product's
// calls reach, so its records outlive the product's instances.
class StandIn {
public:
    explicit StandIn(const wchar_t* file = L"qvtmis.dll")
        : module_(LoadLibraryW((ProgramFolder() + L"\\" + file).c_str())), control_(module_.get())
    {
        // When this throws, the destructor does not run, but the members already built are still
        // destroyed, so the library is let go.
        if (!control_.Valid())
            throw std::runtime_error("the telemetry stand-in cannot be reached");
        // Records and set results live in the module and can outlast one test while something
        // keeps it loaded, so they are cleared at both ends.
        control_.reset();
    }
    ~StandIn() { control_.reset(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    void SetResult(const char* entry, std::uint32_t result) { control_.setResult(entry, result); }
    std::vector<qvtmis_test::Call> Calls() const { return control_.Calls(); }

private:
    // This must stay declared before control_, which is built from its handle. Destruction runs in
    // reverse, so control_ goes before the library is freed.
    orva::unique_hmodule module_;
    qvtmis_test::Control control_;
};

// Keeps the order and the repeats of the calls, so a test can compare the exact sequence with a
// plain list of names.
std::vector<std::string> Entries(const std::vector<qvtmis_test::Call>& calls)
{
    std::vector<std::string> names;
    for (const auto& call : calls)
        names.push_back(call.entry);
    return names;
}

// Entry points of the test's own in place of the library's, to raise an
// exception where the library would have returned.
enum class Throw { StdWithText, StdWithoutText, BadAlloc, Int };
// The throwing entry points must have the library's signatures, which leave no room for a context
// argument, so the choice travels through this global. It keeps its value between tests, so a test
// sets it before the throwing call.
Throw g_throw = Throw::StdWithText;

// Every path ends in a throw: Int leaves the switch and reaches the throw of a plain int below,
// which no handler for std::exception catches. Being noreturn, it lets its callers promise a
// result without a return statement.
[[noreturn]] void RaiseSelected()
{
    switch (g_throw) {
    case Throw::StdWithText:
        throw std::runtime_error("telemetry broke");
    case Throw::StdWithoutText:
        throw std::runtime_error("");
    case Throw::BadAlloc:
        throw std::bad_alloc();
    case Throw::Int:
        break;
    }
    throw 42;
}

// The calling convention and parameters match the library's entry, so the address can be stored in
// TelemetryDll::updateStatusStr.
std::uint32_t QVTMIS_CALL ThrowingUpdateStatusStr(std::int32_t, const wchar_t*, const wchar_t*)
{
    RaiseSelected();
}

std::uint32_t QVTMIS_CALL ThrowingGetDailyEventId()
{
    RaiseSelected();
}

class TelemetryTest : public ::testing::Test {
protected:
    void SetUp() override { g_lines.clear(); }
};

// For its scope the working folder is `folder`, and PATH starts with it: where
// a planted library would be found by the search order.
class PlantedSearchPath {
public:
    explicit PlantedSearchPath(const std::wstring& folder)
    {
        GetCurrentDirectoryW(MAX_PATH, oldDirectory_);
        oldPath_.resize(32768);
        oldPath_.resize(GetEnvironmentVariableW(L"PATH", &oldPath_[0], static_cast<DWORD>(oldPath_.size())));
        EXPECT_TRUE(SetCurrentDirectoryW(folder.c_str()));
        EXPECT_TRUE(SetEnvironmentVariableW(L"PATH", (folder + L";" + oldPath_).c_str()));
    }
    ~PlantedSearchPath()
    {
        SetCurrentDirectoryW(oldDirectory_);
        SetEnvironmentVariableW(L"PATH", oldPath_.c_str());
    }
    PlantedSearchPath(const PlantedSearchPath&) = delete;
    PlantedSearchPath& operator=(const PlantedSearchPath&) = delete;

private:
    wchar_t oldDirectory_[MAX_PATH] = {};
    std::wstring oldPath_;
};

}  // namespace

// --- Loading ------------------------------------------------------------------------

TEST_F(TelemetryTest, WithoutTheLibraryEveryCallGives1114AndTheLoadError)
{
    const auto telemetry = Telemetry::CreateInstance(12, {{"kind", "test"}}, &Capture,
                                                     TelemetryDll(L"qvtmis_absent.dll"));
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->GetDailyEventId(), 1114u);
    EXPECT_EQ(telemetry->UpdateStatusStr("Name", "Value"), 1114u);
    EXPECT_EQ(g_lines, (std::vector<std::string>{
                           "Getting Daily event ID for current process. Result: 1114, additional error: 126",
                           "Setting status 'Name' to 'Value'. Result: 1114, additional error: 126",
                       }));

    // The callable would return 0, so getting 1114 shows that it was not run. The text is the load
    // error as a decimal number, the same that ends the log lines above.
    const CallResult result = telemetry->CallEntry([] { return 0u; });
    EXPECT_EQ(result.code, 1114u);
    EXPECT_EQ(result.text, "126");
    EXPECT_FALSE(result.exception || result.unknownException || result.ran);
}

TEST_F(TelemetryTest, TheProductsOwnLibraryNameIsLoadedFromTheProgramFolder)
{
    // This loads the library by its full path, while the product gets only its own default name.
    // The call turning up in these records proves that both reached the same module instance.
    StandIn standIn;
    const auto telemetry = Telemetry::CreateInstance(77, {}, &Capture);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->UpdateStatusStr("a", "b"), 0u);
    EXPECT_EQ(Entries(standIn.Calls()), std::vector<std::string>{"updateStatusStr"});
}

TEST_F(TelemetryTest, NeitherTheWorkingFolderNorPathIsSearched)
{
    orva::test::TempFolder planted("qvtmis");
    const std::wstring name = L"qvtmis_planted.dll";
    planted.Copy(ProgramFolder() + L"\\qvtmis.dll", name);

    TelemetryDll fromPlantedFolder = [&] {
        const PlantedSearchPath search(planted.path());
        return TelemetryDll(name.c_str());
    }();

    EXPECT_EQ(fromPlantedFolder.module.get(), nullptr);
    EXPECT_EQ(fromPlantedFolder.loadError, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetModuleHandleW(name.c_str()), nullptr);
}

// The library's own imports come from its folder and the system folder only:
// one that is planted in the working folder and on PATH leaves it unloaded.
TEST_F(TelemetryTest, ADependencyOfTheLibraryIsNeverTakenFromTheWorkingFolderOrPath)
{
    orva::test::TempFolder planted("qvtmis_dependency");
    planted.Copy(ProgramFolder() + L"\\dependencies\\qvtmis_dependency.dll", L"qvtmis_dependency.dll");

    TelemetryDll dependent = [&] {
        const PlantedSearchPath search(planted.path());
        return TelemetryDll(L"qvtmis_dependent.dll");
    }();

    EXPECT_EQ(dependent.module.get(), nullptr);
    EXPECT_EQ(dependent.loadError, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetModuleHandleW(L"qvtmis_dependency.dll"), nullptr);
}

TEST_F(TelemetryTest, AMissingLibraryIsLookedForAgainByEveryInstance)
{
    // A name of this run's own in the program folder, which other test programs share.
    const std::string narrow = orva::test::UniqueName("qvtmis_late") + ".dll";
    // Widening character by character is right here because the name is plain ASCII.
    const std::wstring name(narrow.begin(), narrow.end());
    const std::wstring copy = ProgramFolder() + L"\\" + name;

    // This failed instance stays alive to the end of the test, so the later success shows that its
    // failure is not remembered for other instances.
    const auto before = Telemetry::CreateInstance(3, {}, &Capture, TelemetryDll(name.c_str()));
    EXPECT_EQ(before->UpdateStatusStr("n", "v"), 1114u);

    ASSERT_TRUE(CopyFileW((ProgramFolder() + L"\\qvtmis.dll").c_str(), copy.c_str(), FALSE));
    {
        // The block ends this instance before the file is deleted, since Windows does not delete a
        // DLL that is still loaded.
        const auto after = Telemetry::CreateInstance(3, {}, &Capture, TelemetryDll(name.c_str()));
        EXPECT_EQ(after->UpdateStatusStr("n", "v"), 0u);
        EXPECT_NE(GetModuleHandleW(name.c_str()), nullptr);
    }
    EXPECT_EQ(GetModuleHandleW(name.c_str()), nullptr) << "the instance let go of the library";
    DeleteFileW(copy.c_str());
}

TEST_F(TelemetryTest, AFileInTheOwnFolderThatWillNotLoadReportsItsOwnError)
{
    const std::string narrow = orva::test::UniqueName("qvtmis_broken") + ".dll";
    const std::wstring name(narrow.begin(), narrow.end());
    const std::wstring path = ProgramFolder() + L"\\" + name;
    orva::test::WriteFileBytes(path, std::string(4096, 'x'));
    // What the system itself says of that file.
    orva::unique_hmodule direct(
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    const DWORD expected = GetLastError();
    ASSERT_FALSE(direct);

    const auto telemetry = Telemetry::CreateInstance(4, {}, &Capture, TelemetryDll(name.c_str()));
    EXPECT_EQ(telemetry->UpdateStatusStr("n", "v"), 1114u);
    DeleteFileW(path.c_str());
    EXPECT_NE(expected, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(g_lines, std::vector<std::string>{"Setting status 'n' to 'v'. Result: 1114, additional error: " +
                                                std::to_string(expected)});
}

// ---- A host in another folder than the library ----

constexpr const wchar_t* kLibraryFolderVariable = L"ORVA_TELEMETRY_LIBRARY_FOLDER";
constexpr const wchar_t* kHostResultVariable = L"ORVA_TELEMETRY_HOST_RESULT";

std::wstring Variable(const wchar_t* name)
{
    std::vector<wchar_t> value(32767);
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    return length < value.size() ? std::wstring(value.data(), length) : std::wstring();
}

std::wstring Lower(std::wstring text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
    return text;
}

// Runs in the copy only, a host in a folder of its own: loads the product from
// the folder the parent named, reports through its export, and writes what
// came of it into the file the parent named.
TEST(TelemetryHost, DISABLED_ReportsThroughTheLibraryInItsFolder)
{
    const std::wstring folder = Variable(kLibraryFolderVariable);
    const std::wstring resultFile = Variable(kHostResultVariable);
    ASSERT_FALSE(folder.empty() || resultFile.empty());
    std::string outcome;
    {
        const orva::unique_hmodule product(
            LoadLibraryExW((folder + L"\\OrvaclientCOM.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
        ASSERT_TRUE(product) << GetLastError();
        using ReportFn = int(__cdecl*)(const std::string&, const std::string&);
        const auto report = reinterpret_cast<ReportFn>(
            reinterpret_cast<void*>(GetProcAddress(product.get(), "ka_daily_telemetry_str")));
        ASSERT_NE(report, nullptr);
        outcome = "result " + std::to_string(report("state", "on"));
        const HMODULE sentrel = GetModuleHandleW(L"sentrel.dll");
        if (!sentrel)
            outcome += ", no sentrel.dll";
        else if (Lower(orva::ModuleFolder(sentrel)) == Lower(folder + L"\\"))
            outcome += ", sentrel.dll from the library's folder";
        else
            outcome += ", sentrel.dll from elsewhere";
    }
    orva::test::WriteFileBytes(resultFile, outcome);
}

// The suite's libraries come from the folder of the library that loads them,
// where the host's executable is not; so do the libraries they import.
TEST(TelemetryHost, AHostInAnotherFolderHasTheSuitesLibrariesLoadedFromTheLibrarysFolder)
{
    const orva::test::TempFolder host("telemetry_host");
    const orva::test::TempFolder library("telemetry_library");
    for (const wchar_t* file : {L"OrvaclientCOM.dll", L"Scrivel_spdlog.dll", L"sentrel.dll"})
        library.Copy(ProgramFolder() + L"\\" + file, file);
    // The telemetry library with an import of its own, found beside it only.
    library.Copy(ProgramFolder() + L"\\qvtmis_dependent.dll", L"qvtmis.dll");
    library.Copy(ProgramFolder() + L"\\dependencies\\qvtmis_dependency.dll", L"qvtmis_dependency.dll");

    const std::wstring resultFile = host / L"result.txt";
    const orva::test::ChildRun run =
        orva::test::RunProgramCopy(host / L"telemetry_host.exe",
                                   "TelemetryHost.DISABLED_ReportsThroughTheLibraryInItsFolder", host.path(),
                                   {{kLibraryFolderVariable, library.path()}, {kHostResultVariable, resultFile}});
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(orva::test::ReadFileBytes(ToNarrow(resultFile)), "result 0, sentrel.dll from the library's folder");
}

// The label becomes part of the test's name, so within one suite it must be unique and made of
// letters, digits or underscores.
struct NameCase {
    const char* label;
    const wchar_t* fileName;
};

class TelemetryFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(TelemetryFileName, OnlyABareFileNameIsLoaded)
{
    TelemetryDll dll(GetParam().fileName);
    EXPECT_EQ(dll.module.get(), nullptr);
    // A code other than ERROR_MOD_NOT_FOUND tells a refused name from one that was searched for
    // without success.
    EXPECT_EQ(dll.loadError, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The Drive case has no slash at all and is still not a bare name: C:qvtmis.dll means a file in
// the current folder of drive C. A check for slashes alone would let it through.
INSTANTIATE_TEST_SUITE_P(Names, TelemetryFileName,
                         ::testing::Values(NameCase{"Null", nullptr}, NameCase{"Empty", L""},
                                           NameCase{"Relative", L".\\qvtmis.dll"},
                                           NameCase{"Parent", L"..\\bin\\qvtmis.dll"},
                                           NameCase{"Absolute", L"C:\\windows\\qvtmis.dll"},
                                           NameCase{"Forward", L"sub/qvtmis.dll"}, NameCase{"Drive", L"C:qvtmis.dll"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(TelemetryTest, EveryInstanceLoadsTheLibraryAndLooksItsEntriesUpAnew)
{
    // The handle checks below mean something only if nobody else holds the library, so the test
    // stops here when it is already loaded.
    ASSERT_EQ(GetModuleHandleW(L"qvtmis.dll"), nullptr) << "something else holds the library";
    SentrelControl sentrel;
    {
        const auto first = Telemetry::CreateInstance(1, {}, nullptr);
        EXPECT_NE(GetModuleHandleW(L"qvtmis.dll"), nullptr);
        // One lookup for each of the ten entries. The count keeps adding up over the test: 10
        // after the first instance, 20 after the second and 30 after the third.
        EXPECT_EQ(sentrel.Calls("SentrelGetProcAddress"), 10);
        {
            const auto second = Telemetry::CreateInstance(2, {}, nullptr);
            EXPECT_EQ(sentrel.Calls("SentrelGetProcAddress"), 20);
        }
        EXPECT_NE(GetModuleHandleW(L"qvtmis.dll"), nullptr) << "the first instance still holds it";
        EXPECT_EQ(first->UpdateStatusStr("n", "v"), 0u);
    }
    // Both instances are gone here, so the loader's count has dropped to zero and the third
    // instance has to load the library afresh.
    EXPECT_EQ(GetModuleHandleW(L"qvtmis.dll"), nullptr);

    const auto third = Telemetry::CreateInstance(3, {}, nullptr);
    EXPECT_NE(GetModuleHandleW(L"qvtmis.dll"), nullptr);
    EXPECT_EQ(sentrel.Calls("SentrelGetProcAddress"), 30);
}

// --- Entry points -------------------------------------------------------------------

TEST_F(TelemetryTest, ALibraryLackingAnEntryGives120ForEveryCallAndIsNeverCalled)
{
    StandIn lacking(L"qvtmis_lacking.dll");
    TelemetryDll dll(L"qvtmis_lacking.dll");
    ASSERT_NE(dll.module.get(), nullptr);
    // The missing entry is one that this test does not call. The two it does call are present, yet
    // both calls below are refused.
    EXPECT_EQ(dll.increaseArrStatus, nullptr);
    EXPECT_NE(dll.getDailyEventId, nullptr);
    EXPECT_NE(dll.updateStatusStr, nullptr);

    // The library moves into the instance, so dll must not be used after this.
    const auto telemetry = Telemetry::CreateInstance(8, {}, &Capture, std::move(dll));
    EXPECT_EQ(telemetry->GetDailyEventId(), 120u);
    EXPECT_EQ(telemetry->UpdateStatusStr("Name", "Value"), 120u);
    EXPECT_EQ(g_lines, (std::vector<std::string>{
                           "Getting Daily event ID for current process. Result: 120, additional error: Cannot load "
                           "entry points in dll",
                           "Setting status 'Name' to 'Value'. Result: 120, additional error: Cannot load entry points "
                           "in dll",
                       }));

    // An instance made with kDailyEventId asks the library for its id while it is created. That
    // call fails here, so the instance is left without an id, and later updates give the same
    // code.
    const auto daily = Telemetry::CreateInstance(TelemetryIS::kDailyEventId, {}, nullptr,
                                                 TelemetryDll(L"qvtmis_lacking.dll"));
    EXPECT_FALSE(daily->HasEventId());
    EXPECT_EQ(daily->UpdateStatusStr("Name", "Value"), 120u);
    EXPECT_TRUE(lacking.Calls().empty());
}

struct MissingEntryCase {
    const char* entry;
    // A plain function pointer, which the macro below can fill because its lambdas capture
    // nothing.
    void (*clear)(TelemetryDll&);
};

class TelemetryMissingEntry : public ::testing::TestWithParam<MissingEntryCase> {};

TEST_P(TelemetryMissingEntry, AnyOneMissingEntryStopsEveryCall)
{
    StandIn standIn;
    TelemetryDll dll;
    ASSERT_TRUE(dll.Complete());
    // Starting from a complete library and clearing one pointer leaves that entry as the sole
    // reason for the failure.
    GetParam().clear(dll);
    EXPECT_FALSE(dll.Complete());
    const auto telemetry = Telemetry::CreateInstance(5, {}, nullptr, std::move(dll));
    // In eight of the ten cases the cleared entry is neither of the two called here, so the
    // refusal comes from the check of the whole set and not from the entry's own pointer.
    EXPECT_EQ(telemetry->UpdateStatusStr("n", "v"), 120u);
    EXPECT_EQ(telemetry->GetDailyEventId(), 120u);
    EXPECT_TRUE(standIn.Calls().empty());
}

// One argument gives both the label and the field to clear, so a test's name cannot drift from
// what it clears: ORVA_MISSING(sendXml) gives "sendXml" and a lambda that nulls d.sendXml.
#define ORVA_MISSING(field) \
    MissingEntryCase \
    { \
#field, [](TelemetryDll & d) { d.field = nullptr; } \
    }
INSTANTIATE_TEST_SUITE_P(Entries, TelemetryMissingEntry,
                         ::testing::Values(ORVA_MISSING(sendEvent), ORVA_MISSING(sendJson), ORVA_MISSING(sendXml),
                                           ORVA_MISSING(updateStatusInt), ORVA_MISSING(updateStatusStr),
                                           ORVA_MISSING(increaseStatus), ORVA_MISSING(updateArrStatusInt),
                                           ORVA_MISSING(updateArrStatusStr), ORVA_MISSING(increaseArrStatus),
                                           ORVA_MISSING(getDailyEventId)),
                         [](const auto& info) { return std::string(info.param.entry); });
#undef ORVA_MISSING

TEST_F(TelemetryTest, EntriesAreLookedUpByTheirUndecoratedNames)
{
    TelemetryDll dll;
    ASSERT_NE(dll.module.get(), nullptr);
    EXPECT_EQ(dll.loadError, 0u);
    for (const char* name : qvtmis::kEntryNames)
        EXPECT_NE(dll.GetEntry(name), nullptr) << name;
    EXPECT_EQ(dll.GetEntry("updateStatusStr"), reinterpret_cast<FARPROC>(reinterpret_cast<void*>(dll.updateStatusStr)));
    EXPECT_EQ(dll.GetEntry("_updateStatusStr"), nullptr);
    // In 32-bit code, stdcall decoration appends the size of the arguments: an id and two pointers
    // of 4 bytes each make 12. Neither this form nor the one with the underscore may be found.
    EXPECT_EQ(dll.GetEntry("updateStatusStr@12"), nullptr);
    EXPECT_EQ(dll.GetEntry(nullptr), nullptr);
    EXPECT_EQ(TelemetryDll(L"qvtmis_absent.dll").GetEntry("updateStatusStr"), nullptr);
}

// --- Exceptions ---------------------------------------------------------------------
// A C++ exception cannot leave another DLL here (each module has its own
// unwinder), so the throwing entry points are the test's own.

struct ThrowCase {
    const char* label;
    Throw kind;
    bool unknown;
    // What CallResult::text must hold. It is empty for a thrown value that is not a
    // std::exception, since there is no message to take.
    const char* text;
    const char* logged;  // after the caller's text
};

class TelemetryThrowingEntry : public ::testing::TestWithParam<ThrowCase> {
protected:
    void SetUp() override
    {
        g_lines.clear();
        // Set before the body runs, because both the lambda and the replaced entry point read it
        // at the moment of the throw.
        g_throw = GetParam().kind;
    }
};

TEST_P(TelemetryThrowingEntry, GivesCode574WithTheExceptionsFlagsAndText)
{
    StandIn standIn;
    const ThrowCase& c = GetParam();

    const auto telemetry = Telemetry::CreateInstance(9, {}, &Capture);
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void.
    const CallResult result = telemetry->CallEntry([]() -> std::uint32_t { RaiseSelected(); });
    EXPECT_EQ(result.code, 574u);
    EXPECT_TRUE(result.exception);
    EXPECT_EQ(result.unknownException, c.unknown);
    EXPECT_EQ(result.text, c.text);
    // An entry that threw counts as not having run, even though it was entered.
    EXPECT_FALSE(result.ran);

    TelemetryDll dll;
    dll.updateStatusStr = &ThrowingUpdateStatusStr;
    const auto throwing = Telemetry::CreateInstance(9, {}, &Capture, std::move(dll));
    EXPECT_EQ(throwing->UpdateStatusStr("Name", "Value"), 574u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], std::string("Setting status 'Name' to 'Value'. Result: ") + c.logged);
    EXPECT_TRUE(standIn.Calls().empty());
}

// An empty message is replaced by "Unknown exception", but the unknown flag stays false because
// the type was still a std::exception. The flag is true only for the thrown int, whose log line
// carries the code and no additional error. The BadAlloc text is whatever the C++ runtime's what()
// says, so it is tied to the runtime in use.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, TelemetryThrowingEntry,
    ::testing::Values(ThrowCase{"StdWithText", Throw::StdWithText, false, "telemetry broke",
                                "C++ Exception: telemetry broke, Error574, additional error: telemetry broke"},
                      ThrowCase{"StdWithoutText", Throw::StdWithoutText, false, "Unknown exception",
                                "C++ Exception: Unknown exception, Error574, additional error: Unknown exception"},
                      ThrowCase{"BadAlloc", Throw::BadAlloc, false, "std::bad_alloc",
                                "C++ Exception: std::bad_alloc, Error574, additional error: std::bad_alloc"},
                      ThrowCase{"NotStd", Throw::Int, true, "", "Unknown Exception: 574"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- Daily event id -----------------------------------------------------------------

struct DailyCase {
    const char* label;
    std::uint32_t libraryId;
    // The same 32 bits as libraryId, read as signed, because events are reported under a signed id
    // while the library returns an unsigned one.
    std::int32_t eventId;
};

class TelemetryDailyId : public ::testing::TestWithParam<DailyCase> {
protected:
    void SetUp() override { g_lines.clear(); }
};

TEST_P(TelemetryDailyId, TheDailyInstanceReportsUnderTheLibrarysDailyId)
{
    StandIn standIn;
    // This must come before CreateInstance, which already asks for the id.
    standIn.SetResult("getDailyEventId", GetParam().libraryId);
    const auto telemetry = Telemetry::CreateInstance(TelemetryIS::kDailyEventId, {}, &Capture);
    EXPECT_TRUE(telemetry->HasEventId());
    EXPECT_EQ(telemetry->EventId(), GetParam().eventId);
    EXPECT_EQ(telemetry->GetDailyEventId(), GetParam().libraryId);
    EXPECT_EQ(telemetry->UpdateStatusStr("Daily", "Yes"), 0u);

    const auto calls = standIn.Calls();
    // The first lookup comes from CreateInstance and the second from the explicit GetDailyEventId
    // call, so the library is asked again instead of a kept id being returned. Both lookups also
    // leave a log line.
    ASSERT_EQ(Entries(calls), (std::vector<std::string>{"getDailyEventId", "getDailyEventId", "updateStatusStr"}));
    EXPECT_EQ(calls[2].eventId, GetParam().eventId);
    const std::string daily = "Getting Daily event ID for current process. Result: " +
                              std::to_string(GetParam().libraryId);
    EXPECT_EQ(g_lines, (std::vector<std::string>{daily, daily, "Setting status 'Daily' to 'Yes'. Result: 0"}));
}

// For AboveSignedRange, 0xFFFFFFF0 is 4294967280, and taking away 4294967296 gives the event id
// -16. GetDailyEventId and the log still show the unsigned 4294967280.
INSTANTIATE_TEST_SUITE_P(Ids, TelemetryDailyId,
                         ::testing::Values(DailyCase{"Default", QvtmisTestDefaultDailyEventId,
                                                     static_cast<std::int32_t>(QvtmisTestDefaultDailyEventId)},
                                           DailyCase{"Zero", 0, 0},
                                           // A library id that happens to equal a failure code is still an id.
                                           DailyCase{"SameAsNotLoaded", 1114, 1114},
                                           DailyCase{"SameAsException", 574, 574},
                                           DailyCase{"AboveSignedRange", 0xFFFFFFF0u, -16}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(TelemetryTest, OtherIdsAreKeptAndTheLibraryIsNotAsked)
{
    StandIn standIn;
    // The two neighbours of kDailyEventId show that the special treatment is for that exact value
    // and not for a range. Zero and -1 are ordinary ids too.
    for (int id : {0, 1, -1, TelemetryIS::kDailyEventId - 1, TelemetryIS::kDailyEventId + 1}) {
        const auto telemetry = Telemetry::CreateInstance(id, {}, nullptr);
        EXPECT_EQ(telemetry->EventId(), id);
        EXPECT_TRUE(telemetry->HasEventId());
    }
    EXPECT_TRUE(standIn.Calls().empty());
}

TEST_F(TelemetryTest, AFailedDailyIdIsNeverUsedAsAnEventId)
{
    StandIn standIn;
    g_throw = Throw::StdWithText;
    TelemetryDll dll;
    dll.getDailyEventId = &ThrowingGetDailyEventId;
    const auto telemetry = Telemetry::CreateInstance(TelemetryIS::kDailyEventId, {}, &Capture, std::move(dll));
    EXPECT_FALSE(telemetry->HasEventId());
    // The id stays the constant that was asked for and does not become 574, so callers must check
    // HasEventId before they use it.
    EXPECT_EQ(telemetry->EventId(), TelemetryIS::kDailyEventId);

    // The updateStatusStr entry is intact here, so the 574 comes from the failed daily id, which
    // stops the update before it reaches the library.
    EXPECT_EQ(telemetry->UpdateStatusStr("Name", "Value"), 574u);
    EXPECT_TRUE(standIn.Calls().empty()) << "nothing reported under the failure code";
    EXPECT_EQ(g_lines, (std::vector<std::string>{
                           "Getting Daily event ID for current process. Result: C++ Exception: telemetry broke, "
                           "Error574, additional error: telemetry broke",
                           "Setting status 'Name' to 'Value'. Result: C++ Exception: telemetry broke, Error574, "
                           "additional error: telemetry broke",
                       }));
}

// --- Texts --------------------------------------------------------------------------

struct TextCase {
    const char* label;
    // The name and value go in as UTF-8 bytes, and the wide fields hold the UTF-16 expected at the
    // library.
    std::string name;
    std::string value;
    std::wstring wideName;
    std::wstring wideValue;
};

class TelemetryTexts : public ::testing::TestWithParam<TextCase> {
protected:
    void SetUp() override { g_lines.clear(); }
};

TEST_P(TelemetryTexts, ReachTheLibraryConvertedFromUtf8)
{
    StandIn standIn;
    const TextCase& c = GetParam();
    const auto telemetry = Telemetry::CreateInstance(41, {}, &Capture);
    EXPECT_EQ(telemetry->UpdateStatusStr(c.name, c.value), 0u);

    const auto calls = standIn.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "updateStatusStr");
    EXPECT_EQ(calls[0].eventId, 41);
    ASSERT_EQ(calls[0].texts.size(), 2u);
    // A recorded text is optional, so it must be known to be present before it is dereferenced
    // below.
    ASSERT_TRUE(calls[0].texts[0] && calls[0].texts[1]);
    EXPECT_EQ(*calls[0].texts[0], c.wideName);
    EXPECT_EQ(*calls[0].texts[1], c.wideValue);
    // The log line carries the caller's bytes unchanged.
    EXPECT_EQ(g_lines, std::vector<std::string>{"Setting status '" + c.name + "' to '" + c.value + "'. Result: 0"});
}

// EuroSign: the bytes E2 82 AC carry the bits 2, 02 and 2C, which join to U+20AC.
// OutsideTheBasicPlane: the four bytes are U+1F600; less 0x10000 that is 0xF600, which splits into
// the surrogates D83D and DE00. Both Huge texts are longer than 65535 characters, so a 16-bit
// length or a fixed buffer of that size would cut them.
INSTANTIATE_TEST_SUITE_P(
    Texts, TelemetryTexts,
    ::testing::Values(TextCase{"Ascii", "DeviceControl", "Enabled", L"DeviceControl", L"Enabled"},
                      TextCase{"Empty", "", "", L"", L""},
                      TextCase{"Latin", "Caf\xC3\xA9", "na\xC3\xAFve", L"Caf\u00E9", L"na\u00EFve"},
                      TextCase{"EuroSign", "\xE2\x82\xAC", "5 \xE2\x82\xAC", L"\u20AC", L"5 \u20AC"},
                      TextCase{"OutsideTheBasicPlane", "\xF0\x9F\x98\x80", "x", L"\xD83D\xDE00", L"x"},
                      // Not UTF-8: each bad byte becomes U+FFFD, never 0xFFxx by its sign.
                      TextCase{"InvalidBytes", "\xE9t\xE9", "\xFF", L"\xFFFDt\xFFFD", L"\xFFFD"},
                      TextCase{"Huge", std::string(70000, 'n'), std::string(100000, 'v'), std::wstring(70000, L'n'),
                               std::wstring(100000, L'v')}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(TelemetryTest, WidenConvertsUtf8AndKeepsEmbeddedZeros)
{
    EXPECT_EQ(TelemetryIS::Widen("abc"), L"abc");
    EXPECT_EQ(TelemetryIS::Widen("\xC3\xA4"), L"\u00E4");
    // The explicit length of 3 matters on both sides. Built from the bare literal, each string
    // would end at the zero and hold just "a", and the test would prove nothing.
    EXPECT_EQ(TelemetryIS::Widen(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
    EXPECT_EQ(TelemetryIS::Widen(""), L"");
}

TEST_F(TelemetryTest, TheLibrarysResultIsReturnedAndLogged)
{
    StandIn standIn;
    const auto telemetry = Telemetry::CreateInstance(6, {}, &Capture);
    // 120 and 1114 are also the codes for a library that could not be used. Coming from the
    // library itself they are plain results, so the line has no additional error.
    for (std::uint32_t result : {0u, 1u, 120u, 1114u, 0xFFFFFFFFu}) {
        standIn.SetResult("updateStatusStr", result);
        EXPECT_EQ(telemetry->UpdateStatusStr("s", "t"), result);
        // The lines add up over the loop, so the last one belongs to this round.
        EXPECT_EQ(g_lines.back(), "Setting status 's' to 't'. Result: " + std::to_string(result));
    }
}

// --- Log lines ----------------------------------------------------------------------

struct LogCase {
    const char* label;
    CallResult result;
    const char* line;
};

class TelemetryLogLine : public ::testing::TestWithParam<LogCase> {
protected:
    void SetUp() override { g_lines.clear(); }
};

TEST_P(TelemetryLogLine, IsBuiltFromTheResult)
{
    // LogResult is static, so the format is tested without a library or an instance.
    Telemetry::LogResult(&Capture, "Text.", GetParam().result);
    EXPECT_EQ(g_lines, std::vector<std::string>{GetParam().line});
    Telemetry::LogResult(nullptr, "Text.", GetParam().result);  // nothing, and no crash
}

// Sets four fields and leaves ran at its default, so none of the expected lines can depend on it.
CallResult Result(std::uint32_t code, bool exception, bool unknown, const char* text)
{
    CallResult result;
    result.code = code;
    result.exception = exception;
    result.unknownException = unknown;
    result.text = text;
    return result;
}

// An empty text leaves out the additional error, as in Ran. Std shows its text twice, once after
// "C++ Exception:" and once as the additional error. Unknown prints the code alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, TelemetryLogLine,
    ::testing::Values(LogCase{"Ran", Result(0, false, false, ""), "Text. Result: 0"},
                      LogCase{"RanLarge", Result(4294967295u, false, false, ""), "Text. Result: 4294967295"},
                      LogCase{"NotLoaded", Result(1114, false, false, "126"),
                              "Text. Result: 1114, additional error: 126"},
                      LogCase{"Entries", Result(120, false, false, "Cannot load entry points in dll"),
                              "Text. Result: 120, additional error: Cannot load entry points in dll"},
                      LogCase{"Std", Result(574, true, false, "bad"),
                              "Text. Result: C++ Exception: bad, Error574, additional error: bad"},
                      LogCase{"Unknown", Result(574, true, true, ""), "Text. Result: Unknown Exception: 574"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- ka_daily_telemetry_str ---------------------------------------------------------

struct DailyStatusCase {
    const char* label;
    // Stands in for the function that loads the library. It is a plain pointer, so the lambdas
    // below may not capture anything.
    TelemetryDll (*load)();
    std::uint32_t code;
};

class TelemetryDailyStatus : public ::testing::TestWithParam<DailyStatusCase> {};

TEST_P(TelemetryDailyStatus, AFailureEndsTheCallWithItsCodeAndReportsNothing)
{
    StandIn standIn;
    g_throw = Throw::StdWithText;
    EXPECT_EQ(TelemetryIS::UpdateDailyStatusStr("Name", "Value", GetParam().load), GetParam().code);
    // Checks each recorded call instead of demanding an empty list, so a request for the daily id
    // would be accepted, but a status update would not.
    for (const auto& call : standIn.Calls())
        EXPECT_NE(call.entry, "updateStatusStr");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TelemetryDailyStatus,
    ::testing::Values(DailyStatusCase{"NoLibrary", [] { return TelemetryDll(L"qvtmis_absent.dll"); }, 1114},
                      DailyStatusCase{"LackingEntry", [] { return TelemetryDll(L"qvtmis_lacking.dll"); }, 120},
                      DailyStatusCase{"DailyIdThrows",
                                      [] {
                                          // A complete library with one replaced entry, so the
                                          // failure comes from the exception and not from a
                                          // missing entry.
                                          TelemetryDll dll;
                                          dll.getDailyEventId = &ThrowingGetDailyEventId;
                                          return dll;
                                      },
                                      574}),
    [](const auto& info) { return std::string(info.param.label); });

using DailyTelemetryStrFn = int(__cdecl*)(const std::string&, const std::string&);

class TelemetryExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT here or below ends the set-up, and GoogleTest then skips the test body,
        // so export_ is not called while null.
        dll_.reset(LoadLibraryW(L"OrvaclientCOM.dll"));
        ASSERT_TRUE(dll_);
        export_ = reinterpret_cast<DailyTelemetryStrFn>(
            reinterpret_cast<void*>(GetProcAddress(dll_.get(), "ka_daily_telemetry_str")));
        ASSERT_NE(export_, nullptr);
    }
    // Holds the DLL for the whole test, because export_ points into its code.
    orva::unique_hmodule dll_;
    DailyTelemetryStrFn export_ = nullptr;
};

TEST_F(TelemetryExport, SetsTheStatusOnTheDailyEventThroughTheLibrary)
{
    // Declared outside the block, so its counts start before the export is called.
    SentrelControl sentrel;
    {
        StandIn standIn;
        standIn.SetResult("getDailyEventId", 9001);
        // A value that is neither zero nor one of the failure codes, so getting 3 back shows that
        // the library's own result passes through the export.
        standIn.SetResult("updateStatusStr", 3);
        EXPECT_EQ(export_("Feature", "Enabled \xE2\x9C\x93"), 3);

        const auto calls = standIn.Calls();
        // One call of the export asks for the daily id twice before it sets the status. With ten
        // lookups for each of its two instances, that also gives the 20 checked below.
        ASSERT_EQ(Entries(calls), (std::vector<std::string>{"getDailyEventId", "getDailyEventId", "updateStatusStr"}));
        EXPECT_EQ(calls[2].eventId, 9001);
        ASSERT_EQ(calls[2].texts.size(), 2u);
        EXPECT_EQ(calls[2].texts[0].value_or(L"<null>"), L"Feature");
        // The bytes E2 9C 93 sent above are the UTF-8 form of U+2713, so the export converts its
        // texts as the class does. A null text would show up as <null> instead of ending the test.
        EXPECT_EQ(calls[2].texts[1].value_or(L"<null>"), L"Enabled \u2713");
        EXPECT_EQ(sentrel.Calls("SentrelGetProcAddress"), 20) << "two instances, each looking its entries up";

        standIn.SetResult("updateStatusStr", 0);
        EXPECT_EQ(export_("", ""), 0);
    }
    // This must follow the block, since standIn itself holds the library until then.
    EXPECT_EQ(GetModuleHandleW(L"qvtmis.dll"), nullptr) << "the export keeps nothing loaded";
}
