// The handshake steps as the gateway sees them: the requests the daemon sends, the checks it
// makes on the gateway's answers, the keys it ends with and the file it leaves.
#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "gateway/testing/gateway_testing.h"
#include "platform/gwcrypto/gwcrypto.h"
#include "platform/json.h"
#include "support/test_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// Draws the test pins; when empty the real library draws.
std::deque<Bytes> pinnedKeyPairs;
std::deque<Bytes> pinnedRandoms;

struct Sent
{
    Bytes message;
    uint32_t state; // session state when the request went out
};
std::vector<Sent> sent;
int sendResult = 0;
} // namespace

extern "C" int __real_gwCreateEphemeralKeypair(uint8_t kp[72]);
extern "C" int __real_gwGenerateRandom(uint8_t *buf, size_t n);

extern "C" int __wrap_gwCreateEphemeralKeypair(uint8_t kp[72])
{
    if (pinnedKeyPairs.empty())
    {
        return __real_gwCreateEphemeralKeypair(kp);
    }
    memcpy(kp, pinnedKeyPairs.front().data(), 72);
    pinnedKeyPairs.pop_front();
    return 1;
}

extern "C" int __wrap_gwGenerateRandom(uint8_t *buf, size_t n)
{
    if (pinnedRandoms.empty())
    {
        return __real_gwGenerateRandom(buf, n);
    }
    Bytes next = pinnedRandoms.front();
    pinnedRandoms.pop_front();
    if (next.size() != n)
    {
        ADD_FAILURE() << "draw of " << n << " bytes, pinned " << next.size();
        return 0;
    }
    memcpy(buf, next.data(), n);
    return 1;
}

// The framing is not part of this binary: the session's requests stop here.
int MeshGwSendMessage(const uint8_t *message, size_t m)
{
    sent.push_back({Bytes(message, message + m), sessionContext.state.load()});
    return sendResult;
}

int meshGwSendFirstEncrypted(const uint8_t *message, size_t m)
{
    sessionContext.state.store(kSessionEncrypted);
    return MeshGwSendMessage(message, m);
}

void meshGwCopyLocalSequence(uint8_t out[3])
{
    memcpy(out, sessionContext.local_sequence, 3);
}

namespace
{
Bytes fromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string toHex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i)
    {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}
std::string toHex(const Bytes &b)
{
    return toHex(b.data(), b.size());
}

