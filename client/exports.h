#pragma once
// The library's exported C functions: cdecl, undecorated names.
#include <windows.h>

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

// The message carriers: the global KA_VORN_Communicator (valid from load to
// unload) and the one ServerCommunicator, made on first use and kept to the end.
ORVACOM_EXPORT KA_VORN_Communicator* COM_GetVORNCommunicator();
ORVACOM_EXPORT ServerCommunicator* COM_GetServerCommunicator();
ORVACOM_EXPORT ServerCommunicator* GetServerCommunicatorInstance();
