// Device configuration: the device records of the UCI package "iot_ble", read only. Every call
// sees the file as it is at that moment: one stat tells whether the last parse still stands
// (ble_uciLoadShared), and the file is parsed again only when it changed. The worker and the
// polling thread may call in at the same time; they share the parse, which nobody changes.
#pragma once

#include "platform/json.h"
#include "platform/uci/uci_store.h"

#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr size_t kDevNameSize = 690; // Base64 display name, 689 characters significant
inline constexpr size_t kUuidSize = 33;     // 32 hexadecimal digits
inline constexpr int kConfigFixedList = 0;
inline constexpr int kConfigDetailList = 1;

// The section's single-valued option; null when absent or given as a list.
const char *ble_config_getOption(const UciSection *section, const char *option);
// Adds the section's options of one table (kConfigFixedList: id, module, category,
// subcategory, supportTriggers; kConfigDetailList: model, name, bindStatus, spaceId, uniqueId,
// devId; any other kind adds nothing) to target, in table order. 1 (logged) without a target.
int ble_config_to_json(int kind, json_object *target, const UciSection *section);
// Standard Base64 of len bytes into out (4 * ceil(len / 3) characters, no terminator: the
// caller zero-fills out). -1 when in or out is missing.
int ble_base64Encode(const uint8_t *in, size_t len, char *out);

// Appends the DeviceRecord of the section named id (id given) or of every section with a
// "devId" (id null) to array. 0, or 1 (logged) for a bad array, an unloadable file or an
// unknown id.
int ble_config_get(const char *id, json_object *array);
// 0 when id names a section, or a device associated since the last scan; else 1.
int ble_config_checkExist(const char *id);
// The "devId" of every section that has one, in file order, at most capacity of them.
int ble_config_getDevIds(uint16_t *ids, size_t capacity, int *count);
// The section's "name" (or the Base64 of "unknown" without one) into out (kDevNameSize bytes,
// zero-filled by the caller). 0 found, 3 no such section (out gets the "unknown" name), 1 error.
int ble_config_getDevName(const char *id, char *out);
// At most 32 characters of the section's "uniqueId" into out (kUuidSize bytes, zero-filled by
// the caller). 0 found, 1 otherwise.
int ble_config_getUuid(const char *id, char *out);
// Number of sections; 0 on any error.
int ble_config_getDevNum();
// Writes each section's "bindStatus" and "spaceId" ("1" when missing) into the "detail" of the
// cached element with the section's id. 0 when every cached element has a section, else 1.
// The list (a parsed copy of the cache) is changed in place.
int ble_config_mergeCache(json_object *list);
// The same, also giving the number of sections with a "devId" (as ble_config_getDevIds counts
// them) from the same read of the file; -1 when the file could not be read. used (when given)
// receives the parse of the file that the merge read (null when it could not be read); changed
// (when given) whether any value was written that the list did not already hold as that text.
int ble_config_mergeCache(json_object *list, int *devicesInFile, std::shared_ptr<const UciPackage> *used = nullptr,
                          bool *changed = nullptr);
// The parse of the device file that a call made now would read; null, without a log, when the
// file cannot be read. The same pointer twice means the same content.
std::shared_ptr<const UciPackage> ble_config_snapshot();
// The per-section step of ble_config_mergeCache: 0 merged, 1 no element for the section,
// 2 the element has no detail (the walk stops).
int ble_config_addProp(json_object *list, const UciSection *section);

// Whether a device id ("ble_" + address) was handed out by a scan since the last clear: 0 yes,
// 1 no. Asked by ble_config_checkExist for a device not yet in the file. Discovery owns the
// answer and start-up registers it; until then (or after nullptr) no device counts as handed
// out.
using HandedOutQuery = int (*)(const char *id);
void ble_config_registerHandedOutQuery(HandedOutQuery query);
