// The handshake between the gateway client and the gateway simulator over a real socket, and
// the encrypted link it leaves: what the daemon and the gateway see when both play by the
// rules, and when the gateway breaks them.
#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "gateway/testing/gateway_testing.h"
#include "meshgw_sim.h"
#include "platform/gwcrypto/gwcrypto.h"
#include "platform/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Draws of the daemon's threads that a test pins to the reference values; the simulator's
// thread always draws for real.
std::mutex pinLock;
std::deque<std::vector<uint8_t>> pinnedKeyPairs; // guarded by pinLock
std::deque<std::vector<uint8_t>> pinnedRandoms;  // guarded by pinLock
thread_local bool daemonThread = false;

bool takePinned(std::deque<std::vector<uint8_t>> &queue, uint8_t *out, size_t n)
{
    std::lock_guard<std::mutex> lock(pinLock);
    if (!daemonThread || queue.empty() || queue.front().size() != n)
    {
        return false;
    }
    memcpy(out, queue.front().data(), n);
    queue.pop_front();
    return true;
}
} // namespace

extern "C" int __real_gwCreateEphemeralKeypair(uint8_t kp[72]);
extern "C" int __real_gwGenerateRandom(uint8_t *buf, size_t n);
extern "C" int __wrap_gwCreateEphemeralKeypair(uint8_t kp[72])
{
    return takePinned(pinnedKeyPairs, kp, 72) ? 1 : __real_gwCreateEphemeralKeypair(kp);
}
extern "C" int __wrap_gwGenerateRandom(uint8_t *buf, size_t n)
{
    return takePinned(pinnedRandoms, buf, n) ? 1 : __real_gwGenerateRandom(buf, n);
}

namespace
{
std::vector<uint8_t> vec(const char *key)
{
    static JsonPtr doc = ble_jsonParse(testsupport::readFile(std::string(BLEMESHD_TEST_DATA_DIR) + "/gwcrypto.json"));
    std::string hex(ble_jsonText(ble_jsonMember(doc.get(), key)));
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

constexpr uint16_t kAuthCfmInd = 0x8024;
constexpr uint16_t kAuthRandomInd = 0x8025;
constexpr uint16_t kAuthEncrStartInd = 0x8026;
constexpr uint16_t kAuthVerifyInd = 0x8027;
constexpr uint16_t kNetworkIdListCfm = 0x8007;
constexpr uint16_t kStopInquiryCfm = 0x8039;
constexpr uint16_t kAuthConfirmReq = 0x001F;
constexpr uint16_t kAuthEncryptStartReq = 0x0020;

struct Event
{
    uint16_t id;
    uint16_t status;
};
std::mutex eventsLock;
std::vector<Event> events; // guarded by eventsLock

// The routing that mesh bring-up's core handler does for the handshake: successful
// authentication indications go to their step, anything else only gets recorded.
int routeCoreEvent(uint16_t id, uint16_t status, const EventData *data)
{
    const uint8_t *bytes = data != nullptr ? data->data : nullptr;
    const size_t length = data != nullptr ? data->length : 0;
    if (status == 0)
    {
        switch (id)
        {
        case kAuthCfmInd:
            handleAuthChallenge(bytes, length);
            break;
        case kAuthRandomInd:
            handleAuthRandomInd(bytes, length);
            break;
        case kAuthEncrStartInd:
            handleAuthEncrInd(bytes, length);
            break;
        case kAuthVerifyInd:
            MeshGwAuthFinish();
            break;
        default:
            break;
        }
    }
    std::lock_guard<std::mutex> lock(eventsLock);
    events.push_back({id, status});
    return 0;
}

size_t eventCount(uint16_t id, int status = -1)
{
    std::lock_guard<std::mutex> lock(eventsLock);
    size_t n = 0;
    for (const Event &e : events)
    {
        n += e.id == id && (status < 0 || e.status == status) ? 1 : 0;
    }
    return n;
}

std::string hex(const uint8_t *bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i)
    {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

class GatewayHandshake : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(eventsLock);
            events.clear();
        }
        MeshGwResetForTests();
        MeshGwRegisterCoreCallback(routeCoreEvent);
        MeshGwSetSessionReadyForTests(0);
        gatewaySettings.writeSessionKeyFile = false;
        workDir = testsupport::makeTempDir("handshake");
        ASSERT_EQ(chdir(workDir.c_str()), 0);

        meshgwsim::Config config;
        config.root = testsupport::root();
        config.controlSocket = false;
        sim = std::make_unique<meshgwsim::MeshGwSim>(config);
        std::string error;
        ASSERT_EQ(sim->start(&error), 0) << error;
        const char *openError = nullptr;
        ASSERT_GE(MeshGwSockOpen(&openError), 0) << (openError != nullptr ? openError : "");
        ASSERT_EQ(MeshGwSockSetTimeout(1), 0);
        daemonThread = true;
        reader = std::thread(
            [this]
            {
                daemonThread = true;
                uint8_t buffer[kGwReadBufferSize];
                while (!stopReader.load())
                {
                    MeshGwReaderStep(buffer);
                }
            });
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(pinLock);
            pinnedKeyPairs.clear();
            pinnedRandoms.clear();
        }
        stopReader.store(true);
        sim->stop(); // the reader sees the end of the stream and looks at the flag
        reader.join();
        MeshGwSockClose();
        sim.reset();
        gatewaySettings.writeSessionKeyFile = false;
        ASSERT_EQ(chdir("/"), 0);
        testsupport::removeTree(workDir);
    }

    // Starts the handshake and waits for the gateway to confirm it.
    void handshake()
    {
        ASSERT_EQ(MeshGwAuthBegin(), 0);
        ASSERT_TRUE(testsupport::waitFor([] { return MeshGwSessionReady() == 1; })) << "handshake did not finish";
    }
    std::string captured()
    {
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    std::string workDir;
    std::unique_ptr<meshgwsim::MeshGwSim> sim;
    std::thread reader;
    std::atomic<bool> stopReader{false};
};