// Names in a directory, sorted, without . and ..
std::vector<std::string> entries(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str()))
    {
        while (dirent *e = readdir(d))
        {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Bytes slice(const Bytes &b, size_t at, size_t n)
{
    return Bytes(b.begin() + at, b.begin() + at + n);
}
Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string vector(const char *key)
{
    static JsonPtr doc = ble_jsonParse(testsupport::readFile(std::string(BLEMESHD_TEST_DATA_DIR) + "/gwcrypto.json"));
    return std::string(ble_jsonText(ble_jsonMember(doc.get(), key)));
}
Bytes vec(const char *key)
{
    return fromHex(vector(key));
}

// An indication's record view: primitive id, status 0, payload, and the four code bytes
// that end every frame.
Bytes indication(uint16_t id, const Bytes &payload)
{
    Bytes r = {static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8), 0, 0};
    return concat(concat(r, payload), Bytes(4, 0));
}

// The gateway's side, scripted from the reference values.
struct ScriptedGateway
{
    Bytes keyPair = concat(vec("gateway_private_key"), vec("gateway_public_key"));
    Bytes random = vec("gateway_random");
    Bytes daemonPublicKey;
    Bytes secret = Bytes(24);

    Bytes challenge(const Bytes &pk1, const Bytes &pk2, const Bytes &rnd) const
    {
        Bytes out(8);
        EXPECT_NE(gwGenerateChallenge(gatewaySettings.challengeConstant, secret.data(), pk1.data(), pk2.data(),
                                      rnd.data(), out.data()),
                  0);
        return out;
    }
    // Answer to the start request: our key and our commitment.
    Bytes confirmIndication(const Bytes &start)
    {
        daemonPublicKey = slice(start, 21, 48);
        EXPECT_NE(gwGenerateSecret(keyPair.data(), daemonPublicKey.data(), secret.data()), 0);
        Bytes pub = slice(keyPair, 24, 48);
        return indication(0x8024, concat(pub, challenge(pub, daemonPublicKey, random)));
    }
    Bytes sessionKey(const Bytes &div) const
    {
        Bytes block = concat(secret, Bytes(8, 0));
        Bytes key(16);
        EXPECT_NE(gwGenerateSessionKey(block.data(), div.data(), key.data()), 0);
        return key;
    }
};

class SessionHandshake : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sent.clear();
        sendResult = 0;
        pinnedKeyPairs.clear();
        pinnedRandoms.clear();
        sessionContext.state.store(0);
        memset(sessionContext.local_sequence, 0, 3);
        memset(sessionContext.peer_sequence, 0, 3);
        MeshGwSetSessionReadyForTests(0);
        gatewaySettings.writeSessionKeyFile = false;
        dir = testsupport::makeTempDir("session-key");
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir("/"), 0);
        testsupport::removeTree(dir);
    }
    // The daemon's draws pinned to the reference values, in the order the handshake draws.
    void pinReferenceDraws()
    {
        pinnedKeyPairs.push_back(concat(vec("daemon_private_key"), vec("daemon_public_key")));
        pinnedRandoms.push_back(vec("daemon_random"));
        pinnedRandoms.push_back(fromHex("a1a2a3a4a5a6a7a8")); // appId
        pinnedRandoms.push_back(vec("daemon_diversifier"));
        pinnedRandoms.push_back(vec("daemon_initvector"));
    }
    // Runs the handshake to its end; returns the captured stdout.
    std::string runHandshake(ScriptedGateway &gw)
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(MeshGwAuthBegin(), 0);
        EXPECT_EQ(sent.size(), 1u);
        Bytes cfm = gw.confirmIndication(sent.back().message);
        handleAuthChallenge(cfm.data(), cfm.size());
        Bytes rnd = indication(0x8025, gw.random);
        handleAuthRandomInd(rnd.data(), rnd.size());
        Bytes encr = indication(0x8026, concat(vec("gateway_diversifier"), vec("gateway_initvector")));
        handleAuthEncrInd(encr.data(), encr.size());
        MeshGwAuthFinish();
        return testing::internal::GetCapturedStdout();
    }
    std::string dir;
};

