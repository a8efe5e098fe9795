// Every model event the gateway relays: a trace for each, and the three kinds of reply the
// light, power and association operations wait for, filed in the reply tables.
#include "mesh/mesh.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

std::mutex replyLock;
uint8_t replyNum = 0;
uint8_t infoReplyNum = 0;
PowerReply powerReplyTable[kPowerReplyCapacity] = {};
LightReply lightReplyTable[kLightReplyCapacity] = {};
InfoReply infoReplyTable[kInfoReplyCapacity] = {};

void ble_clearPowerReplies()
{
    std::lock_guard<std::mutex> lock(replyLock);
    replyNum = 0;
    memset(powerReplyTable, 0, sizeof powerReplyTable);
}

void ble_clearLightReplies()
{
    std::lock_guard<std::mutex> lock(replyLock);
    replyNum = 0;
    memset(lightReplyTable, 0, sizeof lightReplyTable);
}

void ble_clearInfoReplies()
{
    std::lock_guard<std::mutex> lock(replyLock);
    infoReplyNum = 0;
    memset(infoReplyTable, 0, sizeof infoReplyTable);
}

uint8_t ble_replyCount()
{
    std::lock_guard<std::mutex> lock(replyLock);
    return replyNum;
}

uint8_t ble_infoReplyCount()
{
    std::lock_guard<std::mutex> lock(replyLock);
    return infoReplyNum;
}