TEST_F(GatewayHandshake, FinishesAndLaterTrafficIsEncryptedBothWays)
{
    handshake();
    EXPECT_EQ(sessionContext.state.load(), kSessionEncrypted);
    meshgwsim::SessionInfo info = sim->session();
    ASSERT_TRUE(info.encrypted);
    // Each side derived the other's key: one key per direction, both ends agreeing.
    EXPECT_EQ(hex(sessionContext.local_session_key, 16), hex(info.daemonKey, 16));
    EXPECT_EQ(hex(sessionContext.peer_session_key, 16), hex(info.gatewayKey, 16));
    EXPECT_NE(hex(info.daemonKey, 16), hex(info.gatewayKey, 16));

    // A request after the handshake: the gateway decrypts it, and its answer decrypts here.
    ASSERT_EQ(MeshGwGetNetworkIdList(), 0);
    ASSERT_TRUE(testsupport::waitFor([] { return eventCount(kNetworkIdListCfm, 0) == 1; }));
    meshgwsim::Counters counters = sim->counters();
    EXPECT_EQ(counters.primitives[0x0007], 1u);
    EXPECT_EQ(counters.integrityErrors, 0u);
    EXPECT_EQ(counters.sequenceErrors, 0u);
    EXPECT_EQ(counters.handshakes, 1u);
    // The counters ran on from the plain frames: four requests, then this one.
    EXPECT_EQ(hex(sim->session().rxSequence, 3), "050000");
    // The key file is off unless switched on.
    EXPECT_NE(access("SESSION_KEY_FILE", F_OK), 0);
}

std::string hexOf(const std::vector<uint8_t> &v)
{
    return hex(v.data(), v.size());
}

// Both ends on the reference values: after plain traffic has moved the counters on, the
// handshake over the socket ends with the reference secret and keys on both sides.
TEST_F(GatewayHandshake, ReferenceValuesEndToEnd)
{
    {
        std::lock_guard<std::mutex> lock(pinLock);
        std::vector<uint8_t> kp = vec("daemon_private_key"), pub = vec("daemon_public_key");
        kp.insert(kp.end(), pub.begin(), pub.end());
        pinnedKeyPairs.push_back(kp);
        pinnedRandoms = {vec("daemon_random"), std::vector<uint8_t>(8, 0x5A), vec("daemon_diversifier"),
                         vec("daemon_initvector")};
    }
    meshgwsim::HandshakeValues values;
    values.keyPair = vec("gateway_private_key");
    std::vector<uint8_t> gatewayPub = vec("gateway_public_key");
    values.keyPair.insert(values.keyPair.end(), gatewayPub.begin(), gatewayPub.end());
    values.random = vec("gateway_random");
    values.diversifier = vec("gateway_diversifier");
    values.initVector = vec("gateway_initvector");
    sim->setHandshakeValues(values);

    ASSERT_EQ(MeshGwGetNetworkIdList(), 0);
    ASSERT_EQ(MeshGwGetNetworkIdList(), 0);
    ASSERT_TRUE(testsupport::waitFor([] { return eventCount(kNetworkIdListCfm, 0) == 2; }));
    handshake();

    EXPECT_EQ(hex(sessionContext.shared_secret, 24), hexOf(vec("shared_secret")));
    EXPECT_EQ(hex(sessionContext.local_session_key, 16), hexOf(vec("daemon_session_key")));
    EXPECT_EQ(hex(sessionContext.peer_session_key, 16), hexOf(vec("gateway_session_key")));
    meshgwsim::SessionInfo info = sim->session();
    EXPECT_EQ(hex(info.daemonKey, 16), hexOf(vec("daemon_session_key")));
    EXPECT_EQ(hex(info.gatewayKey, 16), hexOf(vec("gateway_session_key")));
    // The verify request went out under counter 05 00 00, as in the reference frame.
    EXPECT_EQ(hex(info.rxSequence, 3), "060000");
    EXPECT_EQ(sim->counters().integrityErrors, 0u);
}

