// Where the wrapper finds the feature-state library: the application's folder
// first, then the fixed folder under the 32-bit program files folder, by full
// path, never the working folder or PATH. Cases that need an application
// folder without the library run a copy of this program from a folder of
// their own.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/win32helpers.h"
#include "include/kelmis/featureapiwrapper.h"
#include "kelmis/featurestandin.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/test_files.h"

using KelmIS::FeatureApiWrapper;
using kelmis_test::FeatureStandIn;
using kelmis_test::ModulePath;
using kelmis_test::ProgramFolder;
using kelmis_test::SamePath;
using orva::test::TempFolder;

namespace {

// The parent passes the child its result file through this variable; both sides use the same
// constant.
constexpr const wchar_t* kResultVariable = L"ORVA_KELMIS_LOAD_RESULT";
// Must match the suite and test name of the child test below. If they differ, the filter selects
// nothing and no result is written.
constexpr const char* kChildTest = "LoadChild.DISABLED_ReportsWhereTheLibraryCameFrom";

std::wstring StandInPath()
{
    return ProgramFolder() + L"tavkelmis.dll";
}

void CopyOrThrow(const std::wstring& from, const std::wstring& to)
{
    // FALSE lets the copy replace a file already at the target.
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
        throw std::runtime_error("cannot copy " + ToNarrow(from));
}

// A copy of the stand-in in the fixed program files folder for as long as it
// lives; the folders it had to make go with it.
class ProgramFilesCopy {
public:
    ProgramFilesCopy()
    {
        const std::wstring folder = FeatureApiWrapper::GetDllFolder();
        if (folder.empty())
            throw std::runtime_error("no program files folder");
        // The search starts at index 3 to step over the drive root. For "C:\A\B" the first
        // backslash found is at 4, giving "C:\A"; the next search finds none, so substr takes the
        // whole path and the loop ends after that pass.
        for (size_t at = folder.find(L'\\', 3);; at = folder.find(L'\\', at + 1)) {
            const std::wstring part = folder.substr(0, at);
            // Creation fails for a folder that already exists, so only folders made here are
            // recorded and later removed.
            if (CreateDirectoryW(part.c_str(), nullptr))
                m_created.push_back(part);
            if (at == std::wstring::npos)
                break;
        }
        m_path = FeatureApiWrapper::GetDllPath();
        CopyOrThrow(StandInPath(), m_path);
    }
    ~ProgramFilesCopy()
    {
        // The file goes first because RemoveDirectoryW removes only empty folders; the reverse
        // walk then takes the deepest folder before its parents.
        DeleteFileW(m_path.c_str());
        for (auto it = m_created.rbegin(); it != m_created.rend(); ++it)
            RemoveDirectoryW(it->c_str());
    }
    ProgramFilesCopy(const ProgramFilesCopy&) = delete;
    ProgramFilesCopy& operator=(const ProgramFilesCopy&) = delete;

    const std::wstring& path() const { return m_path; }

private:
    std::wstring m_path;
    std::vector<std::wstring> m_created;
};

// ---- in this process: the library beside this program ---------------------------

TEST(LoadOrder, TheApplicationFolderComesBeforeTheProgramFilesFolder)
{
    // Both copies are in place before the wrapper is made, so the result shows a choice between
    // them and not the lack of one.
    ProgramFilesCopy programFiles;
    FeatureStandIn standIn;
    {
        // The inner block destroys the wrapper before standIn's destructor checks that the DLL has
        // left the process.
        FeatureApiWrapper wrapper;
        EXPECT_EQ(wrapper.Module(), standIn.module());
        EXPECT_TRUE(SamePath(ModulePath(wrapper.Module()), StandInPath()));
        EXPECT_EQ(GetModuleHandleW(programFiles.path().c_str()), nullptr) << "the program files copy was loaded";
    }
}

TEST(LoadOrder, AModuleOfTheSameNameLoadedFromElsewhereIsNotTaken)
{
    TempFolder elsewhere("kelmis_other");
    const std::wstring otherPath = elsewhere / L"tavkelmis.dll";
    CopyOrThrow(StandInPath(), otherPath);
    {
        FeatureStandIn other(otherPath);
        FeatureStandIn standIn;
        FeatureApiWrapper wrapper;
        EXPECT_EQ(wrapper.Module(), standIn.module());
        EXPECT_NE(wrapper.Module(), other.module());
        // Each copy keeps its own counters, so zero here shows that the wrapper did not even ask
        // the other one for its version.
        EXPECT_EQ(other.callCount("kisGetAPIVersion"), 0);
    }
}

TEST(LoadOrder, TheLibraryFolderIsTheFixedOneUnderProgramFiles)
{
    wchar_t* known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, 0, nullptr, &known), S_OK);
    // The shell allocated this string, so it is copied before CoTaskMemFree releases it.
    const std::wstring programFiles = known;
    CoTaskMemFree(known);
    EXPECT_EQ(FeatureApiWrapper::GetDllFolder(), programFiles + L"\\Kestrova\\Tessaline\\Tessaline Common\\bin");
    EXPECT_EQ(FeatureApiWrapper::GetDllPath(), FeatureApiWrapper::GetDllFolder() + L"\\tavkelmis.dll");
}

