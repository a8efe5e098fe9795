// Placeholder until the OpenSSL implementation lands: every call fails.
#include "platform/gwcrypto/gwcrypto.h"

extern "C" {
int gwCreateEphemeralKeypair(uint8_t *) { return 0; }
int gwGenerateRandom(uint8_t *, size_t) { return 0; }
int gwGenerateSecret(const uint8_t *, const uint8_t *, uint8_t *) { return 0; }
int gwGenerateChallenge(const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, uint8_t *)
{
    return 0;
}
int gwGenerateSessionKey(const uint8_t *, const uint8_t *, uint8_t *) { return 0; }
int gwEncryptData(const uint8_t *, size_t, const uint8_t *, const uint8_t *, const uint8_t *, uint8_t *) { return 0; }
int gwDecryptData(const uint8_t *, size_t, const uint8_t *, const uint8_t *, const uint8_t *, uint8_t *) { return 0; }
int gwComputeSHA256(const uint8_t *, size_t, uint8_t *, size_t) { return 0; }
int gwComputeHMACSHA256(const uint8_t *, size_t, const uint8_t *, size_t, uint8_t *) { return 0; }
}
