// The gateway simulator seen from a raw socket: exact bytes of the answers, the routing of model
// requests to devices, the sequence check, the network across a restart, the handshake.
#include "meshgw_sim.h"
#include "raw_client.h"
#include "support/test_support.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace meshgwsim;
using rawclient::Bytes;
using rawclient::hex;
using rawclient::toHex;

namespace
{
// Two lights in the network and one waiting to be found.
const char *kDevices = R"([
  {"uuid": "0102030405060708090a0b0c0d0e0f10", "name": "Desk", "address": 32770, "models": [19, 20],
   "on": 0, "level": 100, "rgb": [1, 2, 3], "ct": 4000},
  {"uuid": "1112131415161718191a1b1c1d1e1f20", "name": "Hall", "address": 32771, "models": [19, 21]},
  {"uuid": "00112233445566778899aabbccddeeff", "name": "NewLamp123", "models": [19, 20],
   "appearance_org": 1, "appearance_value": 258}
])";

// A plain frame from the simulator: length, sequence number, body, four zero bytes.
std::string plainFrame(uint32_t seq, const std::string &bodyHex)
{
    Bytes body = hex(bodyHex);
    size_t len = 3 + body.size() + 4;
    Bytes f{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(seq),
            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq >> 16)};
    f.insert(f.end(), body.begin(), body.end());
    f.resize(2 + len, 0);
    return toHex(f);
}

class SimTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = testsupport::makeTempDir("meshgw-sim");
        testsupport::writeFile(dir_ + "/etc/meshgw-sim/devices", kDevices);
        startSim();
    }
    void TearDown() override
    {
        client_.closeFd();
        sim_.reset();
        testsupport::removeTree(dir_);
    }
    void startSim()
    {
        Config c;
        c.root = dir_;
        sim_ = std::make_unique<MeshGwSim>(c);
        std::string error;
        ASSERT_EQ(sim_->start(&error), 0) << error;
        client_ = rawclient::Client();
        ASSERT_TRUE(client_.connectTo(sim_->socketPath()));
    }
    Bytes request(const std::string &bodyHex)
    {
        EXPECT_TRUE(client_.sendBody(hex(bodyHex)));
        return client_.readFrame();
    }

    std::string dir_;
    std::unique_ptr<MeshGwSim> sim_;
    rawclient::Client client_;
};

TEST_F(SimTest, CoreRequestsAreAnsweredByteForByte)
{
    struct Case
    {
        const char *what;
        const char *request; // body from the class byte on
        const char *answer;  // body of the confirmation
    } cases[] = {
        {"start", "00 0100", "00 0180 0000"},
        {"no network yet", "00 0700", "00 0780 0000 00"},
        {"pass phrase", "00 0500 08 6465 6d6f 3132 3334 0180", "00 0580 0000 00"},
        {"that network", "00 0700", "00 0780 0000 01 00"},
        {"stop", "00 0200", "00 0280 0000"},
        {"reset", "00 0300", "00 0380 0000"},
        {"init", "00 0000 01000000", "00 0080 0000"},
        {"stop inquiry", "00 2e00", "00 3980 0000"},
        {"short pass phrase", "00 0500 09 41", "00 0580 0b00"},
    };
    uint32_t seq = 0;
    for (const Case &c : cases)
    {
        EXPECT_EQ(toHex(request(c.request)), plainFrame(seq++, c.answer)) << c.what;
    }
    // The 12-byte frame of a 5-byte request, exactly as the daemon builds it.
    EXPECT_TRUE(client_.sendRaw(hex("0a00 090000 00 0100 00000000")));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(seq++, "00 0180 0000"));
    Counters n = sim_->counters();
    EXPECT_EQ(n.primitives[0x0007], 2u);
    EXPECT_EQ(n.sequenceErrors, 0u);
    uint8_t id = 0xFF;
    std::string phrase;
    ASSERT_TRUE(sim_->network(&id, &phrase));
    EXPECT_EQ(id, 0);
    EXPECT_EQ(phrase, "demo1234");
}