// ---- in a copy of this program, run from a folder of its own ---------------------

// Runs in the copy only: writes where the library came from, or the text the
// wrapper threw, into the file the parent named.
TEST(LoadChild, DISABLED_ReportsWhereTheLibraryCameFrom)
{
    wchar_t resultFile[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(kResultVariable, resultFile, MAX_PATH);
    // Without the variable there is nowhere to report to, so a run not started by the parent fails
    // here.
    ASSERT_TRUE(length > 0 && length < MAX_PATH);
    std::string outcome;
    try {
        FeatureApiWrapper wrapper;
        const std::wstring path = ModulePath(wrapper.Module());
        // ProgramFolder is evaluated in the child, so it names the temporary application folder
        // and not the folder of the parent test.
        if (SamePath(path, ProgramFolder() + L"tavkelmis.dll"))
            outcome = "application folder";
        else if (SamePath(path, FeatureApiWrapper::GetDllPath()))
            outcome = "program files folder";
        else
            outcome = "elsewhere: " + ToNarrow(path);
    } catch (const std::exception& e) {
        // The exception text becomes part of the outcome, so the parent can compare a failed load
        // as exactly as a successful one.
        outcome = std::string("threw: ") + e.what();
    }
    orva::test::WriteFileBytes(resultFile, outcome);
}

struct PlaceCase {
    const char* name;
    bool inApplicationFolder;
    bool inProgramFiles;
    // One flag covers both places: the copy goes into the working folder, which is put at the
    // front of PATH, and the child is started there.
    bool inWorkingFolderAndPath;
    const char* outcome;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PlaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoadPlaces : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(LoadPlaces, FromAFolderOfItsOwn)
{
    const PlaceCase& c = GetParam();
    TempFolder application("kelmis_app");
    TempFolder working("kelmis_cwd");
    for (const wchar_t* dll : {L"Scrivel_spdlog.dll", L"sentrel.dll"})
        CopyOrThrow(ProgramFolder() + dll, application / dll);
    if (c.inApplicationFolder)
        CopyOrThrow(StandInPath(), application / L"tavkelmis.dll");
    if (c.inWorkingFolderAndPath)
        CopyOrThrow(StandInPath(), working / L"tavkelmis.dll");
    std::unique_ptr<ProgramFilesCopy> programFiles;
    if (c.inProgramFiles)
        programFiles = std::make_unique<ProgramFilesCopy>();

    const std::wstring resultFile = working / L"result.txt";
    const std::wstring cwd = c.inWorkingFolderAndPath ? working.path() : application.path();
    const std::wstring path = working.path() + L";" + orva::test::EnvironmentVariable(L"PATH").value_or(L"");
    const orva::test::ChildRun run = orva::test::RunProgramCopy(application / L"kelmis_child.exe", kChildTest, cwd,
                                                                {{kResultVariable, resultFile}, {L"PATH", path}});
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.ended) << "the child did not end";
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(orva::test::ReadFileBytes(ToNarrow(resultFile)), c.outcome);
}

// The last two cases expect the same error, although in the last one a loadable copy lies in the
// working folder and on PATH. ApplicationFolderFirst has both permitted copies present and so
// tests the order rather than the search.
INSTANTIATE_TEST_SUITE_P(
    Places, LoadPlaces,
    ::testing::Values(PlaceCase{"ApplicationFolderFirst", true, true, false, "application folder"},
                      PlaceCase{"ApplicationFolderAlone", true, false, false, "application folder"},
                      PlaceCase{"ProgramFilesWhenNotBesideTheApplication", false, true, true, "program files folder"},
                      PlaceCase{"NeitherFolder", false, false, false, "threw: Failed to load tavkelmis.dll"},
                      PlaceCase{"NeverTheWorkingFolderOrPath", false, false, true,
                                "threw: Failed to load tavkelmis.dll"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
