#include "history/history.h"
#include "history/internal.h"

#include "platform/log.h"

#include <cstring>

OfflineEntry offlineTable[kOfflineTableSize];

namespace
{
constexpr int kOfflineThreshold = 4; // a count above it shows "offline"
constexpr int kOfflineCountMax = 5;

bool sameId(const OfflineEntry &entry, const char *id)
{
    return strncmp(entry.id, id, kDeviceIdSize - 1) == 0;
}
} // namespace

int ble_util_checkOnlineStateInDetail(json_object *detail, int *online)
{
    if (detail == nullptr || online == nullptr)
    {
        BLE_LOG("wrong param input");
        return 1;
    }
    json_object *value = ble_jsonMember(detail, "isOnline");
    if (value == nullptr)
    {
        BLE_LOG("fail to find isOnline key");
        return 1;
    }
    *online = ble_jsonText(value).substr(0, 6) == "online" ? 1 : 0;
    return 0;
}

int ble_util_updateOfflineStateById(const char *id, OfflineEntry *table, int online)
{
    if (id == nullptr || table == nullptr)
    {
        BLE_LOG("wrong data input");
        return 0;
    }
    for (size_t i = 0; i < kOfflineTableSize; ++i)
    {
        OfflineEntry &entry = table[i];
        if (entry.id[0] == '\0')
        {
            ble_setText(entry.id, std::string_view(id, strnlen(id, kDeviceIdSize - 1)));
            entry.count = online ? 0 : 1;
            return entry.count;
        }
        if (sameId(entry, id))
        {
            entry.count = online ? 0 : (entry.count < kOfflineCountMax ? entry.count + 1 : kOfflineCountMax);
            return entry.count;
        }
    }
    return 0;
}

void ble_util_clearOfflineStateById(const char *id, OfflineEntry *table)
{
    if (id == nullptr || table == nullptr)
    {
        BLE_LOG("wrong params input");
        return;
    }
    for (size_t i = 0; i < kOfflineTableSize; ++i)
    {
        if (table[i].id[0] != '\0' && sameId(table[i], id))
        {
            memset(&table[i], 0, sizeof(table[i]));
        }
    }
}

void ble_util_updateOfflineDevList(char *list, OfflineEntry *table)
{
    if (list == nullptr || table == nullptr)
    {
        BLE_LOG("wrong param input");
        return;
    }
    JsonPtr devices = ble_jsonParse(list, kHistoryCacheSize);
    if (ble_util_isEmptyArray(devices.get()))
    {
        BLE_LOG("wrong json array");
        return;
    }
    size_t n = ble_jsonLength(devices.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(devices.get(), i);
        if (element == nullptr)
        {
            BLE_LOG("fail to get element of index(%d)", static_cast<int>(i));
            continue;
        }
        json_object *idValue = ble_jsonFixedId(element);
        if (idValue == nullptr)
        {
            BLE_LOG("fail to find id");
            continue;
        }
        char id[kDeviceIdSize];
        ble_textWrite(ble_jsonText(idValue), id, sizeof(id));
        json_object *detail = ble_jsonMember(element, "detail");
        if (detail == nullptr)
        {
            BLE_LOG("fail to find detail");
            continue;
        }
        int online = 0;
        if (ble_util_checkOnlineStateInDetail(detail, &online) != 0)
        {
            BLE_LOG("fail to find isOnline key of id(%s)", id);
            continue;
        }
        int count = ble_util_updateOfflineStateById(id, table, online);
        ble_jsonSetText(detail, "isOnline", count > kOfflineThreshold ? "offline" : "online");
    }
    // "offline" is one character longer than "online": a list near the limit may no longer
    // fit, and a cut list would read as garbage. It then stays as it was built. The list (the
    // cache, the poll's reply) is zero behind its text: only that far is cleared.
    if (!ble_jsonRewriteWhole(devices.get(), list, kHistoryCacheSize))
    {
        BLE_LOG("fail to update the offline state: the list is too long");
    }
}
