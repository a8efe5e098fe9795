// get on the main unit with a satellite online: the request goes to the satellites, but a light
// this unit asked and heard is answered from its own answer alone.
#include "handler_fixture.h"

#include "forwarding_fixture.h"
#include "handlers/handlers.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
using namespace handlertest;

class GetOnTheMainUnit : public HandlerMeshTest
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(forwardtest::makeMainUnit(1));
        HandlerMeshTest::SetUpTestSuite();
    }
    void SetUp() override
    {
        HandlerMeshTest::SetUp();
        sync_ = std::make_unique<forwardtest::FakeSync>();
        sync_->answer(kBusOk, R"({"success":0})");
        ASSERT_TRUE(forwardtest::startForwarding(*sync_));
    }
    void TearDown() override { sync_.reset(); }

    std::unique_ptr<forwardtest::FakeSync> sync_;
};

TEST_F(GetOnTheMainUnit, LightAnsweredHereIsNotMergedWithTheSatellites)
{
    const std::string lamp = idOf(kLamp);
    // The satellite claims the lamp online in another state.
    sync_->answer(kBusOk,
                  R"({"success":1,"data":{"result":{"result":0,"data":[{"fixed":{"id":")" + lamp +
                      R"(","category":"light"},"detail":{"isOnline":"online","on":0,"bri":7,"from":"satellite"}}]}}})");
    setCache("");
    meshgwsim::DeviceState state;
    state.on = true;
    state.level = 255;
    setState(kLamp, state);
    const size_t before = sync_->count();

    auto request = forwardtest::body("get", 0, R"([{"fixed":{"id":")" + lamp + R"(","category":"light"}}])");
    auto reply = forwardtest::body("get", 0, "");
    ASSERT_EQ(ble_handleGet(request.get(), reply.get()), 0);
    // Forwarded all the same: this is the main unit.
    ASSERT_TRUE(sync_->waitCount(before + 1));

    JsonPtr list = ble_jsonParse(reply->payload, sizeof reply->payload);
    ASSERT_EQ(ble_jsonLength(list.get()), 1u) << reply->payload;
    json_object *detail = ble_jsonMember(ble_jsonAt(list.get(), 0), "detail");
    int on = -1;
    EXPECT_TRUE(ble_jsonGetInt(detail, "on", &on));
    EXPECT_EQ(on, 1) << reply->payload;
    EXPECT_EQ(ble_jsonMember(detail, "from"), nullptr) << reply->payload;
    EXPECT_EQ(traffic()[kLightGet], 1u);
}
} // namespace
