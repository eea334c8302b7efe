#pragma once
// Seams for the tests of the two message carriers; the library never calls them.
#include <windows.h>

#include <memory>

class ServerCommunicator;

namespace communicator_testing {

// How long a waiting sender waits for its reply: shipped 30,000 ms for
// ServerCommunicator and 100,000 ms for KA_VORN_Communicator; 0 puts the
// shipped value back.
void SetServerCommunicatorReplyWait(DWORD milliseconds);
void SetVornCommunicatorReplyWait(DWORD milliseconds);

// A ServerCommunicator of the test's own, apart from the module's instance.
std::unique_ptr<ServerCommunicator> NewServerCommunicator();

}  // namespace communicator_testing
