#include "client/payload_poll.h"

#include "client/module_state.h"

HRESULT TriggerServerPayloadPoll()
{
    // A reference of our own, so that a concurrent COM_UnregisterServer cannot
    // release the object under the call; the call itself runs without the lock.
    CComPtr<IVORNServer> server;
    DWORD cookie = 0;
    {
        CBlyCritSectionLock hold(serverLock);
        server = MainServer;
        cookie = registrationCookie.load();
    }
    if (!server)
        return 1;
    return server->TriggerPayloadPoll(cookie);
}
