// The library's code as a DLL of the tests' own, so that a test can unload it
// (FreeLibrary) while it holds an adaptor: its module objects and their end
// are the product's. One entry more makes that adaptor with test seams.
#include "client/exportlink.h"
#include "client/exports.h"
#include "client/module_state.h"
#include "vornadaptor/vornadaptor.h"

#include <windows.h>

// Makes the library's adaptor as COM_NotifyVornAdaptorForRunning does, with a
// framework that cannot be reached and a monitor thread that cannot start.
// TRUE when the library then owns an adaptor whose monitor does not run and
// whose context (with its bridge's worker) is still there.
extern "C" __declspec(dllexport) BOOL WINAPI UnloadProbe_NotifyWithoutMonitor()
{
    exportlink_test::SetAdaptorPreparation([](VornAdaptor& adaptor) {
        VornAdaptor::Seams seams;
        seams.createServer = [](IVORNServer**) { return E_ABORT; };
        seams.startMonitor = [](unsigned(__stdcall*)(void*), void*, unsigned*) -> HANDLE { return nullptr; };
        adaptor.SetSeams(seams);
    });
    COM_NotifyVornAdaptorForRunning();
    exportlink_test::SetAdaptorPreparation({});
    CBlyCritSectionLock hold(adaptorLock);
    const VornAdaptor* adaptor = vornAdaptorOwner.get();
    return adaptor && vornAdaptorOwner.owned() && !adaptor->IsMonitorRunning() && adaptor->HasContext();
}
