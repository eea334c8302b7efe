#pragma once
// The module-wide state the exports share: objects built at load in a fixed
// order (module_state.cpp) and plain values. Flags that the host sets during
// set-up and other threads read without a lock are atomics.
#include "client/lurnmessages_text.h"
#include "client/vornlogdata.h"
#include "common/blycritsection.h"
#include "interfaces/vornframework.h"

#include <atlbase.h>

#include <atomic>

// The objects are built at load in the order of orva::module_order
// (common/module_order.h) and destroyed in reverse.
class KA_VORN_Communicator;
class VornAdaptor;

// The owner of the library's one VornAdaptor. Changes only under adaptorLock.
class VornAdaptorOwner {
public:
    VornAdaptorOwner() = default;
    // Unload: an adaptor with a thread that may still run (its monitor, its
    // bridge's worker) is only told to stop, since no thread can be joined
    // under the loader lock; one without any is destroyed.
    ~VornAdaptorOwner();
    VornAdaptorOwner(const VornAdaptorOwner&) = delete;
    VornAdaptorOwner& operator=(const VornAdaptorOwner&) = delete;

    VornAdaptor* get() const { return vornAdaptorPtr; }
    bool owned() const { return vornAdaptorOwned; }
    // A pointer other than the held one: the held adaptor is destroyed when
    // owned, the new one held and owned unless null. The held pointer again:
    // kept, and owned unless null.
    void Assign(VornAdaptor* adaptor);
    // Destroys the held adaptor when owned, then holds nothing.
    void DestroyOwned();
    // Holds nothing, destroying nothing.
    void Clear();

private:
    VornAdaptor* vornAdaptorPtr = nullptr;
    bool vornAdaptorOwned = false;
};
extern VornAdaptorOwner vornAdaptorOwner;      // under adaptorLock
extern KA_VORN_Communicator vornCommunicator;  // COM_GetVORNCommunicator hands it out
extern CComPtr<IVORNClient> clientObject;      // the host's callback object, from COM_InitClient
extern CVornLogData vornLogData;               // the audit-log queue, machine GUID and user SID
extern LurnMessageText lurnMessage;            // the Lurn XML accumulator, under lurnLock
extern CBlyCritSection adaptorLock;            // the adaptor owner and adaptorStopped
extern CBlyCritSection serverLock;             // serialises COM_InitServer and COM_UnregisterServer; before adaptorLock

// The export link's server object, MainServer, and the cookie it is registered
// under live behind a lock of their own that is held only to copy or swap the
// reference: never across a call out, and no other lock is taken or log line
// written under it. So a reader gets the current object, or none, at once,
// also while COM_InitServer calls the framework with serverLock held.
//
// A reference of the caller's own: a concurrent COM_InitServer or
// COM_UnregisterServer cannot release the object under the caller's call.
CComPtr<IVORNServer> CurrentMainServer();
// The same with the cookie of that object's registration, taken together.
CComPtr<IVORNServer> CurrentMainServer(DWORD& cookie);
// The export link's set-up and shutdown only, under serverLock: the registered
// server becomes the current object with its cookie, or the current object is
// withdrawn (the cookie keeps its value). The object replaced is handed back,
// for the caller to release outside the lock.
CComPtr<IVORNServer> PublishMainServer(CComPtr<IVORNServer> server, DWORD cookie);
CComPtr<IVORNServer> WithdrawMainServer();

// Plain module variables.
extern std::atomic<DWORD> registrationCookie;           // from IVORNServer::Register; set by PublishMainServer
extern std::atomic<bool> adaptorStopped;                // after COM_StopVornAdaptor nothing recreates the server
extern std::atomic<bool> generateKelmNotRunningReport;  // true: no adaptor is created
extern std::atomic<int> serverVersion;                  // the management server's version
extern std::atomic<int> incidentFailureCount;           // failed incident reports (limit 5)
// Used while no machine GUID or user SID was set (CVornLogData hands them out).
extern const char* const defaultMachineGUID;
extern const char* const defaultUserSid;

// lurnLock guards lurnMessage. It is made on first need and never deleted;
// while lurnLockPending is true it does not exist yet.
extern CRITICAL_SECTION lurnLock;
extern std::atomic<bool> lurnLockPending;
// Makes lurnLock unless it exists, and says so in the debug log.
void CreateLurnLockIfPending();
