#pragma once
// The library's exported C functions: cdecl, undecorated names.
#include "client/blysettings.h"

#include <windows.h>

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

// The settings message: the host's tree goes to the management server and the
// server's reply comes back as text. Returns 0 when the reply came, 1 when it
// did not (or the tree could not be sent). *out is set to null first and, when
// the reply prints to a non-empty text, to a copy from malloc with a NUL (free
// it with FreeBlySettingsResponse); *outLen is its length in bytes without the
// NUL, 0 when there is no text. A key ("DEK") never reaches the debug log.
ORVACOM_EXPORT int SendBlySettings(BlySettings* tree, char** out, unsigned* outLen);
ORVACOM_EXPORT void FreeBlySettingsResponse(char* text);
