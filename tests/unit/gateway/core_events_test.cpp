// The views of core confirmations and indications the core callback gets, as the reader
// hands each frame over.
#include "gateway_fixture.h"

#include "gateway/gateway.h"
#include "gateway/testing/gateway_testing.h"

#include <gtest/gtest.h>

using namespace gwtest;

namespace
{
class CoreEvents : public LinkTest
{
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        MeshGwRegisterCoreCallback(recordCore);
    }
};

struct ViewCase
{
    const char *name;
    Bytes body;      // class byte onward
    bool delivered;  // the callback was called
    uint16_t status; // as handed over
    bool hasData;
    Bytes data;      // the view's bytes
    int frameOffset; // where the view points into the frame, -1 for a copy
};

const ViewCase kViews[] = {
    {"start: none", core(0x8001, 0, hex("AABB")), true, 0, false, {}, 0},
    {"pass phrase ok: payload", core(0x8005, 0, hex("03")), true, 0, true, hex("03"), 10},
    {"pass phrase failed: none", core(0x8005, 6), true, 6, false, {}, 0},
    {"pass phrase ok without its network id: dropped", core(0x8005, 0), false, 0, false, {}, 0},
    {"network list of 2", core(0x8007, 0, hex("02 0102")), true, 0, true, hex("02 0102"), -1},
    {"network list of 9 keeps 7", core(0x8007, 0, hex("09 010203040506070809")), true, 0, true,
     hex("07 01020304050607"), -1},
    {"network list longer than its frame: dropped", core(0x8007, 0, hex("03 0102")), false, 0, false, {}, 0},
    {"network list failed", core(0x8007, 2), true, 2, false, {}, 0},
    {"find mesh id: uuid copy", core(0x8016, 0, hex("05 000102030405060708090A0B0C0D0E0F EE")), true, 0, true,
     hex("05 000102030405060708090A0B0C0D0E0F"), -1},
    {"blacklist state ok: record", core(0x801A, 0, hex("01000000 0280 00")), true, 0, true,
     hex("1A80 0000 01000000 0280 00"), 6},
    {"blacklist state failed: none", core(0x801A, 3, hex("01000000 0280 00")), true, 3, false, {}, 0},
    {"object transfer status: record whatever the status", core(0x8021, 9, hex("01")), true, 9, true,
     hex("2180 0900 01"), 6},
    {"extend opcode: status one byte on", core(0x802C, 0x3412, hex("56")), true, 0x5634, true, hex("2C80 1234 56"), 6},
    {"stop inquiry: status onward", core(0x8039, 1), true, 1, true, hex("0100"), 8},
    {"reset signature ok", core(0x803A, 0, hex("00 0280 0102030405060708")), true, 0, true,
     hex("0000 00 0280 0102030405060708"), 8},
    {"reset signature ok but short: dropped", core(0x803A, 0, hex("00 0280 01020304")), false, 0, false, {}, 0},
    {"inquiry id short: dropped", core(0x8040, 0, hex("01020304")), false, 0, false, {}, 0},
    {"unlisted id: status onward", core(0x9000, 5, hex("77")), true, 5, true, hex("0500 77"), 8},
    {"unnamed listed id: status onward", core(0x8012, 0), true, 0, true, hex("0000"), 8},
};
} // namespace

TEST_F(CoreEvents, CoreEventViews)
{
    for (const ViewCase &c : kViews)
    {
        SCOPED_TRACE(c.name);
        MeshGwResetForTests();
        MeshGwRegisterCoreCallback(recordCore);
        coreEvents.clear();
        Bytes f = frame(0, c.body);
        EXPECT_EQ(MeshGwProcessFrame(f.data(), f.size()), c.delivered ? 1 : 0);
        ASSERT_EQ(coreEvents.size(), c.delivered ? 1u : 0u);
        if (!c.delivered)
        {
            continue;
        }
        const CoreEvent &e = coreEvents[0];
        EXPECT_EQ(e.status, c.status);
        ASSERT_EQ(e.hasData, c.hasData);
        EXPECT_EQ(e.data, c.data);
        if (c.hasData && c.frameOffset >= 0)
        {
            EXPECT_EQ(e.pointer, f.data() + c.frameOffset);
        }
        if (c.hasData && c.frameOffset < 0)
        {
            EXPECT_TRUE(e.pointer < f.data() || e.pointer >= f.data() + f.size()) << "view is not a copy";
        }
    }
}

TEST_F(CoreEvents, ObjectTransferStartPrintsItsStatusFirst)
{
    StdoutCapture out;
    Bytes f = frame(0, core(0x801E, 0x1B));
    EXPECT_EQ(MeshGwProcessFrame(f.data(), f.size()), 1);
    EXPECT_EQ(out.text(), "\n status =1b lotCfm->status=1b\n");
    ASSERT_EQ(coreEvents.size(), 1u);
    EXPECT_FALSE(coreEvents[0].hasData);
}
