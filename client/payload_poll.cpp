#include "client/payload_poll.h"

#include "client/module_state.h"

HRESULT TriggerServerPayloadPoll()
{
    // The object and the cookie of its registration, taken together without
    // waiting for a set-up that is calling the framework.
    DWORD cookie = 0;
    const CComPtr<IVORNServer> server = CurrentMainServer(cookie);
    if (!server)
        return 1;
    return server->TriggerPayloadPoll(cookie);
}
