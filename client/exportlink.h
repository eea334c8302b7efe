#pragma once
// The library's adaptor and the export link's server object (MainServer):
// the internal worker of COM_InitServer and the test-only seam of its waits.
#include <windows.h>

#include <string>

// Makes, registers and sets up MainServer; runs with serverLock held by its
// caller and takes adaptorLock after it. The failure HRESULT, else 0.
HRESULT CreateServerInstance();

// The host executable's file version as "a.b.c.d"; "0.0.0.0" when it cannot
// be read.
std::string HostFileVersion();

namespace exportlink_test {
// Test-only: the pause after a failed provider-information retry (the
// shipped 1,000 ms when never set).
void SetProviderRetrySleep(DWORD milliseconds);
}  // namespace exportlink_test
