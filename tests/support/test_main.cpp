// The test programs' main: GoogleTest and GoogleMock with the per-test watchdog.

#include "test_watchdog.h"

#include <gmock/gmock.h>

int main(int argc, char** argv)
{
    testing::InitGoogleMock(&argc, argv);
    orva_test::InstallTestWatchdog();
    return RUN_ALL_TESTS();
}