TEST_F(SimTest, ModelRequestsReachTheAddressedDeviceAndAreAcknowledged)
{
    // LIGHT_SET_LEVEL to 0x8002, level FF, tid 7, acknowledged.
    EXPECT_TRUE(client_.sendBody(hex("0b 018a 00 0280 05 ff 07 01")));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(0, "0b 088a 00 0280 0180 01000000 00  00 ff 01 02 03 a00f 07 07"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(1, "0c 00 018a0000 0000 0280 00 07"));
    Device d;
    ASSERT_TRUE(sim_->device(0x8002, &d));
    EXPECT_EQ(d.state.level, 0xFF);

    // POWER_SET_STATE on, then CONFIG_GET_INFO type 2: the model bits 19 and 20 in byte 2.
    EXPECT_TRUE(client_.sendBody(hex("0b 0189 00 0280 05 01 08 01")));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(2, "0b 0589 00 0280 0180 02000000 00 01 08"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(3, "0c 00 01890000 0000 0280 00 08"));
    EXPECT_TRUE(client_.sendBody(hex("0b 0b00 00 0280 05 02 09")));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(4, "0b 0c00 00 0280 0180 03000000 00 02 04 00001800 09"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(5, "0c 00 0b000000 0000 0280 00 09"));

    // Unacknowledged: the device acts and stays quiet; the next answer is the next request's.
    EXPECT_TRUE(client_.sendBody(hex("0b 008a 00 0280 05 20 0a 00")));
    // LIGHT_GET_STATE to everyone: only the light answers (the switch has no light model).
    EXPECT_TRUE(client_.sendBody(hex("0b 078a 00 0000 05 0b")));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(6, "0b 088a 00 0280 0180 04000000 00  01 20 01 02 03 a00f 07 0b"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(7, "0c 00 078a0000 0000 0000 00 0b"));
    // POWER_GET_STATE to everyone: both answer, in device order, then one status event.
    EXPECT_TRUE(client_.sendBody(hex("0b 0489 00 0000 05 0c")));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(8, "0b 0589 00 0280 0180 05000000 00 01 0c"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(9, "0b 0589 00 0380 0180 01000000 00 00 0c"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(10, "0c 00 04890000 0000 0000 00 0c"));

    Counters n = sim_->counters();
    EXPECT_EQ(n.modelMessages[0x8A01], 1u);
    EXPECT_EQ(n.modelMessages[0x8A00], 1u);
    EXPECT_EQ(n.modelMessages[0x8904], 1u);
}

TEST_F(SimTest, AnswerFaults)
{
    struct Case
    {
        const char *what;
        Fault fault;
        std::vector<std::string> answers; // bodies, in order
    } cases[] = {
        {"lost answer", Fault{FaultKind::LoseAnswer, 1, 0x8002}, {"0c 00 04890000 0002 0280 00 01"}},
        {"other device first",
         Fault{FaultKind::OtherFirst, 1, 0x8002},
         {"0b 0589 00 0380 0180 01000000 00 00 01", "0b 0589 00 0280 0180 01000000 00 00 01",
          "0c 00 04890000 0000 0280 00 01"}},
        {"wrong state",
         Fault{FaultKind::WrongState, 1, 0x8002},
         {"0b 0589 00 0280 0180 02000000 00 01 01", "0c 00 04890000 0000 0280 00 01"}},
        {"late answer",
         Fault{FaultKind::LateAnswer, 1, 0x8002, 5},
         {"0b 0589 00 0280 0180 03000000 00 00 01", "0c 00 04890000 0000 0280 00 01"}},
    };
    uint32_t seq = 0;
    for (const Case &c : cases)
    {
        sim_->injectFault(c.fault);
        EXPECT_TRUE(client_.sendBody(hex("0b 0489 00 0280 05 01")));
        for (const std::string &body : c.answers)
        {
            EXPECT_EQ(toHex(client_.readFrame()), plainFrame(seq++, body)) << c.what;
        }
    }
    // A gap in the simulator's own counter: the next frame skips one number.
    sim_->injectFault(Fault{FaultKind::SequenceGap});
    EXPECT_EQ(toHex(request("00 0100")), plainFrame(seq + 1, "00 0180 0000"));
    // A chosen status on the next confirmation of one primitive.
    Fault status{FaultKind::WrongStatus};
    status.primitive = 0x8001;
    status.status = 0x0200;
    sim_->injectFault(status);
    EXPECT_EQ(toHex(request("00 0100")), plainFrame(seq + 2, "00 0180 0002"));
    seq += 3;
    // Confirmations can be lost or held back too: a lost start, a late stop behind a reset.
    Fault lost{FaultKind::LoseAnswer};
    lost.primitive = 0x8001;
    sim_->injectFault(lost);
    Fault late{FaultKind::LateAnswer};
    late.primitive = 0x8002;
    late.delayMs = 1000;
    sim_->injectFault(late);
    EXPECT_TRUE(client_.sendBody(hex("00 0100")));
    EXPECT_TRUE(client_.sendBody(hex("00 0200")));
    EXPECT_TRUE(client_.sendBody(hex("00 0300")));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(seq++, "00 0380 0000"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(seq++, "00 0280 0000"));
}

TEST_F(SimTest, DaemonSequenceNumbersAreChecked)
{
    EXPECT_EQ(toHex(request("00 0100")), plainFrame(0, "00 0180 0000"));
    // One ahead: dropped and counted; the simulator then follows the daemon's counter.
    client_.tx[0] = 2;
    EXPECT_TRUE(client_.sendBody(hex("00 0200")));
    EXPECT_EQ(toHex(request("00 0300")), plainFrame(1, "00 0380 0000"));
    // A plain frame with a non-zero code is dropped too.
    Bytes bad = client_.frameFor(hex("00 0200"));
    bad.back() = 1;
    EXPECT_TRUE(client_.sendRaw(bad));
    // So is a model request too short for its fields.
    EXPECT_TRUE(client_.sendBody(hex("0b 0189 00 0280 05 01")));
    EXPECT_EQ(toHex(request("00 0000 01000000")), plainFrame(2, "00 0080 0000"));
    Counters n = sim_->counters();
    EXPECT_EQ(n.sequenceErrors, 1u);
    EXPECT_EQ(n.integrityErrors, 1u);
    EXPECT_EQ(n.badFrames, 1u);
    EXPECT_EQ(n.primitives.count(0x0002), 0u);
}

TEST_F(SimTest, InquiryAssociationAndRemovalSurviveARestart)
{
    request("00 0500 08 6465 6d6f 3132 3334 0180");
    // Only the device outside the network is reported: hash, UUID; name, appearance, hash.
    EXPECT_EQ(toHex(request("00 0f00")), plainFrame(1, "00 0f80 0000"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(2, "00 4080 0000 36b18991 00112233445566778899aabbccddeeff"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(3, "00 4180 0000 4e65774c616d703132 01 0201 36b18991"));
    EXPECT_EQ(toHex(request("00 2e00")), plainFrame(4, "00 3980 0000"));

    // Association under 0x8004 with the device's hash and the daemon's fixed tail.
    EXPECT_EQ(toHex(request("00 1100 00 0480 36b18991 00000000000000000000000000 78")), plainFrame(5, "00 1180 0000"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(6, "00 1380 0000"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(7, "00 1480 0000 00"));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(8, "00 3080 0000 00"));
    // An id already in use is refused.
    EXPECT_EQ(toHex(request("00 1100 00 0280 36b18991 00000000000000000000000000 78")), plainFrame(9, "00 1180 0b00"));

    client_.closeFd();
    sim_.reset();
    startSim();
    EXPECT_EQ(toHex(request("00 0700")), plainFrame(0, "00 0780 0000 01 00"));
    EXPECT_EQ(toHex(request("0b 0489 00 0480 05 03")), plainFrame(1, "0b 0589 00 0480 0180 01000000 00 00 03"));
    client_.readFrame(); // its status event

    // Removal: the reset signature, then the blacklist request carrying it.
    Bytes sig = request("00 2f00 00 0480 36b189915cfc056c");
    ASSERT_EQ(sig.size(), 25u);
    EXPECT_EQ(toHex(Bytes(sig.begin() + 5, sig.begin() + 13)), "003a80000000"
                                                               "0480");
    Bytes signature(sig.begin() + 13, sig.begin() + 21);
    // A wrong signature is refused and the device stays.
    EXPECT_EQ(toHex(request("00 1500 0100 00 0480 01 0000000000000000 0000")), plainFrame(4, "00 1980 0b00"));
    EXPECT_EQ(toHex(request("00 1500 0100 00 0480 01 " + toHex(signature) + " 0000")), plainFrame(5, "00 1980 0000"));
    EXPECT_FALSE(sim_->device(0x8004, nullptr));

    client_.closeFd();
    sim_.reset();
    startSim();
    EXPECT_FALSE(sim_->device(0x8004, nullptr));
    ASSERT_TRUE(sim_->device(0x8002, nullptr));
}

TEST_F(SimTest, ControlSocketSteersTheDevices)
{
    // Registrations arrive in order and are counted as such.
    for (uint16_t model : {0, 1, 2, 4})
    {
        client_.sendBody(Bytes{10, static_cast<uint8_t>(model), 0});
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return sim_->counters().registrations.size() == 4; }));

    // The socket and the direct call speak the same lines.
    rawclient::Client control;
    ASSERT_TRUE(control.connectTo(sim_->controlPath()));
    std::string line = "{\"cmd\":\"counters\"}\n";
    ASSERT_TRUE(control.sendRaw(Bytes(line.begin(), line.end())));
    JsonPtr doc = ble_jsonParse(control.readLine());
    EXPECT_EQ(ble_jsonString(ble_jsonMember(ble_jsonMember(doc.get(), "counters"), "registrations")), "[0,1,2,4]");

    // Off line, a device answers nothing; the gateway reports the time-out.
    JsonPtr r = ble_jsonParse(sim_->control(R"({"cmd":"set_device","address":32770,"set":{"in_range":false}})"));
    EXPECT_TRUE(json_object_get_boolean(ble_jsonMember(r.get(), "ok")));
    EXPECT_EQ(toHex(request("0b 0489 00 0280 05 01")), plainFrame(0, "0c 00 04890000 0002 0280 00 01"));
    // A report on its own, with the state set through the control socket.
    sim_->control(R"({"cmd":"set_device","address":32770,"set":{"in_range":true,"on":1}})");
    r = ble_jsonParse(sim_->control(R"({"cmd":"report","address":32770,"kind":"power"})"));
    EXPECT_TRUE(json_object_get_boolean(ble_jsonMember(r.get(), "ok")));
    EXPECT_EQ(toHex(client_.readFrame()), plainFrame(1, "0b 0589 00 0280 0180 01000000 00 01 00"));
    r = ble_jsonParse(sim_->control(R"({"cmd":"fault","kind":"nonsense"})"));
    EXPECT_FALSE(json_object_get_boolean(ble_jsonMember(r.get(), "ok")));

    // A device added while an inquiry runs is heard at once.
    EXPECT_EQ(toHex(request("00 0f00")), plainFrame(2, "00 0f80 0000"));
    EXPECT_EQ(toHex(client_.readFrame()).substr(10, 10), "0040800000");
    EXPECT_EQ(toHex(client_.readFrame()).substr(10, 10), "0041800000");
    r = ble_jsonParse(
        sim_->control(R"({"cmd":"add_device","device":{"uuid":"2122232425262728292a2b2c2d2e2f30","name":"Porch"}})"));
    EXPECT_TRUE(json_object_get_boolean(ble_jsonMember(r.get(), "ok")));
    Bytes heard = client_.readFrame();
    ASSERT_EQ(heard.size(), 2u + 3 + 5 + 4 + 16 + 4);
    EXPECT_EQ(toHex(Bytes(heard.begin() + 14, heard.begin() + 30)), "2122232425262728292a2b2c2d2e2f30");
    EXPECT_EQ(toHex(client_.readFrame()).substr(10, 28), "0041800000"
                                                         "506f72636800000000");

    // Faults armed over the control lines, ids written as they are read.
    r = ble_jsonParse(sim_->control(R"({"cmd":"fault","kind":"wrong_status","primitive":"0x8001","status":"0x200"})"));
    EXPECT_TRUE(json_object_get_boolean(ble_jsonMember(r.get(), "ok")));
    EXPECT_EQ(toHex(request("00 0100")), plainFrame(7, "00 0180 0002"));
}

} // namespace

namespace
{
std::string vector(const char *key)
{
    std::ifstream in(std::string(BLEMESHD_TEST_DATA_DIR) + "/gwcrypto.json");
    std::stringstream ss;
    ss << in.rdbuf();
    JsonPtr doc = ble_jsonParse(ss.str());
    return std::string(ble_jsonText(ble_jsonMember(doc.get(), key)));
}

// The simulator plays the gateway of the reference values; the test plays the daemon.
class HandshakeTest : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        HandshakeValues v;
        v.keyPair = hex(vector("gateway_private_key") + vector("gateway_public_key"));
        v.random = hex(vector("gateway_random"));
        v.diversifier = hex(vector("gateway_diversifier"));
        v.initVector = hex(vector("gateway_initvector"));
        sim_->setHandshakeValues(v);
    }
    std::string authStart(const std::string &appConstant)
    {
        return "00 1e00 0102030405060708 " + appConstant + vector("daemon_public_key");
    }
};