TEST_F(SessionHandshake, ReferenceHandshakeSendsKnownBytesAndEndsEncrypted)
{
    pinReferenceDraws();
    ScriptedGateway gw;
    std::string out = runHandshake(gw);

    ASSERT_EQ(sent.size(), 4u);
    // Start: header, appId, application constant, own public key.
    EXPECT_EQ(toHex(sent[0].message), "43"
                                      "00"
                                      "00"
                                      "1e00"
                                      "a1a2a3a4a5a6a7a8" +
                                          vector("app_constant_default") + vector("daemon_public_key"));
    // Confirm: the daemon's challenge over (own key, gateway key, own random).
    EXPECT_EQ(toHex(sent[1].message), "0b00001f00" + vector("daemon_challenge"));
    // Encrypt start: the random it committed to, its diversifier and IV.
    EXPECT_EQ(toHex(sent[2].message), "250000200"
                                      "0" +
                                          vector("daemon_random") + vector("daemon_diversifier") +
                                          vector("daemon_initvector"));
    // The gateway's own check of the daemon's challenge, now that the random is known.
    EXPECT_EQ(toHex(gw.challenge(gw.daemonPublicKey, slice(gw.keyPair, 24, 48), slice(sent[2].message, 5, 16))),
              vector("daemon_challenge"));
    // Verify: no payload, and the first request sent with the session encrypted.
    EXPECT_EQ(toHex(sent[3].message), "0300002100");
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_NE(sent[i].state, kSessionEncrypted) << "request " << i << " went out encrypted";
    }
    EXPECT_EQ(sent[3].state, kSessionEncrypted);

    EXPECT_EQ(toHex(sessionContext.shared_secret, 24), vector("shared_secret"));
    EXPECT_EQ(toHex(sessionContext.local_session_key, 16), vector("daemon_session_key"));
    EXPECT_EQ(toHex(sessionContext.peer_session_key, 16), vector("gateway_session_key"));
    EXPECT_EQ(toHex(sessionContext.peer_diversifier, 8), vector("gateway_diversifier"));
    EXPECT_EQ(toHex(sessionContext.peer_initvector, 10), vector("gateway_initvector"));
    EXPECT_EQ(MeshGwSessionReady(), 1);

    // The traces, in order; the secret appears nowhere.
    const char *traces[] = {"\nMeshGwAuthStart\n",
                            "\nMeshGwAuthStart, size: 69",
                            "\nhandleAuthChallenge",
                            "\nSB's type:\t2480",
                            "\nSB's status:\t0000",
                            "\nSB's key:\t",
                            "\nSB's Public Ke:\t",
                            "\nSB's Challenge:\t",
                            "\nApps Challenge:\tfc009215bcb7193c",
                            "\nMeshGwAuthConfirm",
                            "\nhandleAuthRandomInd",
                            "\nMeshGwAuthEncryptStart",
                            "\nhandleAuthEncrInd",
                            "\nSB's Diversifier:\t1112131415161718",
                            "\nSB's IV:\t31323334353637383940",
                            "\nMeshGwAuthVerifyEncryption"};
    size_t at = 0;
    for (const char *t : traces)
    {
        size_t found = out.find(t, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\nin:\n" << out;
        at = found + strlen(t);
    }
    EXPECT_EQ(out.find(vector("shared_secret")), std::string::npos);
    EXPECT_EQ(out.find("Mismatch"), std::string::npos);
    // No key file unless asked for.
    EXPECT_NE(access("SESSION_KEY_FILE", F_OK), 0);
}

