// The message carriers as a host sees them in OrvaclientCOM.dll: the exports
// that hand them out, and both classes exported member by member, callable
// through the DLL's own entry points.
#include "common/unique_handle.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

using GetFn = void*(__cdecl*)();
using InitFn = void(__cdecl*)();
using VornTextFn = void(__thiscall*)(void*, const char*);
using VornLockFn = const char*(__thiscall*)(void*);
using VoidFn = void(__thiscall*)(void*);
using ReadFn = bool(__thiscall*)(void*, char**, unsigned int*, bool);
using RespondTextFn = void(__thiscall*)(void*, const char*);

// Loads the DLL anew for each test and unloads it afterwards, so that a test does not start with
// objects the DLL made for the one before.
class CommunicatorExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // LoadLibraryW on a module that is already loaded only adds a reference and hands back its
        // old state. When this check fails, dll_ stays null and TearDown has nothing to free.
        ASSERT_EQ(GetModuleHandleW(L"OrvaclientCOM.dll"), nullptr) << "an earlier module is still loaded";
        dll_ = LoadLibraryW(L"OrvaclientCOM.dll");
        ASSERT_NE(dll_, nullptr);
    }
    void TearDown() override
    {
        if (dll_)
            FreeLibrary(dll_);
    }
    template <typename Fn>
    Fn Entry(const char* name)
    {
        // Yields null for a name the DLL does not export. The cast checks nothing: Fn has to match
        // the export's real parameters and calling convention.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
    }

    HMODULE dll_ = nullptr;
};

}  // namespace

TEST_F(CommunicatorExports, EveryMemberOfBothClassesIsExported)
{
    // Itanium C++ ABI names, in which a number gives the length of the identifier after it:
    // _ZN11SharedMutex4LockEv is SharedMutex::Lock(). Parameter types are part of the name, so the
    // two Respond overloads end in EP13TiXmlDocument and EPKc, and changing a parameter changes
    // the name a host must look up.
    const char* members[] = {
        // SharedMutex
        "_ZN11SharedMutexC1Ev",
        "_ZN11SharedMutexD1Ev",
        "_ZN11SharedMutex4LockEv",
        "_ZN11SharedMutex6UnlockEv",
        "_ZN11SharedMutex10LockSharedEv",
        "_ZN11SharedMutex12UnlockSharedEv",
        // ServerCommunicator
        "_ZN18ServerCommunicatorD1Ev",
        "_ZN18ServerCommunicator20PrepareMessageHeaderEP13TiXmlDocument",
        "_ZN18ServerCommunicator4SendERK13TiXmlDocumentb",
        "_ZN18ServerCommunicator16SendWithResponseERK13TiXmlDocumentPS0_b",
        "_ZN18ServerCommunicator4LockEv",
        "_ZN18ServerCommunicator11ReadMessageEPPcPjb",
        "_ZN18ServerCommunicator11FreeMessageEPc",
        "_ZN18ServerCommunicator6UnlockEv",
        "_ZN18ServerCommunicator7RespondEP13TiXmlDocument",
        "_ZN18ServerCommunicator7RespondEPKc",
        "_ZN18ServerCommunicator6UpdateEv",
        // KA_VORN_Communicator
        "_ZN20KA_VORN_CommunicatorC1Ev",
        "_ZN20KA_VORN_CommunicatorD1Ev",
        "_ZN20KA_VORN_CommunicatorC1ERKS_",
        "_ZN20KA_VORN_CommunicatoraSERKS_",
        "_ZN20KA_VORN_Communicator31SendMessageAndDoNotWaitForReplyEPKc",
        "_ZN20KA_VORN_Communicator26SendMessageAndWaitForReplyEPKc",
        "_ZN20KA_VORN_Communicator11LockMessageEv",
        "_ZN20KA_VORN_Communicator13UnlockMessageEv",
        "_ZN20KA_VORN_Communicator11SetResponseEPKc",
        "_ZN20KA_VORN_Communicator12LockResponseEv",
        "_ZN20KA_VORN_Communicator14UnlockResponseEv",
        "_ZN20KA_VORN_Communicator24SetMessageNoWaitResponseEPKc",
        "_ZN20KA_VORN_Communicator22SetMessageWithResponseEPKc",
        "_ZN20KA_VORN_Communicator19WaitForLockResponseEv",
        // the exports that hand them out
        "COM_GetVORNCommunicator",
        "COM_GetServerCommunicator",
        "GetServerCommunicatorInstance",
    };
    // EXPECT instead of ASSERT, so that one run reports all the names that cannot be found.
    for (const char* name : members)
        EXPECT_NE(Entry<void*>(name), nullptr) << name;
}

