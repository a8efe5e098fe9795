#include "gateway/testing/gateway_testing.h"

#include "gateway/internal.h"

#include <cstring>
#include <mutex>

void MeshGwResetForTests()
{
    {
        std::lock_guard<std::mutex> lock(meshGwSendMutex);
        memset(sessionContext.local_sequence, 0, sizeof(sessionContext.local_sequence));
    }
    memset(sessionContext.peer_sequence, 0, sizeof(sessionContext.peer_sequence));
    sessionContext.state.store(0, std::memory_order_release);
    meshGwClearCallbacks();
    meshGwLinkLossCallback.store(nullptr);
    meshGwLinkLossReported.store(false);
}

void MeshGwSetLocalSequenceForTests(const uint8_t seq[3])
{
    std::lock_guard<std::mutex> lock(meshGwSendMutex);
    memcpy(sessionContext.local_sequence, seq, 3);
}
