#include "history/history.h"
#include "history/internal.h"

#include "platform/iot/iot_record.h"
#include "platform/log.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

std::mutex historyLock;

namespace
{
// The text and its generation; both guarded by historyLock, reached only through HistoryHold.
char historyText[kHistoryCacheSize];
uint64_t historyGeneration = 0;
} // namespace

HistorySnapshot ble_historySnapshot()
{
    HistorySnapshot seen;
    seen.text.reserve(kHistoryCacheSize);
    HistoryHold hold;
    seen.text.assign(hold.view());
    seen.generation = hold.generation();
    return seen;
}

std::string ble_historyCacheCopy()
{
    std::string copy;
    copy.reserve(kHistoryCacheSize);
    HistoryHold hold;
    copy.assign(hold.view());
    return copy;
}

int ble_historyIsOffline(const char *id)
{
    HistoryHold hold;
    return ble_util_checkOfflineStateFromId(id, hold.text());
}

namespace
{
// One byte of kDeviceIdSize is kept for the terminating NUL.
constexpr size_t kIdChars = kDeviceIdSize - 1;

// An element's id as the daemon compares ids: its first 15 characters, viewed in place (valid
// while the element lives). false without one.
bool elementId(json_object *element, std::string_view *id)
{
    json_object *value = ble_jsonFixedId(element);
    if (value == nullptr)
    {
        return false;
    }
    *id = ble_jsonText(value).substr(0, kIdChars);
    return true;
}

// The scan stops at kIdChars, so id needs no NUL within that span. A 20-character id is reduced to
// its first 15, the same cut elementId makes, so the two compare equal.
std::string cutId(const char *id)
{
    return std::string(id, strnlen(id, kIdChars));
}

// A "detail" that can be read and written: an object or nothing.
json_object *detailOf(json_object *element)
{
    // A "detail" that is a string, number or array comes back as null, so callers handle it just
    // like a missing one.
    json_object *detail = ble_jsonMember(element, "detail");
    return ble_jsonIsObject(detail) ? detail : nullptr;
}

// A rewritten list is stored only whole; the text it replaces stays when it would not fit.
// The cache is zero behind its text, so only as far as the old text reached is cleared.
bool storeWhole(json_object *list, char *cache)
{
    return ble_jsonRewriteWhole(list, cache, kHistoryCacheSize);
}
} // namespace

int ble_util_isEmptyArray(json_object *value)
{
    return ble_jsonLength(value) == 0 ? 1 : 0;
}

JsonPtr ble_util_requestList(JsonPtr parsed, const char *caller)
{
    if (!parsed)
    {
        BLE_LOG_AS(caller, "Failed to parse json object.");
        return nullptr;
    }
    if (!ble_jsonIsArray(parsed.get()))
    {
        BLE_LOG_AS(caller, "Wrong json type.");
        return nullptr;
    }
    return parsed;
}

int ble_util_findIdInElement(json_object *element, char *id)
{
    if (element == nullptr || id == nullptr)
    {
        BLE_LOG("wrong param input");
        return 1;
    }
    json_object *value = ble_jsonFixedId(element);
    if (value == nullptr)
    {
        BLE_LOG("wrong format of element");
        return 1;
    }
    ble_textWrite(ble_jsonText(value), id, kDeviceIdSize);
    return 0;
}

// With duplicate ids the first one wins. The result is part of the array's own tree, so changes
// made through it show up when the array is written out; ble_updateElementInHistroy depends on
// that.
json_object *ble_util_findElementInArray(json_object *array, const char *id)
{
    if (ble_util_isEmptyArray(array) || id == nullptr)
    {
        BLE_LOG("wrong param input");
        return nullptr;
    }
    std::string wanted = cutId(id);
    size_t n = ble_jsonLength(array);
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(array, i);
        if (element == nullptr)
        {
            BLE_LOG("fail to find element in array");
            // A null or id-less entry is passed over, so it does not hide a match further on.
            continue;
        }
        std::string_view have;
        if (!elementId(element, &have))
        {
            BLE_LOG("fail to find id");
            continue;
        }
        if (have == wanted)
        {
            return element;
        }
    }
    return nullptr;
}

