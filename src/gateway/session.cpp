// The authentication handshake with the gateway service and the session it leaves behind.
//
// The daemon starts (MeshGwAuthBegin, main thread); the gateway answers with four
// indications whose handlers run on the reader thread. Each side proves it holds the ECDH
// secret by a challenge over both public keys and a random, the gateway committing to its
// random before it reveals it. Each direction then gets its own key from the secret and a
// diversifier chosen by the sender.
//
// The send path of every thread and the reader read the keys and IVs without a lock. They
// are written only before the session state turns 3, which is stored with release ordering
// and loaded with acquire by the framing, so a thread that sees 3 sees the keys. Once the
// state is 3 nothing here writes them again. The state turns under the send mutex, together
// with the verify request, since other threads may be sending by then.
#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "platform/fd.h"
#include "platform/gwcrypto/gwcrypto.h"
#include "platform/log.h"
#include "platform/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

SessionContext sessionContext{};
std::atomic<uint8_t> sessionReady{0};

// The reference values; bring-up replaces them from UCI where the options are set.
GatewaySettings gatewaySettings = {
    {0x42, 0x4C, 0x45, 0x4D, 0x45, 0x53, 0x48, 0x44},
    {0x00, 0x88, 0x53, 0x06, 0x93, 0xC2, 0x81, 0xB7, 0xAE, 0x9B, 0x74, 0x58, 0x0B, 0xCE, 0x36, 0x59,
     0x39, 0x36, 0x5C, 0xC8, 0x99, 0x0B, 0x98, 0x4D, 0x19, 0x19, 0x04, 0xB5, 0xE9, 0x4B, 0xFF, 0x76},
    false,
};

std::mutex meshGwHandshakeLock;

namespace
{
constexpr uint16_t kPrimAuthStart = 0x001E;
constexpr uint16_t kPrimAuthConfirm = 0x001F;
constexpr uint16_t kPrimAuthEncryptStart = 0x0020;
constexpr uint16_t kPrimAuthVerifyEncryption = 0x0021;

constexpr size_t kRequestHeaderSize = 5; // length, class, primitive id
constexpr size_t kAuthStartSize = 69;
constexpr size_t kAuthConfirmSize = 13;
constexpr size_t kAuthEncryptStartSize = 39;
constexpr size_t kAuthVerifySize = 5;

constexpr size_t kPrivateKeySize = 24;
constexpr size_t kPublicKeySize = 48;
constexpr size_t kRandomSize = 16;
constexpr size_t kChallengeSize = 8;
constexpr size_t kSecretBlockSize = 32;

// Where the indications carry their values, counted from the record view (frame offset 6).
constexpr size_t kRecordPayload = 4; // after primitive id and status
constexpr size_t kChallengeRecordSize = kRecordPayload + kPublicKeySize + kChallengeSize;
constexpr size_t kRandomRecordSize = kRecordPayload + kRandomSize;
constexpr size_t kEncrRecordSize =
    kRecordPayload + sizeof(SessionContext::peer_diversifier) + sizeof(SessionContext::peer_initvector);

constexpr const char *kSessionKeyFile = "SESSION_KEY_FILE";

static_assert(kAuthStartSize == kRequestHeaderSize + sizeof(SessionContext::appId) +
                                    sizeof(GatewaySettings::appConstant) + kPublicKeySize);
static_assert(kAuthConfirmSize == kRequestHeaderSize + kChallengeSize);
static_assert(kAuthEncryptStartSize == kRequestHeaderSize + kRandomSize + sizeof(SessionContext::local_diversifier) +
                                           sizeof(SessionContext::local_initvector));

// The handshake's working values. The start runs on the main thread and the indications on
// the reader; the socket between them is no ordering a checker can see, so one lock
// covers these and the session fields the handshake writes.
struct Handshake
{
    uint8_t ownKeyPair[kPrivateKeySize + kPublicKeySize];
    uint8_t ownRandom[kRandomSize];
    uint8_t peerPublicKey[kPublicKeySize];
    uint8_t peerChallenge[kChallengeSize];
    uint8_t peerRandom[kRandomSize];
    uint8_t ownChallenge[kChallengeSize];
};
Handshake handshake{};
std::mutex &handshakeLock = meshGwHandshakeLock;

const uint8_t *ownPublicKey()
{
    return handshake.ownKeyPair + kPrivateKeySize;
}

bool sessionEncrypted()
{
    return sessionContext.state.load(std::memory_order_acquire) == kSessionEncrypted;
}

// A class-0 request of the given size with its header filled in; null when out of memory.
std::unique_ptr<uint8_t[]> newRequest(size_t size, uint16_t primitive)
{
    std::unique_ptr<uint8_t[]> message(new (std::nothrow) uint8_t[size]());
    if (message)
    {
        message[0] = static_cast<uint8_t>((size - 2) & 0xFF);
        message[1] = static_cast<uint8_t>((size - 2) >> 8);
        message[2] = kClassCore;
        message[3] = static_cast<uint8_t>(primitive & 0xFF);
        message[4] = static_cast<uint8_t>(primitive >> 8);
    }
    return message;
}

// The 32-byte key block both session keys come from: the secret, then eight zero bytes.
void secretBlock(uint8_t block[kSecretBlockSize])
{
    memset(block, 0, kSecretBlockSize);
    memcpy(block, sessionContext.shared_secret, sizeof(sessionContext.shared_secret));
}

// Hex line "key\tbytes\n" appended to text; false when it does not fit.
bool appendHexLine(char *text, size_t size, size_t *used, const char *key, const uint8_t *bytes, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    size_t keyLength = strlen(key);
    if (*used + keyLength + 1 + 2 * count + 1 > size)
    {
        return false;
    }
    char *p = text + *used;
    memcpy(p, key, keyLength);
    p += keyLength;
    *p++ = '\t';
    for (size_t i = 0; i < count; ++i)
    {
        *p++ = kDigits[bytes[i] >> 4];
        *p++ = kDigits[bytes[i] & 0x0F];
    }
    *p++ = '\n';
    *used = static_cast<size_t>(p - text);
    return true;
}

// A fresh file beside the target, readable by its owner only; never an existing file or a
// link someone placed there.
Fd createTemporary(char *name, size_t size)
{
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        uint8_t salt[4] = {};
        gwGenerateRandom(salt, sizeof(salt));
        snprintf(name, size, "%s.%ld.%02x%02x%02x%02x", kSessionKeyFile, static_cast<long>(getpid()), salt[0], salt[1],
                 salt[2], salt[3]);
        Fd fd(ble_openCloexec(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR));
        if (fd.valid() || errno != EEXIST)
        {
            return fd;
        }
    }
    return Fd();
}
} // namespace

