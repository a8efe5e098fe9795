// Without the forwarding thread there is no forwarding: callers go on with their own answer.
#include "multiunit/multiunit.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

namespace
{
TEST(ForwardingUnavailable, CallersKeepTheirOwnAnswerAndNothingWaits)
{
    auto request = std::make_unique<IotMsgBody>();
    memset(request.get(), 0, sizeof *request);
    ble_setText(request->operation, "getlist");
    ble_setText(request->module, "ble");
    request->result = 3;
    EXPECT_EQ(ble_handleBtWifiTransfer(request.get()), 0);
    EXPECT_EQ(ble_handleBtWifiTransfer(request.get()), 0); // a second placing does not wait for the first

    auto reply = std::make_unique<IotMsgBody>(*request);
    ble_setText(reply->payload, sizeof reply->payload, "[\"local\"]");
    EXPECT_EQ(ble_getTransferReply(reply.get()), 0);
    EXPECT_EQ(reply->result, 3);
    EXPECT_EQ(reply->payload[0], '\0');
}
} // namespace
