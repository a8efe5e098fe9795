// The gateway crypto library's stand-in, on OpenSSL's EVP interfaces: P-192 keys and ECDH,
// HMAC-SHA256 challenges and session keys, AES-128-CCM with a 4-byte tag for the frames.
//
// Every call leaves nothing usable behind when it fails: outputs that may have been partly
// written are cleared, and working copies of secrets are cleansed before they are freed.
#include "platform/gwcrypto/gwcrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>

namespace
{
// Also the length of the ECDH result, which is the X coordinate of the shared point.
constexpr size_t kScalarSize = 24;    // P-192 private scalar and coordinate
constexpr size_t kPublicKeySize = 48; // X || Y
// 24 + 48 = 72 bytes, laid out as the private scalar at offset 0, X at 24 and Y at 48.
// gwCreateEphemeralKeypair writes this layout and gwGenerateSecret reads it back.
constexpr size_t kKeyPairSize = kScalarSize + kPublicKeySize;
constexpr size_t kChallengeConstantSize = 32;
constexpr size_t kRandomSize = 16;
constexpr size_t kChallengeSize = 8;
constexpr size_t kSecretBlockSize = 32;
constexpr size_t kDiversifierSize = 8;
constexpr size_t kSessionKeySize = 16;
constexpr size_t kIvSize = 10;
constexpr size_t kSeqSize = 3;
// 10 + 3 = 13 bytes. CCM gives the message length the 15 - 13 = 2 bytes left over, so a message
// longer than 65535 bytes cannot be encoded with this nonce.
constexpr size_t kNonceSize = kIvSize + kSeqSize;
constexpr size_t kTagSize = 4;
constexpr size_t kDigestSize = 32;
constexpr const char *kCurveName = "prime192v1";

// Group order of P-192; a private scalar must lie in [1, n - 1].
constexpr uint8_t kCurveOrder[kScalarSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0x99, 0xDE, 0xF8, 0x36, 0x14, 0x6B, 0xC9, 0xB1, 0xB4, 0xD2, 0x28, 0x31};

// Stateless deleters let unique_ptr release each OpenSSL object on every return path; the
// functions below rely on that for their early exits.
struct PkeyFree
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacCtxFree
{
    void operator()(EVP_MAC_CTX *p) const { EVP_MAC_CTX_free(p); }
};
// For private scalars: the number's memory is wiped before it is released. BnFree is for public
// coordinates, where no wipe is needed.
struct BnClearFree
{
    void operator()(BIGNUM *p) const { BN_clear_free(p); }
};
struct BnFree
{
    void operator()(BIGNUM *p) const { BN_free(p); }
};
struct ParamBldFree
{
    void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree
{
    void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using SecretBnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;

// Fetched once per process: a fetch per frame would cost more than the cipher itself.
const EVP_CIPHER *ccmCipher()
{
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr);
    return cipher;
}

// Like ccmCipher, this returns a pointer owned by the static, so callers must not free it. A
// failed fetch stays null for the life of the process, which is why hmacParts tests it on each
// call.
EVP_MAC *hmacMac()
{
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// Accepts a scalar in [1, n - 1]. Both arrays are big-endian and equally long, so memcmp orders
// them as numbers: the order itself compares equal and is refused, while the order minus one
// passes.
bool validScalar(const uint8_t *scalar)
{
    bool nonZero = false;
    for (size_t i = 0; i < kScalarSize; ++i)
    {
        nonZero = nonZero || scalar[i] != 0;
    }
    return nonZero && memcmp(scalar, kCurveOrder, kScalarSize) < 0;
}

// A P-192 key from its raw parts. privateKey may be null for a public key only. The import
// rejects a public point that is not on the curve; the explicit check below also catches
// the point at infinity and anything the import lets through.
PkeyPtr importKey(const uint8_t *privateKey, const uint8_t *publicKey)
{
    // 49 bytes: the format byte, X at 1 to 24 and Y at 25 to 48. The builder keeps pointers to
    // what is pushed and copies it only in OSSL_PARAM_BLD_to_param, so this buffer must live until
    // then.
    uint8_t point[1 + kPublicKeySize];
    point[0] = 0x04; // uncompressed
    memcpy(point + 1, publicKey, kPublicKeySize);

    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)))
    {
        return nullptr;
    }
    // Declared outside the branch because the builder refers to the number until
    // OSSL_PARAM_BLD_to_param has run; freeing it at the end of the branch would leave a dangling
    // pointer.
    SecretBnPtr priv;
    if (privateKey != nullptr)
    {
        if (!validScalar(privateKey))
        {
            return nullptr;
        }
        // A number from secure memory also makes the builder place its own copy of the scalar in
        // secure memory.
        priv.reset(BN_secure_new());
        if (!priv || BN_bin2bn(privateKey, kScalarSize, priv.get()) == nullptr ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()))
        {
            return nullptr;
        }
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0)
    {
        return nullptr;
    }
    EVP_PKEY *raw = nullptr;
    // The selection has to match what was pushed: asking for a key pair without a private part
    // would not give a usable one.
    int selection = privateKey != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0)
    {
        return nullptr;
    }
    // Takes ownership before the check below, so a key that is refused there is freed too.
    PkeyPtr key(raw);
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) <= 0)
    {
        return nullptr;
    }
    return key;
}

