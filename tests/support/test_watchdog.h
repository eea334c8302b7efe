#pragma once
// A per-test time limit for the test programs: a test that hangs names itself
// and ends its program with a failure, instead of holding the whole folder
// until ctest's limit. The limit is 120 s, or ORVA_TEST_TIMEOUT_S seconds
// (0 turns the watchdog off, for a debugger).

namespace orva_test {

// Exit code of a program ended by the watchdog.
constexpr unsigned kTestTimedOutExitCode = 124;

// Registers the watchdog with GoogleTest; call once, after InitGoogleTest.
void InstallTestWatchdog();

}  // namespace orva_test
