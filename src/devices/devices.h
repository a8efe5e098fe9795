// The builder of the full device list and what it shares with the single-device answer: the
// state keys of a light's reply, the merge of the configuration with the cache, and the
// writers of a reply's names and payload.
#pragma once

#include "config/config.h"
#include "history/history.h"
#include "platform/iot/iot_record.h"
#include "platform/json.h"

#include <cstdint>
#include <memory>
#include <string>

// The reply's operation and module ("ble").
void ble_replySetNames(IotMsgBody *reply, const char *operation);
// The reply's payload becomes the text of value, whole; a text that does not fit is refused
// (logged) and the payload stays as it was. False when refused.
bool ble_replyPutPayload(json_object *value, IotMsgBody *reply);

// The first 15 characters of an element's "fixed"."id"; false without one.
bool ble_deviceElementId(json_object *element, std::string *id);

// The cached list (stored properties merged into it) matches the configuration and lacks none
// of its devices, so it can answer a getlist. config, when given, receives the parse used;
// changed, whether the merge changed the list (unchanged, it is still the text it was parsed from).
bool ble_cacheStandsForConfig(json_object *list, std::shared_ptr<const UciPackage> *config = nullptr,
                              bool *changed = nullptr);

// Asks one light for its state and waits for the answer. Other categories ask nothing.
// 1 when the request could not be made. The caller holds meshOpLock.
int ble_getDevState(uint16_t address, const std::string &category);

enum class MergeResult
{
    AnsweredLocally,
    NotAnswered,
    Failed
};

// Folds the light's answer (or its silence) into the record of one device as state keys. The
// caller holds meshOpLock.
MergeResult ble_mergeCfgAndReply(json_object *record, const std::string &category, uint16_t address);

// Builds the full device list into reply's payload (configuration, mesh states, satellites),
// starting from a snapshot of the cache. The caller holds no lock: historyLock is taken here
// for the snapshot only. seen, when given, receives the snapshot, for HistoryHold::storeBuilt.
// 0 when the list is in the reply, 1 on failure.
int ble_getDevInfo(IotMsgBody *request, IotMsgBody *reply, HistorySnapshot *seen = nullptr);
