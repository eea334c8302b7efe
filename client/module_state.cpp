#include "client/module_state.h"

#include "client/ka_vorn_communicator.h"

#include "vornadaptor/vornadaptor.h"

#include "common/module_order.h"
#include "common/moduledebuglog.h"
#include "common/srwlock.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace {

BOOL WINAPI MakeLurnLock(INIT_ONCE*, void*, void**)
{
    InitializeCriticalSection(&lurnLock);
    lurnLockPending.store(false);
    static const char kLine[] = "* Lurn Critical Section Init\n";
    ModuleDebugLog().Write(kLine, static_cast<int>(sizeof kLine - 1), true);
    return TRUE;
}

}  // namespace

// The objects in their order (common/module_order.h); the other rows join
// with their classes.
ORVA_MODULE_OBJECT(orva::module_order::AdaptorOwner) VornAdaptorOwner vornAdaptorOwner;
ORVA_MODULE_OBJECT(orva::module_order::VornCommunicator) KA_VORN_Communicator vornCommunicator;
namespace {
// Reached only through CurrentMainServer and the two assignments below; the
// object they replace is released by their caller, outside the lock.
ORVA_MODULE_OBJECT(orva::module_order::MainServer) CComPtr<IVORNServer> MainServer;
// Its lock is constant-initialised: it serves before the first initialiser
// and after the last destructor.
orva::SrwMutex mainServerLock;
}  // namespace
ORVA_MODULE_OBJECT(orva::module_order::ClientObject) CComPtr<IVORNClient> clientObject;
ORVA_MODULE_OBJECT(orva::module_order::VornLogData) CVornLogData vornLogData;
ORVA_MODULE_OBJECT(orva::module_order::LurnMessage) LurnMessageText lurnMessage;
ORVA_MODULE_OBJECT(orva::module_order::AdaptorLock) CBlyCritSection adaptorLock;
ORVA_MODULE_OBJECT(orva::module_order::ServerLock) CBlyCritSection serverLock;

CComPtr<IVORNServer> CurrentMainServer()
{
    std::lock_guard<orva::SrwMutex> hold(mainServerLock);
    return MainServer;
}

CComPtr<IVORNServer> CurrentMainServer(DWORD& cookie)
{
    std::lock_guard<orva::SrwMutex> hold(mainServerLock);
    cookie = registrationCookie.load();
    return MainServer;
}

CComPtr<IVORNServer> PublishMainServer(CComPtr<IVORNServer> server, DWORD cookie)
{
    std::lock_guard<orva::SrwMutex> hold(mainServerLock);
    registrationCookie.store(cookie);
    std::swap(MainServer.p, server.p);
    return server;
}

CComPtr<IVORNServer> WithdrawMainServer()
{
    CComPtr<IVORNServer> previous;
    std::lock_guard<orva::SrwMutex> hold(mainServerLock);
    std::swap(MainServer.p, previous.p);
    return previous;
}

std::atomic<DWORD> registrationCookie{0};
std::atomic<bool> adaptorStopped{false};
std::atomic<bool> generateKelmNotRunningReport{false};
std::atomic<int> serverVersion{0};
std::atomic<int> incidentFailureCount{0};
const char* const defaultMachineGUID = "{80CD3C69-88B7-4e0c-9C2B-3D0A32B87416}";
const char* const defaultUserSid = "SYSTEM";

CRITICAL_SECTION lurnLock;
std::atomic<bool> lurnLockPending{true};

void CreateLurnLockIfPending()
{
    // Made once even if two callers come at the same time; the flag clears only
    // after the lock exists, so whoever sees it clear may enter the lock.
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    if (!lurnLockPending.load())
        return;
    InitOnceExecuteOnce(&once, &MakeLurnLock, nullptr, nullptr);
}

VornAdaptorOwner::~VornAdaptorOwner()
{
    if (!vornAdaptorOwned || !vornAdaptorPtr)
        return;
    // A thread's end needs the loader lock that unload holds: waiting for one
    // here (the monitor, or the bridge's worker that the adaptor's end joins)
    // would hang the process. The object stays behind for its threads.
    if (vornAdaptorPtr->MayHaveThreads()) {
        vornAdaptorPtr->SignalStop();
        return;
    }
    delete vornAdaptorPtr;
}

void VornAdaptorOwner::Assign(VornAdaptor* adaptor)
{
    if (adaptor == vornAdaptorPtr) {
        if (adaptor)
            vornAdaptorOwned = true;
        return;
    }
    VornAdaptor* held = vornAdaptorOwned ? vornAdaptorPtr : nullptr;
    vornAdaptorPtr = adaptor;
    vornAdaptorOwned = adaptor != nullptr;
    delete held;
}

void VornAdaptorOwner::DestroyOwned()
{
    VornAdaptor* held = vornAdaptorOwned ? vornAdaptorPtr : nullptr;
    Clear();
    delete held;
}

void VornAdaptorOwner::Clear()
{
    vornAdaptorPtr = nullptr;
    vornAdaptorOwned = false;
}
