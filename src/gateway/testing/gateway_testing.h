// Entry points for tests, benchmarks and fuzz targets only: the daemon never links them, so
// nothing in it can put the gateway client back to its start or read the handshake's secrets.
#pragma once

#include <cstdint>

// Back to the state at process start: both counters 0, session plain, no core callback, every
// model slot empty, no link loss told yet. The gateway socket is left alone.
void MeshGwResetForTests();
// The handshake's own private key and own random as the process holds them now.
void MeshGwHandshakeSecretsForTests(uint8_t privateKey[24], uint8_t ownRandom[16]);
// What MeshGwSessionReady answers from now until a handshake begins or finishes.
void MeshGwSetSessionReadyForTests(uint8_t ready);
// Tests drive the link over a socket pair: adopt a connected descriptor as the gateway socket.
void MeshGwSockAdopt(int fd);