// Writes one key number as exactly 24 big-endian bytes. BN_bn2binpad fills with zeros on the left,
// so 0x0102 becomes 22 zero bytes followed by 01 02; without the padding a small number would
// shift the fields after it. A number too large for 24 bytes gives false.
bool exportBn(const EVP_PKEY *key, const char *name, uint8_t *out, bool secret)
{
    // Starting from null makes OpenSSL allocate the number, which this function then owns and must
    // free.
    BIGNUM *raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &raw))
    {
        return false;
    }
    bool ok = BN_bn2binpad(raw, out, kScalarSize) == static_cast<int>(kScalarSize);
    // The guard exists only to free the number as its scope ends; secret selects the deleter that
    // wipes first.
    if (secret)
    {
        SecretBnPtr guard(raw);
    }
    else
    {
        BnPtr guard(raw);
    }
    return ok;
}

// HMAC-SHA256 over the concatenation of parts, cut to outSize bytes (at most 32).
struct Part
{
    // Borrowed, not copied: it must stay valid until hmacParts returns. It may be null when size
    // is 0, because such a part is skipped.
    const uint8_t *data;
    size_t size;
};
// Feeds the parts to one MAC in array order with no separators or lengths between them, so the
// callers here use fixed-size parts or a single one. out is written only on success; outSize above
// 32 would read past the digest.
bool hmacParts(const uint8_t *key, size_t keyLen, const Part *parts, size_t count, uint8_t *out, size_t outSize)
{
    EVP_MAC *mac = hmacMac();
    if (mac == nullptr)
    {
        return false;
    }
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
    // A writable array because the parameter constructor takes a non-const char pointer; the size
    // 0 passed with it means the length is taken from the terminating NUL.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
    static const uint8_t kEmptyKey = 0;
    if (!ctx || !EVP_MAC_init(ctx.get(), keyLen != 0 ? key : &kEmptyKey, keyLen, params))
    {
        return false;
    }
    for (size_t i = 0; i < count; ++i)
    {
        if (parts[i].size != 0 && !EVP_MAC_update(ctx.get(), parts[i].data, parts[i].size))
        {
            return false;
        }
    }
    // The MAC is always finished into a full-size buffer, even when 8 or 16 bytes are wanted, and
    // the unused rest is wiped along with it.
    uint8_t full[kDigestSize];
    size_t len = 0;
    bool ok = EVP_MAC_final(ctx.get(), full, &len, sizeof(full)) && len == kDigestSize;
    if (ok)
    {
        memcpy(out, full, outSize);
    }
    OPENSSL_cleanse(full, sizeof(full));
    return ok;
}

// The CCM context up to the key and nonce; both directions share it.
CipherCtxPtr ccmContext(bool encrypt, const uint8_t *key, const uint8_t *iv, const uint8_t *seq, const uint8_t *tag)
{
    const EVP_CIPHER *cipher = ccmCipher();
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // The cipher is chosen first without a key, because the nonce and tag lengths must be set
    // before the key and nonce go in. When encrypting, tag is null and only the length is set;
    // when decrypting, it is the value the data will be checked against.
    if (cipher == nullptr || !ctx || !EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) <= 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t *>(tag)) <= 0)
    {
        return nullptr;
    }
    // iv fills bytes 0 to 9 and seq bytes 10 to 12. CCM needs this combination to be unique for
    // each message under one key, so a caller that keeps iv must change seq.
    uint8_t nonce[kNonceSize];
    memcpy(nonce, iv, kIvSize);
    memcpy(nonce + kIvSize, seq, kSeqSize);
    if (!EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce, encrypt))
    {
        return nullptr;
    }
    return ctx;
}