TEST_F(HandshakeTest, ReferenceHandshakeThenEverythingEncrypted)
{
    request("00 0100");
    request("00 0700");
    EXPECT_EQ(toHex(request(authStart(vector("app_constant_default")))),
              plainFrame(2, "00 2480 0000" + vector("gateway_public_key") + vector("gateway_challenge")));
    EXPECT_EQ(toHex(request("00 1f00" + vector("daemon_challenge"))),
              plainFrame(3, "00 2580 0000" + vector("gateway_random")));
    EXPECT_EQ(toHex(request("00 2000" + vector("daemon_random") + vector("daemon_diversifier") +
                            vector("daemon_initvector"))),
              plainFrame(4, "00 2680 0000" + vector("gateway_diversifier") + vector("gateway_initvector")));

    // The verify request exactly as the reference daemon sends it with counter 05 00 00.
    client_.tx[0] = 6;
    client_.rx[0] = 5;
    memcpy(client_.txKey, hex(vector("daemon_session_key")).data(), 16);
    memcpy(client_.txIv, hex(vector("daemon_initvector")).data(), 10);
    memcpy(client_.rxKey, hex(vector("gateway_session_key")).data(), 16);
    memcpy(client_.rxIv, hex(vector("gateway_initvector")).data(), 10);
    client_.encryptTx = true;
    client_.decryptRx = true;
    EXPECT_TRUE(client_.sendRaw(hex("0a000500009356bf3048a2c9")));
    bool seqOk = false;
    EXPECT_EQ(toHex(client_.readBody(&seqOk)), "0027800000");
    EXPECT_TRUE(seqOk);
    SessionInfo s = sim_->session();
    EXPECT_TRUE(s.encrypted);
    EXPECT_EQ(toHex(Bytes(s.gatewayKey, s.gatewayKey + 16)), vector("gateway_session_key"));
    EXPECT_EQ(sim_->counters().handshakes, 1u);

    // A model request and its answers, encrypted both ways.
    EXPECT_TRUE(client_.sendBody(hex("0b 0489 00 0280 05 01")));
    EXPECT_EQ(toHex(client_.readBody()), "0b05890002800180010000000000"
                                         "01");
    EXPECT_EQ(toHex(client_.readBody()), "0c000489000000000280"
                                         "0001");
    // A tampered frame from the daemon is dropped; the next good one is taken.
    Bytes tampered = client_.frameFor(hex("00 0100"));
    tampered[6] ^= 0x40;
    EXPECT_TRUE(client_.sendRaw(tampered));
    EXPECT_TRUE(client_.sendBody(hex("00 0200")));
    EXPECT_EQ(toHex(client_.readBody()), "0002800000");
    EXPECT_EQ(sim_->counters().integrityErrors, 1u);
    // A bad code or a tampered body from the simulator does not decrypt on the daemon's side.
    for (FaultKind kind : {FaultKind::BadIntegrityCode, FaultKind::TamperedBody})
    {
        sim_->injectFault(Fault{kind});
        EXPECT_TRUE(client_.sendBody(hex("00 0100")));
        EXPECT_TRUE(client_.readBody().empty()) << faultKindName(kind);
    }
    EXPECT_TRUE(client_.sendBody(hex("00 0100")));
    EXPECT_EQ(toHex(client_.readBody()), "0001800000");
}

