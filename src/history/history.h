// Device history and status: the history cache, the JSON helpers on device arrays that the
// whole daemon shares, and the offline list the polling thread keeps.
#pragma once

#include "platform/iot/iot_record.h"
#include "platform/json.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr size_t kHistoryCacheSize = 143200;

// The cache is this room's alone: the JSON text of the last known device list, NUL-terminated
// (at most 143199 characters), all zero at start and "empty" by ble_textIsEmpty until the first
// list is stored. Nobody else writes it or holds a writable pointer into it: every change goes
// through a HistoryHold's stores, and each store that changes the text counts one generation,
// so a reader can tell that nothing changed without comparing texts.
//
// historyLock is taken before meshOpLock and before the trigger lock, never after them. Nothing
// waits on the mesh or the satellites while holding it: a list built from the mesh is built
// from a snapshot and stored afterwards (HistoryHold::storeBuilt).
extern std::mutex historyLock;

// What a list builder read: the text and its generation, copied under historyLock.
struct HistorySnapshot
{
    uint64_t generation = 0;
    std::string text;
};
HistorySnapshot ble_historySnapshot();

// A copy of the cache's text, taken under historyLock (held for the copy only).
std::string ble_historyCacheCopy();
// 1 when the cached element of id says "isOnline" "offline" (ble_util_checkOfflineStateFromId
// on the cache), under historyLock for the look only.
int ble_historyIsOffline(const char *id);

// historyLock held for the object's life, and the cache read and written through it. Readers
// that need more than one look at a consistent text, and every writer, take one.
class HistoryHold
{
public:
    HistoryHold();
    HistoryHold(const HistoryHold &) = delete;
    HistoryHold &operator=(const HistoryHold &) = delete;

    // The text (a kHistoryCacheSize buffer, zero behind it), valid while this hold lives.
    const char *text() const;
    std::string_view view() const;
    bool empty() const;
    uint64_t generation() const;

    // Replaces the text (ble_util_updateHistoryData's rule: never stored cut). 0, or 1 (the
    // text stays).
    int store(const char *text);
    bool storeText(std::string_view text);
    // The list's JSON text as the new text, whole or not at all. False when it would not fit.
    bool storeList(json_object *list);
    // ble_updateElementInHistroy on the cache: 1 when the element's state changed and was
    // stored.
    int updateElement(json_object *element);
    // Unlink: the device's elements leave the text and its offline counter is freed.
    void forgetDevice(const char *id);
    // The offline rule, counted in the table kept beside the cache, applied to a list being
    // built (a kHistoryCacheSize buffer of the caller's, not the cache).
    void applyOfflineRule(char *list);
    // Stores a list built from seen, with the mesh and the satellites asked while no lock was
    // held: rewrites list (a kHistoryCacheSize buffer) into what is stored and stores it. When
    // a store came in between (a set, an act, an association, an unlink), the devices it
    // touched keep what it stored and the rest take the built list (see the definition). 0
    // when the text changed; 1 when it already was that list or the list could not be stored.
    int storeBuilt(char *list, const HistorySnapshot &seen);
    // The offline rule once more, over the cache text itself: the first poll's second pass.
    void recountOffline();

private:
    std::lock_guard<std::mutex> lock_;
};

// JSON helpers on device elements and arrays (any thread, no lock of their own).

// 1 when value is null, not an array, or has no elements; else 0.
int ble_util_isEmptyArray(json_object *value);
// The list a request's payload carries, parsed by the caller: the parse when it is an array;
// null otherwise, logged under caller (the handler's name) as "Failed to parse json object."
// when nothing parsed and "Wrong json type." when it is no array.
JsonPtr ble_util_requestList(JsonPtr parsed, const char *caller);
// Copies the element's "fixed"."id" into id (kDeviceIdSize bytes, cut to 15 characters,
// zero-filled) and returns 0; 1 (logged) when an argument is missing or the element has no id.
int ble_util_findIdInElement(json_object *element, char *id);
// The first element of array whose id (cut to 15 characters) equals id (cut the same way);
// borrowed from array. Null when none matches, when the array is empty or id is missing.
json_object *ble_util_findElementInArray(json_object *array, const char *id);

// Operations on a cache text: the stores above run them on the cache, tests and the list
// builders on texts of their own. cache is always a kHistoryCacheSize buffer. A failure leaves
// the text as it was.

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

// The daemon's one table (history/internal.h) lives for the whole process; it counts in it only
// through a HistoryHold (applyOfflineRule, storeBuilt, forgetDevice).

// Applies the offline rule to every element of the list text (a kHistoryCacheSize buffer,
// rewritten in place; left as it was when the result would not fit).
void ble_util_updateOfflineDevList(char *list, OfflineEntry *table);
// Counts one poll of id; returns the count (0 when the table is full and id is not in it).
int ble_util_updateOfflineStateById(const char *id, OfflineEntry *table, int online);
// 0 with *online = 1 when "isOnline" begins with "online" (else 0); 1 when it is missing.
int ble_util_checkOnlineStateInDetail(json_object *detail, int *online);
// Frees every entry of id (after unlink).
void ble_util_clearOfflineStateById(const char *id, OfflineEntry *table);
