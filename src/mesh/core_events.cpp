// The gateway's core confirmations and indications: a trace for each, and the few flags,
// counters and tables that bring-up, discovery and association wait on.
#include "mesh/mesh.h"

#include "mesh/internal.h"

#include <cstdio>
#include <cstring>

std::atomic<uint8_t> meshNetIdCount{0};
std::atomic<uint8_t> meshNetId{0};
std::atomic<uint8_t> inquiryActive{0};
InquiryEntry inquiryTable[kInquiryCapacity] = {};
std::atomic<uint8_t> assocState{0};
std::atomic<bool> networkIdListHeard{false};
std::atomic<uint8_t> assocSucceeded{0};
std::atomic<uint8_t> resetSignature[kResetSignatureSize] = {};

uint8_t ble_meshNetIdCount() { return meshNetIdCount.load(); }
uint8_t ble_meshNetId() { return meshNetId.load(); }

bool ble_inquiryIsActive() { return inquiryActive.load() == 1; }

void ble_resetInquiry()
{
    inquiryActive.store(0);
    std::lock_guard<std::mutex> hold(replyLock);
    memset(inquiryTable, 0, sizeof inquiryTable);
}

void ble_endInquiry() { inquiryActive.store(0); }

InquiryEntry ble_inquiryEntry(size_t index)
{
    std::lock_guard<std::mutex> hold(replyLock);
    return inquiryTable[index];
}

void ble_resetAssociation()
{
    assocState.store(0);
    assocSucceeded.store(0);
}

uint8_t ble_associationState() { return assocState.load(); }
bool ble_associationSucceeded() { return assocSucceeded.load() == 1; }

void ble_clearResetSignature()
{
    for (auto &byte : resetSignature)
    {
        byte.store(0);
    }
}

void ble_copyResetSignature(uint8_t out[kResetSignatureSize])
{
    for (size_t i = 0; i < kResetSignatureSize; ++i)
    {
        out[i] = resetSignature[i].load();
    }
}

namespace
{
constexpr uint16_t kStatusSuccess = 0;
constexpr uint16_t kStatusInProgress = 1;

// The payload part of a view, read only within its bounds.
struct Payload
{
    const uint8_t *bytes = nullptr;
    size_t length = 0;

    bool has(size_t n) const { return bytes != nullptr && length >= n; }
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)); }
    uint32_t u32(size_t at) const
    {
        return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
               (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
    }
};

Payload payloadOf(uint16_t id, const EventData *data)
{
    Payload p;
    if (data == nullptr || data->data == nullptr)
    {
        return p;
    }
    size_t offset = MeshGwCoreEventPayloadOffset(id);
    if (data->length < offset)
    {
        return p;
    }
    p.bytes = data->data + offset;
    p.length = data->length - offset;
    return p;
}

// Events whose name line has one blank before "Received".
bool nameLineHasOneBlank(uint16_t id)
{
    switch (id)
    {
    case kEvDeviceReset:
    case kEvExtendOpcode:
    case kEvExtensionSendData:
    case kEvResetSignature:
    case kEvKeyIvStatus:
    case kEvNetworkRekeyed:
    case kEvSetMapPktRptCnt:
        return true;
    default:
        return false;
    }
}

void printNameLine(uint16_t id, const char *name, uint16_t status)
{
    const char *text = MeshGwResultName(status);
    if (id == kEvGenerateKey)
    {
        printf("\n>>\tMESH_GENERATE_KEY_EVENT Received Status: %s\n", text);
    }
    else if (id >= kEvAuthCfm && id <= kEvAuthVerifyEncr)
    {
        printf("\n>>\t%s  Received Status : %s\n", name, text);
    }
    else if (id == kEvRemoveNetwork)
    {
        printf("\n>>   %s  Received Status : %s\n", name, text);
    }
    else if (nameLineHasOneBlank(id))
    {
        printf("\n>>    %s Received Status : %s\n", name, text);
    }
    else
    {
        printf("\n>>    %s  Received Status : %s\n", name, text);
    }
}

