// The crypto library against the reference values both ends of the gateway link must share,
// and against the inputs it must refuse.
#include "platform/gwcrypto/gwcrypto.h"
#include "platform/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "01ff" gives {0x01, 0xff}. An odd last digit is dropped and an
// empty string gives an empty vector. std::stoi throws when a pair does not start with a hex
// digit.
Bytes fromHex(const std::string &hex)
{
    Bytes out;
    // Adding 1 to i, rather than subtracting 1 from size(), keeps the unsigned bound from wrapping
    // on an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The tests compare through this form so that a mismatch prints as readable hex. 0xab gives index
// 10 from the shift and index 11 from the mask, hence "ab".
std::string toHex(const Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes concat(const Bytes &a, const Bytes &b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The reference file, read once.
struct Vectors
{
    // Holds the parsed tree that every accessor below reads. The accessors return copies, so their
    // results do not depend on it afterwards.
    JsonPtr doc;
    std::string text(const char *key) const { return std::string(ble_jsonText(ble_jsonMember(doc.get(), key))); }
    Bytes bytes(const char *key) const { return fromHex(text(key)); }
    // For arrays of objects: takes entry idx of the named array, then decodes the hex text stored
    // under key in that entry.
    Bytes item(const char *array, size_t idx, const char *key) const
    {
        json_object *entry = ble_jsonAt(ble_jsonMember(doc.get(), array), idx);
        return fromHex(std::string(ble_jsonText(ble_jsonMember(entry, key))));
    }
    Bytes sha(const char *key) const
    {
        return fromHex(std::string(ble_jsonText(ble_jsonMember(ble_jsonMember(doc.get(), "sha256"), key))));
    }
};

const Vectors &vectors()
{
    // A function-local static is initialised on the first call and then shared by all tests, so
    // the order in which they run does not matter. It is handed out const, which keeps one test
    // from changing what another reads.
    static Vectors v{ble_jsonParse(testsupport::readFile(std::string(BLEMESHD_TEST_DATA_DIR) + "/gwcrypto.json"))};
    return v;
}

// An oracle outside the library: the public key X || Y of a private scalar on P-192, by
// the low-level point arithmetic rather than the key import the library uses.
Bytes publicKeyOf(const Bytes &scalar)
{
    // With only k given and no second point, EC_POINT_mul computes k times the group's generator,
    // which is by definition the public key of scalar k.
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_X9_62_prime192v1);
    EC_POINT *point = EC_POINT_new(group);
    BIGNUM *k = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    // The uncompressed encoding is one format byte followed by X and Y of 24 bytes each: 1 + 24 +
    // 24 = 49.
    uint8_t oct[49] = {};
    // Encoding runs only if the multiplication worked. Requiring exactly 49 bytes also rejects the
    // point at infinity, which encodes to a single byte, so a zero scalar ends in an empty result.
    bool ok = EC_POINT_mul(group, point, k, nullptr, nullptr, nullptr) &&
              EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof(oct), nullptr) == 49;
    BN_free(k);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    // Drops the format byte, leaving the bare 48 bytes of X || Y that the reference values use.
    return ok ? Bytes(oct + 1, oct + 49) : Bytes();
}

// A key pair is one 72-byte buffer, the 24-byte private scalar first and the 48-byte public key
// after it. gwCreateEphemeralKeypair is checked against the same layout further down.
Bytes daemonKeyPair()
{
    return concat(vectors().bytes("daemon_private_key"), vectors().bytes("daemon_public_key"));
}
Bytes gatewayKeyPair()
{
    return concat(vectors().bytes("gateway_private_key"), vectors().bytes("gateway_public_key"));
}

// Like the wrappers below, turns a refused call into an empty vector, which cannot equal a
// non-empty reference value. Two refused calls do compare equal, so a caller comparing two results
// must check the size as well.
Bytes secretOf(const Bytes &kp, const Bytes &peer)
{
    Bytes out(24);
    return gwGenerateSecret(kp.data(), peer.data(), out.data()) ? out : Bytes();
}

// The order of the two public keys matters: each side puts its own first, together with its own
// random value. The constant and the shared secret always come from the reference file.
Bytes challengeOf(const Bytes &pk1, const Bytes &pk2, const Bytes &rnd)
{
    const Vectors &v = vectors();
    Bytes out(8);
    // The vectors returned by v.bytes() are temporaries that live until the end of the full
    // expression, so their data() pointers hold for the whole call. Storing such a pointer in a
    // variable first would leave it dangling.
    return gwGenerateChallenge(v.bytes("challenge_constant_default").data(), v.bytes("shared_secret").data(),
                               pk1.data(), pk2.data(), rnd.data(), out.data())
               ? out
               : Bytes();
}

Bytes sessionKeyOf(const Bytes &block, const Bytes &div)
{
    Bytes out(16);
    return gwGenerateSessionKey(block.data(), div.data(), out.data()) ? out : Bytes();
}

// The output is the ciphertext, as long as the plaintext, with a 4-byte integrity code appended.
Bytes encryptVector(size_t idx)
{
    const Vectors &v = vectors();
    Bytes plain = v.item("encrypt", idx, "plain");
    Bytes out(plain.size() + 4);
    return gwEncryptData(plain.data(), plain.size(), v.item("encrypt", idx, "key").data(),
                         v.item("encrypt", idx, "iv").data(), v.item("encrypt", idx, "seq").data(), out.data())
               ? out
               : Bytes();
}

Bytes decryptVector(size_t idx)
{
    const Vectors &v = vectors();
    Bytes cipher = v.item("encrypt", idx, "cipher_and_code");
    // The length handed to gwDecryptData is that of the plaintext, without the code: 10 bytes of
    // input mean a length of 6. The entry must hold at least 4 bytes, or this unsigned subtraction
    // wraps.
    Bytes out(cipher.size() - 4);
    return gwDecryptData(cipher.data(), out.size(), v.item("encrypt", idx, "key").data(),
                         v.item("encrypt", idx, "iv").data(), v.item("encrypt", idx, "seq").data(), out.data())
               ? out
               : Bytes();
}

// Both sides are callables, so nothing is computed while the table is built; each value is
// produced in the loop, next to the name that a failure prints.
struct VectorCase
{
    const char *name;
    std::function<Bytes()> actual;
    std::function<Bytes()> expected;
};

TEST(GwCryptoVectors, EveryReferenceValue)
{
    // Must come first and be fatal, since every case below reads from the parsed document.
    ASSERT_TRUE(vectors().doc) << "tests/data/gwcrypto.json did not parse";
    const Vectors &v = vectors();
    const VectorCase cases[] = {
        {"daemon public key from its scalar", [&] { return publicKeyOf(v.bytes("daemon_private_key")); },
         [&] { return v.bytes("daemon_public_key"); }},
        {"gateway public key from its scalar", [&] { return publicKeyOf(v.bytes("gateway_private_key")); },
         [&] { return v.bytes("gateway_public_key"); }},
        {"shared secret, daemon side", [&] { return secretOf(daemonKeyPair(), v.bytes("gateway_public_key")); },
         [&] { return v.bytes("shared_secret"); }},
        {"shared secret, gateway side", [&] { return secretOf(gatewayKeyPair(), v.bytes("daemon_public_key")); },
         [&] { return v.bytes("shared_secret"); }},
        {"daemon challenge",
         [&]
         { return challengeOf(v.bytes("daemon_public_key"), v.bytes("gateway_public_key"), v.bytes("daemon_random")); },
         [&] { return v.bytes("daemon_challenge"); }},
        {"gateway challenge",
         [&] {
             // The keys are swapped compared with the daemon's case, because here the gateway's
             // own key goes first.
             return challengeOf(v.bytes("gateway_public_key"), v.bytes("daemon_public_key"), v.bytes("gateway_random"));
         },
         [&] { return v.bytes("gateway_challenge"); }},
        {"secret block", [&] { return concat(v.bytes("shared_secret"), Bytes(8, 0)); },
         [&] { return v.bytes("secret_block"); }},
        {"daemon session key", [&] { return sessionKeyOf(v.bytes("secret_block"), v.bytes("daemon_diversifier")); },
         [&] { return v.bytes("daemon_session_key"); }},
        {"gateway session key", [&] { return sessionKeyOf(v.bytes("secret_block"), v.bytes("gateway_diversifier")); },
         [&] { return v.bytes("gateway_session_key"); }},
        {"encrypt verify request", [&] { return encryptVector(0); },
         [&] { return v.item("encrypt", 0, "cipher_and_code"); }},
        {"encrypt power state at counter ffffff", [&] { return encryptVector(1); },
         [&] { return v.item("encrypt", 1, "cipher_and_code"); }},
        {"decrypt verify request", [&] { return decryptVector(0); }, [&] { return v.item("encrypt", 0, "plain"); }},
        {"decrypt power state", [&] { return decryptVector(1); }, [&] { return v.item("encrypt", 1, "plain"); }},
        {"sha256",
         [&]
         {
             Bytes in = v.sha("input");
             Bytes out(32);
             return gwComputeSHA256(in.data(), in.size(), out.data(), out.size()) ? out : Bytes();
         },
         [&] { return v.sha("digest"); }},
        // No reference value in the file for the plain HMAC; the standard's own second case.
        {"hmac-sha256",
         [&]
         {
             const char *key = "Jefe";
             const char *msg = "what do ya want for nothing?";
             Bytes out(32);
             // Lengths are passed explicitly and leave out the terminating zero: 4 for the key, 28
             // for the message.
             return gwComputeHMACSHA256(reinterpret_cast<const uint8_t *>(key), 4,
                                        reinterpret_cast<const uint8_t *>(msg), strlen(msg), out.data())
                        ? out
                        : Bytes();
         },
         [] { return fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"); }},
    };
    for (const VectorCase &c : cases)
    {
        // A non-fatal check, so one wrong value does not hide the results of the cases after it.
        EXPECT_EQ(toHex(c.actual()), toHex(c.expected())) << c.name;
    }
}

TEST(GwCryptoKeys, FreshPairsAreValidAndDistinct)
{
    Bytes first(72), second(72);
    ASSERT_NE(gwCreateEphemeralKeypair(first.data()), 0);
    ASSERT_NE(gwCreateEphemeralKeypair(second.data()), 0);
    EXPECT_NE(toHex(first), toHex(second));
    for (const Bytes *kp : {&first, &second})
    {
        // Recomputes the public half from the first 24 bytes with the outside oracle, so a pair
        // whose halves do not belong together is caught.
        EXPECT_EQ(toHex(publicKeyOf(Bytes(kp->begin(), kp->begin() + 24))), toHex(Bytes(kp->begin() + 24, kp->end())));
    }
    // Two fresh pairs agree on their secret from either side.
    Bytes ab = secretOf(first, Bytes(second.begin() + 24, second.end()));
    Bytes ba = secretOf(second, Bytes(first.begin() + 24, first.end()));
    // Without this, two refused calls would both give empty vectors and the comparison below would
    // pass.
    ASSERT_EQ(ab.size(), 24u);
    EXPECT_EQ(toHex(ab), toHex(ba));
}

TEST(GwCryptoRandom, DrawsAndEmptyDraw)
{
    Bytes a(32), b(32);
    ASSERT_NE(gwGenerateRandom(a.data(), a.size()), 0);
    ASSERT_NE(gwGenerateRandom(b.data(), b.size()), 0);
    EXPECT_NE(toHex(a), toHex(b));
    // A null buffer is acceptable only when nothing is to be written; with a length of 4 the same
    // pointer must be refused.
    EXPECT_NE(gwGenerateRandom(nullptr, 0), 0);
    EXPECT_EQ(gwGenerateRandom(nullptr, 4), 0);
}

TEST(GwCryptoBadInput, PeerKeysAndScalarsThatAreNotUsable)
{
    const Vectors &v = vectors();
    Bytes offCurve = v.bytes("gateway_public_key");
    // Flips the lowest bit of Y, the second half of X || Y, and leaves X alone. One X admits at
    // most two values of Y on the curve, so the altered point should miss it.
    offCurve[47] ^= 1;
    Bytes beyondField(48, 0xFF); // coordinates not below the field prime
    struct Case
    {
        const char *name;
        // Scalar and public key in the 72-byte layout. Usable scalars run from 1 to the group
        // order minus 1, so the last two cases sit just outside either end.
        Bytes kp;
        Bytes peer;
    } cases[] = {
        {"point not on the curve", daemonKeyPair(), offCurve},
        {"all-zero point", daemonKeyPair(), Bytes(48, 0)},
        {"coordinates beyond the field", daemonKeyPair(), beyondField},
        {"zero private scalar", concat(Bytes(24, 0), v.bytes("daemon_public_key")), v.bytes("gateway_public_key")},
        {"scalar equal to the group order",
         concat(fromHex("ffffffffffffffffffffffff99def836146bc9b1b4d22831"), v.bytes("daemon_public_key")),
         v.bytes("gateway_public_key")},
    };
    for (const Case &c : cases)
    {
        // The filler shows whether a refused call wrote anything: the buffer must come back
        // exactly as it went in.
        Bytes secret(24, 0xAA);
        EXPECT_EQ(gwGenerateSecret(c.kp.data(), c.peer.data(), secret.data()), 0) << c.name;
        EXPECT_EQ(toHex(secret), toHex(Bytes(24, 0xAA))) << c.name << ": secret written";
    }
}

TEST(GwCryptoBadInput, FramesThatDoNotVerifyGiveNothing)
{
    const Vectors &v = vectors();
    const Bytes key = v.item("encrypt", 1, "key");
    const Bytes iv = v.item("encrypt", 1, "iv");
    const Bytes seq = v.item("encrypt", 1, "seq");
    const Bytes good = v.item("encrypt", 1, "cipher_and_code");
    // Bytes 0 to n - 1 are the body and n to n + 3 the integrity code, so the flip at n + 2 lands
    // in the third byte of the code.
    const size_t n = good.size() - 4;
    struct Case
    {
        const char *name;
        size_t flipAt; // byte of cipher_and_code flipped; SIZE_MAX for none
        Bytes key;
        Bytes iv;
        Bytes seq;
    } cases[] = {
        {"tampered body", 3, key, iv, seq},
        {"tampered integrity code", n + 2, key, iv, seq},
        {"other sequence number", SIZE_MAX, key, iv, fromHex("000000")},
        {"other initialisation vector", SIZE_MAX, key, v.bytes("daemon_initvector"), seq},
        {"other key", SIZE_MAX, v.bytes("daemon_session_key"), iv, seq},
    };
    for (const Case &c : cases)
    {
        // A fresh copy for each case, so an earlier flip does not carry over and each refusal has
        // a single cause.
        Bytes in = good;
        if (c.flipAt != SIZE_MAX)
        {
            in[c.flipAt] ^= 0x40;
        }
        // The filler is deliberately not zero. The check below expects zeros, so a refused
        // decryption has to clear the output, not merely leave it untouched.
        Bytes out(n, 0x55);
        EXPECT_EQ(gwDecryptData(in.data(), n, c.key.data(), c.iv.data(), c.seq.data(), out.data()), 0) << c.name;
        EXPECT_EQ(toHex(out), toHex(Bytes(n, 0))) << c.name << ": plaintext left behind";
    }
}

TEST(GwCryptoBadInput, ShortDigestBufferAndMissingPointers)
{
    Bytes in = vectors().sha("input");
    // One byte short of a SHA-256 digest. The call must refuse and not write a truncated digest,
    // so the filler has to survive.
    Bytes out(31, 0x77);
    EXPECT_EQ(gwComputeSHA256(in.data(), in.size(), out.data(), out.size()), 0);
    EXPECT_EQ(toHex(out), toHex(Bytes(31, 0x77)));
    // Stands in for every argument that is present, leaving the null pointer as the reason for
    // each refusal below.
    uint8_t buf[64] = {};
    EXPECT_EQ(gwComputeSHA256(nullptr, 4, buf, sizeof(buf)), 0);
    EXPECT_EQ(gwEncryptData(nullptr, 4, buf, buf, buf, buf), 0);
    EXPECT_EQ(gwDecryptData(buf, 4, buf, buf, buf, nullptr), 0);
    EXPECT_EQ(gwGenerateSecret(buf, nullptr, buf), 0);
    EXPECT_EQ(gwGenerateChallenge(buf, buf, buf, nullptr, buf, buf), 0);
    EXPECT_EQ(gwGenerateSessionKey(nullptr, buf, buf), 0);
    EXPECT_EQ(gwComputeHMACSHA256(nullptr, 4, buf, 4, buf), 0);
    EXPECT_EQ(gwCreateEphemeralKeypair(nullptr), 0);
}

// Sizes the frame code produces besides the reference ones: an empty body (a frame of
// nine bytes) and the largest message, each at two counters.
TEST(GwCryptoFrames, RoundTripAtFrameSizes)
{
    const Vectors &v = vectors();
    const Bytes key = v.bytes("daemon_session_key");
    const Bytes iv = v.bytes("daemon_initvector");
    // At size 0 plain.data() may be null, so encryption has to accept that with a zero length. The
    // output is then just the 4-byte code, and the check that the counter changes the output rests
    // on the code alone.
    for (size_t n : {size_t{0}, size_t{1}, size_t{91}, size_t{502}})
    {
        Bytes plain(n);
        for (size_t i = 0; i < n; ++i)
        {
            plain[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        // back has one byte more than the plaintext needs; its filler at index n reveals a write
        // past the end.
        Bytes atZero(n + 4), atOne(n + 4), back(n + 1, 0xEE);
        const Bytes seq0 = fromHex("000000"), seq1 = fromHex("010000");
        ASSERT_NE(gwEncryptData(plain.data(), n, key.data(), iv.data(), seq0.data(), atZero.data()), 0) << n;
        ASSERT_NE(gwEncryptData(plain.data(), n, key.data(), iv.data(), seq1.data(), atOne.data()), 0) << n;
        EXPECT_NE(toHex(atZero), toHex(atOne)) << n << ": the counter must change the output";
        ASSERT_NE(gwDecryptData(atZero.data(), n, key.data(), iv.data(), seq0.data(), back.data()), 0) << n;
        EXPECT_EQ(toHex(Bytes(back.begin(), back.begin() + n)), toHex(plain)) << n;
        EXPECT_EQ(back[n], 0xEE) << n << ": wrote past the plaintext";
        // The wrong counter comes last because a refused decryption overwrites back, which the two
        // checks above still need.
        EXPECT_EQ(gwDecryptData(atZero.data(), n, key.data(), iv.data(), seq1.data(), back.data()), 0) << n;
    }
}
} // namespace