TEST_F(SessionHandshake, KeyFileWhenSwitchedOn)
{
    gatewaySettings.writeSessionKeyFile = true;
    pinReferenceDraws();
    const uint8_t local[3] = {0x05, 0x00, 0x00}, peer[3] = {0x04, 0x00, 0x00};
    memcpy(sessionContext.local_sequence, local, 3);
    memcpy(sessionContext.peer_sequence, peer, 3);
    ScriptedGateway gw;
    runHandshake(gw);
    gatewaySettings.writeSessionKeyFile = false;

    struct stat st
    {
    };
    ASSERT_EQ(lstat("SESSION_KEY_FILE", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::readFile(dir + "/SESSION_KEY_FILE"),
              "appId\ta1a2a3a4a5a6a7a8\n"
              "peer_diversifier\t" +
                  vector("gateway_diversifier") + "\n" + "peer_initvector\t" + vector("gateway_initvector") + "\n" +
                  "peer_sequence\t040000\n" + "local_diversifier\t" + vector("daemon_diversifier") + "\n" +
                  "local_initvector\t" + vector("daemon_initvector") + "\n" + "local_sequence\t050000\n" +
                  "shared_secret\t" + vector("shared_secret") + "\n");
    // Nothing left behind under a temporary name.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"SESSION_KEY_FILE"});
}

// The file holds secrets: a link planted under its name is replaced, never followed, and a
// directory in the way leaves the handshake finished all the same.
TEST_F(SessionHandshake, KeyFileNeverFollowsALinkAndFailureStillFinishes)
{
    gatewaySettings.writeSessionKeyFile = true;
    testsupport::writeFile(dir + "/victim", "untouched");
    ASSERT_EQ(symlink((dir + "/victim").c_str(), "SESSION_KEY_FILE"), 0);
    MeshGwAuthFinish();
    struct stat st
    {
    };
    ASSERT_EQ(lstat("SESSION_KEY_FILE", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testsupport::readFile(dir + "/victim"), "untouched");
    EXPECT_EQ(MeshGwSessionReady(), 1);

    ASSERT_EQ(unlink("SESSION_KEY_FILE"), 0);
    ASSERT_EQ(mkdir("SESSION_KEY_FILE", 0700), 0);
    MeshGwSetSessionReadyForTests(0);
    MeshGwAuthFinish();
    EXPECT_EQ(MeshGwSessionReady(), 1);
    gatewaySettings.writeSessionKeyFile = false;
    EXPECT_EQ(rmdir("SESSION_KEY_FILE"), 0);
    // Only the planted file is left: no temporary file survived either attempt.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"victim"});
}

TEST_F(SessionHandshake, WrongGatewayChallengeStopsBeforeEncryptStart)
{
    ScriptedGateway gw;
    testing::internal::CaptureStdout();
    ASSERT_EQ(MeshGwAuthBegin(), 0);
    Bytes cfm = gw.confirmIndication(sent.back().message);
    handleAuthChallenge(cfm.data(), cfm.size());
    // The gateway reveals a random other than the one it committed to.
    Bytes other = gw.random;
    other[0] ^= 1;
    Bytes expected = gw.challenge(slice(gw.keyPair, 24, 48), gw.daemonPublicKey, other);
    Bytes rnd = indication(0x8025, other);
    handleAuthRandomInd(rnd.data(), rnd.size());
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(sent.size(), 2u) << "sent something after the mismatch";
    std::string mismatch = "\n ERROR: Authentication Failed!: Reason - Challenge Mismatch"
                           "\nSB challenge:\t" +
                           toHex(slice(cfm, 52, 8)) + "\nApp challenge:\t" + toHex(expected);
    EXPECT_NE(out.find(mismatch), std::string::npos) << out;
    EXPECT_EQ(sessionContext.state.load(), 0u);
}

// Records too short for what a step reads, and crypto that refuses, end the handshake at
// that step with nothing sent.
TEST_F(SessionHandshake, ShortRecordsAndRefusedKeysSendNothing)
{
    ScriptedGateway gw;
    testing::internal::CaptureStdout();
    ASSERT_EQ(MeshGwAuthBegin(), 0);
    Bytes cfm = gw.confirmIndication(sent.back().message);
    handleAuthChallenge(cfm.data(), 59);
    Bytes offCurve = cfm;
    offCurve[4 + 47] ^= 1; // gateway key no longer on the curve
    handleAuthChallenge(offCurve.data(), offCurve.size());
    EXPECT_EQ(sent.size(), 1u);

    handleAuthChallenge(cfm.data(), cfm.size());
    ASSERT_EQ(sent.size(), 2u);
    Bytes rnd = indication(0x8025, gw.random);
    handleAuthRandomInd(rnd.data(), 19);
    EXPECT_EQ(sent.size(), 2u);
    handleAuthRandomInd(rnd.data(), rnd.size());
    ASSERT_EQ(sent.size(), 3u);
    Bytes encr = indication(0x8026, concat(vec("gateway_diversifier"), vec("gateway_initvector")));
    handleAuthEncrInd(encr.data(), 21);
    handleAuthEncrInd(nullptr, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(sessionContext.state.load(), 0u);
}

// Once encrypted, the keys are in every sender's hands: a replayed indication or a second
// start must not rewrite them.
TEST_F(SessionHandshake, EncryptedSessionIgnoresAFurtherHandshake)
{
    ScriptedGateway gw;
    runHandshake(gw);
    ASSERT_EQ(sessionContext.state.load(), kSessionEncrypted);
    Bytes localKey(sessionContext.local_session_key, sessionContext.local_session_key + 16);
    Bytes peerKey(sessionContext.peer_session_key, sessionContext.peer_session_key + 16);
    sent.clear();

    testing::internal::CaptureStdout();
    EXPECT_EQ(MeshGwAuthBegin(), kGwFailure);
    Bytes cfm = indication(0x8024, Bytes(56, 0x11));
    handleAuthChallenge(cfm.data(), cfm.size());
    Bytes rnd = indication(0x8025, gw.random);
    handleAuthRandomInd(rnd.data(), rnd.size());
    Bytes encr = indication(0x8026, Bytes(18, 0x22));
    handleAuthEncrInd(encr.data(), encr.size());
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(toHex(sessionContext.local_session_key, 16), toHex(localKey));
    EXPECT_EQ(toHex(sessionContext.peer_session_key, 16), toHex(peerKey));
}

TEST(SessionRequests, MissingInputsAndSendFailures)
{
    testing::internal::CaptureStdout();
    const uint8_t some[48] = {};
    sent.clear();
    EXPECT_EQ(MeshGwAuthStart(nullptr, some, some), kGwFailure);
    EXPECT_EQ(MeshGwAuthStart(some, some, nullptr), kGwFailure);
    EXPECT_EQ(MeshGwAuthConfirm(nullptr), kGwFailure);
    EXPECT_EQ(MeshGwAuthEncryptStart(some, nullptr, some), kGwFailure);
    EXPECT_TRUE(sent.empty());
    sendResult = kGwFailure;
    EXPECT_EQ(MeshGwAuthConfirm(some), kGwFailure);
    // The verify request reports success once built, whatever the send gave.
    EXPECT_EQ(MeshGwAuthVerifyEncryption(), 0);
    sendResult = 0;
    sessionContext.state.store(0);
    testing::internal::GetCapturedStdout();
}

TEST(SessionTraces, PrintHex)
{
    const uint8_t bytes[] = {0x00, 0x0a, 0xff};
    testing::internal::CaptureStdout();
    MeshGwPrintHex("SB's IV", bytes, sizeof(bytes));
    MeshGwPrintHex("empty", bytes, 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nSB's IV:\t000aff\nempty:\t");
}

TEST(SessionSettings, DefaultsAreTheReferenceConstants)
{
    EXPECT_EQ(toHex(gatewaySettings.appConstant, 8), vector("app_constant_default"));
    EXPECT_EQ(toHex(gatewaySettings.challengeConstant, 32), vector("challenge_constant_default"));
    EXPECT_FALSE(gatewaySettings.writeSessionKeyFile);
}

// The own private key and random live in a process-wide record: each is wiped once it has
// served, the key when the secret is derived and the random once revealed to the gateway.
TEST_F(SessionHandshake, PrivateKeyAndOwnRandomAreWipedOnceUsed)
{
    pinReferenceDraws();
    ScriptedGateway gw;
    uint8_t key[24], random[16];
    testing::internal::CaptureStdout();
    ASSERT_EQ(MeshGwAuthBegin(), 0);
    MeshGwHandshakeSecretsForTests(key, random);
    EXPECT_EQ(toHex(key, 24), vector("daemon_private_key"));
    EXPECT_EQ(toHex(random, 16), vector("daemon_random"));

    Bytes cfm = gw.confirmIndication(sent.back().message);
    handleAuthChallenge(cfm.data(), cfm.size());
    MeshGwHandshakeSecretsForTests(key, random);
    EXPECT_EQ(toHex(key, 24), std::string(48, '0'));
    EXPECT_EQ(toHex(random, 16), vector("daemon_random")) << "still to be revealed";

    Bytes rnd = indication(0x8025, gw.random);
    handleAuthRandomInd(rnd.data(), rnd.size());
    MeshGwHandshakeSecretsForTests(key, random);
    EXPECT_EQ(toHex(random, 16), std::string(32, '0'));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(toHex(slice(sent[2].message, 5, 16)), vector("daemon_random"));

    Bytes encr = indication(0x8026, concat(vec("gateway_diversifier"), vec("gateway_initvector")));
    handleAuthEncrInd(encr.data(), encr.size());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sessionContext.state.load(), kSessionEncrypted);
    EXPECT_EQ(toHex(sessionContext.local_session_key, 16), vector("daemon_session_key"));
    EXPECT_EQ(toHex(sessionContext.peer_session_key, 16), vector("gateway_session_key"));
}
} // namespace
