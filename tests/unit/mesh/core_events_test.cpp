// Core confirmations and indications as the gateway delivers them: the trace texts and the
// state that bring-up, discovery and association wait on.
#include "mesh_fixture.h"

#include "support/test_support.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

using meshtest::Bytes;
using meshtest::MeshEventTest;
using meshtest::putU16;
using meshtest::putU32;

namespace
{
struct NameCase
{
    const char *what;
    uint16_t id;
    uint16_t status;
    const char *expected; // the whole output must start with it
};

const NameCase kNameCases[] = {
    {"two blanks", 0x8001, 0, "\n>>    MESH_START_EVENT  Received Status : SUCCESS\n"},
    {"failure status text", 0x8001, 0xFFFF, "\n>>    MESH_START_EVENT  Received Status : FAILURE\n"},
    {"one blank", 0x8036, 0, "\n>>    MESH_DEVICE_RESET_EVENT Received Status : SUCCESS\n"},
    {"one blank rekeyed", 0x802B, 3, "\n>>    MESH_NETWORK_REKEYED_EVENT Received Status : "},
    {"three blanks", 0x8006, 0, "\n>>   MESH_REMOVE_NETWORK_EVENT  Received Status : SUCCESS\n"},
    {"tab for auth", 0x8027, 5, "\n>>\tMESH_AUTH_VERIFY_ENCR_IND  Received Status : "},
    {"generate key", 0x8028, 0, "\n>>\tMESH_GENERATE_KEY_EVENT Received Status: SUCCESS\n"},
    {"unnamed id", 0x8012, 0, ">>    Unknown Event   Event Code : 0x8012\n"},
    {"outside the range", 0x9000, 0, ">>    Unknown Event   Event Code : 0x9000\n"},
};

class CoreNameLine : public MeshEventTest, public ::testing::WithParamInterface<NameCase>
{
};

TEST_P(CoreNameLine, PrintsTheEventText)
{
    const NameCase &c = GetParam();
    std::string out = core(c.id, c.status);
    EXPECT_EQ(out.rfind(c.expected, 0), 0u) << c.what << ": " << out;
}

INSTANTIATE_TEST_SUITE_P(Texts, CoreNameLine, ::testing::ValuesIn(kNameCases),
                         [](const auto &testInfo) {
                             std::string n = testInfo.param.what;
                             for (char &ch : n)
                             {
                                 ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return n;
                         });

TEST(CoreEventDirect, UnknownIdsAnswerFailure)
{
    EXPECT_EQ(CoreEventHandler(0x7FFF, 0, nullptr), 0xFFFF);
    EXPECT_EQ(CoreEventHandler(0x803C, 0, nullptr), 0xFFFF);
    EXPECT_EQ(CoreEventHandler(0x8001, 0, nullptr), 0);
}

TEST_F(MeshEventTest, NetworkIdListAndPassPhraseConfirmationsRecordTheNetwork)
{
    std::string out = core(0x8007, 0, {2, 0x05, 0x0A});
    EXPECT_EQ(ble_meshNetIdCount(), 2);
    EXPECT_NE(out.find("      NumOfNetIds = 2\n  "), std::string::npos) << out;
    EXPECT_NE(out.find("    NetId[1] = a "), std::string::npos) << out;

    out = core(0x8005, 0, {0x03});
    EXPECT_EQ(ble_meshNetId(), 3);
    EXPECT_NE(out.find("      NW_ID : 0x3\n\n"), std::string::npos) << out;

    // A failed confirmation prints its status and changes nothing.
    core(0x8007, 0x200, {});
    core(0x8004, 0x200, {0x09});
    EXPECT_EQ(ble_meshNetIdCount(), 2);
    EXPECT_EQ(ble_meshNetId(), 3);
}

TEST_F(MeshEventTest, PayloadLinesOfInformationalConfirmations)
{
    EXPECT_NE(core(0x8009, 0, {0x01, 0x80}).find("      Dev_ID : 0x8001\n\n"), std::string::npos);
    Bytes uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_NE(core(0x800A, 0, uuid).find("[00112233-4455-6677-8899-aabbccddeeff]"), std::string::npos);
    // A payload shorter than its layout prints the name line only, and reads nothing past it.
    std::string out = core(0x800A, 0, {0x01, 0x02});
    EXPECT_EQ(out.find("UUID"), std::string::npos) << out;
}

TEST_F(MeshEventTest, FailedStartInquiryIgnoresItsIndications)
{
    core(0x800F, 0x0B);
    EXPECT_FALSE(ble_inquiryIsActive());
    Bytes id;
    putU32(id, 0x1234);
    id.insert(id.end(), 16, 0xAB);
    EXPECT_EQ(core(0x8040, 0, id), "");
    EXPECT_EQ(ble_inquiryEntry(0).deviceHash, 0u);

    core(0x800F, 0);
    EXPECT_TRUE(ble_inquiryIsActive());
    // The stop confirmation ends the inquiry whatever its status.
    core(0x8039, 0x0B);
    EXPECT_FALSE(ble_inquiryIsActive());
}

Bytes deviceIdIndication(uint32_t hash, uint8_t uuidByte)
{
    Bytes p;
    putU32(p, hash);
    for (int i = 0; i < 16; ++i)
    {
        p.push_back(static_cast<uint8_t>(uuidByte + i));
    }
    return p;
}

Bytes appearanceIndication(uint32_t hash, const char *name)
{
    Bytes p(name, name + 9);
    p.push_back(0x01);   // organisation
    putU16(p, 0x0203);   // value
    putU32(p, hash);
    return p;
}

TEST_F(MeshEventTest, AppearanceThenDeviceIdFillOneEntry)
{
    core(0x800F, 0);
    std::string out = core(0x8041, 0, appearanceIndication(0xCAFE, "Lamp-0001"));
    EXPECT_NE(out.find("Appearance [Org : 0x1, Value : 0x203, Dev Hash : 0xcafe, Name : Lamp-0001]"), std::string::npos)
        << out;
    out = core(0x8040, 0, deviceIdIndication(0xCAFE, 0x10));
    EXPECT_NE(out.find("      Dev Hash : 0xcafe, UUID [10111213-1415-1617-1819-1a1b1c1d1e1f]\n\n"), std::string::npos)
        << out;
    const InquiryEntry first = ble_inquiryEntry(0);
    EXPECT_EQ(first.deviceHash, 0xCAFEu);
    EXPECT_STREQ(first.name, "Lamp-0001");
    EXPECT_EQ(first.uuid[0], 0x10);
    EXPECT_EQ(first.uuid[15], 0x1F);
    EXPECT_EQ(ble_inquiryEntry(1).deviceHash, 0u);
}

TEST_F(MeshEventTest, FiftyFirstDeviceIsDropped)
{
    core(0x800F, 0);
    for (uint32_t h = 1; h <= kInquiryCapacity + 1; ++h)
    {
        core(0x8040, 0, deviceIdIndication(h, static_cast<uint8_t>(h)));
    }
    EXPECT_EQ(ble_inquiryEntry(kInquiryCapacity - 1).deviceHash, kInquiryCapacity);
    for (size_t i = 0; i < kInquiryCapacity; ++i)
    {
        EXPECT_NE(ble_inquiryEntry(i).deviceHash, kInquiryCapacity + 1);
    }
    // A device already in the table is still updated when the table is full.
    core(0x8041, 0, appearanceIndication(7, "Seventh.."));
    EXPECT_STREQ(ble_inquiryEntry(6).name, "Seventh..");
}

TEST_F(MeshEventTest, AssociationStatuses)
{
    struct
    {
        uint16_t status;
        uint8_t state;
    } const cases[] = {{0, 1}, {1, 1}, {2, 3}, {0x200, 3}};
    for (const auto &c : cases)
    {
        ble_resetAssociation();
        core(0x8011, c.status);
        EXPECT_EQ(ble_associationState(), c.state) << "status " << c.status;
    }

    core(0x8030, 0x0B, {0x04});
    EXPECT_EQ(ble_associationState(), 2);
    EXPECT_FALSE(ble_associationSucceeded());
    EXPECT_EQ(ble_meshNetId(), 0);

    ble_resetAssociation();
    core(0x8030, 0, {0x04});
    EXPECT_EQ(ble_associationState(), 2);
    EXPECT_TRUE(ble_associationSucceeded());
    EXPECT_EQ(ble_meshNetId(), 4);
}

TEST_F(MeshEventTest, ResetSignatureIsCopied)
{
    Bytes p = {0x00};
    putU16(p, 0x1234);
    for (uint8_t i = 1; i <= 8; ++i)
    {
        p.push_back(static_cast<uint8_t>(i * 0x11));
    }
    std::string out = core(0x803A, 0, p);
    EXPECT_NE(out.find(">>    Net ID 0x0 Device ID 0x1234\n"), std::string::npos) << out;
    EXPECT_NE(out.find(">>    Device Reset Sign [11 22 33 44 55 66 77 88]\n"), std::string::npos) << out;
    uint8_t signature[kResetSignatureSize];
    ble_copyResetSignature(signature);
    EXPECT_EQ(signature[0], 0x11);
    EXPECT_EQ(signature[7], 0x88);
}
} // namespace

namespace
{
// The handshake steps run on the reader thread from this handler; a failed indication must not
// advance the handshake, or a gateway that refused the daemon would still get its challenge.
TEST_F(MeshEventTest, OnlySuccessfulAuthenticationIndicationsReachTheHandshake)
{
    const struct
    {
        uint16_t id;
        size_t payload;   // what a successful one carries; zeros make each step stop early
        const char *step; // the trace the step prints first; empty: the step makes MeshGwSessionReady 1
    } steps[] = {{0x8024, 56, "\nhandleAuthChallenge"},
                 {0x8025, 16, "\nhandleAuthRandomInd"},
                 {0x8027, 0, ""},
                 // Last: on success it switches the link to encrypted.
                 {0x8026, 18, "\nhandleAuthEncrInd"}};
    for (uint16_t status : {uint16_t{11}, uint16_t{1}, uint16_t{0}})
    {
        for (const auto &s : steps)
        {
            MeshGwSetSessionReadyForTests(0);
            std::string out = core(s.id, status, Bytes(s.payload, 0));
            bool ran = *s.step != '\0' ? out.find(s.step) != std::string::npos : MeshGwSessionReady() == 1;
            EXPECT_EQ(ran, status == 0) << std::hex << "id 0x" << s.id << " status " << status << "\n" << out;
        }
    }
    MeshGwSetSessionReadyForTests(0);
    MeshGwResetForTests();
}

// Whether the thread is asleep (in a wait), as the kernel reports it.
bool threadSleeps(pid_t tid)
{
    const std::string stat = testsupport::readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(')'); // the name in parentheses may hold anything
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Bring-up waits for the session on its own thread; the handshake's last step, handled as the
// reader hands on its core event, wakes it long before its deadline. With no handshake the wait
// ends at the deadline, not ready.
TEST_F(MeshEventTest, AWaitForTheSessionEndsAsTheHandshakesLastStepIsHandled)
{
    MeshGwSetSessionReadyForTests(0);
    EXPECT_FALSE(ble_waitForSessionReady(1, 1));
    std::atomic<int> ready{-1};
    std::atomic<pid_t> waiter{0};
    std::thread bringUp(
        [&]
        {
            waiter = static_cast<pid_t>(syscall(SYS_gettid));
            ready = ble_waitForSessionReady(60, 1000) ? 1 : 0;
        });
    // The event comes once the wait sleeps, so that only a wake-up can end it early.
    EXPECT_TRUE(testsupport::waitFor([&] { return waiter.load() != 0 && threadSleeps(waiter.load()); }));
    core(kEvAuthVerifyEncr, 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return ready.load() != -1; })) << "the wait was not woken";
    bringUp.join();
    EXPECT_EQ(ready.load(), 1);
    MeshGwSetSessionReadyForTests(0);
    MeshGwResetForTests();
}
} // namespace
