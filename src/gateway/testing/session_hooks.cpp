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

void MeshGwSetSessionForTests(const uint8_t localKey[16], const uint8_t localIv[10], const uint8_t peerKey[16],
                              const uint8_t peerIv[10], bool encrypted)
{
    memcpy(sessionContext.local_session_key, localKey, sizeof sessionContext.local_session_key);
    memcpy(sessionContext.local_initvector, localIv, sizeof sessionContext.local_initvector);
    memcpy(sessionContext.peer_session_key, peerKey, sizeof sessionContext.peer_session_key);
    memcpy(sessionContext.peer_initvector, peerIv, sizeof sessionContext.peer_initvector);
    MeshGwSetEncryptedForTests(encrypted);
}

void MeshGwSetEncryptedForTests(bool encrypted)
{
    sessionContext.state.store(encrypted ? kSessionEncrypted : 0, std::memory_order_release);
}

void MeshGwPeerSequenceForTests(uint8_t seq[3]) { memcpy(seq, sessionContext.peer_sequence, 3); }

void MeshGwSetPeerSequenceForTests(const uint8_t seq[3]) { memcpy(sessionContext.peer_sequence, seq, 3); }
