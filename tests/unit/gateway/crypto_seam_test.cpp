// The send path when the session is encrypted and the crypto library refuses: nothing may go
// out in plain, and the transmit counter must not move.
#include "gateway_fixture.h"

#include "gateway/gateway.h"
#include "gateway/internal.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace gwtest;

namespace
{
std::atomic<bool> refuseEncryption{false};
}

extern "C" int __real_gwEncryptData(const uint8_t *in, size_t n, const uint8_t *key, const uint8_t *iv,
                                    const uint8_t *seq, uint8_t *out);
extern "C" int __wrap_gwEncryptData(const uint8_t *in, size_t n, const uint8_t *key, const uint8_t *iv,
                                    const uint8_t *seq, uint8_t *out)
{
    return refuseEncryption.load() ? 0 : __real_gwEncryptData(in, n, key, iv, seq, out);
}

namespace
{
class EncryptionRefused : public LinkTest
{
protected:
    void TearDown() override
    {
        refuseEncryption.store(false);
        LinkTest::TearDown();
    }
};
} // namespace

TEST_F(EncryptionRefused, NothingIsSentAndTheCounterStays)
{
    sessionContext.state.store(kSessionEncrypted);
    refuseEncryption.store(true);
    {
        StdoutCapture out;
        EXPECT_EQ(MeshGwStart(), 0xFFFF);
        EXPECT_EQ(MeshGwPowerSetState(0, 0x8002, 5, 1, 1, 1), 0x1101);
        EXPECT_EQ(out.text(), "Could not encrypt data\nCould not encrypt data\n");
    }
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(Bytes(sessionContext.local_sequence, sessionContext.local_sequence + 3), hex("000000"));

    // Once the library works again the next frame carries the number the refused one had.
    refuseEncryption.store(false);
    ASSERT_EQ(MeshGwStart(), 0);
    Bytes f = received();
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), hex("0A00 000000"));
    EXPECT_NE(Bytes(f.begin() + 8, f.end()), Bytes(4, 0)) << "sent without an integrity code";
}