void printUuid(const char *label, const uint8_t *u)
{
    printf("      %s [%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x]\n\n", label, u[0], u[1],
           u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

void storeNetworkId(const Payload &p)
{
    if (p.has(1))
    {
        printf("      NW_ID : 0x%x\n\n", p.bytes[0]);
        meshNetId.store(p.bytes[0]);
    }
}

void handleNetworkIdList(const Payload &p)
{
    if (!p.has(1))
    {
        return;
    }
    uint8_t count = p.bytes[0];
    meshNetIdCount.store(count);
    printf("      NumOfNetIds = %d\n  ", count);
    for (size_t i = 0; i < count && i + 1 < p.length; ++i)
    {
        printf("    NetId[%d] = %x ", static_cast<int>(i), p.bytes[i + 1]);
    }
    printf("\n");
}

void handleResetSignature(const Payload &p)
{
    if (!p.has(11))
    {
        return;
    }
    const uint8_t *s = p.bytes + 3;
    printf(">>    Net ID 0x%x Device ID 0x%x\n", p.bytes[0], p.u16(1));
    printf(">>    Device Reset Sign [%02x %02x %02x %02x %02x %02x %02x %02x]\n", s[0], s[1], s[2], s[3], s[4], s[5],
           s[6], s[7]);
    for (size_t i = 0; i < kResetSignatureSize; ++i)
    {
        resetSignature[i].store(s[i]);
    }
}

// The payload lines of the confirmations the daemon does not act on but can receive.
void printInformationalPayload(uint16_t id, const Payload &p)
{
    switch (id)
    {
    case kEvGetDeviceId:
        if (p.has(2))
        {
            printf("      Dev_ID : 0x%x\n\n", p.u16(0));
        }
        break;
    case kEvGetDeviceUuid:
        if (p.has(16))
        {
            printUuid("UUID", p.bytes);
        }
        break;
    case kEvGetTransmitState:
        if (p.has(9))
        {
            printf("      Bearer Relay Active : 0x%x\n", p.u16(0));
            printf("      Bearer Enabled : 0x%x\n", p.u16(2));
            printf("      Bearer Promiscuous : 0x%x\n", p.u16(4));
            printf("      Relay NW_ID : 0x%x\n", p.bytes[6]);
            printf("      Relay Enable : 0x%x\n", p.bytes[7]);
            printf("      MAP Relay Enable : 0x%x\n\n", p.bytes[8]);
        }
        break;
    case kEvFindMeshId:
    case kEvFindNetId:
        if (p.has(17))
        {
            printf("      NW_ID : 0x%x\n", p.bytes[0]);
            printUuid("Mesh ID", p.bytes + 1);
        }
        break;
    case kEvBlacklistDeviceState:
        if (p.has(7))
        {
            printf("      Device State : 0x%x\n", p.u32(0));
            printf("      Dev_ID : 0x%x\n", p.u16(4));
            printf("      NW_ID : 0x%x\n\n", p.bytes[6]);
        }
        break;
    case kEvBlacklistedDeviceReset:
        if (p.has(3))
        {
            printf("      Dev_ID : 0x%x\n", p.u16(0));
            printf("      NW_ID : 0x%x\n\n", p.bytes[2]);
        }
        break;
    case kEvNetworkRekeyed:
        if (p.has(1))
        {
            printf("      NW_ID : 0x%x\n\n", p.bytes[0]);
        }
        break;
    default:
        // Key generation and session key confirmations carry key material: the name line
        // only. The rest have no payload the daemon knows.
        break;
    }
}

void handOnToHandshake(uint16_t id, const EventData *data)
{
    const uint8_t *record = data != nullptr ? data->data : nullptr;
    size_t length = data != nullptr && data->data != nullptr ? data->length : 0;
    switch (id)
    {
    case kEvAuthCfm:
        handleAuthChallenge(record, length);
        break;
    case kEvAuthRandom:
        handleAuthRandomInd(record, length);
        break;
    case kEvAuthEncrStart:
        handleAuthEncrInd(record, length);
        break;
    default:
        MeshGwAuthFinish();
        break;
    }
}

int printUnknown(uint16_t id)
{
    printf(">>    Unknown Event   Event Code : 0x%x\n", id);
    fflush(stdout);
    return kGwFailure;
}

void handleInquiryIndication(uint16_t id, const char *name, uint16_t status, const EventData *data)
{
    // Indications outside an inquiry are stale: drop them without a trace.
    if (inquiryActive.load() != 1)
    {
        return;
    }
    printNameLine(id, name, status);
    Payload p = payloadOf(id, data);
    if (status != kStatusSuccess)
    {
        return;
    }
    if (id == kEvInquiryDeviceId)
    {
        if (!p.has(20))
        {
            return;
        }
        const uint8_t *u = p.bytes + 4;
        printf("      Dev Hash : 0x%x, UUID "
               "[%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x]\n\n",
               p.u32(0), u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
               u[15]);
    }
    else
    {
        if (!p.has(16))
        {
            return;
        }
        const uint8_t *n = p.bytes;
        printf("      Appearance [Org : 0x%x, Value : 0x%x, Dev Hash : 0x%x, Name : %c%c%c%c%c%c%c%c%c]\n\n", p.bytes[9],
               p.u16(10), p.u32(12), n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8]);
    }
    ble_storeInquiryEvent(id, data);
}
} // namespace

