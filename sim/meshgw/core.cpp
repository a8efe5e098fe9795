// Core primitives as the gateway answers them, and the responder side of the session handshake.
#include "sim_impl.h"

#include "platform/gwcrypto/gwcrypto.h"

#include <cstring>

namespace meshgwsim
{
namespace
{
// Request ids and the confirmations that answer them.
constexpr uint16_t kReqInit = 0x0000;
constexpr uint16_t kReqStart = 0x0001;
constexpr uint16_t kReqStop = 0x0002;
constexpr uint16_t kReqReset = 0x0003;
constexpr uint16_t kReqSetPassPhrase = 0x0005;
constexpr uint16_t kReqNetworkIdList = 0x0007;
constexpr uint16_t kReqStartInquiry = 0x000F;
constexpr uint16_t kReqAssociation = 0x0011;
constexpr uint16_t kReqBlacklist = 0x0015;
constexpr uint16_t kReqAuthStart = 0x001E;
constexpr uint16_t kReqAuthConfirm = 0x001F;
constexpr uint16_t kReqAuthEncryptStart = 0x0020;
constexpr uint16_t kReqAuthVerify = 0x0021;
constexpr uint16_t kReqStopInquiry = 0x002E;
constexpr uint16_t kReqResetSignature = 0x002F;

constexpr uint16_t kCfmSetPassPhrase = 0x8005;
constexpr uint16_t kCfmNetworkIdList = 0x8007;
constexpr uint16_t kCfmStartInquiry = 0x800F;
constexpr uint16_t kCfmAssocResponse = 0x8011;
constexpr uint16_t kCfmAssocStarted = 0x8013;
constexpr uint16_t kCfmAssocComplete = 0x8014;
constexpr uint16_t kCfmBlacklist = 0x8019;
constexpr uint16_t kIndAuthCfm = 0x8024;
constexpr uint16_t kIndAuthRandom = 0x8025;
constexpr uint16_t kIndAuthEncrStart = 0x8026;
constexpr uint16_t kIndAuthVerify = 0x8027;
constexpr uint16_t kCfmSendAssocComplete = 0x8030;
constexpr uint16_t kCfmStopInquiry = 0x8039;
constexpr uint16_t kCfmResetSignature = 0x803A;
constexpr uint16_t kIndInquiryDeviceId = 0x8040;
constexpr uint16_t kIndInquiryAppearance = 0x8041;

// Width of the name field in the appearance indication. Shorter names are padded with zeros; a
// name of 9 or more characters fills the field and has no terminator.
constexpr size_t kNameWidth = 9;

// The reset signature the gateway hands out for a device; only it may blacklist the device.
void resetSignature(const uint8_t hash[8], uint16_t address, uint8_t sig[8])
{
    // Walks the hash backwards and mixes in the low address byte at even positions and the high
    // one at odd positions. With address 0x0102 and hash[7] = 0x10, sig[0] is 0x10 ^ 0xA5 ^ 0x02 =
    // 0xB7, while sig[1] takes hash[6] and 0x01. The signature needs no storage: handleBlacklist
    // computes it again from the same hash and address, so it stops matching once the device has
    // another address.
    for (int i = 0; i < 8; ++i)
    {
        sig[i] = static_cast<uint8_t>(hash[7 - i] ^ 0xA5 ^ ((i & 1) != 0 ? address >> 8 : address));
    }
}

// A fixed value counts only when its size is exactly n. An empty or wrongly sized one is passed
// over silently and random bytes are drawn instead.
void fillOrDraw(const std::vector<uint8_t> &fixed, uint8_t *out, size_t n)
{
    if (fixed.size() == n)
    {
        memcpy(out, fixed.data(), n);
    }
    else
    {
        gwGenerateRandom(out, n);
    }
}
} // namespace

// Returns false and leaves the hash unwritten when the text does not parse or the digest fails, so
// callers must check the result or preset the buffer.
bool deviceHash(const std::string &uuidText, uint8_t hash[8])
{
    // The daemon turns the UUID text into bytes in reverse pair order before hashing.
    uint8_t text[16];
    if (!hexBytes(uuidText, text, sizeof(text)))
    {
        return false;
    }
    uint8_t reversed[16];
    for (int i = 0; i < 16; ++i)
    {
        reversed[i] = text[15 - i];
    }
    uint8_t digest[32];
    if (gwComputeSHA256(reversed, sizeof(reversed), digest, sizeof(digest)) == 0)
    {
        return false;
    }
    // Takes the last eight digest bytes in reverse: hash[0] is digest[31] and hash[7] is
    // digest[24]. The four-byte form used in association and inquiry is therefore digest[31] down
    // to digest[28].
    for (int i = 0; i < 8; ++i)
    {
        hash[i] = digest[31 - i];
    }
    return true;
}

// Dispatches one core request by id. Each handler checks the length n itself before reading p,
// since nothing is checked here.
void MeshGwSim::Impl::handleCore(uint16_t id, const uint8_t *p, size_t n)
{
    using Handler = void (Impl::*)(const uint8_t *, size_t);
    struct Row
    {
        uint16_t id;
        Handler handle;
    };
    // Requests the gateway confirms at once, with nothing to do and nothing to say.
    static constexpr uint16_t kPlainRequests[] = {kReqInit, kReqStart, kReqStop, kReqReset};
    // A new request needs a row here as well as its constant; without one it falls through to the
    // end and gets no confirmation.
    static constexpr Row kRequests[] = {
        {kReqSetPassPhrase, &Impl::handleSetPassPhrase}, {kReqNetworkIdList, &Impl::handleNetworkIdList},
        {kReqStartInquiry, &Impl::handleStartInquiry},   {kReqStopInquiry, &Impl::handleStopInquiry},
        {kReqAssociation, &Impl::handleAssociation},     {kReqResetSignature, &Impl::handleResetSignature},
        {kReqBlacklist, &Impl::handleBlacklist},         {kReqAuthStart, &Impl::handleAuthStart},
        {kReqAuthConfirm, &Impl::handleAuthConfirm},     {kReqAuthEncryptStart, &Impl::handleAuthEncryptStart},
        {kReqAuthVerify, &Impl::handleAuthVerify},
    };

    // Counted before the lookup, so ids without a handler show up in the counters too.
    ++counts.primitives[id];
    for (uint16_t plain : kPlainRequests)
    {
        if (id == plain)
        {
            // For these four the confirmation id is the request id with the top bit set, such as
            // 0x8003 for 0x0003. The rule does not hold in general: the blacklist request 0x0015
            // is answered by 0x8019, which is why the other handlers name their confirmation.
            sendCore(static_cast<uint16_t>(0x8000 | id), kStatusSuccess, {});
            return;
        }
    }
    for (const Row &row : kRequests)
    {
        if (id == row.id)
        {
            (this->*row.handle)(p, n);
            return;
        }
    }
    // Primitives the daemon never sends: counted, not answered.
}

void MeshGwSim::Impl::handleSetPassPhrase(const uint8_t *p, size_t n)
{
    // The body is a length byte, the phrase and a two-byte local device id, so a phrase of 5
    // characters needs n = 8 exactly. Testing n < 1 first keeps p[0] from being read out of an
    // empty body. A zero length with n = 3 passes and sets an empty phrase.
    if (n < 1 || n != static_cast<size_t>(p[0]) + 3)
    {
        sendCore(kCfmSetPassPhrase, kStatusInvalidParams, {});
        return;
    }
    net.present = true;
    net.id = 0;
    net.passPhrase.assign(reinterpret_cast<const char *>(p + 1), p[0]);
    net.localDeviceId = le16(p + 1 + p[0]);
    // Saved before the confirmation goes out, so a network the daemon has seen confirmed has
    // already been handed to the state file.
    saveState();
    sendCore(kCfmSetPassPhrase, kStatusSuccess, {net.id});
}

// The payload starts with the number of networks: one followed by its id, or a lone zero. There is
// never more than one network here.
void MeshGwSim::Impl::handleNetworkIdList(const uint8_t *, size_t)
{
    if (net.present)
    {
        sendCore(kCfmNetworkIdList, kStatusSuccess, {1, net.id});
    }
    else
    {
        sendCore(kCfmNetworkIdList, kStatusSuccess, {0});
    }
}

void MeshGwSim::Impl::handleStartInquiry(const uint8_t *, size_t)
{
    // Set before the timers are queued because each callback tests it when it fires.
    conn.inquiry = true;
    sendCore(kCfmStartInquiry, kStatusSuccess, {});
    for (const Device &d : deviceList)
    {
        if (d.inRange && !d.associated)
        {
            // The callback keeps the UUID and looks the device up again, since a pointer or
            // reference into deviceList could be stale by the time the delay has passed.
            std::string uuid = d.uuid;
            schedule(deviceDelay(d.latencyMs),
                     [this, uuid]
                     {
                         Device *now = findByUuid(uuid);
                         // Everything tested when the timer was queued is tested again: meanwhile
                         // the inquiry may have stopped, or the device may have left, gone out of
                         // range or been associated.
                         if (conn.inquiry && now != nullptr && now->inRange && !now->associated)
                         {
                             sendInquiryIndications(*now);
                         }
                     });
        }
    }
}

// Queued inquiry callbacks are not cancelled. They still fire, find the flag cleared and send
// nothing.
void MeshGwSim::Impl::handleStopInquiry(const uint8_t *, size_t)
{
    conn.inquiry = false;
    sendCore(kCfmStopInquiry, kStatusSuccess, {});
}

// Answers in two stages: kCfmAssocResponse says at once whether the request is accepted, and
// kCfmSendAssocComplete later carries the outcome. The layout adds up to 21 bytes, of which only
// the first 7 are looked at; the auth block and final byte are merely required to be there.
void MeshGwSim::Impl::handleAssociation(const uint8_t *p, size_t n)
{
    // network (1), device id (2), hash (4), auth block (13), final byte (1)
    if (n < 21)
    {
        sendCore(kCfmAssocResponse, kStatusInvalidParams, {});
        return;
    }
    uint8_t network = p[0];
    uint16_t address = le16(p + 1);
    if (!net.present || network != net.id)
    {
        sendCore(kCfmAssocResponse, kStatusInvalidNetwork, {});
        return;
    }
    // The new address must be neither zero, the no-address marker, the gateway's own id nor one
    // already in use, because findByAddress has to lead to a single device.
    if (address == 0 || address == kNoAddress || address == net.localDeviceId || findByAddress(address) != nullptr)
    {
        sendCore(kCfmAssocResponse, kStatusInvalidParams, {});
        return;
    }
    // Faults are taken only after the request has passed validation, so a malformed request does
    // not use one up.
    if (takeFault(FaultKind::RefuseAssoc, 0, nullptr))
    {
        sendCore(kCfmAssocResponse, kStatusInvalidParams, {});
        return;
    }
    if (takeFault(FaultKind::StallAssoc, 0, nullptr))
    {
        // Accepted, but no timer is queued, so the daemon waits for a completion that never comes.
        sendCore(kCfmAssocResponse, kStatusSuccess, {});
        return;
    }
    Device *target = associationTarget(p + 3);
    // Success here means only that the request was well formed; it is sent even when no device
    // matches.
    sendCore(kCfmAssocResponse, kStatusSuccess, {});
    if (target == nullptr)
    {
        // Nobody in range answers: the gateway gives up as a real one would.
        schedule(deviceDelay(1000), [this, network] { sendCore(kCfmSendAssocComplete, kStatusTimeout, {network}); });
        return;
    }
    scheduleAssociation(*target, address, network);
}

// Compares only the first four hash bytes, the part an association request carries, and the first
// match in list order wins. The && order matters: the hash buffer is read only after deviceHash
// has filled it. The pointer returned leads into deviceList, so it must not be kept across a
// delay.
Device *MeshGwSim::Impl::associationTarget(const uint8_t hash4[4])
{
    for (Device &d : deviceList)
    {
        uint8_t hash[8];
        if (!d.associated && d.inRange && deviceHash(d.uuid, hash) && memcmp(hash, hash4, 4) == 0)
        {
            return &d;
        }
    }
    return nullptr;
}

void MeshGwSim::Impl::scheduleAssociation(const Device &target, uint16_t address, uint8_t network)
{
    std::string uuid = target.uuid;
    schedule(deviceDelay(target.latencyMs),
             [this, uuid, address, network]
             {
                 Device *d = findByUuid(uuid);
                 // The address was free when the request came in, but another association with the
                 // same address may have completed during the delay. The later one then ends in a
                 // timeout instead of sharing the address.
                 if (d == nullptr || d->associated || !d->inRange || findByAddress(address) != nullptr)
                 {
                     sendCore(kCfmSendAssocComplete, kStatusTimeout, {network});
                     return;
                 }
                 // The device is updated and saved before the three messages go out, so a request
                 // the daemon sends on hearing of completion already finds it by its address.
                 d->associated = true;
                 d->address = address;
                 d->network = network;
                 saveState();
                 sendCore(kCfmAssocStarted, kStatusSuccess, {});
                 sendCore(kCfmAssocComplete, kStatusSuccess, {network});
                 sendCore(kCfmSendAssocComplete, kStatusSuccess, {network});
             });
}

void MeshGwSim::Impl::handleResetSignature(const uint8_t *p, size_t n)
{
    // network (1), device id (2), hash (8)
    Device *d = n >= 11 ? findByAddress(le16(p + 1)) : nullptr;
    uint8_t hash[8];
    // A body under 11 bytes leaves d null, and the null test comes first, so neither p[0] nor the
    // hash at p + 3 is read from a short body.
    if (d == nullptr || d->network != p[0] || !deviceHash(d->uuid, hash) || memcmp(hash, p + 3, 8) != 0)
    {
        sendCore(kCfmResetSignature, kStatusInvalidParams, {});
        return;
    }
    // Echoes the network and device id as received, then the 8 signature bytes: 11 bytes in all.
    Bytes payload{p[0], p[1], p[2]};
    uint8_t sig[8];
    resetSignature(hash, d->address, sig);
    payload.insert(payload.end(), sig, sig + 8);
    sendCore(kCfmResetSignature, kStatusSuccess, payload);
}

// Without a signature the fields add up to 8 bytes, with one to 16. The test for 8 comes first so
// that the flag at p[5] can be read.
void MeshGwSim::Impl::handleBlacklist(const uint8_t *p, size_t n)
{
    // action (2), network (1), device id (2), signature flag (1), [signature (8)], expiry (2)
    if (n < 8 || (p[5] == 1 && n < 16))
    {
        sendCore(kCfmBlacklist, kStatusInvalidParams, {});
        return;
    }
    uint16_t action = le16(p);
    // Action 0 is confirmed without looking at the device or changing anything.
    if (action == 0)
    {
        sendCore(kCfmBlacklist, kStatusSuccess, {});
        return;
    }
    Device *d = findByAddress(le16(p + 3));
    uint8_t hash[8];
    uint8_t sig[8];
    // The comma operator computes the expected signature only after deviceHash has succeeded, and
    // then compares it. Reordering these terms would use a null device or an unfilled hash.
    bool signedOk = d != nullptr && p[5] == 1 && deviceHash(d->uuid, hash) &&
                    (resetSignature(hash, d->address, sig), memcmp(sig, p + 6, 8) == 0);
    if (d == nullptr || d->network != p[2] || (p[5] == 1 && !signedOk))
    {
        sendCore(kCfmBlacklist, kStatusInvalidParams, {});
        return;
    }
    // Clearing the association makes the device visible to inquiries again and frees its address
    // for another one. The network number stays in the record.
    d->associated = false;
    d->address = kNoAddress;
    saveState();
    sendCore(kCfmBlacklist, kStatusSuccess, {});
}

// Covers a device that turns up while an inquiry is running, which the loop in handleStartInquiry
// could not queue. Passing heardBefore as true prevents a second announcement. There is no latency
// here: the indications go out immediately.
void MeshGwSim::Impl::noticeDevice(const Device &d, bool heardBefore)
{
    if (conn.inquiry && !heardBefore && d.inRange && !d.associated)
    {
        sendInquiryIndications(d);
    }
}

void MeshGwSim::Impl::sendInquiryIndications(const Device &d)
{
    // Both buffers start as zeros because the results of the two conversions are not checked; a
    // UUID that does not parse must not send leftover stack bytes.
    uint8_t hash[8] = {};
    uint8_t uuid[16] = {};
    deviceHash(d.uuid, hash);
    hexBytes(d.uuid, uuid, sizeof(uuid));
    // Four hash bytes followed by the 16 UUID bytes. These are the same four bytes
    // associationTarget compares, so the daemon can hand them back to pick this device.
    Bytes idPayload(hash, hash + 4);
    idPayload.insert(idPayload.end(), uuid, uuid + 16);
    sendCore(kIndInquiryDeviceId, kStatusSuccess, idPayload);
    if (!d.appears)
    {
        return;
    }

    // The vector is zeroed at full width first, so "Light" becomes five characters and four zeros,
    // and the fields after it keep their offsets.
    Bytes appearance(kNameWidth, 0);
    memcpy(appearance.data(), d.name.data(), std::min(d.name.size(), kNameWidth));
    appearance.push_back(d.appearanceOrg);
    put16(appearance, d.appearanceValue);
    appearance.insert(appearance.end(), hash, hash + 4);
    sendCore(kIndInquiryAppearance, kStatusSuccess, appearance);
}

// Begins by replacing the whole handshake state, so even a rejected start discards an earlier
// handshake's progress and the daemon has to begin again.
void MeshGwSim::Impl::handleAuthStart(const uint8_t *p, size_t n)
{
    // appId (8), application constant (8), public key (48)
    conn.hs = Handshake();
    // The three fields make 64 bytes. The first 8, the appId, are not compared with anything.
    if (n < 64 || memcmp(p + 8, appConstant, sizeof(appConstant)) != 0)
    {
        ++counts.authFailures;
        sendCore(kIndAuthCfm, kStatusInvalidParams, {});
        return;
    }
    Handshake &hs = conn.hs;
    memcpy(hs.daemonPublic, p + 16, sizeof(hs.daemonPublic));
    // Used only at the full size, 24 private bytes followed by 48 public ones; otherwise a new
    // pair is made for this handshake.
    if (fixedHandshake.keyPair.size() == sizeof(hs.keyPair))
    {
        memcpy(hs.keyPair, fixedHandshake.keyPair.data(), sizeof(hs.keyPair));
    }
    else if (gwCreateEphemeralKeypair(hs.keyPair) == 0)
    {
        sendCore(kIndAuthCfm, kStatusFailure, {});
        return;
    }
    fillOrDraw(fixedHandshake.random, hs.random, sizeof(hs.random));
    const uint8_t *ownPublic = hs.keyPair + 24;
    uint8_t challenge[8];
    // The challenge covers the gateway's public key first and the daemon's second.
    // handleAuthEncryptStart swaps the two when it checks the daemon's challenge, so the two
    // directions give different values.
    if (gwGenerateSecret(hs.keyPair, hs.daemonPublic, hs.secret) == 0 ||
        gwGenerateChallenge(challengeConstant, hs.secret, ownPublic, hs.daemonPublic, hs.random, challenge) == 0)
    {
        ++counts.authFailures;
        sendCore(kIndAuthCfm, kStatusFailure, {});
        return;
    }
    // Only the challenge sent is spoiled. The secret and random stay right, so the daemon's own
    // check is what has to fail.
    if (takeFault(FaultKind::WrongChallenge, 0, nullptr))
    {
        challenge[0] ^= 0xFF;
    }
    // Set only after every failure exit, which is what makes handleAuthConfirm refuse to go on
    // from a failed start.
    hs.started = true;
    Bytes payload(ownPublic, ownPublic + 48);
    payload.insert(payload.end(), challenge, challenge + 8);
    sendCore(kIndAuthCfm, kStatusSuccess, payload);
}

// Second step: keeps the daemon's challenge and in return reveals the random behind the gateway's
// own, which the daemon needs to verify what handleAuthStart sent.
void MeshGwSim::Impl::handleAuthConfirm(const uint8_t *p, size_t n)
{
    Handshake &hs = conn.hs;
    if (!hs.started || n < 8)
    {
        sendCore(kIndAuthRandom, kStatusInvalidParams, {});
        return;
    }
    // The daemon's challenge can only be checked once it reveals its random.
    memcpy(hs.daemonChallenge, p, sizeof(hs.daemonChallenge));
    hs.confirmed = true;
    sendCore(kIndAuthRandom, kStatusSuccess, Bytes(hs.random, hs.random + 16));
}

void MeshGwSim::Impl::handleAuthEncryptStart(const uint8_t *p, size_t n)
{
    // daemon random (16), daemon diversifier (8), daemon initialisation vector (10)
    Handshake &hs = conn.hs;
    // The fields add up to 34 bytes. Testing confirmed guarantees that a daemon challenge has been
    // stored to compare against.
    if (!hs.confirmed || n < 34)
    {
        sendCore(kIndAuthEncrStart, kStatusInvalidParams, {});
        return;
    }
    uint8_t expected[8];
    if (gwGenerateChallenge(challengeConstant, hs.secret, hs.daemonPublic, hs.keyPair + 24, p, expected) == 0 ||
        memcmp(expected, hs.daemonChallenge, sizeof(expected)) != 0)
    {
        ++counts.authFailures;
        sendCore(kIndAuthEncrStart, kStatusFailure, {});
        return;
    }
    // The secret sits at the start of a zeroed 32-byte block. The zero filling is part of the key
    // input, so the daemon must pad in the same way to reach the same keys.
    uint8_t block[32] = {};
    memcpy(block, hs.secret, sizeof(hs.secret));
    uint8_t diversifier[8];
    fillOrDraw(fixedHandshake.diversifier, diversifier, sizeof(diversifier));
    fillOrDraw(fixedHandshake.initVector, conn.gatewayIv, sizeof(conn.gatewayIv));
    // Both keys come from the same block and differ only by diversifier: the daemon's, at offset
    // 16, gives the key for its frames, and the gateway's gives the key for the frames sent back.
    if (gwGenerateSessionKey(block, p + 16, conn.daemonKey) == 0 ||
        gwGenerateSessionKey(block, diversifier, conn.gatewayKey) == 0)
    {
        sendCore(kIndAuthEncrStart, kStatusFailure, {});
        return;
    }
    memcpy(conn.daemonIv, p + 24, sizeof(conn.daemonIv));
    hs.keysReady = true;
    Bytes payload(diversifier, diversifier + 8);
    payload.insert(payload.end(), conn.gatewayIv, conn.gatewayIv + 10);
    // The indication itself still goes out plain: the daemon switches once it has read it.
    sendCore(kIndAuthEncrStart, kStatusSuccess, payload);
    // These must stay below the send. The payload holds the diversifier and vector the daemon
    // needs for the gateway's key, so it could not decrypt this indication if it were already
    // encrypted.
    conn.rxEncrypted = true;
    conn.txEncrypted = true;
}

// The request's contents are not looked at. What counts is that it arrives after the keys were set
// up; each one answered with success adds to the handshake count.
void MeshGwSim::Impl::handleAuthVerify(const uint8_t *, size_t)
{
    if (!conn.hs.keysReady || !conn.rxEncrypted)
    {
        sendCore(kIndAuthVerify, kStatusInvalidParams, {});
        return;
    }
    ++counts.handshakes;
    sendCore(kIndAuthVerify, kStatusSuccess, {});
}

} // namespace meshgwsim