TEST_F(HandshakeTest, WrongConstantOrChallengeStopsTheHandshake)
{
    EXPECT_EQ(toHex(request(authStart("0000000000000000"))), plainFrame(0, "00 2480 0b00"));
    sim_->injectFault(Fault{FaultKind::WrongChallenge});
    Bytes cfm = request(authStart(vector("app_constant_default")));
    ASSERT_EQ(cfm.size(), 2u + 3 + 5 + 48 + 8 + 4);
    EXPECT_NE(toHex(Bytes(cfm.begin() + 58, cfm.begin() + 66)), vector("gateway_challenge"));
    // A daemon whose challenge does not match is refused and the link stays plain.
    request("00 1f00 0000000000000000");
    EXPECT_EQ(toHex(request("00 2000" + vector("daemon_random") + vector("daemon_diversifier") +
                            vector("daemon_initvector"))),
              plainFrame(3, "00 2680 ffff"));
    EXPECT_FALSE(sim_->session().encrypted);
    EXPECT_EQ(sim_->counters().authFailures, 2u);
}
} // namespace

namespace
{
TEST_F(SimTest, HandshakeConstantsComeFromUci)
{
    client_.closeFd();
    sim_.reset();
    testsupport::writeFile(dir_ + "/etc/config/ble_network", "config ble 'mesh'\n"
                                                             "\toption key 'secret12'\n"
                                                             "\toption app_constant '1122334455667788'\n");
    startSim();
    std::string pub = vector("daemon_public_key");
    Bytes refused = request("00 1e00 0102030405060708 424c454d45534844" + pub);
    EXPECT_EQ(toHex(Bytes(refused.begin() + 5, refused.begin() + 10)), "0024800b00");
    Bytes accepted = request("00 1e00 0102030405060708 1122334455667788" + pub);
    ASSERT_EQ(accepted.size(), 2u + 3 + 5 + 48 + 8 + 4);
    EXPECT_EQ(toHex(Bytes(accepted.begin() + 5, accepted.begin() + 10)), "0024800000");
}
} // namespace

