// The blocking light and power operations: one acknowledged model request, then a wait that the
// gateway reader ends as it files the answer. Each wait's deadline is what its looks and pauses
// used to add up to, so a light that answers within it gives the same outcome, only sooner.
#include "mesh/mesh.h"

#include "mesh/internal.h"

#include "platform/log.h"

std::atomic<uint8_t> meshSupport{0};
std::atomic<uint16_t> localDeviceId{0};
std::mutex meshOpLock;
std::atomic<uint8_t> meshTid{0};

uint8_t ble_meshSupport() { return meshSupport.load(); }
uint8_t ble_nextTid() { return meshTid.fetch_add(1); }

namespace
{
// The power operation's own lock: it clears and reads only the power replies, which no light
// query touches, so it needs no meshOpLock, only to be one at a time (the scan thread's
// association switches the new light off while a handler may switch another).
std::mutex powerOpLock;

constexpr uint8_t kNetworkId = 0;
constexpr uint8_t kRepeatCount = 5;
constexpr uint8_t kAcknowledged = 1;
constexpr uint16_t kColorDuration = 0;
constexpr uint16_t kColorTempDuration = 1;
constexpr uint8_t kLevelOfSilentDevice = 127;

constexpr int kPowerPolls = 60;
constexpr long kPowerPollMs = 50;
constexpr int kLightPolls = 3;
constexpr long kLightPollMs = 1000;
constexpr int kStateQueryPolls = 2;
constexpr int kGetStatePolls = 4;

// The level a colour change keeps: what the device reports, 127 when it stays silent.
uint8_t currentLevel(uint16_t deviceId)
{
    ble_waitForLights(1, kStateQueryPolls, kLightPollMs);
    LightReply reply;
    return ble_firstLightReply(&reply) && reply.sourceId == deviceId ? reply.level : kLevelOfSilentDevice;
}
} // namespace

// Any int comes from the request as it is; 64 bits hold (INT_MAX + 8) * 255, and the division
// truncates toward zero there as it does in int. Only the low 8 bits are sent.
uint8_t ble_levelFromPercent(int percent)
{
    int64_t level = (static_cast<int64_t>(percent) + 8) * 255 / 108;
    return static_cast<uint8_t>(static_cast<uint64_t>(level) & 0xFFu);
}

int ble_setPowerState(uint16_t deviceId, int state)
{
    std::lock_guard<std::mutex> one(powerOpLock);
    ble_clearPowerReplies();
    uint8_t wire = static_cast<uint8_t>(state);
    if (MeshGwPowerSetState(kNetworkId, deviceId, kRepeatCount, wire, ble_nextTid(), kAcknowledged) != kModelSent)
    {
        BLE_LOG("<<    Set Power State  failed\n");
        return 1;
    }
    ble_waitForPowerReply(kPowerPolls, kPowerPollMs);
    PowerReply reply;
    if (ble_firstPowerReply(&reply) && reply.sourceId == deviceId && reply.powerState == static_cast<uint32_t>(state))
    {
        return 0;
    }
    BLE_LOG("Fail to set ble_%d %s", deviceId, state != 0 ? "on" : "off");
    return 1;
}

int ble_getPowerState(uint16_t deviceId)
{
    if (MeshGwPowerGetState(kNetworkId, deviceId, kRepeatCount, ble_nextTid()) != kModelSent)
    {
        BLE_LOG("<<    Get Power State  failed\n");
    }
    return 0;
}

int ble_getLightState(uint16_t deviceId)
{
    if (deviceId == kNoDeviceId)
    {
        BLE_LOG("Remote Device ID is not Set\n");
        return 1;
    }
    MeshGwLightGetState(kNetworkId, deviceId, kRepeatCount, ble_nextTid());
    return 0;
}

int ble_queryLightState(uint16_t deviceId)
{
    ble_clearLightReplies();
    if (ble_getLightState(deviceId) != 0)
    {
        return 1;
    }
    // Another light reporting meanwhile does not end the wait: this light's answer is wanted.
    ble_waitForLightOf(deviceId, kGetStatePolls, kLightPollMs);
    return 0;
}

int ble_getAllLightState(int expected)
{
    if (meshSupport.load() == 0)
    {
        return 0;
    }
    ble_clearLightReplies();
    if (MeshGwLightGetState(kNetworkId, kAllDevicesId, kRepeatCount, ble_nextTid()) != kModelSent)
    {
        BLE_LOG("Failed to get light state.");
        return 1;
    }
    ble_waitForLights(expected > 0 ? static_cast<size_t>(expected) : 0, kLightPolls, kLightPollMs);
    return 0;
}

int ble_setLightLevel(uint16_t deviceId, int percent)
{
    uint8_t level = ble_levelFromPercent(percent);
    ble_clearLightReplies();
    if (MeshGwLightSetLevel(kNetworkId, deviceId, kRepeatCount, level, ble_nextTid(), kAcknowledged) != kModelSent)
    {
        BLE_LOG("<<    Set Light Level  failed\n");
        return 1;
    }
    ble_waitForLights(1, kLightPolls, kLightPollMs);
    LightReply reply;
    return ble_firstLightReply(&reply) && reply.sourceId == deviceId && reply.level == level ? 0 : 1;
}

int ble_setLightColorTemp(uint16_t deviceId, int colorTemp)
{
    ble_clearLightReplies();
    if (MeshGwLightSetColorTemp(kNetworkId, deviceId, kRepeatCount, static_cast<uint16_t>(colorTemp),
                                kColorTempDuration, ble_nextTid()) != kModelSent)
    {
        BLE_LOG("<<    Set Light color temperature  failed\n");
        return 1;
    }
    ble_waitForLights(1, kLightPolls, kLightPollMs);
    LightReply reply;
    // Compared with the value passed, not the 16 bits sent: a value above 0xFFFF never matches.
    return ble_firstLightReply(&reply) && reply.sourceId == deviceId && static_cast<int>(reply.colorTemp) == colorTemp
               ? 0
               : 1;
}

int ble_setLightColor(uint16_t deviceId, int color, int percent)
{
    bool keepLevel = percent == -1;
    uint8_t level;
    if (keepLevel)
    {
        ble_clearLightReplies();
        if (ble_getLightState(deviceId) == 1)
        {
            BLE_LOG("Failed to get light state.");
            return 1;
        }
        level = currentLevel(deviceId);
    }
    else
    {
        level = ble_levelFromPercent(percent);
    }
    // The bits of the request's value, whatever its sign; bits above 23 are not sent.
    uint32_t bits = static_cast<uint32_t>(color);
    uint8_t red = static_cast<uint8_t>((bits >> 16) & 0xFFu);
    uint8_t green = static_cast<uint8_t>((bits >> 8) & 0xFFu);
    uint8_t blue = static_cast<uint8_t>(bits & 0xFFu);

    ble_clearLightReplies();
    if (MeshGwLightSetRgb(kNetworkId, deviceId, kRepeatCount, level, red, green, blue, kColorDuration, ble_nextTid(),
                          kAcknowledged) != kModelSent)
    {
        BLE_LOG("<<    Set Light color  failed\n");
        return 1;
    }
    ble_waitForLights(1, kLightPolls, kLightPollMs);
    LightReply reply;
    if (!ble_firstLightReply(&reply) || reply.sourceId != deviceId)
    {
        return 1;
    }
    if (!keepLevel && reply.level != level)
    {
        BLE_LOG("Set light level failed!");
        return 1;
    }
    if (reply.red == red && reply.green == green && reply.blue == blue)
    {
        return 0;
    }
    BLE_LOG("Set light color failed!");
    return 1;
}