namespace
{
// Chatter that devices send all the time; without meta data it is not worth a trace.
bool ignoredWithoutMeta(uint16_t code)
{
    switch (code)
    {
    case 0x0000: // WATCHDOG_MESSAGE
    case 0x0043: // MESH_ASSET_ANNOUNCE
    case 0x0046: // MESH_TRACKER_REPORT
    case 0x0070: // DATA_STREAM_FLUSH
    case 0x0071: // DATA_STREAM_SEND
    case 0x0072: // DATA_STREAM_RECEIVED
    case 0x0073: // DATA_BLOCK_SEND
    case 0x007F: // MESH_TIME_BROADCAST
    case 0xEF01: // MESH_TUNING_PROBE
        return true;
    default:
        return false;
    }
}

void printAddressing(const ModelMessageInfo *info)
{
    printf(">>    NW_ID : 0x%x,  SRC_ID : 0x%x, DST_ID : 0x%x", info->networkId, info->sourceId, info->destinationId);
}

void printPowerFields(const ModelMessageInfo *info, const PowerStateFields &f)
{
    printAddressing(info);
    printf(",  P : %x,  Tid : 0x%x\n", f.powerState, f.tid);
}

void printLightFields(const ModelMessageInfo *info, const LightStateFields &f)
{
    printAddressing(info);
    printf(", P : %x,  L : %x,  R : %x,  G : %x,  B : %x,  CD : %x,  S : %x,  Tid : %x\n", f.powerState, f.level, f.red,
           f.green, f.blue, f.colorTemp, f.supports, f.tid);
}

void printConfigInfoFields(const ModelMessageInfo *info, const ConfigInfoFields &f)
{
    printAddressing(info);
    printf(" , Info : %x, InfoLen : %x, Information : [", f.infoType, f.length);
    for (size_t i = 0; f.info != nullptr && i < f.length; ++i)
    {
        printf("%x ", f.info[i]);
    }
    printf("], Tid : %x\n", f.tid);
}

void printGenericFields(const ModelMessageInfo *info, const ModelGenericFields *f)
{
    printAddressing(info);
    size_t count = f != nullptr ? std::min<size_t>(f->count, kModelMaxFields) : 0;
    for (size_t i = 0; i < count; ++i)
    {
        const ModelField &field = f->field[i];
        const char *label = field.label != nullptr ? field.label : "?";
        if (field.kind == kFieldBytes)
        {
            printf(",  %s : [", label);
            for (size_t b = 0; field.bytes != nullptr && b < field.byteCount; ++b)
            {
                printf("%x ", field.bytes[b]);
            }
            printf("]");
        }
        else
        {
            printf(",  %s : 0x%x", label, field.value);
        }
    }
    printf("\n");
}

void printModelStatus(const ModelMessageInfo *info)
{
    printf(">>    MESH_MODEL_CFM_INFO_T  EVENT Received \n");
    if (info->fields == nullptr)
    {
        return;
    }
    const ModelStatus rec = MeshGwReadModelStatus(info->fields);
    printf("      Model Request : 0x%x, Status : 0x%x, NW_ID : 0x%x,  Dst_Dev_ID : 0x%x, Tid : 0x%x\n", rec.requestId,
           rec.status, rec.networkId, rec.destination, rec.tid);
}

bool sourceIsSet(const ModelMessageInfo *info)
{
    if (info->sourceId == kNoDeviceId)
    {
        printf("Remote Device ID is not Set\n");
        return false;
    }
    return true;
}

// A reply that finds its table full is dropped; its line must not claim otherwise.
void printFiled(const char *what, uint8_t index, bool stored, uint16_t source)
{
    if (stored)
    {
        printf("\nreplyNum = %d, %s of 0x%x saved successfully.\n", index, what, source);
    }
    else
    {
        printf("\nreplyNum = %d, reply table full, %s of 0x%x not saved.\n", index, what, source);
    }
}

void storePowerReply(const ModelMessageInfo *info, const PowerStateFields &f)
{
    if (!sourceIsSet(info))
    {
        return;
    }
    uint8_t index;
    bool stored;
    {
        std::lock_guard<std::mutex> lock(replyLock);
        index = replyNum++;
        stored = index < kPowerReplyCapacity;
        if (stored)
        {
            powerReplyTable[index] = PowerReply{info->sourceId, f.powerState};
        }
    }
    printFiled("device info", index, stored, info->sourceId);
}

void storeLightReply(const ModelMessageInfo *info, const LightStateFields &f)
{
    if (!sourceIsSet(info))
    {
        return;
    }
    uint8_t index;
    bool stored;
    {
        std::lock_guard<std::mutex> lock(replyLock);
        index = replyNum++;
        stored = index < kLightReplyCapacity;
        if (stored)
        {
            lightReplyTable[index] =
                LightReply{info->sourceId, f.powerState, f.level, f.red, f.green, f.blue, f.colorTemp};
        }
    }
    printFiled("device info", index, stored, info->sourceId);
}

void storeInfoReply(const ModelMessageInfo *info, const ConfigInfoFields &f)
{
    if (!sourceIsSet(info))
    {
        return;
    }
    uint8_t index;
    bool stored;
    {
        std::lock_guard<std::mutex> lock(replyLock);
        index = infoReplyNum++;
        stored = index < kInfoReplyCapacity;
        if (stored)
        {
            InfoReply &entry = infoReplyTable[index];
            entry.sourceId = info->sourceId;
            entry.infoType = f.infoType;
            entry.infoLength = f.length;
            memset(entry.info, 0, sizeof entry.info);
            if (f.info != nullptr)
            {
                memcpy(entry.info, f.info, f.length);
            }
        }
    }
    printFiled("config info", index, stored, info->sourceId);
}

int handleEvent(uint16_t code, const ModelMessageInfo *info)
{
    if (code == kModelStatusEvent)
    {
        printModelStatus(info);
        return 0;
    }
    const char *name = MeshGwModelMessageName(code);
    if (name == nullptr)
    {
        printf(">>    Model Event 0x%x NOT recognised!!\n", code);
        return kGwFailure;
    }
    switch (code)
    {
    case kMsgPowerState:
    case kMsgPowerStateNoAck:
    {
        // Only the acknowledged state has the wider name line.
        printf(code == kMsgPowerState ? ">>    %s  Received \n" : ">>    %s Received \n", name);
        PowerStateFields f{};
        if (info->fields != nullptr)
        {
            f = *static_cast<const PowerStateFields *>(info->fields);
        }
        printPowerFields(info, f);
        if (code == kMsgPowerState && info->fields != nullptr)
        {
            storePowerReply(info, f);
        }
        return 0;
    }
    case kMsgLightState:
    case kMsgLightStateNoAck:
    {
        printf(code == kMsgLightState ? ">>    %s  Received \n" : ">>    %s Received \n", name);
        LightStateFields f{};
        if (info->fields != nullptr)
        {
            f = *static_cast<const LightStateFields *>(info->fields);
        }
        printLightFields(info, f);
        if (code == kMsgLightState && info->fields != nullptr)
        {
            storeLightReply(info, f);
        }
        return 0;
    }
    case kMsgConfigInfo:
    {
        printf(">>    %s Received \n", name);
        ConfigInfoFields f{};
        if (info->fields != nullptr)
        {
            f = *static_cast<const ConfigInfoFields *>(info->fields);
        }
        printConfigInfoFields(info, f);
        if (info->fields != nullptr)
        {
            storeInfoReply(info, f);
        }
        return 0;
    }
    default:
        printf(">>    %s Received \n", name);
        printGenericFields(info, static_cast<const ModelGenericFields *>(info->fields));
        return 0;
    }
}
} // namespace

int ModelEventHandler(uint16_t code, const ModelMessageInfo *info, uint32_t, int)
{
    if (info == nullptr)
    {
        return kGwFailure;
    }
    if (info->meta == nullptr && ignoredWithoutMeta(code))
    {
        return 0;
    }
    printf("\n>>    Message SeqNo=0x%x, ", info->sequenceNumber);
    if (info->meta != nullptr)
    {
        printf("TTL=0x%x, RSSI=%d\r\n", info->meta->ttl, info->meta->rssi);
    }
    else
    {
        printf("\n");
    }
    int result = handleEvent(code, info);
    fflush(stdout);
    return result;
}
