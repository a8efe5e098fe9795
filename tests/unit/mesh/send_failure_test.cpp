// The light and power operations on a gateway socket whose other end has gone: each request
// fails to go out, and each operation says so in its own words before it would wait.
#include "gateway/testing/gateway_testing.h"
#include "mesh/mesh.h"
#include "mesh/testing/mesh_testing.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace
{
class OperationsOnADeadLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MeshGwSockClose();
        MeshGwResetForTests();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        close(pair[1]);
        MeshGwSockAdopt(pair[0]);
        ble_setMeshSupportForTests(1);
    }
    void TearDown() override
    {
        ble_setMeshSupportForTests(0);
        MeshGwSockClose();
    }
};

// The console line that carries both texts, or empty.
std::string lineWith(const std::string &a, const std::string &b)
{
    for (const std::string &line : testsupport::lines(testsupport::consoleLog()))
    {
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
        {
            return line;
        }
    }
    return "";
}

TEST_F(OperationsOnADeadLink, EachOperationReportsTheRequestItCouldNotSend)
{
    constexpr uint16_t kLamp = 2;
    const struct
    {
        const char *function;
        std::function<int()> call;
        int result;
        const char *message;
    } cases[] = {
        {"ble_setPowerState", [] { return ble_setPowerState(kLamp, 1); }, 1, "<<    Set Power State  failed"},
        {"ble_getPowerState", [] { return ble_getPowerState(kLamp); }, 0, "<<    Get Power State  failed"},
        {"ble_setLightLevel", [] { return ble_setLightLevel(kLamp, 50); }, 1, "<<    Set Light Level  failed"},
        {"ble_setLightColor", [] { return ble_setLightColor(kLamp, 0x102030, 50); }, 1,
         "<<    Set Light color  failed"},
        {"ble_setLightColorTemp", [] { return ble_setLightColorTemp(kLamp, 2700); }, 1,
         "<<    Set Light color temperature  failed"},
        {"ble_getAllLightState", [] { return ble_getAllLightState(2); }, 1, "Failed to get light state."},
    };
    for (const auto &c : cases)
    {
        testsupport::clearConsoleLog();
        ::testing::internal::CaptureStdout();
        int result = c.call();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.function;
        EXPECT_NE(lineWith(std::string("BLE[ERROR][") + c.function + ":", std::string("]: ") + c.message), "")
            << c.function << "\n"
            << testsupport::consoleLog();
    }
}
} // namespace
