// Shared between the gateway client's own files; nothing outside src/gateway includes it.
#pragma once

#include "gateway/gateway.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// One read on the gateway socket: bytes read, or -1 with the error number in *err.
int meshGwSockReadErrno(uint8_t *buffer, size_t count, int *err);
// One write of all count bytes on the gateway socket: 0, or 0xFFFF after printing "ERROR
// writing to socket". Tells how many bytes went out (on failure too) and, on failure, the
// write's error number (else 0).
int meshGwSockWriteCounted(const uint8_t *bytes, size_t count, size_t *written, int *err);
// Ends the gateway link in both directions without closing the descriptor.
void meshGwSockBreak();

// Turns the session encrypted and sends the message as its first encrypted frame, both under
// the send mutex. Result as MeshGwSendMessage; a failed write leaves the state encrypted.
int meshGwSendFirstEncrypted(const uint8_t *message, size_t m);
// The transmit counter as the send mutex sees it.
void meshGwCopyLocalSequence(uint8_t out[3]);

// The callback slots, read by the reader thread.
ModelEventCallback meshGwModelCallback(uint16_t model);
void meshGwClearCallbacks();

// Little-endian reads and writes of wire fields.
inline uint16_t meshGwGet16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t meshGwGet32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint8_t *meshGwPut16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return p + 2;
}
inline uint8_t *meshGwPut32(uint8_t *p, uint32_t v)
{
    p = meshGwPut16(p, static_cast<uint16_t>(v));
    return meshGwPut16(p, static_cast<uint16_t>(v >> 16));
}

// A fresh message buffer of size bytes with the size - 2 length field written; null when out
// of memory.
GwBytes meshGwAllocMessage(size_t size);

// Hands a class-0 frame to the core callback with the view its primitive id calls for. n is
// the frame size without the integrity code. 1 handed on, 0 dropped as too short.
int meshGwDispatchCoreEvent(const uint8_t *frame, size_t n);

// State that the test hooks (src/gateway/testing) put back or read; the daemon holds no hook.
// frame.cpp: the send mutex guards sessionContext.local_sequence and the frame on the wire;
// the loss is told once, by whoever tells it first (the reader or a sender that cut a frame).
extern std::mutex meshGwSendMutex;
extern std::atomic<LinkLossCallback> meshGwLinkLossCallback;
extern std::atomic<bool> meshGwLinkLossReported;
// session.cpp: the handshake's own private key (24 bytes) and own random (16 bytes), and the
// lock over them and over the handshake's writes to sessionContext.
extern std::mutex meshGwHandshakeLock;
extern const uint8_t *const meshGwHandshakeOwnPrivateKey;
extern const uint8_t *const meshGwHandshakeOwnRandom;
// link.cpp: the gateway socket's descriptor (-1 when none).
extern std::atomic<int> meshGwSocket;

// Set by the last handshake step on the reader thread, cleared as a handshake begins; read
// through MeshGwSessionReady.
extern std::atomic<uint8_t> sessionReady;

// The reference values until bring-up sets the installation's; read by the handshake steps.
extern GatewaySettings gatewaySettings;

// The session's secrets and counters: only the gateway's files (and its tests, benchmarks and
// fuzz targets, which set up a session by hand) reach them.
struct SessionContext
{
    uint8_t appId[8];
    uint8_t shared_secret[24];
    uint8_t local_initvector[10];
    uint8_t peer_initvector[10];
    uint8_t local_diversifier[8];
    uint8_t peer_diversifier[8];
    uint8_t local_sequence[3];          // guarded by the send mutex
    uint8_t peer_sequence[3];           // reader thread only
    std::atomic<uint32_t> state;        // 3 = encrypted; stored with release after the keys
    uint8_t peer_session_key[16];
    uint8_t local_session_key[16];
};
extern SessionContext sessionContext;