TEST_F(CommunicatorExports, OneVornCommunicatorFromLoadToUnloadOneServerCommunicatorMadeOnFirstUse)
{
    auto getVorn = Entry<GetFn>("COM_GetVORNCommunicator");
    auto getServer = Entry<GetFn>("COM_GetServerCommunicator");
    auto getInstance = Entry<GetFn>("GetServerCommunicatorInstance");
    auto init = Entry<InitFn>("COM_Init");
    ASSERT_TRUE(getVorn && getServer && getInstance && init);

    // Asked for before COM_Init on purpose: the object must be there once the DLL is loaded, and
    // COM_Init must not replace it.
    void* vorn = getVorn();
    ASSERT_NE(vorn, nullptr);
    init();
    EXPECT_EQ(getVorn(), vorn);

    // Both exports must hand out the same object, and asking again must not make a second one.
    void* server = getServer();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(getInstance(), server);
    EXPECT_EQ(getServer(), server);
}

// The members are called through plain function pointers with the object as first argument;
// __thiscall passes it as the this pointer, in ecx on 32-bit x86.
TEST_F(CommunicatorExports, AHostDrivesBothThroughTheDllsEntryPoints)
{
    void* vorn = Entry<GetFn>("COM_GetVORNCommunicator")();
    auto send = Entry<VornTextFn>("_ZN20KA_VORN_Communicator31SendMessageAndDoNotWaitForReplyEPKc");
    auto lockMessage = Entry<VornLockFn>("_ZN20KA_VORN_Communicator11LockMessageEv");
    auto unlockMessage = Entry<VoidFn>("_ZN20KA_VORN_Communicator13UnlockMessageEv");
    auto setResponse = Entry<VornTextFn>("_ZN20KA_VORN_Communicator11SetResponseEPKc");
    ASSERT_TRUE(vorn && send && lockMessage && unlockMessage && setResponse);
    send(vorn, "through the DLL");
    // The text is compared before UnlockMessage ends the hand-out.
    const char* text = lockMessage(vorn);
    EXPECT_STREQ(text ? text : "<null>", "through the DLL");
    unlockMessage(vorn);
    setResponse(vorn, "answer");
    // The only message has been taken and answered, so there is nothing to hand out. LockMessage
    // is paired with UnlockMessage even when it returns null.
    EXPECT_EQ(lockMessage(vorn), nullptr);
    unlockMessage(vorn);

    void* server = Entry<GetFn>("COM_GetServerCommunicator")();
    auto lock = Entry<VoidFn>("_ZN18ServerCommunicator4LockEv");
    auto read = Entry<ReadFn>("_ZN18ServerCommunicator11ReadMessageEPPcPjb");
    auto unlock = Entry<VoidFn>("_ZN18ServerCommunicator6UnlockEv");
    auto respond = Entry<RespondTextFn>("_ZN18ServerCommunicator7RespondEPKc");
    ASSERT_TRUE(server && lock && read && unlock && respond);
    char* message = nullptr;
    unsigned int length = 0;
    // This read and the next both return false, but for different reasons: here the caller has not
    // called Lock, below the queue is empty.
    EXPECT_FALSE(read(server, &message, &length, true));  // not locked
    lock(server);
    EXPECT_FALSE(read(server, &message, &length, true));  // nothing queued
    unlock(server);
    // This Unlock has no Lock to match it, and the two responses below are not XML and null. None
    // of these calls returns a result; the test passes if they come back.
    unlock(server);
    respond(server, "not XML");
    respond(server, nullptr);
}

