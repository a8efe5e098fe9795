#include "gateway/testing/gateway_testing.h"

#include "gateway/internal.h"

#include <cstring>
#include <mutex>

void MeshGwHandshakeSecretsForTests(uint8_t privateKey[24], uint8_t ownRandom[16])
{
    std::lock_guard<std::mutex> lock(meshGwHandshakeLock);
    memcpy(privateKey, meshGwHandshakeOwnPrivateKey, 24);
    memcpy(ownRandom, meshGwHandshakeOwnRandom, 16);
}

void MeshGwSetSessionReadyForTests(uint8_t ready)
{
    sessionReady.store(ready, std::memory_order_release);
}
