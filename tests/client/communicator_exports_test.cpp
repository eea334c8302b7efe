// The message carriers as a host sees them in OrvaclientCOM.dll: the exports
// that hand them out, and both classes exported member by member, callable
// through the DLL's own entry points.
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

class CommunicatorExports : public ::testing::Test {
protected:
    void SetUp() override
    {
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
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
    }

    HMODULE dll_ = nullptr;
};

}  // namespace

TEST_F(CommunicatorExports, EveryMemberOfBothClassesIsExported)
{
    const char* members[] = {
        // SharedMutex
        "_ZN11SharedMutexC1Ev", "_ZN11SharedMutexD1Ev", "_ZN11SharedMutex4LockEv", "_ZN11SharedMutex6UnlockEv",
        "_ZN11SharedMutex10LockSharedEv", "_ZN11SharedMutex12UnlockSharedEv",
        // ServerCommunicator
        "_ZN18ServerCommunicatorD1Ev", "_ZN18ServerCommunicator20PrepareMessageHeaderEP13TiXmlDocument",
        "_ZN18ServerCommunicator4SendERK13TiXmlDocumentb",
        "_ZN18ServerCommunicator16SendWithResponseERK13TiXmlDocumentPS0_b", "_ZN18ServerCommunicator4LockEv",
        "_ZN18ServerCommunicator11ReadMessageEPPcPjb", "_ZN18ServerCommunicator11FreeMessageEPc",
        "_ZN18ServerCommunicator6UnlockEv", "_ZN18ServerCommunicator7RespondEP13TiXmlDocument",
        "_ZN18ServerCommunicator7RespondEPKc", "_ZN18ServerCommunicator6UpdateEv",
        // KA_VORN_Communicator
        "_ZN20KA_VORN_CommunicatorC1Ev", "_ZN20KA_VORN_CommunicatorD1Ev", "_ZN20KA_VORN_CommunicatorC1ERKS_",
        "_ZN20KA_VORN_CommunicatoraSERKS_", "_ZN20KA_VORN_Communicator31SendMessageAndDoNotWaitForReplyEPKc",
        "_ZN20KA_VORN_Communicator26SendMessageAndWaitForReplyEPKc", "_ZN20KA_VORN_Communicator11LockMessageEv",
        "_ZN20KA_VORN_Communicator13UnlockMessageEv", "_ZN20KA_VORN_Communicator11SetResponseEPKc",
        "_ZN20KA_VORN_Communicator12LockResponseEv", "_ZN20KA_VORN_Communicator14UnlockResponseEv",
        "_ZN20KA_VORN_Communicator24SetMessageNoWaitResponseEPKc",
        "_ZN20KA_VORN_Communicator22SetMessageWithResponseEPKc", "_ZN20KA_VORN_Communicator19WaitForLockResponseEv",
        // the exports that hand them out
        "COM_GetVORNCommunicator", "COM_GetServerCommunicator", "GetServerCommunicatorInstance",
    };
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

    void* vorn = getVorn();
    ASSERT_NE(vorn, nullptr);
    init();
    EXPECT_EQ(getVorn(), vorn);

    void* server = getServer();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(getInstance(), server);
    EXPECT_EQ(getServer(), server);
}

TEST_F(CommunicatorExports, AHostDrivesBothThroughTheDllsEntryPoints)
{
    void* vorn = Entry<GetFn>("COM_GetVORNCommunicator")();
    auto send = Entry<VornTextFn>("_ZN20KA_VORN_Communicator31SendMessageAndDoNotWaitForReplyEPKc");
    auto lockMessage = Entry<VornLockFn>("_ZN20KA_VORN_Communicator11LockMessageEv");
    auto unlockMessage = Entry<VoidFn>("_ZN20KA_VORN_Communicator13UnlockMessageEv");
    auto setResponse = Entry<VornTextFn>("_ZN20KA_VORN_Communicator11SetResponseEPKc");
    ASSERT_TRUE(vorn && send && lockMessage && unlockMessage && setResponse);
    send(vorn, "through the DLL");
    const char* text = lockMessage(vorn);
    EXPECT_STREQ(text ? text : "<null>", "through the DLL");
    unlockMessage(vorn);
    setResponse(vorn, "answer");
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
    EXPECT_FALSE(read(server, &message, &length, true));  // not locked
    lock(server);
    EXPECT_FALSE(read(server, &message, &length, true));  // nothing queued
    unlock(server);
    unlock(server);
    respond(server, "not XML");
    respond(server, nullptr);
}
