// The module's state as the host sees it: OrvaclientCOM.dll loaded at run time
// and driven through its exports, a fresh module (built anew) for every test.
#include "common/com_object_base.h"
#include "common/unique_handle.h"
#include "interfaces/vornframework.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/sentrel_control.h"
#include "support/test_files.h"
#include "support/write_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using InitFn = void(__cdecl*)();
using InitClientFn = bool(__cdecl*)(const CLSID*);
using GetVersionFn = int(__cdecl*)();
using SetVersionFn = void(__cdecl*)(int);
using GetFlagFn = bool(__cdecl*)();
using SetFlagFn = void(__cdecl*)(bool);

constexpr char kSwitchKey[] = "SOFTWARE\\Brinmor\\Vaultyne";
constexpr char kSwitchValue[] = "EnableDebugLogs";

// A class id of this test program's own.
constexpr CLSID kTestClientClass = {0x6c1e51a0, 0x41d7, 0x4c52, {0x9a, 0x0e, 0x5b, 0x3d, 0x27, 0x11, 0x80, 0x4f}};

// The host's callback object; its count shows who holds it. It lives in the
// test's factory.
class TestClient final : public orva::ComObject<TestClient, orva::ComLifetime::Owned, IVORNClient> {
public:
    HRESULT STDMETHODCALLTYPE PushData(SAFEARRAY*, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PullData(SAFEARRAY**, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ServerClosing() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ActivatePolicies(SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAvailability() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PropertyChange(DWORD, DWORD, DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetActivePolicies(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PolicyArrivalNotification(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OperationArrivalNotification(GUID, DWORD, BSTR) override { return E_NOTIMPL; }
};

// Hands out a new TestClient for every creation, registered for this process.
class TestClientFactory final : public orva::ComObject<TestClientFactory, orva::ComLifetime::Owned, IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        if (next >= clients.size())
            return E_OUTOFMEMORY;
        return clients[next++].QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    std::vector<TestClient> clients = std::vector<TestClient>(2);
    size_t next = 0;
};

class Module : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        Load();
    }
    void TearDown() override
    {
        Unload();
        CoUninitialize();
    }

    void Load()
    {
        ASSERT_EQ(GetModuleHandleW(L"OrvaclientCOM.dll"), nullptr) << "an earlier module is still loaded";
        dll_.reset(LoadLibraryW(L"OrvaclientCOM.dll"));
        ASSERT_TRUE(dll_);
        init_ = Entry<InitFn>("COM_Init");
        initClient_ = Entry<InitClientFn>("COM_InitClient");
        getVersion_ = Entry<GetVersionFn>("GetServerVersion");
        setVersion_ = Entry<SetVersionFn>("SetServerVersion");
        getReport_ = Entry<GetFlagFn>("GetGenerateKelmNotRunningReport");
        setReport_ = Entry<SetFlagFn>("SetGenerateKelmNotRunningReport");
        ASSERT_TRUE(init_ && initClient_ && getVersion_ && setVersion_ && getReport_ && setReport_);
    }
    void Unload() { dll_.reset(); }
    template <typename Fn>
    Fn Entry(const char* name)
    {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll_.get(), name)));
    }

    orva::unique_hmodule dll_;
    InitFn init_ = nullptr;
    InitClientFn initClient_ = nullptr;
    GetVersionFn getVersion_ = nullptr;
    SetVersionFn setVersion_ = nullptr;
    GetFlagFn getReport_ = nullptr;
    SetFlagFn setReport_ = nullptr;
};

}  // namespace

TEST_F(Module, DefaultsThenStoredValuesThenDefaultsAgainAfterReload)
{
    EXPECT_EQ(getVersion_(), 0);
    EXPECT_FALSE(getReport_());

    for (int version : {3, -1, 0x7FFFFFFF, 2}) {
        setVersion_(version);
        EXPECT_EQ(getVersion_(), version);
    }
    setReport_(true);
    EXPECT_TRUE(getReport_());
    setReport_(false);
    EXPECT_FALSE(getReport_());
    setReport_(true);

    Unload();
    EXPECT_EQ(GetModuleHandleW(L"OrvaclientCOM.dll"), nullptr);
    Load();
    EXPECT_EQ(getVersion_(), 0);
    EXPECT_FALSE(getReport_());
}

