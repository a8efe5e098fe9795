// Entry points for tests, benchmarks and fuzz targets only: the daemon never links them, so
// nothing in it can put the gateway client back to its start or read the handshake's secrets.
#pragma once

#include <cstdint>

// Back to the state at process start: both counters 0, session plain, no core callback, every
// model slot empty, no link loss told yet. The gateway socket is left alone.
void MeshGwResetForTests();
// The handshake's own private key and own random as the process holds them now.
void MeshGwHandshakeSecretsForTests(uint8_t privateKey[24], uint8_t ownRandom[16]);
// A session as a finished handshake leaves it: these keys and initial vectors, encrypted or
// plain. The counters are left as they are.
void MeshGwSetSessionForTests(const uint8_t localKey[16], const uint8_t localIv[10], const uint8_t peerKey[16],
                              const uint8_t peerIv[10], bool encrypted);
// Encrypted or plain from now on, with the keys the session holds.
void MeshGwSetEncryptedForTests(bool encrypted);
// The counter the next frame from the gateway must carry; the counter of the next frame sent.
void MeshGwPeerSequenceForTests(uint8_t seq[3]);
void MeshGwSetPeerSequenceForTests(const uint8_t seq[3]);
void MeshGwSetLocalSequenceForTests(const uint8_t seq[3]);
// What MeshGwSessionReady answers from now until a handshake begins or finishes.
void MeshGwSetSessionReadyForTests(uint8_t ready);
// Tests drive the link over a socket pair: adopt a connected descriptor as the gateway socket.
void MeshGwSockAdopt(int fd);
