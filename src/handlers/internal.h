// What the handlers share among themselves; no other room includes this.
#pragma once

#include "history/history.h"
#include "platform/json.h"

#include <string>

// A changed device element into the cache, and the kept triggers re-checked when the cache
// took it: the last step of a set or act that succeeded, under the caller's hold.
void ble_rememberAndCheck(HistoryHold &hold, json_object *element);

// Whether a set or act element's commands read the light replies (level, colour, colour
// temperature of a light), and so must wait for meshOpLock; switching and blinking use the
// power replies alone and go ahead of a poll's light query.
bool ble_commandsUseLightReplies(const std::string &category, json_object *detail);
