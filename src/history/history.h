// Device history and status: the history cache, the JSON helpers on device arrays that the
// whole daemon shares, and the offline list the polling thread keeps.
#pragma once

#include "platform/iot/iot_record.h"
#include "platform/json.h"

#include <cstddef>
#include <mutex>
#include <string>

inline constexpr size_t kHistoryCacheSize = 143200;

// The JSON text of the last known device list, NUL-terminated (at most 143199 characters).
// All zero at start; "empty" by ble_textIsEmpty until the first device list is stored.
extern char HistoryCache[kHistoryCacheSize]; // guarded by historyLock
// Taken before meshOpLock and before the trigger lock, never after them.
extern std::mutex historyLock;

// A copy of the cache's text, taken under historyLock (held for the copy only).
std::string ble_historyCacheCopy();

// JSON helpers on device elements and arrays (any thread, no lock of their own).

// 1 when value is null, not an array, or has no elements; else 0.
int ble_util_isEmptyArray(json_object *value);
// Copies the element's "fixed"."id" into id (kDeviceIdSize bytes, cut to 15 characters,
// zero-filled) and returns 0; 1 (logged) when an argument is missing or the element has no id.
int ble_util_findIdInElement(json_object *element, char *id);
// The first element of array whose id (cut to 15 characters) equals id (cut the same way);
// borrowed from array. Null when none matches, when the array is empty or id is missing.
json_object *ble_util_findElementInArray(json_object *array, const char *id);

// Operations on a cache text. cache is always a kHistoryCacheSize buffer; callers hold
// historyLock when it is HistoryCache. A failure leaves the text as it was.

// Copies source (up to its NUL) into dest (kHistoryCacheSize bytes), zero-filled behind. 0, or
// 1 (logged, dest untouched) for a missing argument or a text longer than 143199 characters:
// a text is never stored cut.
int ble_util_updateHistoryData(const char *source, char *dest);
// 1 when the cached element of id says "isOnline" "offline"; 0 in every other case.
int ble_util_checkOfflineStateFromId(const char *id, const char *cache);
// Folds the "detail" of a set/act request element into the cached element of the same id.
// 1 when the cached state changed and the text was rewritten, else 0 (also when the rewritten
// text would not fit: the old one stays).
int ble_updateElementInHistroy(json_object *element, char *cache);
// Copies "on", "bri", "rgb", "ct" (when different) and "name" (always) from reqDetail into
// cachedDetail where both have the key. 0 when a key was written, 1 when none was.
int ble_util_updateDetail(json_object *reqDetail, json_object *cachedDetail);
// Recolours the cached "rgb" for the request's new "bri", keeping hue and saturation.
void ble_util_mergeBriToRgb(json_object *reqDetail, json_object *cachedDetail);
// Hue in degrees, saturation and value in percent.
void ble_util_rgbToHsv(int rgb, double *hue, double *saturation, double *value);
// Rewrites the text without the elements of id (and without elements that carry no id); a
// result that would not fit is not stored.
void ble_util_deleteElementInHistory(const char *id, char *cache);

// Offline smoothing. A device shows "offline" only after five polls in a
// row found it offline; one poll that hears it brings it back.

inline constexpr size_t kOfflineTableSize = 32;

struct OfflineEntry
{
    int count;                // consecutive polls that found the device offline, 0 to 5
    char id[kDeviceIdSize];   // empty: the entry is free
};

// Lives for the whole process; guarded by historyLock (no lock of its own).
extern OfflineEntry offlineTable[kOfflineTableSize];

// Applies the offline rule to every element of the list text (a kHistoryCacheSize buffer,
// rewritten in place; left as it was when the result would not fit).
void ble_util_updateOfflineDevList(char *list, OfflineEntry *table);
// Counts one poll of id; returns the count (0 when the table is full and id is not in it).
int ble_util_updateOfflineStateById(const char *id, OfflineEntry *table, int online);
// 0 with *online = 1 when "isOnline" begins with "online" (else 0); 1 when it is missing.
int ble_util_checkOnlineStateInDetail(json_object *detail, int *online);
// Frees every entry of id (after unlink).
void ble_util_clearOfflineStateById(const char *id, OfflineEntry *table);
