// The pieces of bring-up and of the operations that need no gateway: the pass phrase rule,
// the refusals of the set-pass-phrase request and the level conversion.
#include "gateway/testing/gateway_testing.h"
#include "mesh/mesh.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace
{
struct PassPhraseCase
{
    const char *what;
    std::string key;
    std::string expected;
};

const PassPhraseCase kPassPhraseCases[] = {
    {"uuid text", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
    {"one word", "MyHomeMesh", "MyHomeMesh"},
    {"short first group ends it", "abc-defg-hijk", "abc"},
    {"long first group overwritten from its ninth character", "abcdefghijk-XY", "abcdefghXY"},
    {"blanks separate like hyphens", "abcdefgh 1234 5678", "abcdefgh12345678"},
    {"sixth word ignored", "aaaaaaaa-bbbb-cccc-dddd-eeee-ffff", "aaaaaaaabbbbccccddddeeee"},
    {"64 characters used whole", std::string(64, 'k'), std::string(64, 'k')},
    {"cut to 64 characters", std::string(70, 'z'), std::string(64, 'z')},
    {"fifth word up to the cut", "aaaaaaaa-bbbb-cccc-dddd-" + std::string(60, 'e'),
     "aaaaaaaabbbbccccdddd" + std::string(40, 'e')},
    // Short words put the fifth at 20 with 56 characters: it must stop at the buffer's end.
    {"fifth word would run past the buffer", "a-b-c-d-" + std::string(56, 'e'), "a"},
    {"empty key", "", ""},
};

TEST(PassPhrase, DerivedFromTheKey)
{
    for (const auto &c : kPassPhraseCases)
    {
        char out[kPassPhraseMax + 1];
        memset(out, 'X', sizeof out);
        ble_derivePassPhrase(c.key.c_str(), out);
        EXPECT_EQ(std::string(out), c.expected) << c.what;
    }
}

TEST(PassPhrase, RefusedBeforeAnythingIsSent)
{
    // A gateway socket of the test's own, whatever an earlier test left: a request that got past
    // the checks would arrive at the other end.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(fcntl(pair[1], F_SETFL, O_NONBLOCK), 0);
    MeshGwSockClose();
    MeshGwSockAdopt(pair[0]);
    struct
    {
        std::string text;
        uint16_t id;
        const char *message;
    } const cases[] = {
        {std::string(65, 'p'), kGatewayDeviceId, "Passphrase too long."},
        {"secret", 0, "Local Device ID should be > 0\n"},
        {"secret", 0xFFFF, "Local Device ID should be > 0\n"},
    };
    for (const auto &c : cases)
    {
        testsupport::clearConsoleLog();
        EXPECT_EQ(ble_setPassPhrase(c.text.c_str(), c.id), 1);
        std::string log = testsupport::consoleLog();
        EXPECT_NE(log.find(std::string("BLE[ERROR][ble_setPassPhrase:")), std::string::npos) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(log.find("Send set pass phrase to SB failed!"), std::string::npos) << log;
    }
    uint8_t byte;
    EXPECT_EQ(read(pair[1], &byte, 1), -1) << "a refused pass phrase reached the gateway";
    MeshGwSockClose();
    close(pair[1]);
}

TEST(LightLevel, FromPercent)
{
    const int cases[][2] = {{0, 18}, {1, 21}, {10, 42}, {25, 77}, {50, 136}, {75, 195}, {90, 231}, {99, 252}, {100, 255}};
    for (const auto &c : cases)
    {
        EXPECT_EQ(ble_levelFromPercent(c[0]), c[1]) << c[0] << "%";
    }
}

// Values outside 0..100 are not refused: the low 8 bits of the exact quotient (truncated toward
// zero) go out, also where the product no longer fits an int.
TEST(LightLevel, FromPercentOutsideTheRangeKeepsTheLowBits)
{
    const struct
    {
        int percent;
        int level;
    } cases[] = {
        {-1, 16},          {-8, 0},           {-9, 254},         {101, 1},          {200, 235},
        {8421, 189},       {9000000, 226},    {INT_MAX, 158},    {INT_MAX - 8, 139}, {INT_MIN, 133},
        {INT_MIN + 1, 136},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(ble_levelFromPercent(c.percent), c.level) << c.percent << "%";
    }
}
} // namespace
