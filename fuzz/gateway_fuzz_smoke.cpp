// The gateway fuzz targets through the standalone driver.
#include "fuzz_smoke.h"
#include "gateway_targets.h"

#include <gtest/gtest.h>

TEST(GatewayFuzzSmoke, FrameDispatcher)
{
    fuzzsmoke::run("gateway_frame", gatewayFuzzFrame);
}

TEST(GatewayFuzzSmoke, ModelDecoder)
{
    fuzzsmoke::run("gateway_model", gatewayFuzzModel);
}