TEST_F(Module, InitClientWithAClassThatCannotBeCreatedGivesFalse)
{
    const CLSID unknown = {0x0badc1a5, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
    EXPECT_FALSE(initClient_(&unknown));
    EXPECT_FALSE(initClient_(&CLSID_NULL));
    EXPECT_FALSE(initClient_(nullptr));
}

TEST_F(Module, InitClientKeepsTheHostsObjectUntilUnload)
{
    TestClientFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kTestClientClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);

    EXPECT_TRUE(initClient_(&kTestClientClass));
    EXPECT_EQ(factory.clients[0].RefCount(), 1);

    // A second call replaces the object and lets go of the first.
    EXPECT_TRUE(initClient_(&kTestClientClass));
    EXPECT_EQ(factory.clients[0].RefCount(), 0);
    EXPECT_EQ(factory.clients[1].RefCount(), 1);

    // A failed call leaves no object behind.
    EXPECT_FALSE(initClient_(&kTestClientClass));  // the factory has no more
    EXPECT_EQ(factory.clients[1].RefCount(), 0);

    factory.next = 0;
    EXPECT_TRUE(initClient_(&kTestClientClass));
    EXPECT_EQ(factory.clients[0].RefCount(), 1);
    Unload();  // the module's destructors release it
    EXPECT_EQ(factory.clients[0].RefCount(), 0);
    CoRevokeClassObject(cookie);
}

// Loading a library from a static initialiser runs under the loader lock: the
// init and security library is reached on first use, none of these exports
// needs it.
TEST_F(Module, LoadingAndSetUpDoNotReachTheInitAndSecurityLibrary)
{
    // Whether the library is there is telling only while nothing else of this
    // process has loaded it; the counts below are telling always.
    Unload();
    const bool loadedBefore = GetModuleHandleW(L"sentrel.dll") != nullptr;
    Load();
    init_();
    setVersion_(2);
    if (!loadedBefore) {
        EXPECT_EQ(GetModuleHandleW(L"sentrel.dll"), nullptr) << "the module loaded the library at load or set-up";
    }

    SentrelControl sentrel;  // loads it for the test, its counts reset
    Unload();
    Load();
    init_();
    EXPECT_EQ(sentrel.Calls("SentrelStartup"), 0);
    EXPECT_EQ(sentrel.Calls("SentrelGetSecurityAttributes"), 0);
}

// The debug log is switched by a machine-wide value: these tests set it, so
// they run one after another in this program and put the value back.
std::string Today()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char date[80] = {};
    GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &now, nullptr, date, sizeof date);
    return date;
}

