// What the history files share beyond the public header; no other room includes this.
#pragma once

#include "history/history.h"

// Lives for the whole process; guarded by historyLock (no lock of its own). The daemon counts
// in it only through a HistoryHold (applyOfflineRule, storeBuilt, forgetDevice).
extern OfflineEntry offlineTable[kOfflineTableSize];