const uint8_t *const meshGwHandshakeOwnPrivateKey = handshake.ownKeyPair;
const uint8_t *const meshGwHandshakeOwnRandom = handshake.ownRandom;

void MeshGwPrintHex(const char *label, const uint8_t *bytes, size_t count)
{
    printf("\n%s:\t", label);
    for (size_t i = 0; i < count; ++i)
    {
        printf("%02x", bytes[i]);
    }
}

int MeshGwAuthStart(const uint8_t appId[8], const uint8_t appConstant[8], const uint8_t publicKey[48])
{
    printf("\n%s\n", __func__);
    if (appId == nullptr || appConstant == nullptr || publicKey == nullptr)
    {
        return kGwFailure;
    }
    std::unique_ptr<uint8_t[]> message = newRequest(kAuthStartSize, kPrimAuthStart);
    if (!message)
    {
        return kGwFailure;
    }
    uint8_t *p = message.get() + kRequestHeaderSize;
    memcpy(p, appId, 8);
    memcpy(p + 8, appConstant, 8);
    memcpy(p + 16, publicKey, kPublicKeySize);
    printf("\n%s, size: %d", __func__, static_cast<int>(kAuthStartSize));
    fflush(stdout);
    return MeshGwSendMessage(message.get(), kAuthStartSize);
}

int MeshGwAuthConfirm(const uint8_t challenge[8])
{
    printf("\n%s", __func__);
    fflush(stdout);
    if (challenge == nullptr)
    {
        return kGwFailure;
    }
    std::unique_ptr<uint8_t[]> message = newRequest(kAuthConfirmSize, kPrimAuthConfirm);
    if (!message)
    {
        return kGwFailure;
    }
    memcpy(message.get() + kRequestHeaderSize, challenge, kChallengeSize);
    return MeshGwSendMessage(message.get(), kAuthConfirmSize);
}

int MeshGwAuthEncryptStart(const uint8_t random[16], const uint8_t diversifier[8], const uint8_t initVector[10])
{
    printf("\n%s", __func__);
    fflush(stdout);
    if (random == nullptr || diversifier == nullptr || initVector == nullptr)
    {
        return kGwFailure;
    }
    std::unique_ptr<uint8_t[]> message = newRequest(kAuthEncryptStartSize, kPrimAuthEncryptStart);
    if (!message)
    {
        return kGwFailure;
    }
    uint8_t *p = message.get() + kRequestHeaderSize;
    memcpy(p, random, kRandomSize);
    memcpy(p + kRandomSize, diversifier, 8);
    memcpy(p + kRandomSize + 8, initVector, 10);
    return MeshGwSendMessage(message.get(), kAuthEncryptStartSize);
}

