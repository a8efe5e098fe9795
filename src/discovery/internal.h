// What the discovery files share beyond the public header; no other room includes this.
#pragma once

#include "discovery/discovery.h"
#include "platform/json.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

// The scan state below is guarded by scanLock, which is never held together with historyLock
// or meshOpLock, and never across a mesh wait or a forwarded exchange.
extern std::mutex scanLock;
extern int scanStatus;                            // guarded by scanLock
extern int scanType;                              // guarded by scanLock
extern char inquiryResultText[kIotPayloadSize];   // guarded by scanLock
extern char scanResultText[kIotPayloadSize];      // guarded by scanLock
extern uint16_t assignedIdCache[kAssignedIdCapacity]; // guarded by scanLock
extern size_t assignedIdCount;                    // guarded by scanLock
extern InquiryRecord assocRequest;                // guarded by scanLock

// Where ble_randomDevId takes its 32 random bits from; null (always, in the daemon): /dev/urandom.
// Only the test hook (discovery/testing) sets it.
extern std::atomic<uint32_t (*)()> randomDevIdSource;

// The configured ids read at once, far more than a unit's file holds.
inline constexpr size_t kMaxConfiguredIds = 1024;

// No device heard: an empty uuid or the 32 zeros an inquiry leaves when none answered.
inline bool ble_scanUuidMissing(std::string_view uuid)
{
    return uuid.empty() || uuid == "00000000000000000000000000000000";
}

// What a unit tells of a device it heard, in the element's "detail": each text null where the
// detail lacks it (a value of any kind reads as its text).
struct HeardDevice
{
    json_object *detail;
    const char *uuid;
    const char *unit;
    const char *name;
};
inline HeardDevice ble_scanHeardDevice(json_object *element)
{
    static constexpr JsonField kHeard[] = {
        {nullptr, "detail", JsonKind::Any},
        {"detail", "uniqueId", JsonKind::Any},
        {"detail", "deviceid", JsonKind::Any},
        {"detail", "name", JsonKind::Any},
    };
    json_object *values[4] = {};
    ble_jsonRead(element, kHeard, values);
    auto text = [](json_object *value) { return value != nullptr ? json_object_get_string(value) : nullptr; };
    return {values[0], text(values[1]), text(values[2]), text(values[3])};
}