class ModuleDebugLog : public Module {
protected:
    void SetUp() override
    {
        char path[MAX_PATH];
        ExpandEnvironmentStringsA("%ALLUSERSPROFILE%\\Kestrova\\Logs\\OrvaCom.log", path, MAX_PATH);
        logPath_ = path;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSwitchKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(),
                                  nullptr),
                  ERROR_SUCCESS);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override
    {
        Unload();
        RegDeleteValueA(key_.get(), kSwitchValue);
        CoUninitialize();
    }
    void Switch(DWORD value)
    {
        RegSetValueExA(key_.get(), kSwitchValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    // What was added to the log since offset.
    std::string LogSince(size_t offset) const
    {
        const std::string content = orva::test::ReadFileBytes(logPath_);
        return content.size() > offset ? content.substr(offset) : std::string();
    }
    size_t LogSize() const { return orva::test::ReadFileBytes(logPath_).size(); }

    std::string logPath_;
    orva::unique_hkey key_;
};

TEST_F(ModuleDebugLog, OpenAtLoadWhenSwitchedOn)
{
    Switch(1);
    const size_t before = LogSize();
    const std::string dateBefore = Today();
    Load();
    init_();
    init_();  // the lock exists already: no second line
    Unload();
    const std::string dateAfter = Today();

    const std::string added = LogSince(before);
    char tid[32];
    std::snprintf(tid, sizeof tid, "TID=0x%4.4lx\t\t", GetCurrentThreadId());
    const std::string line = std::string(tid) + "* Lurn Critical Section Init\r\n";
    ASSERT_NE(added.find(line), std::string::npos) << added;
    EXPECT_EQ(added.find(line), added.rfind(line)) << "written twice";
    EXPECT_TRUE(added.rfind(dateBefore, 0) == 0 || added.rfind(dateAfter, 0) == 0) << "starts with the date: " << added;
    EXPECT_EQ(added.size(), added.find(line) + line.size()) << added;
}

TEST_F(ModuleDebugLog, ClosedWhenSwitchedOffAndLockMadeOncePerLoad)
{
    Switch(0);
    const size_t before = LogSize();
    Load();
    init_();
    Unload();
    EXPECT_EQ(LogSize(), before);

    // A fresh module makes its lock again.
    Switch(1);
    Load();
    init_();
    Unload();
    EXPECT_NE(LogSince(before).find("* Lurn Critical Section Init\r\n"), std::string::npos);
}

TEST_F(ModuleDebugLog, FoldersGrantNoWriteToOthers)
{
    Load();
    for (const char* folder : {"%ALLUSERSPROFILE%\\Kestrova", "%ALLUSERSPROFILE%\\Kestrova\\Logs"}) {
        char path[MAX_PATH];
        ExpandEnvironmentStringsA(folder, path, MAX_PATH);
        const DWORD attributes = GetFileAttributesA(path);
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_TRUE(orva::test::OnlySystemAdminsOrOwnerMayWrite(path));
    }
}

// ---- unload with an adaptor still held ----

namespace {

std::wstring ProgramFolder()
{
    const std::wstring program = orva::test::ThisProgram();
    return program.substr(0, program.find_last_of(L"\\/") + 1);
}

constexpr wchar_t kUnloadChild[] = L"ORVA_MODULE_UNLOAD_CHILD";

// How the child ended its unload, as its exit code.
enum UnloadChildExit : DWORD {
    kUnloaded = 0,
    kProbeNotLoaded = 3,
    kProbeEntryMissing = 4,
    kNoAdaptorWithoutMonitor = 5,
    kFreeLibraryHung = 6,
    kProbeStillLoaded = 7,
};

DWORD WINAPI FreeProbe(void* module)
{
    FreeLibrary(static_cast<HMODULE>(module));
    return 0;
}

}  // namespace

// The library unloaded by FreeLibrary, not by the end of the process, while
// it holds an adaptor whose monitor could not start: the bridge's worker of
// that adaptor still runs, and its end needs the loader lock that the unload
// holds.
TEST(ModuleUnload, FreeLibraryWithAnAdaptorWhoseMonitorDidNotStartReturns)
{
    const orva::test::ChildRun run = orva::test::RunChild(orva::test::ThisProgram(),
                                                          L"--gtest_filter=ModuleUnloadChild.Run", ProgramFolder(),
                                                          {{kUnloadChild, L"1"}}, 60000);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.ended) << "the child hung";
    EXPECT_NE(run.exitCode, static_cast<DWORD>(kFreeLibraryHung)) << "FreeLibrary did not return within its limit";
    EXPECT_EQ(run.exitCode, static_cast<DWORD>(kUnloaded));
}

TEST(ModuleUnloadChild, Run)
{
    if (!orva::test::EnvironmentVariable(kUnloadChild))
        GTEST_SKIP() << "only as a child of another test";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::wstring path = ProgramFolder() + L"orva_unload_probe.dll";
    HMODULE probe = LoadLibraryW(path.c_str());
    if (!probe)
        std::_Exit(kProbeNotLoaded);
    using NotifyFn = BOOL(WINAPI*)();
    const auto notify = reinterpret_cast<NotifyFn>(
        reinterpret_cast<void*>(GetProcAddress(probe, "UnloadProbe_NotifyWithoutMonitor")));
    if (!notify)
        std::_Exit(kProbeEntryMissing);
    if (!notify())
        std::_Exit(kNoAdaptorWithoutMonitor);
    // On a thread of its own, waited for with a limit. A hung unload holds the
    // loader lock, which the end of this process would need as well.
    orva::unique_handle unloading(CreateThread(nullptr, 0, &FreeProbe, probe, 0, nullptr));
    if (!unloading || WaitForSingleObject(unloading.get(), 20000) != WAIT_OBJECT_0)
        TerminateProcess(GetCurrentProcess(), kFreeLibraryHung);
    if (GetModuleHandleW(path.c_str()))
        std::_Exit(kProbeStillLoaded);
    std::_Exit(kUnloaded);
}
