// Placeholder until the handshake lands: the session stays plain.
#include "gateway/gateway.h"

SessionContext sessionContext{};
std::atomic<uint8_t> sessionReady{0};
GatewaySettings gatewaySettings{};

int MeshGwAuthStart(const uint8_t *, const uint8_t *, const uint8_t *) { return kGwFailure; }
int MeshGwAuthConfirm(const uint8_t *) { return kGwFailure; }
int MeshGwAuthEncryptStart(const uint8_t *, const uint8_t *, const uint8_t *) { return kGwFailure; }
int MeshGwAuthVerifyEncryption() { return kGwFailure; }
int MeshGwAuthBegin() { return kGwFailure; }
void handleAuthChallenge(const uint8_t *, size_t) {}
void handleAuthRandomInd(const uint8_t *, size_t) {}
void handleAuthEncrInd(const uint8_t *, size_t) {}
void MeshGwAuthFinish() { sessionReady.store(1); }
void MeshGwPrintHex(const char *, const uint8_t *, size_t) {}
int MeshGwWriteSessionFile() { return 0; }
