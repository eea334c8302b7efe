#pragma once
// Ends what a test's export link left behind: the library's adaptor and its
// owner, the link's server object and registration, the audit queue, the
// host's callback object, and the test-only seams of the export link, so that
// the next test starts from a module as loaded.
#include "client/exportlink.h"
#include "client/exports.h"
#include "client/module_state.h"

namespace link_test {

inline void EndExportLink()
{
    COM_StopVornAdaptor();
    COM_UnregisterServer();
    {
        CBlyCritSectionLock hold(adaptorLock);
        vornAdaptorOwner.DestroyOwned();
        adaptorStopped = false;
    }
    generateKelmNotRunningReport = false;
    registrationCookie = 0;
    vornLogData.ForgetQueue();
    clientObject.Release();
    exportlink_test::SetAdaptorPreparation({});
    exportlink_test::SetProviderRetrySleep(1000);
}

}  // namespace link_test