void ble_storeInquiryEvent(uint16_t id, const EventData *data)
{
    Payload p = payloadOf(id, data);
    uint32_t hash = 0;
    if (id == kEvInquiryDeviceId && p.has(20))
    {
        hash = p.u32(0);
    }
    else if (id == kEvInquiryAppearance && p.has(16))
    {
        hash = p.u32(12);
    }
    else
    {
        return;
    }
    // A zero hash would look like a free entry and be overwritten by the next device.
    if (hash == 0)
    {
        return;
    }
    std::lock_guard<std::mutex> hold(replyLock);
    InquiryEntry *entry = nullptr;
    for (auto &candidate : inquiryTable)
    {
        if (candidate.deviceHash == 0)
        {
            candidate.deviceHash = hash;
            entry = &candidate;
            break;
        }
        if (candidate.deviceHash == hash)
        {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr)
    {
        return;
    }
    if (id == kEvInquiryDeviceId)
    {
        memcpy(entry->uuid, p.bytes + 4, sizeof entry->uuid);
    }
    else
    {
        memcpy(entry->name, p.bytes, kInquiryNameLength);
        entry->name[kInquiryNameLength] = '\0';
    }
}

int CoreEventHandler(uint16_t primitiveId, uint16_t status, const EventData *data)
{
    const char *name = MeshGwCoreEventName(primitiveId);
    if (primitiveId < kFirstCoreEvent || primitiveId > kLastCoreEvent || name == nullptr)
    {
        return printUnknown(primitiveId);
    }
    if (primitiveId == kEvInquiryDeviceId || primitiveId == kEvInquiryAppearance)
    {
        handleInquiryIndication(primitiveId, name, status, data);
        fflush(stdout);
        return 0;
    }

    printNameLine(primitiveId, name, status);
    bool ok = status == kStatusSuccess;
    Payload p = payloadOf(primitiveId, data);
    switch (primitiveId)
    {
    case kEvSetNetworkKey:
    case kEvSetPassPhrase:
    case kEvAssocComplete:
        if (ok)
        {
            storeNetworkId(p);
        }
        break;
    case kEvNetworkIdList:
        if (ok)
        {
            handleNetworkIdList(p);
        }
        networkIdListHeard.store(true);
        break;
    case kEvStartInquiry:
        if (ok)
        {
            inquiryActive.store(1);
        }
        break;
    case kEvStopInquiry:
        inquiryActive.store(0);
        break;
    case kEvSendAssocResponse:
        assocState.store(status == kStatusSuccess || status == kStatusInProgress ? 1 : 3);
        break;
    case kEvSendAssocComplete:
        if (ok)
        {
            storeNetworkId(p);
            assocSucceeded.store(1);
        }
        assocState.store(2);
        break;
    case kEvAuthCfm:
    case kEvAuthRandom:
    case kEvAuthEncrStart:
    case kEvAuthVerifyEncr:
        if (ok)
        {
            fflush(stdout);
            handOnToHandshake(primitiveId, data);
        }
        break;
    case kEvResetSignature:
        if (ok)
        {
            handleResetSignature(p);
        }
        break;
    default:
        if (ok)
        {
            printInformationalPayload(primitiveId, p);
        }
        break;
    }
    fflush(stdout);
    // Whoever waits for this event goes on once its trace lines are out.
    ble_wakeReplyWaiters();
    return 0;
}