// The EVP calls take int lengths. Subtracting the tag size from INT_MAX keeps n + 4 within int as
// well, and avoids the overflow that adding to n could cause.
bool lengthFits(size_t n)
{
    return n <= static_cast<size_t>(INT_MAX) - kTagSize;
}
} // namespace

// C linkage comes from the declarations in the header.

int gwCreateEphemeralKeypair(uint8_t kp[72])
{
    if (kp == nullptr)
    {
        return 0;
    }
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName));
    bool ok = key && exportBn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, kp, true) &&
              exportBn(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, kp + kScalarSize, false) &&
              exportBn(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, kp + 2 * kScalarSize, false);
    // A later export can fail after the private scalar is already in kp, so the whole 72 bytes are
    // wiped rather than just the failed part.
    if (!ok)
    {
        OPENSSL_cleanse(kp, kKeyPairSize);
        return 0;
    }
    return 1;
}

int gwGenerateRandom(uint8_t *buf, size_t n)
{
    // Tested before the pointer, so a request for no bytes succeeds even with a null buffer.
    if (n == 0)
    {
        return 1;
    }
    if (buf == nullptr)
    {
        return 0;
    }
    for (size_t done = 0; done < n;)
    {
        // RAND_bytes takes an int count, so larger requests are split into pieces of at most
        // INT_MAX bytes. If one piece fails, the earlier ones are wiped too.
        size_t chunk = n - done < static_cast<size_t>(INT_MAX) ? n - done : static_cast<size_t>(INT_MAX);
        if (RAND_bytes(buf + done, static_cast<int>(chunk)) != 1)
        {
            OPENSSL_cleanse(buf, n);
            return 0;
        }
        done += chunk;
    }
    return 1;
}

// ECDH between our key pair and the peer's public key. Both go through importKey, so an
// out-of-range scalar or an invalid point in either argument returns 0 before any derivation.
int gwGenerateSecret(const uint8_t kp[72], const uint8_t peerPub[48], uint8_t secret[24])
{
    if (kp == nullptr || peerPub == nullptr || secret == nullptr)
    {
        return 0;
    }
    PkeyPtr own = importKey(kp, kp + kScalarSize);
    PkeyPtr peer = importKey(nullptr, peerPub);
    if (!own || !peer)
    {
        return 0;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    uint8_t shared[kScalarSize];
    // In and out: the buffer's capacity on entry, the derived length afterwards. Anything but 24
    // bytes is refused, and secret is left untouched on failure.
    size_t len = sizeof(shared);
    bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) > 0 &&
              EVP_PKEY_derive(ctx.get(), shared, &len) > 0 && len == kScalarSize;
    if (ok)
    {
        memcpy(secret, shared, kScalarSize);
    }
    OPENSSL_cleanse(shared, sizeof(shared));
    return ok ? 1 : 0;
}

// Keyed with the ECDH secret over 32 + 48 + 48 + 16 = 144 bytes; out gets the first 8 of the 32
// digest bytes. Both sides must pass pk1 and pk2 in the same order, since swapping them changes
// the result.
int gwGenerateChallenge(const uint8_t c[32], const uint8_t secret[24], const uint8_t pk1[48], const uint8_t pk2[48],
                        const uint8_t rnd[16], uint8_t out[8])
{
    if (c == nullptr || secret == nullptr || pk1 == nullptr || pk2 == nullptr || rnd == nullptr || out == nullptr)
    {
        return 0;
    }
    const Part parts[] = {
        {c, kChallengeConstantSize}, {pk1, kPublicKeySize}, {pk2, kPublicKeySize}, {rnd, kRandomSize}};
    return hmacParts(secret, kScalarSize, parts, 4, out, kChallengeSize) ? 1 : 0;
}

// Here block is the HMAC key and div the message; the session key is the first 16 digest bytes.
int gwGenerateSessionKey(const uint8_t block[32], const uint8_t div[8], uint8_t key[16])
{
    if (block == nullptr || div == nullptr || key == nullptr)
    {
        return 0;
    }
    const Part parts[] = {{div, kDiversifierSize}};
    return hmacParts(block, kSecretBlockSize, parts, 1, key, kSessionKeySize) ? 1 : 0;
}

