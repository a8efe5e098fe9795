// The scan result's new devices merged into the history list.
#include "discovery/discovery.h"

#include "history/history.h"
#include "platform/iot/iot_record.h"
#include "platform/json.h"
#include "platform/log.h"

#include <cstring>

namespace
{
// The history list with every element of the scan result whose id it lacks appended; null
// (logged) when nothing is to be stored: a missing argument, a text that is no array, or no
// new device.
JsonPtr mergedAssocResult(const char *scanText, const char *historyText)
{
    if (scanText == nullptr || historyText == nullptr)
    {
        BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "wrong params input");
        return nullptr;
    }
    JsonPtr results = ble_jsonParse(scanText, kIotPayloadSize);
    if (ble_util_isEmptyArray(results.get()))
    {
        BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "wrong json array");
        return nullptr;
    }
    JsonPtr history = strnlen(historyText, 2) >= 2 ? ble_jsonParse(historyText, kHistoryCacheSize) : ble_jsonNewArray();
    if (history == nullptr)
    {
        BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "fail to get json array");
        return nullptr;
    }
    if (!ble_jsonIsArray(history.get()))
    {
        BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "wrong json array");
        return nullptr;
    }
    size_t n = ble_jsonLength(results.get());
    bool changed = false;
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(results.get(), i);
        if (element == nullptr)
        {
            BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "fail to find index %zu", i);
            continue;
        }
        char id[kDeviceIdSize] = {};
        if (ble_util_findIdInElement(element, id) != 0)
        {
            BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "fail to find id in element(%s)", ble_jsonString(element).c_str());
            continue;
        }
        // By the exact id: "ble_1" is not in the history because "ble_12" is. An empty history
        // holds nothing to look for (the look-up would only log that it was given none).
        if (ble_jsonLength(history.get()) > 0 && ble_util_findElementInArray(history.get(), id) != nullptr)
        {
            continue;
        }
        ble_jsonAppend(history.get(), ble_jsonShare(element));
        changed = true;
    }
    return changed ? std::move(history) : nullptr;
}
} // namespace

void ble_util_mergeAssocResultToHistory(const char *scanText, char *historyText)
{
    JsonPtr history = mergedAssocResult(scanText, historyText);
    if (history && !ble_jsonWriteWhole(history.get(), historyText, kHistoryCacheSize))
    {
        BLE_LOG("fail to merge the scan result: the history would be too long");
    }
}

void ble_historyMergeAssocResult(HistoryHold &hold, const char *scanText)
{
    JsonPtr history = mergedAssocResult(scanText, hold.text());
    if (history && !hold.storeList(history.get()))
    {
        BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "fail to merge the scan result: the history would be too long");
    }
}
