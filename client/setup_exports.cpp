#include "client/exports.h"

#include "client/module_state.h"

namespace {
// In-process server and handler, local and remote server.
constexpr DWORD kClientClassContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                      CLSCTX_REMOTE_SERVER;
}

void COM_Init()
{
    CreateLurnLockIfPending();
}

bool COM_InitClient(const CLSID* clsid)
{
    if (!clsid)
        return false;
    // The address operator lets go of an object from an earlier call first.
    CoCreateInstance(*clsid, nullptr, kClientClassContext, __uuidof(IVORNClient),
                     reinterpret_cast<void**>(&clientObject));
    return clientObject != nullptr;
}

int GetServerVersion()
{
    return serverVersion.load();
}

void SetServerVersion(int version)
{
    serverVersion.store(version);
}

bool GetGenerateKelmNotRunningReport()
{
    return generateKelmNotRunningReport.load();
}

void SetGenerateKelmNotRunningReport(bool value)
{
    generateKelmNotRunningReport.store(value);
}