int MeshGwAuthVerifyEncryption()
{
    printf("\n%s", __func__);
    fflush(stdout);
    std::unique_ptr<uint8_t[]> message = newRequest(kAuthVerifySize, kPrimAuthVerifyEncryption);
    if (!message)
    {
        return kGwFailure;
    }
    // Encrypted from this request on: the gateway expects the verify request itself under
    // the new key, and as the first encrypted frame it sees.
    meshGwSendFirstEncrypted(message.get(), kAuthVerifySize);
    return 0;
}

int MeshGwAuthBegin()
{
    std::unique_lock<std::mutex> lock(handshakeLock);
    if (sessionEncrypted())
    {
        // The keys are in use by every sender; a second handshake would rewrite them.
        return kGwFailure;
    }
    sessionReady.store(0, std::memory_order_release);
    gwCreateEphemeralKeypair(handshake.ownKeyPair);
    gwGenerateRandom(handshake.ownRandom, sizeof(handshake.ownRandom));
    gwGenerateRandom(sessionContext.appId, sizeof(sessionContext.appId));
    uint8_t appId[sizeof(sessionContext.appId)];
    uint8_t publicKey[kPublicKeySize];
    memcpy(appId, sessionContext.appId, sizeof(appId));
    memcpy(publicKey, ownPublicKey(), sizeof(publicKey));
    // The gateway's answer is handled on the reader thread, which takes this lock.
    lock.unlock();
    return MeshGwAuthStart(appId, gatewaySettings.appConstant, publicKey);
}

void handleAuthChallenge(const uint8_t *record, size_t length)
{
    printf("\n%s", __func__);
    std::lock_guard<std::mutex> lock(handshakeLock);
    if (record == nullptr || length < kChallengeRecordSize || sessionEncrypted())
    {
        fflush(stdout);
        return;
    }
    MeshGwPrintHex("SB's type", record, 2);
    MeshGwPrintHex("SB's status", record + 2, 2);
    MeshGwPrintHex("SB's key", record + kRecordPayload, kPublicKeySize);
    memcpy(handshake.peerPublicKey, record + kRecordPayload, kPublicKeySize);
    MeshGwPrintHex("SB's Public Ke", handshake.peerPublicKey, kPublicKeySize);
    memcpy(handshake.peerChallenge, record + kRecordPayload + kPublicKeySize, kChallengeSize);
    MeshGwPrintHex("SB's Challenge", handshake.peerChallenge, kChallengeSize);
    fflush(stdout);

    if (!gwGenerateSecret(handshake.ownKeyPair, handshake.peerPublicKey, sessionContext.shared_secret))
    {
        return;
    }
    // The private key has served: the secret is all the handshake needs of it from here on.
    ble_secureWipe(handshake.ownKeyPair, kPrivateKeySize);
    if (!gwGenerateChallenge(gatewaySettings.challengeConstant, sessionContext.shared_secret, ownPublicKey(),
                             handshake.peerPublicKey, handshake.ownRandom, handshake.ownChallenge))
    {
        return;
    }
    MeshGwPrintHex("Apps Challenge", handshake.ownChallenge, kChallengeSize);
    MeshGwAuthConfirm(handshake.ownChallenge);
}

void handleAuthRandomInd(const uint8_t *record, size_t length)
{
    printf("\n%s", __func__);
    fflush(stdout);
    std::lock_guard<std::mutex> lock(handshakeLock);
    if (record == nullptr || length < kRandomRecordSize || sessionEncrypted())
    {
        return;
    }
    memcpy(handshake.peerRandom, record + kRecordPayload, kRandomSize);

    uint8_t expected[kChallengeSize];
    if (!gwGenerateChallenge(gatewaySettings.challengeConstant, sessionContext.shared_secret, handshake.peerPublicKey,
                             ownPublicKey(), handshake.peerRandom, expected))
    {
        return;
    }
    if (memcmp(expected, handshake.peerChallenge, kChallengeSize) != 0)
    {
        printf("\n ERROR: Authentication Failed!: Reason - Challenge Mismatch");
        MeshGwPrintHex("SB challenge", handshake.peerChallenge, kChallengeSize);
        MeshGwPrintHex("App challenge", expected, kChallengeSize);
        fflush(stdout);
        return;
    }

    if (!gwGenerateRandom(sessionContext.local_diversifier, sizeof(sessionContext.local_diversifier)) ||
        !gwGenerateRandom(sessionContext.local_initvector, sizeof(sessionContext.local_initvector)))
    {
        return;
    }
    uint8_t block[kSecretBlockSize];
    secretBlock(block);
    int ok = gwGenerateSessionKey(block, sessionContext.local_diversifier, sessionContext.local_session_key);
    ble_secureWipe(block, sizeof(block));
    if (!ok)
    {
        return;
    }
    MeshGwAuthEncryptStart(handshake.ownRandom, sessionContext.local_diversifier, sessionContext.local_initvector);
    // Revealed to the gateway now; nothing here needs it again.
    ble_secureWipe(handshake.ownRandom, sizeof(handshake.ownRandom));
}