// The debug log is switched by a machine-wide value read at load: this test
// sets it before loading the module and takes it away again.
TEST(CommunicatorDebugLog, TheCarriersWriteTheirLinesToTheModulesLog)
{
    ASSERT_EQ(GetModuleHandleW(L"OrvaclientCOM.dll"), nullptr);
    orva::unique_hkey key;
    // Writing below HKEY_LOCAL_MACHINE normally needs an elevated process. Without the right, the
    // test ends here and the value has not been set.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brinmor\\Vaultyne", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    const DWORD on = 1;
    RegSetValueExA(key.get(), "EnableDebugLogs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    char path[MAX_PATH];
    ExpandEnvironmentStringsA("%ALLUSERSPROFILE%\\Kestrova\\Logs\\OrvaCom.log", path, MAX_PATH);
    // The log may hold lines of earlier runs. Its length is taken before the module loads, so that
    // everything the module adds lies behind this offset.
    const size_t before = orva::test::ReadFileBytes(path).size();

    HMODULE dll = LoadLibraryW(L"OrvaclientCOM.dll");
    // The value has served its purpose once the module is loaded. It is deleted before dll is
    // checked, so that a failed load does not leave logging switched on for the machine.
    RegDeleteValueA(key.get(), "EnableDebugLogs");
    ASSERT_NE(dll, nullptr);
    auto entry = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); };
    void* server = reinterpret_cast<GetFn>(entry("COM_GetServerCommunicator"))();
    void* vorn = reinterpret_cast<GetFn>(entry("COM_GetVORNCommunicator"))();
    auto read = reinterpret_cast<ReadFn>(entry("_ZN18ServerCommunicator11ReadMessageEPPcPjb"));
    auto respond = reinterpret_cast<RespondTextFn>(entry("_ZN18ServerCommunicator7RespondEPKc"));
    auto send = reinterpret_cast<VornTextFn>(entry("_ZN20KA_VORN_Communicator31SendMessageAndDoNotWaitForReplyEPKc"));
    auto lockMessage = reinterpret_cast<VornLockFn>(entry("_ZN20KA_VORN_Communicator11LockMessageEv"));
    auto unlockMessage = reinterpret_cast<VoidFn>(entry("_ZN20KA_VORN_Communicator13UnlockMessageEv"));
    auto setResponse = reinterpret_cast<VornTextFn>(entry("_ZN20KA_VORN_Communicator11SetResponseEPKc"));
    ASSERT_TRUE(server && vorn && read && respond && send && lockMessage && unlockMessage && setResponse);

    char* text = nullptr;
    unsigned int length = 0;
    // The calls from here to setResponse produce the expected lines below in this order: a read
    // without Lock, a response without sequenceID, one with a number no sender waits for, then one
    // message through the other carrier.
    read(server, &text, &length, true);
    respond(server, "<brinmor><other /></brinmor>");
    respond(server, "<brinmor><sequenceID param=\"42\" /></brinmor>");
    send(vorn, "hello");
    lockMessage(vorn);
    unlockMessage(vorn);
    setResponse(vorn, "answer");
    // Unloaded before the file is read, so that lines written up to the unload are included.
    FreeLibrary(dll);

    const std::string all = orva::test::ReadFileBytes(path);
    // With 500 bytes before and 800 now, the last 300 are searched. If the file did not grow, the
    // text is empty and the first search fails with a message; substr would throw for an offset
    // beyond the end.
    const std::string added = all.size() > before ? all.substr(before) : std::string();
    const char* lines[] = {
        "ServerCommunicator::ReadMessage: ServerCommunicator is not locked",
        "ServerCommunicator::Respond --->",
        "Error: Response does not have a sequenceID element. Don't know how to process response",
        "<--- ServerCommunicator::Respond",
        "Error: Did not found message for SequenceID 42",
        "KA_VORN_Communicator::SendMessageAndDoNotWaitForReply --> ",
        "Count: 0",
        "Message: hello",
        "KA_VORN_Communicator::SendMessageAndDoNotWaitForReply <--",
        "KA_VORN_Communicator::SetResponse --> count: 1",
    };
    size_t at = 0;
    for (const char* line : lines) {
        // The tab and the line end make the match cover the whole message, trailing spaces
        // included. Other lines may stand in between, but the order is fixed because each search
        // starts at the last hit. It starts at the hit and not behind it, so an entry listed twice
        // in a row would match the same line twice.
        const size_t found = added.find(std::string("\t") + line + "\r\n", at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << added;
        at = found;
    }
}
