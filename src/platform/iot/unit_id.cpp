#include "platform/iot/unit_id.h"

#include <cstring>

namespace
{
char unitDevId[kUnitDevIdSize];
} // namespace

std::string_view ble_unitDevId() { return std::string_view(unitDevId, strnlen(unitDevId, kUnitDevIdSize - 1)); }

void ble_setUnitDevId(std::string_view id)
{
    size_t n = id.size() < kUnitDevIdSize - 1 ? id.size() : kUnitDevIdSize - 1;
    memset(unitDevId, 0, sizeof(unitDevId));
    memcpy(unitDevId, id.data(), n);
}