// out needs n + 4 bytes: the ciphertext, as long as the input, then the tag. A 10-byte message
// fills 14 bytes. Refused arguments leave out as it was; a later failure zeroes all n + 4 bytes.
int gwEncryptData(const uint8_t *in, size_t n, const uint8_t key[16], const uint8_t iv[10], const uint8_t seq[3],
                  uint8_t *out)
{
    if ((in == nullptr && n != 0) || key == nullptr || iv == nullptr || seq == nullptr || out == nullptr ||
        !lengthFits(n))
    {
        return 0;
    }
    CipherCtxPtr ctx = ccmContext(true, key, iv, seq, nullptr);
    int len = 0;
    // CCM needs the total length before the data; an empty message still gets its tag.
    static const uint8_t kEmpty = 0;
    // The first call, with neither input nor output, only announces the length. The tag can be
    // fetched only once the data has been processed.
    bool ok = ctx && EVP_EncryptUpdate(ctx.get(), nullptr, &len, nullptr, static_cast<int>(n)) &&
              EVP_EncryptUpdate(ctx.get(), out, &len, n != 0 ? in : &kEmpty, static_cast<int>(n)) &&
              static_cast<size_t>(len) == n && EVP_EncryptFinal_ex(ctx.get(), out + n, &len) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) > 0;
    if (!ok)
    {
        memset(out, 0, n + kTagSize);
        return 0;
    }
    return 1;
}

// n counts the ciphertext without its tag, so in must hold n + 4 readable bytes, while out
// receives n.
int gwDecryptData(const uint8_t *in, size_t n, const uint8_t key[16], const uint8_t iv[10], const uint8_t seq[3],
                  uint8_t *out)
{
    if (in == nullptr || key == nullptr || iv == nullptr || seq == nullptr || (out == nullptr && n != 0) ||
        !lengthFits(n))
    {
        return 0;
    }
    uint8_t tag[kTagSize];
    memcpy(tag, in + n, kTagSize); // before out may overwrite it when the caller decrypts in place
    CipherCtxPtr ctx = ccmContext(false, key, iv, seq, tag);
    int len = 0;
    static const uint8_t kEmpty = 0;
    // An empty message still needs a non-null output: with a null one the update would not be
    // taken as message data, and the tag would go unchecked.
    uint8_t sink = 0;
    // In CCM the tag is checked by the data update; it fails when the tag does not verify.
    bool ok =
        ctx && EVP_DecryptUpdate(ctx.get(), nullptr, &len, nullptr, static_cast<int>(n)) &&
        EVP_DecryptUpdate(ctx.get(), n != 0 ? out : &sink, &len, n != 0 ? in : &kEmpty, static_cast<int>(n)) > 0 &&
        static_cast<size_t>(len) == n;
    if (!ok)
    {
        // Decryption may have written plaintext before the tag was found wrong, so none of it may
        // reach the caller. After an in-place call this clears the ciphertext as well.
        if (n != 0)
        {
            memset(out, 0, n);
        }
        return 0;
    }
    return 1;
}

// outSize is only a minimum check: a larger buffer gets 32 bytes and its rest is left alone, a
// smaller one is refused without being written.
int gwComputeSHA256(const uint8_t *in, size_t n, uint8_t *out, size_t outSize)
{
    if ((in == nullptr && n != 0) || out == nullptr || outSize < kDigestSize)
    {
        return 0;
    }
    static const uint8_t kEmpty = 0;
    unsigned int len = 0;
    if (!EVP_Digest(n != 0 ? in : &kEmpty, n, out, &len, EVP_sha256(), nullptr) || len != kDigestSize)
    {
        memset(out, 0, kDigestSize);
        return 0;
    }
    return 1;
}

// The full 32-byte MAC. A null key or input is accepted with length 0; hmacParts substitutes a
// valid key pointer and skips the empty part.
int gwComputeHMACSHA256(const uint8_t *key, size_t keyLen, const uint8_t *in, size_t n, uint8_t out[32])
{
    if ((key == nullptr && keyLen != 0) || (in == nullptr && n != 0) || out == nullptr)
    {
        return 0;
    }
    const Part parts[] = {{in, n}};
    return hmacParts(key, keyLen, parts, 1, out, kDigestSize) ? 1 : 0;
}
