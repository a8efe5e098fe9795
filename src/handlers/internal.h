// What the handlers share among themselves; no other room includes this.
#pragma once

#include "platform/json.h"

// A changed device element into the cache, and the kept triggers re-checked when the cache
// took it: the last step of a set or act that succeeded. The caller holds historyLock.
void ble_rememberAndCheck(json_object *element);
