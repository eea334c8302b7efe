#pragma once
// The library's adaptor and the export link's server object (MainServer):
// the internal worker of COM_InitServer and the test-only seam of its waits.
#include <windows.h>

#include <functional>
#include <string>

class VornAdaptor;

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
// Test-only: runs on every adaptor the library makes, before its Init (to
// give it seams); an empty function for none, the shipped state.
void SetAdaptorPreparation(std::function<void(VornAdaptor&)> prepare);
}  // namespace exportlink_test
