#pragma once
#include <windows.h>

// Tells the framework over the export link that a message waits for the
// host: IVORNServer::TriggerPayloadPoll with the link's registration cookie.
// The server's result, or 1 when there is no server object.
HRESULT TriggerServerPayloadPoll();
