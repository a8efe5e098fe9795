/* The mesh gateway's crypto library, as the daemon and the gateway stand-in call it. Each
 * call returns non-zero on success and 0 on failure. Byte strings that are numbers are
 * big-endian. On the router the platform's own library is linked in place of our stand-in. */
#ifndef BLEMESHD_GWCRYPTO_H
#define BLEMESHD_GWCRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int gwCreateEphemeralKeypair(uint8_t kp[72]);
int gwGenerateRandom(uint8_t *buf, size_t n);
int gwGenerateSecret(const uint8_t kp[72], const uint8_t peerPub[48], uint8_t secret[24]);
int gwGenerateChallenge(const uint8_t c[32], const uint8_t secret[24], const uint8_t pk1[48], const uint8_t pk2[48],
                        const uint8_t rnd[16], uint8_t out[8]);
int gwGenerateSessionKey(const uint8_t block[32], const uint8_t div[8], uint8_t key[16]);
int gwEncryptData(const uint8_t *in, size_t n, const uint8_t key[16], const uint8_t iv[10], const uint8_t seq[3],
                  uint8_t *out);
int gwDecryptData(const uint8_t *in, size_t n, const uint8_t key[16], const uint8_t iv[10], const uint8_t seq[3],
                  uint8_t *out);
int gwComputeSHA256(const uint8_t *in, size_t n, uint8_t *out, size_t outSize);
int gwComputeHMACSHA256(const uint8_t *key, size_t keyLen, const uint8_t *in, size_t n, uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif
