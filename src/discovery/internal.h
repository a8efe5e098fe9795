// What the discovery files share beyond the public header; no other room includes this.
#pragma once

#include "platform/json.h"

#include <cstddef>
#include <string_view>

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