// The length scan is bounded: a source without a NUL in its first 143200 characters counts as
// 143200, which leaves no room for the terminator and is therefore refused.
int ble_util_updateHistoryData(const char *source, char *dest)
{
    if (source == nullptr || dest == nullptr)
    {
        BLE_LOG("wrong param input");
        return 1;
    }
    // Cut, the text would no longer parse and every device would read as unknown (an offline
    // one as online): keep the last good text instead.
    if (!ble_textWriteWhole(std::string_view(source, strnlen(source, kHistoryCacheSize)), dest, kHistoryCacheSize))
    {
        BLE_LOG("wrong param input");
        return 1;
    }
    return 0;
}

// An unknown device, an unreadable cache or a missing field all answer 0, so ble_handleSet goes on
// to send the command and refuses only a device known to be offline.
int ble_util_checkOfflineStateFromId(const char *id, const char *cache)
{
    if (id == nullptr || cache == nullptr)
    {
        return 0;
    }
    JsonPtr list = ble_jsonParse(cache, kHistoryCacheSize);
    if (ble_util_isEmptyArray(list.get()))
    {
        BLE_LOG("wrong history data for check offline");
        return 0;
    }
    std::string wanted = cutId(id);
    size_t n = ble_jsonLength(list.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(list.get(), i);
        std::string_view have;
        if (element == nullptr || !elementId(element, &have) || have != wanted)
        {
            continue;
        }
        // The first element with the id decides; if it lacks the fields, later duplicates are not
        // tried.
        json_object *detail = ble_jsonMember(element, "detail");
        if (detail == nullptr)
        {
            BLE_LOG("this id(%s) has no detail", wanted.c_str());
            return 0;
        }
        json_object *online = ble_jsonMember(detail, "isOnline");
        if (online == nullptr)
        {
            BLE_LOG("this id(%s) has no isOnline", wanted.c_str());
            return 0;
        }
        return ble_jsonText(online) == "offline" ? 1 : 0;
    }
    return 0;
}

int ble_util_updateDetail(json_object *reqDetail, json_object *cachedDetail)
{
    if (reqDetail == nullptr || cachedDetail == nullptr)
    {
        BLE_LOG("wrong param input");
        return 1;
    }
    bool written = false;
    for (const char *key : {"on", "bri", "rgb", "ct", "name"})
    {
        json_object *want = ble_jsonMember(reqDetail, key);
        json_object *have = ble_jsonMember(cachedDetail, key);
        if (want == nullptr || have == nullptr)
        {
            continue;
        }
        if (strcmp(key, "name") == 0)
        {
            // Rewritten even when equal: the caller treats a name update as a change.
            ble_jsonSetText(cachedDetail, key, ble_jsonText(want));
            written = true;
            continue;
        }
        int wantValue = ble_jsonToInt(want);
        if (wantValue == ble_jsonToInt(have))
        {
            continue;
        }
        ble_jsonSetInt(cachedDetail, key, wantValue);
        written = true;
        if (strcmp(key, "bri") == 0)
        {
            ble_util_mergeBriToRgb(reqDetail, cachedDetail);
        }
    }
    return written ? 0 : 1;
}

int ble_updateElementInHistroy(json_object *element, char *cache)
{
    if (element == nullptr || cache == nullptr)
    {
        return 0;
    }
    std::string_view idView;
    if (!elementId(element, &idView))
    {
        BLE_LOG("fail to find id from set json");
        return 0;
    }
    // The view may end in the middle of the JSON string, with no NUL there; the copy supplies the
    // terminated text that the lookup takes.
    const std::string id(idView);
    json_object *reqDetail = detailOf(element);
    if (reqDetail == nullptr)
    {
        BLE_LOG("fail to find detail from set json");
        return 0;
    }
    JsonPtr list = ble_jsonParse(cache, kHistoryCacheSize);
    if (!list)
    {
        BLE_LOG("wrong history data %s", std::string(cache, strnlen(cache, kHistoryCacheSize)).c_str());
        return 0;
    }
    json_object *cached = ble_util_findElementInArray(list.get(), id.c_str());
    if (cached == nullptr)
    {
        BLE_LOG("fail to find element of id(%s) in history data", id.c_str());
        return 0;
    }
    json_object *cachedDetail = detailOf(cached);
    if (cachedDetail == nullptr)
    {
        BLE_LOG("fail to find detail");
        return 0;
    }
    // When no key was written the text is not rewritten, and the 0 returned keeps ble_handleSet
    // from running the triggers.
    if (ble_util_updateDetail(reqDetail, cachedDetail) != 0)
    {
        return 0;
    }
    // On failure the edits vanish with the parsed tree, and 0 is returned because the cache still
    // shows the old state.
    if (!storeWhole(list.get(), cache))
    {
        BLE_LOG("wrong history data %s", std::string(cache, strnlen(cache, kHistoryCacheSize)).c_str());
        return 0;
    }
    return 1;
}

// All duplicates of the id go, unlike an update, which touches just the first. The text is
// rewritten even when no element matched.
void ble_util_deleteElementInHistory(const char *id, char *cache)
{
    if (id == nullptr || cache == nullptr)
    {
        BLE_LOG("wrong params input");
        return;
    }
    JsonPtr list = ble_jsonParse(cache, kHistoryCacheSize);
    if (ble_util_isEmptyArray(list.get()))
    {
        BLE_LOG("wrong json array");
        return;
    }
    JsonPtr kept = ble_jsonNewArray();
    if (!kept)
    {
        BLE_LOG("fail to new json array");
        return;
    }
    std::string wanted = cutId(id);
    size_t n = ble_jsonLength(list.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(list.get(), i);
        if (element == nullptr)
        {
            BLE_LOG("fail to find index(%d)", static_cast<int>(i));
            continue;
        }
        std::string_view have;
        if (!elementId(element, &have))
        {
            BLE_LOG("fail to find id of elemen%d", static_cast<int>(i));
            continue;
        }
        if (have != wanted)
        {
            // The element still belongs to list, so kept needs a reference of its own; otherwise
            // both arrays would release the same one.
            ble_jsonAppend(kept.get(), ble_jsonShare(element));
        }
    }
    // If this fails, the old text stays and the device is still listed; the caller gets no result
    // to tell it so.
    if (!storeWhole(kept.get(), cache))
    {
        BLE_LOG("fail to new json array");
    }
}

// ---------------------------------------------------------------------------------------
// The hold: every store of the text
// ---------------------------------------------------------------------------------------

namespace
{
// An element of a parsed list by its cut id, without the lookup's own logging (the merge below
// looks up ids that may rightly be missing).
json_object *elementOf(json_object *list, std::string_view id)
{
    size_t n = ble_jsonLength(list);
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(list, i);
        std::string_view have;
        if (element != nullptr && elementId(element, &have) && have == id)
        {
            return element;
        }
    }
    return nullptr;
}

