// Tests of the test watchdog itself, run only on demand by the ctest entries
// in tests/CMakeLists.txt, each with a short ORVA_TEST_TIMEOUT_S.

#include <gtest/gtest.h>

#include <windows.h>

// The watchdog must end the program and name this test.
TEST(TestWatchdog, DISABLED_HangsUntilTheWatchdogEndsIt)
{
    Sleep(INFINITE);
}

// Run repeatedly with a limit shorter than the whole run: each test gets its own limit.
TEST(TestWatchdog, DISABLED_TakesHalfTheLimit)
{
    Sleep(1000);
}
