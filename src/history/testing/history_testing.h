// Entry points for tests only: the daemon never links them.
#pragma once

#include "history/history.h"

#include <cstddef>

// Each takes historyLock for its moment, as a HistoryHold does.
// Every entry of the daemon's offline table free again, as at process start.
void ble_resetOfflineTableForTests();
// The entry at slot (below kOfflineTableSize) of the daemon's offline table, and one put there.
OfflineEntry ble_offlineEntryForTests(size_t slot);
void ble_setOfflineEntryForTests(size_t slot, const OfflineEntry &entry);