// The built list with what was stored after its snapshot was taken. A device whose element the
// cache now holds differently from the snapshot was stored meanwhile by a set, an act, a link
// or an association, from a light's own confirmation or a fresh device: that is newer than
// what the builder read from the mesh, so the device keeps it. A device gone from the cache
// since (unlinked) stays gone, one that came into it (associated) is kept. Every other device
// takes the built reading. The whole newer cache is not simply kept instead: with a set every
// few seconds the poll would then never store and the other devices' states would stand still.
// False when a text does not parse; the built list then stands as it is.
bool mergeNewer(char *list, const std::string &seenText, const char *current)
{
    JsonPtr built = ble_jsonParse(list, kHistoryCacheSize);
    JsonPtr seen = ble_jsonParse(seenText);
    JsonPtr now = ble_jsonParse(current, kHistoryCacheSize);
    JsonPtr merged = ble_jsonNewArray();
    if (!ble_jsonIsArray(built.get()) || !merged)
    {
        return false;
    }
    size_t n = ble_jsonLength(built.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(built.get(), i);
        std::string_view id;
        if (element == nullptr || !elementId(element, &id))
        {
            ble_jsonAppend(merged.get(), ble_jsonShare(element));
            continue;
        }
        json_object *before = elementOf(seen.get(), id);
        json_object *after = elementOf(now.get(), id);
        if (after == nullptr && before != nullptr)
        {
            continue;
        }
        bool storedMeanwhile = after != nullptr && (before == nullptr || json_object_equal(before, after) == 0);
        ble_jsonAppend(merged.get(), ble_jsonShare(storedMeanwhile ? after : element));
    }
    size_t m = ble_jsonLength(now.get());
    for (size_t i = 0; i < m; ++i)
    {
        json_object *element = ble_jsonAt(now.get(), i);
        std::string_view id;
        if (element != nullptr && elementId(element, &id) && elementOf(built.get(), id) == nullptr &&
            elementOf(seen.get(), id) == nullptr)
        {
            ble_jsonAppend(merged.get(), ble_jsonShare(element));
        }
    }
    return ble_jsonRewriteWhole(merged.get(), list, kHistoryCacheSize);
}

// A store that leaves the text as it was is no change: readers' answers over it stand.
void countIfChanged(const std::string &before)
{
    if (std::string_view(historyText, strnlen(historyText, kHistoryCacheSize)) != before)
    {
        ++historyGeneration;
    }
}
} // namespace

HistoryHold::HistoryHold() : lock_(historyLock) {}

const char *HistoryHold::text() const { return historyText; }

std::string_view HistoryHold::view() const { return std::string_view(historyText, strnlen(historyText, kHistoryCacheSize)); }

bool HistoryHold::empty() const { return ble_textIsEmpty(historyText); }

uint64_t HistoryHold::generation() const { return historyGeneration; }

int HistoryHold::store(const char *text)
{
    if (text == nullptr)
    {
        return ble_util_updateHistoryData(text, historyText);
    }
    return storeText(std::string_view(text, strnlen(text, kHistoryCacheSize))) ? 0 : 1;
}

bool HistoryHold::storeText(std::string_view text)
{
    if (text == view())
    {
        return true;
    }
    // Never stored cut: a cut text would no longer parse. The buffer is zero behind its text,
    // so only as far as the old text reached is cleared.
    if (text.size() >= kHistoryCacheSize)
    {
        BLE_LOG("wrong param input");
        return false;
    }
    ble_textRewrite(text, historyText, kHistoryCacheSize);
    ++historyGeneration;
    return true;
}

bool HistoryHold::storeList(json_object *list)
{
    const std::string_view text = list != nullptr ? ble_jsonView(list) : std::string_view();
    return !text.empty() && storeText(text);
}

int HistoryHold::updateElement(json_object *element)
{
    int changed = ble_updateElementInHistroy(element, historyText);
    if (changed == 1)
    {
        ++historyGeneration;
    }
    return changed;
}

void HistoryHold::forgetDevice(const char *id)
{
    const std::string before(view());
    ble_util_deleteElementInHistory(id, historyText);
    countIfChanged(before);
    ble_util_clearOfflineStateById(id, offlineTable);
}

void HistoryHold::applyOfflineRule(char *list) { ble_util_updateOfflineDevList(list, offlineTable); }

void HistoryHold::recountOffline()
{
    const std::string before(view());
    ble_util_updateOfflineDevList(historyText, offlineTable);
    countIfChanged(before);
}

int HistoryHold::storeBuilt(char *list, const HistorySnapshot &seen)
{
    if (list == nullptr)
    {
        return 1;
    }
    if (seen.generation != historyGeneration && !mergeNewer(list, seen.text, historyText))
    {
        BLE_LOG("the cache changed while the list was built; the list stands as built");
    }
    if (strncmp(list, historyText, kHistoryCacheSize) == 0)
    {
        return 1;
    }
    return store(list);
}