namespace
{
// The program as the sandbox's meshgwd runs it, and the control command line of the demo.
TEST(MeshGwSimProgram, ServesTheRootAndAnswersControlCommands)
{
    std::string bin = MESHGW_SIM_PROGRAM;
    std::string dir = testsupport::makeTempDir("meshgw-sim-prog");
    testsupport::writeFile(dir + "/etc/meshgw-sim/devices", kDevices);
    std::string control = dir + "/var/run/meshgw-sim.sock";
    auto run = [&bin](const std::string &args, std::string *out)
    {
        FILE *p = popen((bin + " " + args + " 2>/dev/null").c_str(), "r");
        char buf[4096];
        size_t n = p != nullptr ? fread(buf, 1, sizeof(buf), p) : 0;
        out->assign(buf, n);
        int status = p != nullptr ? pclose(p) : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    EXPECT_EQ(run("--socket /nowhere", &out), 2) << "a root is required";

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        execl(bin.c_str(), bin.c_str(), "--root", dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string ping = "--control-send '" + control + "' '{\"cmd\":\"ping\"}'";
    EXPECT_TRUE(testsupport::waitFor([&] { return run(ping, &out) == 0; }));

    rawclient::Client client;
    ASSERT_TRUE(client.connectTo(dir + "/meshgw/GwSbSock"));
    EXPECT_TRUE(client.sendBody(hex("00 0100")));
    EXPECT_EQ(toHex(client.readFrame()), plainFrame(0, "00 0180 0000"));
    EXPECT_EQ(run("--control-send '" + control + "' '{\"cmd\":\"counters\"}'", &out), 0);
    EXPECT_NE(out.find("\"0x0001\":1"), std::string::npos) << out;
    EXPECT_EQ(run("--control-send '" + control + "' '{\"cmd\":\"bogus\"}'", &out), 1);

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(access((dir + "/meshgw/GwSbSock").c_str(), F_OK), 0);
    testsupport::removeTree(dir);
}
} // namespace
