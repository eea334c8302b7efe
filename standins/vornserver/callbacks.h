// Calls from the framework's side into registered clients, made on threads
// of the multithreaded apartment as the framework's COM threads would.
#pragma once

#include <functional>

#include "standins/vornserver/state.h"

namespace vornstandin {

// One thread's call on the client; index is the thread's number (0-based).
// Whatever the call needs must be owned by the function object: after a
// time-out its threads go on while the caller has returned.
using ClientCall = std::function<HRESULT(IVORNClient* client, int index)>;

// Runs call on `threads` threads (1 to 64) that enter the multithreaded
// apartment, start together and call once each; results (may be null)
// receives their HRESULTs; done (may be null) is told which threads
// finished within the limit, after they all did or the limit passed.
// See VornStandin_CallPushData for the result.
HRESULT RunOnClientThreads(DWORD cookie, int threads, ClientCall call, HRESULT* results,
                           const std::function<void(int index)>& done = {});

}  // namespace vornstandin
