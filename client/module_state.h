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

// Built at load, in this order (destroyed in reverse):
//  1 the start-up call of the init and security library
//  2 the owner of the one VornAdaptor                       (comes with the adaptor)
//  3 vornCommunicator, the global KA_VORN_Communicator
//  4 MainServer
//  5 clientObject
//  6 the global CVornLogData                                 vornLogData
//  7 lurnMessage
//  8 the WpdDeviceList                                       wpdDeviceList (client/deviceaudit.h)
//  9 the DebugLogFile (common/moduledebuglog.h)
// 10 the DeviceRecordSet                                     deviceRecordSet (client/deviceaudit.h)
// 11 adaptorLock
// 12 serverLock
// 13 the path-separator strings (common/win32helpers_paths.cpp)
class KA_VORN_Communicator;
extern KA_VORN_Communicator vornCommunicator;  // COM_GetVORNCommunicator hands it out
extern CComPtr<IVORNServer> MainServer;   // the export link's server object, under serverLock
extern CComPtr<IVORNClient> clientObject; // the host's callback object, from COM_InitClient
extern CVornLogData vornLogData;          // the audit-log queue, machine GUID and user SID
extern LurnMessageText lurnMessage;       // the Lurn XML accumulator, under lurnLock
extern CBlyCritSection adaptorLock;       // the adaptor owner and adaptorStopped
extern CBlyCritSection serverLock;        // MainServer and registrationCookie; taken before adaptorLock

// Plain module variables.
extern std::atomic<DWORD> registrationCookie;  // from IVORNServer::Register on the export link
extern std::atomic<bool> adaptorStopped;       // after COM_StopVornAdaptor nothing recreates the server
extern std::atomic<bool> generateKelmNotRunningReport;  // true: no adaptor is created
extern std::atomic<int> serverVersion;         // the management server's version
extern std::atomic<int> incidentFailureCount;  // failed incident reports (limit 5)
// Used while no machine GUID or user SID was set (CVornLogData hands them out).
extern const char* const defaultMachineGUID;
extern const char* const defaultUserSid;

// lurnLock guards lurnMessage. It is made on first need and never deleted;
// while lurnLockPending is true it does not exist yet.
extern CRITICAL_SECTION lurnLock;
extern std::atomic<bool> lurnLockPending;
// Makes lurnLock unless it exists, and says so in the debug log.
void CreateLurnLockIfPending();