void handleAuthEncrInd(const uint8_t *record, size_t length)
{
    printf("\n%s", __func__);
    std::lock_guard<std::mutex> lock(handshakeLock);
    if (record == nullptr || length < kEncrRecordSize || sessionEncrypted())
    {
        fflush(stdout);
        return;
    }
    memcpy(sessionContext.peer_diversifier, record + kRecordPayload, sizeof(sessionContext.peer_diversifier));
    MeshGwPrintHex("SB's Diversifier", sessionContext.peer_diversifier, sizeof(sessionContext.peer_diversifier));
    memcpy(sessionContext.peer_initvector, record + kRecordPayload + sizeof(sessionContext.peer_diversifier),
           sizeof(sessionContext.peer_initvector));
    MeshGwPrintHex("SB's IV", sessionContext.peer_initvector, sizeof(sessionContext.peer_initvector));
    fflush(stdout);

    uint8_t block[kSecretBlockSize];
    secretBlock(block);
    int ok = gwGenerateSessionKey(block, sessionContext.peer_diversifier, sessionContext.peer_session_key);
    ble_secureWipe(block, sizeof(block));
    if (!ok)
    {
        return;
    }
    MeshGwAuthVerifyEncryption();
}

bool MeshGwSessionEncrypted() { return sessionContext.state.load(std::memory_order_acquire) == kSessionEncrypted; }

GatewaySettings MeshGwSettings() { return gatewaySettings; }

void MeshGwSetSettings(const GatewaySettings &settings) { gatewaySettings = settings; }

uint8_t MeshGwSessionReady() { return sessionReady.load(std::memory_order_acquire); }

void MeshGwAuthFinish()
{
    {
        std::lock_guard<std::mutex> lock(handshakeLock);
        MeshGwWriteSessionFile();
    }
    sessionReady.store(1, std::memory_order_release);
}

// 0 when written or when the setting keeps the secrets off the disk; 1 when it failed (the
// file is then left as it was).
int MeshGwWriteSessionFile()
{
    if (!gatewaySettings.writeSessionKeyFile)
    {
        return 0;
    }
    const SessionContext &s = sessionContext;
    // Every sender advances the transmit counter under the send mutex; the rest is the
    // handshake's, under handshakeLock, which the caller holds.
    uint8_t localSequence[sizeof(s.local_sequence)];
    meshGwCopyLocalSequence(localSequence);
    char text[512];
    size_t used = 0;
    bool ok =
        appendHexLine(text, sizeof(text), &used, "appId", s.appId, sizeof(s.appId)) &&
        appendHexLine(text, sizeof(text), &used, "peer_diversifier", s.peer_diversifier, sizeof(s.peer_diversifier)) &&
        appendHexLine(text, sizeof(text), &used, "peer_initvector", s.peer_initvector, sizeof(s.peer_initvector)) &&
        appendHexLine(text, sizeof(text), &used, "peer_sequence", s.peer_sequence, sizeof(s.peer_sequence)) &&
        appendHexLine(text, sizeof(text), &used, "local_diversifier", s.local_diversifier,
                      sizeof(s.local_diversifier)) &&
        appendHexLine(text, sizeof(text), &used, "local_initvector", s.local_initvector, sizeof(s.local_initvector)) &&
        appendHexLine(text, sizeof(text), &used, "local_sequence", localSequence, sizeof(localSequence)) &&
        appendHexLine(text, sizeof(text), &used, "shared_secret", s.shared_secret, sizeof(s.shared_secret));

    char tempName[64];
    Fd fd;
    if (ok)
    {
        fd = createTemporary(tempName, sizeof(tempName));
        ok = fd.valid();
    }
    if (ok)
    {
        // The mode asked for at creation is narrowed by the umask; make it exactly 0600.
        ok =
            fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && ble_writeAll(fd.get(), text, used) == 0 && fsync(fd.get()) == 0;
        int closed = close(fd.release());
        ok = ok && closed == 0 && rename(tempName, kSessionKeyFile) == 0;
        if (!ok)
        {
            unlink(tempName);
        }
    }
    ble_secureWipe(text, sizeof(text));
    if (!ok)
    {
        BLE_LOG("Could not write %s: %s\n", kSessionKeyFile, strerror(errno));
        return 1;
    }
    return 0;
}
