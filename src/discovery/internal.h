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

// The member's text; null when obj is no object or lacks the key.
inline const char *ble_scanTextMember(json_object *obj, const char *key)
{
    json_object *value = ble_jsonMember(obj, key);
    return value != nullptr ? json_object_get_string(value) : nullptr;
}
