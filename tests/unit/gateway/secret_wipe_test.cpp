// The pass phrase travels in one request buffer of the gateway client; once sent, or not, no
// copy of it may be left in freed memory. free is wrapped (--wrap) to look into each buffer
// before it goes.
#include "gateway_fixture.h"

#include "gateway/gateway.h"

#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

using namespace gwtest;

namespace
{
constexpr char kPassPhrase[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr size_t kPassPhraseLength = sizeof kPassPhrase - 1;
std::atomic<bool> watching{false};
std::atomic<int> freedHoldingIt{0};
std::atomic<int> freedLargeEnough{0}; // buffers that could have held it
} // namespace

extern "C" void __real_free(void *p);
extern "C" void __wrap_free(void *p)
{
    if (p != nullptr && watching.load())
    {
        const size_t size = malloc_usable_size(p);
        freedLargeEnough += size >= kPassPhraseLength ? 1 : 0;
        freedHoldingIt += memmem(p, size, kPassPhrase, kPassPhraseLength) != nullptr ? 1 : 0;
    }
    __real_free(p);
}

namespace
{
class PassPhraseRequest : public LinkTest
{
protected:
    void TearDown() override
    {
        watching.store(false);
        LinkTest::TearDown();
    }
};
} // namespace

TEST_F(PassPhraseRequest, IsWipedBeforeItsBufferIsFreed)
{
    freedHoldingIt.store(0);
    freedLargeEnough.store(0);
    watching.store(true);
    ASSERT_EQ(MeshGwSetPassPhrase(kPassPhrase, kPassPhraseLength, 0x8001), 0);
    // A request that could not be written held it too.
    shutdown(peer_, SHUT_RD);
    {
        StdoutCapture out;
        EXPECT_EQ(MeshGwSetPassPhrase(kPassPhrase, kPassPhraseLength, 0x8001), kGwFailure);
    }
    watching.store(false);
    EXPECT_EQ(freedHoldingIt.load(), 0);
    // Both request buffers went through here.
    EXPECT_GE(freedLargeEnough.load(), 2);
}
