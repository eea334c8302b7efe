#pragma once
// The library's exported C functions: cdecl, undecorated names.
#include <windows.h>
#include <oleauto.h>

#include <string>

#define ORVACOM_EXPORT extern "C" __declspec(dllexport)

// The exported C++ classes (the C++ ABI of the compiler that built the library).
#ifdef ORVACOM_BUILDING
#define ORVACOM_CLASS __declspec(dllexport)
#else
#define ORVACOM_CLASS __declspec(dllimport)
#endif

class KA_VORN_Communicator;
class ServerCommunicator;

// Set-up by the host.
ORVACOM_EXPORT void COM_Init();
ORVACOM_EXPORT bool COM_InitClient(const CLSID* clsid);
ORVACOM_EXPORT int GetServerVersion();
ORVACOM_EXPORT void SetServerVersion(int version);
ORVACOM_EXPORT bool GetGenerateKelmNotRunningReport();
ORVACOM_EXPORT void SetGenerateKelmNotRunningReport(bool value);

// The library's adaptor and the export link (the framework's server object
// registered with the host's callback object). The forwarding exports return
// 1 while there is no server object.
ORVACOM_EXPORT void COM_NotifyVornAdaptorForRunning();
ORVACOM_EXPORT void COM_StopVornAdaptor();
ORVACOM_EXPORT HRESULT COM_InitServer(void* unused);
ORVACOM_EXPORT int COM_UnregisterServer();
ORVACOM_EXPORT HRESULT COM_TriggerSync();
// E_POINTER for a null out pointer.
ORVACOM_EXPORT HRESULT COM_GetActivations(SAFEARRAY** activations);
// The policy's bytes as a BSTR of the same bytes; the server's failure, or the
// conversion's when the bytes could not become a BSTR (content null then).
ORVACOM_EXPORT HRESULT COM_GetPolicyContent(int policyType, int activation, BSTR* content);

// Audit-log records. A null text counts as an empty text; a text longer than
// 65535 bytes is refused with E_INVALIDARG.
ORVACOM_EXPORT HRESULT LOG_VornAuditTOLVEvent(const char* text0, const char* text1, DWORD unused, const char* text3,
                                              const char* text4, LONGLONG time);
ORVACOM_EXPORT HRESULT LOG_VornRecordKAEvent(DWORD type, const char* source, const char* text, int severityIndex,
                                             DWORD value);
ORVACOM_EXPORT HRESULT LOG_VornRecordGenericEvent();
ORVACOM_EXPORT int LOG_SetMachineGUID(const char* machineGuid);
ORVACOM_EXPORT int LOG_SetUserSid(const wchar_t* userSid);
ORVACOM_EXPORT int LOG_commitLog();

// Telemetry: one text status on the daily event of the current process; the
// library's result, or 1114 (no library), 120 (entry points missing), 574
// (the call failed with an exception). Texts are UTF-8.
ORVACOM_EXPORT int ka_daily_telemetry_str(const std::string& name, const std::string& value);

// The message carriers: the global KA_VORN_Communicator (valid from load to
// unload) and the one ServerCommunicator, made on first use and kept to the end.
ORVACOM_EXPORT KA_VORN_Communicator* COM_GetVORNCommunicator();
ORVACOM_EXPORT ServerCommunicator* COM_GetServerCommunicator();
ORVACOM_EXPORT ServerCommunicator* GetServerCommunicatorInstance();
