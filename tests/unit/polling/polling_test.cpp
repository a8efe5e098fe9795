#include "polling/polling.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
TEST(PollRecords, RequestIsTheGetlistOfAllBleDevices)
{
    static IotMsgBody request, reply;
    memset(&request, 0x5a, sizeof(request));
    memset(&reply, 0x5a, sizeof(reply));
    ble_initUpdateDevInfo(&request, &reply);
    EXPECT_STREQ(request.operation, "getlist");
    EXPECT_STREQ(request.category, "all");
    EXPECT_STREQ(request.module, "ble");
    EXPECT_EQ(request.payload[0], '\0');
    EXPECT_EQ(request.seqNum, 0);
    static const IotMsgBody zero{};
    EXPECT_EQ(memcmp(&reply, &zero, sizeof(reply)), 0);
    EXPECT_EQ(ble_updateDevInfo(nullptr, &reply), 1);
}
} // namespace
