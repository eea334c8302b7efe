#pragma once
// The library's exported C functions: cdecl, undecorated names.
#include <windows.h>

#define ORVACOM_EXPORT extern "C" __declspec(dllexport)

// Set-up by the host.
ORVACOM_EXPORT void COM_Init();
ORVACOM_EXPORT bool COM_InitClient(const CLSID* clsid);
ORVACOM_EXPORT int GetServerVersion();
ORVACOM_EXPORT void SetServerVersion(int version);
ORVACOM_EXPORT bool GetGenerateKelmNotRunningReport();
ORVACOM_EXPORT void SetGenerateKelmNotRunningReport(bool value);
