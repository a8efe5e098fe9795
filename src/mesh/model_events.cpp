// Every model event the gateway relays: a trace for each, and the three kinds of reply the
// light, power and association operations wait for, filed in the reply tables. The waits for
// them live here too: the reader wakes them as it files a reply.
#include "mesh/mesh.h"

#include "mesh/internal.h"

#include "platform/timescale.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>

std::mutex replyLock;
uint32_t powerReplyNum = 0;
uint8_t infoReplyNum = 0;
PowerReply powerReplyTable[kPowerReplyCapacity] = {};
InfoReply infoReplyTable[kInfoReplyCapacity] = {};

namespace
{
// Every waiting operation sleeps here until the reader has filed a reply; each checks its own
// condition under replyLock, so one wake serves whoever waits for what. Never destroyed: the
// reader thread, never joined, may still wake it while exit() runs the static destructors.
std::condition_variable &replyStored = *new std::condition_variable;

// The light answers since the last clear: one entry per light, in the order the lights first
// answered, each holding that light's latest answer. The first answer of all is kept apart as
// well: the set operations go by it, whichever light sent it.
LightReply lightReplies[kLightReplyCapacity] = {};
size_t lightReplyNum = 0;
LightReply firstLight = {};
bool heardFirstLight = false;

// The entry of source, or lightReplyNum when the light has not answered. replyLock held.
size_t lightIndexOf(uint16_t source)
{
    size_t i = 0;
    while (i < lightReplyNum && lightReplies[i].sourceId != source)
    {
        ++i;
    }
    return i;
}

template <class Done> bool waitUntil(int pauses, long pauseMs, Done done)
{
    // The deadline is the sum of the pauses the looks used to take. Scaled before the lock:
    // reading the scale may log.
    const long ms = static_cast<long>(pauses) * ble_scaledMs(pauseMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(replyLock);
    return replyStored.wait_until(lock, deadline, done);
}
} // namespace

void ble_clearPowerReplies()
{
    std::lock_guard<std::mutex> lock(replyLock);
    powerReplyNum = 0;
    memset(powerReplyTable, 0, sizeof powerReplyTable);
}

void ble_clearLightReplies()
{
    std::lock_guard<std::mutex> lock(replyLock);
    // Only as far as the table was filled: a clear comes before every light request.
    memset(lightReplies, 0, lightReplyNum * sizeof lightReplies[0]);
    lightReplyNum = 0;
    firstLight = {};
    heardFirstLight = false;
}

// Config info has its own counter, so this clear does not disturb a power or light wait.
void ble_clearInfoReplies()
{
    std::lock_guard<std::mutex> lock(replyLock);
    infoReplyNum = 0;
    memset(infoReplyTable, 0, sizeof infoReplyTable);
}

void ble_restartInfoReplies()
{
    std::lock_guard<std::mutex> lock(replyLock);
    infoReplyNum = 0;
}

uint32_t ble_powerReplyCount()
{
    std::lock_guard<std::mutex> lock(replyLock);
    return powerReplyNum;
}

size_t ble_lightReplyCount()
{
    std::lock_guard<std::mutex> lock(replyLock);
    return lightReplyNum;
}

uint8_t ble_infoReplyCount()
{
    std::lock_guard<std::mutex> lock(replyLock);
    return infoReplyNum;
}

bool ble_firstPowerReply(PowerReply *out)
{
    std::lock_guard<std::mutex> lock(replyLock);
    if (powerReplyNum == 0)
    {
        return false;
    }
    *out = powerReplyTable[0];
    return true;
}

bool ble_firstLightReply(LightReply *out)
{
    std::lock_guard<std::mutex> lock(replyLock);
    if (!heardFirstLight)
    {
        return false;
    }
    *out = firstLight;
    return true;
}

bool ble_lightReplyOf(uint16_t deviceId, LightReply *out)
{
    std::lock_guard<std::mutex> lock(replyLock);
    size_t i = lightIndexOf(deviceId);
    if (i == lightReplyNum)
    {
        return false;
    }
    *out = lightReplies[i];
    return true;
}

PowerReply ble_powerReplyEntry(size_t index)
{
    std::lock_guard<std::mutex> lock(replyLock);
    return powerReplyTable[index];
}

InfoReply ble_infoReplyEntry(size_t index)
{
    std::lock_guard<std::mutex> lock(replyLock);
    return infoReplyTable[index];
}

bool ble_waitForPowerReply(int pauses, long pauseMs)
{
    return waitUntil(pauses, pauseMs, [] { return powerReplyNum >= 1; });
}

bool ble_waitForInfoReply(int pauses, long pauseMs)
{
    return waitUntil(pauses, pauseMs, [] { return infoReplyNum == 1; });
}

uint8_t ble_waitForAssociationResponse(int pauses, long pauseMs)
{
    waitUntil(pauses, pauseMs, [] { return assocState.load() != 0; });
    return assocState.load();
}

bool ble_waitForAssociationComplete(int pauses, long pauseMs)
{
    return waitUntil(pauses, pauseMs, [] { return assocState.load() == 2; });
}

bool ble_waitForSessionReady(int pauses, long pauseMs)
{
    return waitUntil(pauses, pauseMs, [] { return MeshGwSessionReady() == 1; });
}

bool ble_waitForNetworkIdList(int pauses, long pauseMs)
{
    return waitUntil(pauses, pauseMs, [] { return networkIdListHeard.load(); });
}

void ble_wakeReplyWaiters()
{
    {
        std::lock_guard<std::mutex> lock(replyLock);
    }
    replyStored.notify_all();
}

bool ble_waitForLights(size_t lights, int pauses, long pauseMs)
{
    return waitUntil(pauses, pauseMs, [lights] { return lightReplyNum >= lights; });
}

bool ble_waitForLightOf(uint16_t deviceId, int pauses, long pauseMs)
{
    return waitUntil(pauses, pauseMs, [deviceId] { return lightIndexOf(deviceId) < lightReplyNum; });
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

// The length is printed as reported even when the byte pointer is null; the brackets then stay
// empty.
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
    // Null fields count as zero, and the reported count is capped at kModelMaxFields so that the
    // loop stays inside the field array.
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

// Stores call this before they take a slot, so a reply from 0xFFFF neither advances the counter
// nor uses up an entry.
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
void printFiled(const char *what, size_t index, bool stored, uint16_t source)
{
    if (stored)
    {
        printf("\nreplyNum = %zu, %s of 0x%x saved successfully.\n", index, what, source);
    }
    else
    {
        printf("\nreplyNum = %zu, reply table full, %s of 0x%x not saved.\n", index, what, source);
    }
}

void storePowerReply(const ModelMessageInfo *info, const PowerStateFields &f)
{
    if (!sourceIsSet(info))
    {
        return;
    }
    size_t index;
    bool stored;
    {
        std::lock_guard<std::mutex> lock(replyLock);
        index = powerReplyNum;
        // Counts on past the table (only entry 0 is ever read) but never wraps back into it.
        if (powerReplyNum != UINT32_MAX)
        {
            ++powerReplyNum;
        }
        stored = index < kPowerReplyCapacity;
        if (stored)
        {
            powerReplyTable[index] = PowerReply{info->sourceId, f.powerState};
        }
    }
    printFiled("device info", index, stored, info->sourceId);
}

// A light that answers again (a report of its own on top of the answer) keeps its one entry,
// now with its latest state, so the table has room for every light there is.
void storeLightReply(const ModelMessageInfo *info, const LightStateFields &f)
{
    if (!sourceIsSet(info))
    {
        return;
    }
    const LightReply reply{info->sourceId, f.powerState, f.level, f.red, f.green, f.blue, f.colorTemp};
    size_t index;
    bool stored;
    {
        std::lock_guard<std::mutex> lock(replyLock);
        if (!heardFirstLight)
        {
            firstLight = reply;
            heardFirstLight = true;
        }
        index = lightIndexOf(reply.sourceId);
        stored = index < kLightReplyCapacity;
        if (stored)
        {
            lightReplies[index] = reply;
            lightReplyNum = index == lightReplyNum ? lightReplyNum + 1 : lightReplyNum;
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
    size_t index;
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
    // Handled ahead of the name lookup, so the status event does not depend on having a name
    // there.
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
        // Starts zeroed so that an event without fields still gets a full trace line, with zeros
        // for its values.
        PowerStateFields f{};
        if (info->fields != nullptr)
        {
            f = *static_cast<const PowerStateFields *>(info->fields);
        }
        printPowerFields(info, f);
        // Both conditions guard the waiters: an unacknowledged state or an event without fields
        // must not raise the count and pass for the awaited reply.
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
        // Without this check the zeroed fields would be filed as a real, empty answer and counted.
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
    // Whoever waits for a reply goes on once its trace lines are out.
    replyStored.notify_all();
    return result;
}
