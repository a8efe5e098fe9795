// The calls start-up hands down to the lower rooms, checked through the room that makes them.
#include "core/core.h"

#include "config/config.h"
#include "discovery/discovery.h"
#include "discovery/testing/discovery_testing.h"
#include "platform/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
// A device a scan has just handed out is known to the configuration before the IoT manager
// writes it into the file: the set that follows an association must find it.
TEST(UpwardCalls, ADeviceTheScanHandedOutCountsAsConfigured)
{
    testsupport::writeFile(ble_platformPath(kIotBleConfigFile), "config device 'ble_5'\n\toption devId '5'\n");
    ble_resetScanForTests();
    ble_addAssignedIdForTests(77);
    ble_config_registerHandedOutQuery(nullptr);
    EXPECT_EQ(ble_config_checkExist("ble_77"), 1);

    ble_registerUpwardCalls();
    EXPECT_EQ(ble_config_checkExist("ble_77"), 0);
    EXPECT_EQ(ble_config_checkExist("ble_78"), 1);
    EXPECT_EQ(ble_config_checkExist("ble_5"), 0);

    ble_config_registerHandedOutQuery(nullptr);
    std::remove(ble_platformPath(kIotBleConfigFile).c_str());
    ble_resetScanForTests();
}
} // namespace