TEST_F(GatewayHandshake, KeyFileWhenSwitchedOn)
{
    gatewaySettings.writeSessionKeyFile = true;
    handshake();
    struct stat st
    {
    };
    ASSERT_EQ(stat("SESSION_KEY_FILE", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> lines = testsupport::lines(testsupport::readFile(workDir + "/SESSION_KEY_FILE"));
    const struct
    {
        const char *key;
        size_t digits;
    } expected[] = {{"appId", 16},         {"peer_diversifier", 16},  {"peer_initvector", 20},
                    {"peer_sequence", 6},  {"local_diversifier", 16}, {"local_initvector", 20},
                    {"local_sequence", 6}, {"shared_secret", 48}};
    ASSERT_EQ(lines.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
    {
        const std::string head = std::string(expected[i].key) + "\t";
        const std::string digits = lines[i].substr(std::min(head.size(), lines[i].size()));
        EXPECT_TRUE(lines[i].compare(0, head.size(), head) == 0 && digits.size() == expected[i].digits &&
                    digits.find_first_not_of("0123456789abcdef") == std::string::npos)
            << "line " << i << ": " << lines[i];
    }
    EXPECT_EQ(lines[7], "shared_secret\t" + hex(sessionContext.shared_secret, 24));
    EXPECT_EQ(lines[6], "local_sequence\t" + hex(sessionContext.local_sequence, 3));
}

TEST_F(GatewayHandshake, WrongGatewayChallengeIsCaughtBeforeEncryptStart)
{
    meshgwsim::Fault fault;
    fault.kind = meshgwsim::FaultKind::WrongChallenge;
    sim->injectFault(fault);
    testing::internal::CaptureStdout();
    ASSERT_EQ(MeshGwAuthBegin(), 0);
    ASSERT_TRUE(testsupport::waitFor([] { return eventCount(kAuthRandomInd) == 1; }));
    std::string out = captured();

    EXPECT_NE(out.find("\n ERROR: Authentication Failed!: Reason - Challenge Mismatch\nSB challenge:\t"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nApp challenge:\t"), std::string::npos);
    meshgwsim::Counters counters = sim->counters();
    EXPECT_EQ(counters.primitives[kAuthConfirmReq], 1u);
    EXPECT_EQ(counters.primitives[kAuthEncryptStartReq], 0u);
    EXPECT_NE(sessionContext.state.load(), kSessionEncrypted);
    EXPECT_EQ(MeshGwSessionReady(), 0);
}

TEST_F(GatewayHandshake, IndicationWithFailureStatusReachesNoHandler)
{
    meshgwsim::Fault fault;
    fault.kind = meshgwsim::FaultKind::WrongStatus;
    fault.primitive = kAuthCfmInd;
    fault.status = 11;
    sim->injectFault(fault);
    testing::internal::CaptureStdout();
    ASSERT_EQ(MeshGwAuthBegin(), 0);
    ASSERT_TRUE(testsupport::waitFor([] { return eventCount(kAuthCfmInd, 11) == 1; }));
    std::string out = captured();

    EXPECT_EQ(out.find("handleAuthChallenge"), std::string::npos) << out;
    EXPECT_EQ(sim->counters().primitives[kAuthConfirmReq], 0u);
    EXPECT_EQ(sessionContext.state.load(), 0u);
}

// A frame that does not verify is dropped after its counter step: the next good frame
// still carries the expected number and is taken.
TEST_F(GatewayHandshake, FrameThatDoesNotVerifyIsDroppedAndTheNextIsTaken)
{
    const struct
    {
        const char *name;
        meshgwsim::FaultKind kind;
    } cases[] = {{"tampered body", meshgwsim::FaultKind::TamperedBody},
                 {"bad integrity code", meshgwsim::FaultKind::BadIntegrityCode}};
    handshake();
    size_t stopAnswers = 0;
    for (const auto &c : cases)
    {
        meshgwsim::Fault fault;
        fault.kind = c.kind;
        sim->injectFault(fault);
        testing::internal::CaptureStdout();
        ASSERT_EQ(MeshGwGetNetworkIdList(), 0) << c.name;
        ASSERT_EQ(MeshGwStopDeviceInquiry(), 0) << c.name;
        ++stopAnswers;
        ASSERT_TRUE(testsupport::waitFor([&] { return eventCount(kStopInquiryCfm, 0) == stopAnswers; })) << c.name;
        std::string out = captured();
        // The stop answer came after the spoilt one, so that one has been read and dropped.
        EXPECT_EQ(eventCount(kNetworkIdListCfm), 0u) << c.name;
        EXPECT_EQ(out.find("Sequence mismatch"), std::string::npos) << c.name << "\n" << out;
    }
    EXPECT_EQ(sim->counters().integrityErrors, 0u);
}
} // namespace
