#include "history/testing/history_testing.h"

#include "history/internal.h"

#include <mutex>

void ble_resetOfflineTableForTests()
{
    std::lock_guard<std::mutex> hold(historyLock);
    for (OfflineEntry &entry : offlineTable)
    {
        entry = OfflineEntry{};
    }
}

OfflineEntry ble_offlineEntryForTests(size_t slot)
{
    std::lock_guard<std::mutex> hold(historyLock);
    return offlineTable[slot];
}

void ble_setOfflineEntryForTests(size_t slot, const OfflineEntry &entry)
{
    std::lock_guard<std::mutex> hold(historyLock);
    offlineTable[slot] = entry;
}
