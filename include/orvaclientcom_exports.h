#pragma once
// OrvaclientCOM's exported functions, for the library and its hosts alike:
// cdecl, undecorated names, linked through OrvaclientCOM.lib. Hosts include
// orvaclientcom.h, which adds the exported classes and the host's BlyStr.
#include "blysettings.h"

#include <windows.h>
#include <oaidl.h>
#include <oleauto.h>

#include <string>

#ifdef ORVACOM_BUILDING
#define ORVACOM_EXPORT extern "C" __declspec(dllexport)
#define ORVACOM_CLASS __declspec(dllexport)
#else
#define ORVACOM_EXPORT extern "C" __declspec(dllimport)
#define ORVACOM_CLASS __declspec(dllimport)
#endif

class KA_VORN_Communicator;
class ServerCommunicator;
class BlyStr;
// The TinyXML documents that ServerCommunicator's library-side methods take.
class TiXmlDocument;
class TiXmlElement;

// Set-up by the host.
ORVACOM_EXPORT void __cdecl COM_Init();
ORVACOM_EXPORT bool __cdecl COM_InitClient(const CLSID* clsid);
ORVACOM_EXPORT int __cdecl GetServerVersion();
ORVACOM_EXPORT void __cdecl SetServerVersion(int version);
ORVACOM_EXPORT bool __cdecl GetGenerateKelmNotRunningReport();
ORVACOM_EXPORT void __cdecl SetGenerateKelmNotRunningReport(bool value);

// The library's adaptor and the export link (the framework's server object
// registered with the host's callback object). The forwarding exports return
// 1 while there is no server object.
ORVACOM_EXPORT void __cdecl COM_NotifyVornAdaptorForRunning();
ORVACOM_EXPORT void __cdecl COM_StopVornAdaptor();
ORVACOM_EXPORT HRESULT __cdecl COM_InitServer(void* unused);
ORVACOM_EXPORT int __cdecl COM_UnregisterServer();
ORVACOM_EXPORT HRESULT __cdecl COM_TriggerSync();
// E_POINTER for a null out pointer.
ORVACOM_EXPORT HRESULT __cdecl COM_GetActivations(SAFEARRAY** activations);
// The policy's bytes as a BSTR of the same bytes; the server's failure, or the
// conversion's when the bytes could not become a BSTR. With every failure
// content is null: there is nothing to free.
ORVACOM_EXPORT HRESULT __cdecl COM_GetPolicyContent(int policyType, int activation, BSTR* content);

// Audit-log records. A null text counts as an empty text; a text longer than
// 65535 bytes is refused with E_INVALIDARG.
ORVACOM_EXPORT HRESULT __cdecl LOG_VornAuditTOLVEvent(const char* text0, const char* text1, DWORD unused,
                                                      const char* text3, const char* text4, LONGLONG time);
ORVACOM_EXPORT HRESULT __cdecl LOG_VornRecordKAEvent(DWORD type, const char* source, const char* text,
                                                     int severityIndex, DWORD value);
ORVACOM_EXPORT HRESULT __cdecl LOG_VornRecordGenericEvent();
ORVACOM_EXPORT int __cdecl LOG_SetMachineGUID(const char* machineGuid);
ORVACOM_EXPORT int __cdecl LOG_SetUserSid(const wchar_t* userSid);
ORVACOM_EXPORT int __cdecl LOG_commitLog();

// Telemetry: one text status on the daily event of the current process; the
// library's result, or 1114 (no library), 120 (entry points missing), 574
// (the call failed with an exception). Texts are UTF-8. The strings are the
// C++ standard library's of the compiler that built the library.
ORVACOM_EXPORT int __cdecl ka_daily_telemetry_str(const std::string& name, const std::string& value);

// The message carriers: the global KA_VORN_Communicator (valid from load to
// unload) and the one ServerCommunicator, made on first use and kept to the end.
ORVACOM_EXPORT KA_VORN_Communicator* __cdecl COM_GetVORNCommunicator();
ORVACOM_EXPORT ServerCommunicator* __cdecl COM_GetServerCommunicator();
ORVACOM_EXPORT ServerCommunicator* __cdecl GetServerCommunicatorInstance();

// Lurn event messages: each event is written as XML, closed and queued on the
// global KA_VORN_Communicator for the host. Null texts count as empty, except
// InstanceID, MBRState and InternalState: a null one leaves its element out,
// an empty one writes it empty. The record exports return 0 whatever happens
// downstream.
ORVACOM_EXPORT int __cdecl COM_RecordDeviceToLurn(const wchar_t* type, const wchar_t* message, DWORD eventID, int time,
                                                  DWORD removal, const wchar_t* Enumerator, const wchar_t* user,
                                                  const wchar_t* classGUID, const wchar_t* description,
                                                  const wchar_t* Manufacturer, const wchar_t* Friendly,
                                                  const wchar_t* compatible, const wchar_t* InstanceID,
                                                  const wchar_t* MBRState, const wchar_t* InternalState,
                                                  const wchar_t* version);
// reasonText and deviceInstanceID (like the other texts) may be string
// resource ids (values below 0x10000).
ORVACOM_EXPORT int __cdecl COM_RecordUlvikEventToLurn(int scenarioID, int reasonID, const wchar_t* reasonText,
                                                      const wchar_t* opCode, const wchar_t* classGUID,
                                                      const wchar_t* friendly, const wchar_t* compatible,
                                                      const wchar_t* deviceInstanceID);
// Close and take the accumulated message. COM_GetLurnMessage: its length in
// characters, the BSTR is the caller's (null out: the message is dropped).
// COM_GetLurnMessageAsBlyStr: assigns the UTF-8 text into the host's string
// and returns its length in bytes (null out: nothing is taken). 0 when there
// is no message; out is then left as it was.
ORVACOM_EXPORT unsigned int __cdecl COM_GetLurnMessage(BSTR* out);
ORVACOM_EXPORT unsigned int __cdecl COM_GetLurnMessageAsBlyStr(BlyStr* out);

// Device events: portable-device echoes and ids other than 11 and 20 are
// dropped; the rest go by server version to the Lurn text or (version 3) to
// the management server. removalCode 1 means removal; reserved is not read;
// null texts count as empty. Returns 0 whatever happens downstream.
ORVACOM_EXPORT int __cdecl LOG_VornAuditDevice(int time, DWORD eventID, const wchar_t* type, const wchar_t* message,
                                               int removalCode, const wchar_t* Enumerator, const wchar_t* reserved,
                                               const wchar_t* classGUID, const wchar_t* description,
                                               const wchar_t* Manufacturer, const wchar_t* Friendly,
                                               const wchar_t* compatible, const wchar_t* InstanceID,
                                               const wchar_t* MBRState, const wchar_t* InternalState);

// The settings message: the host's tree goes to the management server and the
// server's reply comes back as text. Returns 0 when the reply came, 1 when it
// did not (or the tree could not be sent). *out is set to null first and, when
// the reply prints to a non-empty text, to a copy from malloc with a NUL (free
// it with FreeBlySettingsResponse); *outLen is its length in bytes without the
// NUL, 0 when there is no text. A key ("DEK") never reaches the debug log.
ORVACOM_EXPORT int __cdecl SendBlySettings(BlySettings* tree, char** out, unsigned* outLen);
ORVACOM_EXPORT void __cdecl FreeBlySettingsResponse(char* text);
