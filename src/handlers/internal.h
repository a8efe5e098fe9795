// What the handlers share among themselves; no other room includes this.
#pragma once

#include "history/history.h"
#include "platform/json.h"

// A changed device element into the cache, and the kept triggers re-checked when the cache
// took it: the last step of a set or act that succeeded, under the caller's hold.
void ble_rememberAndCheck(HistoryHold &hold, json_object *element);
