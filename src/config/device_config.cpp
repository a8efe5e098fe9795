#include "config/config.h"

#include "config/internal.h"

#include "history/history.h"
#include "platform/iot/iot_record.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>

namespace
{
// Set once at start-up (tests set and clear it); read by every existence check.
std::atomic<HandedOutQuery> handedOutQuery{nullptr};

constexpr const char *kIotBlePackage = "iot_ble";
constexpr size_t kUuidChars = kUuidSize - 1;

enum class OptionKind
{
    Text,
    Int
};

struct OptionEntry
{
    const char *name;
    OptionKind kind;
};

constexpr OptionEntry kFixedOptions[] = {{"id", OptionKind::Text},
                                         {"module", OptionKind::Text},
                                         {"category", OptionKind::Text},
                                         {"subcategory", OptionKind::Int},
                                         {"supportTriggers", OptionKind::Int}};
constexpr OptionEntry kDetailOptions[] = {{"model", OptionKind::Text},      {"name", OptionKind::Text},
                                          {"bindStatus", OptionKind::Text}, {"spaceId", OptionKind::Text},
                                          {"uniqueId", OptionKind::Text},   {"devId", OptionKind::Int}};

// Decimal text as the stored numbers are read: leading digits count, anything else gives 0,
// out-of-range values stop at the int limits.
int decimalValue(const char *text)
{
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX)
    {
        return INT_MAX;
    }
    if (v < INT_MIN)
    {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

using Devices = std::shared_ptr<const UciPackage>;

// The sandbox root is fixed for the process's life, and so is this. Never destroyed: the
// polling thread may read the configuration while exit() runs the static destructors.
const std::string &configDir()
{
    static const std::string *const dir = new std::string(ble_platformPath(kUciConfigDir));
    return *dir;
}

// The device file as it is now (parsed again only when it changed), logging a failure in the
// words of the calling function.
bool loadDevices(const char *func, Devices *pkg)
{
    UciStatus status = ble_uciLoadShared(configDir(), kIotBlePackage, pkg);
    if (status == UciStatus::NoContext)
    {
        BLE_LOG_AS(func, "Error when uci allocate context.");
        return false;
    }
    if (status != UciStatus::Ok)
    {
        BLE_LOG_AS(func, "Load ble uci config (%s) failed.", kIotBleConfigFile);
        return false;
    }
    return true;
}

// The Base64 form of "unknown", the name of a device that has none.
void unknownName(char *out)
{
    static const char kUnknown[] = "unknown";
    ble_base64Encode(reinterpret_cast<const uint8_t *>(kUnknown), sizeof kUnknown - 1, out);
}

// "fixed" and "detail" of one section, with the computed id; null when json-c cannot allocate.
JsonPtr deviceRecord(const UciSection &section, const std::string &id)
{
    JsonPtr record = ble_jsonNewObject();
    JsonPtr fixed = ble_jsonNewObject();
    JsonPtr detail = ble_jsonNewObject();
    if (!record || !fixed || !detail)
    {
        return nullptr;
    }
    ble_config_to_json(kConfigFixedList, fixed.get(), &section);
    ble_jsonSetText(fixed.get(), "id", id); // replaces a stored "id" in its place
    ble_config_to_json(kConfigDetailList, detail.get(), &section);
    // Built from the file alone: nothing is known about the device's state yet.
    ble_jsonSetText(detail.get(), "isOnline", "offline");
    ble_jsonSetText(detail.get(), "briefState", "wrong");
    ble_jsonSet(record.get(), "fixed", std::move(fixed));
    ble_jsonSet(record.get(), "detail", std::move(detail));
    return record;
}
} // namespace

const char *ble_config_getOption(const UciSection *section, const char *option)
{
    if (section == nullptr || option == nullptr)
    {
        return nullptr;
    }
    const std::string *value = section->getValue(option);
    return value != nullptr ? value->c_str() : nullptr;
}

int ble_config_to_json(int kind, json_object *target, const UciSection *section)
{
    if (target == nullptr)
    {
        BLE_LOG("Invalid input parameter.");
        return 1;
    }
    const OptionEntry *begin = nullptr;
    const OptionEntry *end = nullptr;
    if (kind == kConfigFixedList)
    {
        begin = std::begin(kFixedOptions);
        end = std::end(kFixedOptions);
    }
    else if (kind == kConfigDetailList)
    {
        begin = std::begin(kDetailOptions);
        end = std::end(kDetailOptions);
    }
    for (const OptionEntry *e = begin; e != end; ++e)
    {
        const char *value = ble_config_getOption(section, e->name);
        if (value == nullptr)
        {
            continue;
        }
        if (e->kind == OptionKind::Int)
        {
            ble_jsonSetInt(target, e->name, decimalValue(value));
        }
        else
        {
            ble_jsonSetText(target, e->name, value);
        }
    }
    return 0;
}

int ble_base64Encode(const uint8_t *in, size_t len, char *out)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (in == nullptr || out == nullptr)
    {
        return -1;
    }
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= len; i += 3)
    {
        uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = kAlphabet[(group >> 18) & 63];
        out[o++] = kAlphabet[(group >> 12) & 63];
        out[o++] = kAlphabet[(group >> 6) & 63];
        out[o++] = kAlphabet[group & 63];
    }
    size_t rest = len - i;
    if (rest == 1)
    {
        uint32_t group = uint32_t{in[i]} << 16;
        out[o++] = kAlphabet[(group >> 18) & 63];
        out[o++] = kAlphabet[(group >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    }
    else if (rest == 2)
    {
        uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        out[o++] = kAlphabet[(group >> 18) & 63];
        out[o++] = kAlphabet[(group >> 12) & 63];
        out[o++] = kAlphabet[(group >> 6) & 63];
        out[o++] = '=';
    }
    return 0;
}

int ble_config_get(const char *id, json_object *array)
{
    if (!ble_jsonIsArray(array))
    {
        BLE_LOG("Invalid parameter.");
        return 1;
    }
    Devices pkg;
    if (!loadDevices(__func__, &pkg))
    {
        return 1;
    }
    for (const UciSection &section : pkg->sections)
    {
        std::string recordId;
        if (id != nullptr)
        {
            if (section.name != id)
            {
                continue;
            }
            recordId = id;
        }
        else
        {
            const char *devId = ble_config_getOption(&section, "devId");
            if (devId == nullptr)
            {
                continue;
            }
            recordId = std::string("ble_") + devId;
        }
        recordId.resize(std::min(recordId.size(), kDeviceIdSize - 1));
        JsonPtr record = deviceRecord(section, recordId);
        if (!record)
        {
            BLE_LOG("Failed to create json object.");
            return 1;
        }
        ble_jsonAppend(array, std::move(record));
        if (id != nullptr)
        {
            return 0;
        }
    }
    if (id != nullptr)
    {
        BLE_LOG("Unknown device id(%s)", id);
        return 1;
    }
    return 0;
}

int ble_config_checkExist(const char *id)
{
    if (id == nullptr)
    {
        return 1;
    }
    Devices pkg;
    if (!loadDevices(__func__, &pkg))
    {
        return 1;
    }
    if (pkg->findSection(id) != nullptr)
    {
        return 0;
    }
    // Associated by the last scan but not yet written into the file by the IoT manager.
    HandedOutQuery handedOut = handedOutQuery.load();
    if (handedOut != nullptr && handedOut(id) == 0)
    {
        return 0;
    }
    BLE_LOG("Unknown device id(%s)", id);
    return 1;
}

void ble_config_registerHandedOutQuery(HandedOutQuery query)
{
    handedOutQuery.store(query);
}

int ble_config_getDevIds(uint16_t *ids, size_t capacity, int *count)
{
    if (ids == nullptr || count == nullptr)
    {
        BLE_LOG("Wrong input parameter.");
        return 1;
    }
    *count = 0;
    Devices pkg;
    if (!loadDevices(__func__, &pkg))
    {
        return 1;
    }
    size_t stored = 0;
    for (const UciSection &section : pkg->sections)
    {
        const char *devId = ble_config_getOption(&section, "devId");
        if (devId == nullptr)
        {
            continue;
        }
        // The file may have grown since the caller sized the array from ble_config_getDevNum.
        if (stored == capacity)
        {
            break;
        }
        ids[stored++] = static_cast<uint16_t>(decimalValue(devId));
    }
    *count = static_cast<int>(stored);
    return 0;
}

int ble_config_getDevName(const char *id, char *out)
{
    if (id == nullptr || out == nullptr)
    {
        BLE_LOG("Wrong input parameter.");
        return 1;
    }
    Devices pkg;
    if (!loadDevices(__func__, &pkg))
    {
        return 1;
    }
    const UciSection *section = pkg->findSection(id);
    if (section == nullptr)
    {
        unknownName(out);
        return 3;
    }
    const char *name = ble_config_getOption(section, "name");
    if (name == nullptr)
    {
        unknownName(out);
    }
    else
    {
        ble_textWrite(name, out, kDevNameSize);
    }
    return 0;
}

int ble_config_getUuid(const char *id, char *out)
{
    if (id == nullptr || out == nullptr)
    {
        BLE_LOG("Wrong input parameter.");
        return 1;
    }
    Devices pkg;
    if (!loadDevices(__func__, &pkg))
    {
        return 1;
    }
    const char *uuid = ble_config_getOption(pkg->findSection(id), "uniqueId");
    if (uuid == nullptr)
    {
        return 1;
    }
    ble_textWrite(std::string_view(uuid).substr(0, kUuidChars), out, kUuidSize);
    return 0;
}

int ble_config_getDevNum()
{
    Devices pkg;
    UciStatus status = ble_uciLoadShared(configDir(), kIotBlePackage, &pkg);
    return ble_config_devNumOf(status, pkg.get());
}

int ble_config_devNumOf(UciStatus status, const UciPackage *pkg)
{
    if (status == UciStatus::NoContext)
    {
        BLE_LOG_AS("ble_config_getDevNum", "Error when uci allocate context.");
        return 0;
    }
    if (status != UciStatus::Ok)
    {
        BLE_LOG_AS("ble_config_getDevNum", "Load (%s) failed.", kIotBleConfigFile);
        return 0;
    }
    if (pkg == nullptr)
    {
        BLE_LOG_AS("ble_config_getDevNum", "read (%s) wrong", kIotBleConfigFile);
        return 0;
    }
    return static_cast<int>(pkg->sections.size());
}

namespace
{
// The per-section step once the section's element is known (null when the list has none).
int addPropToElement(json_object *element, const UciSection *section, bool *changed)
{
    if (element == nullptr)
    {
        BLE_LOG_AS("ble_config_addProp", "fail to find element");
        return 1;
    }
    json_object *detail = ble_jsonMember(element, "detail");
    if (!ble_jsonIsObject(detail))
    {
        BLE_LOG_AS("ble_config_addProp", "fail to find detail in (%s)", ble_jsonString(element).c_str());
        BLE_LOG_AS("ble_config_addProp", "fail to add property from uci");
        return 2;
    }
    for (const char *key : {"bindStatus", "spaceId"})
    {
        const char *value = ble_config_getOption(section, key);
        if (value != nullptr)
        {
            *changed |= ble_jsonSetTextIfOther(detail, key, value);
            continue;
        }
        BLE_LOG_AS("ble_config_addProp", "fail to find %s", key);
        if (strcmp(key, "spaceId") == 0)
        {
            BLE_LOG_AS("ble_config_addProp", "space id default value: 1");
            *changed |= ble_jsonSetTextIfOther(detail, key, "1");
        }
    }
    return 0;
}

std::string_view cutDeviceId(std::string_view id)
{
    return id.substr(0, kDeviceIdSize - 1);
}

// The first element of each id (cut as ids are compared), as a linear walk per section would
// find it: one pass over the list instead of one per section. Views point into the list.
std::unordered_map<std::string_view, json_object *> indexById(json_object *list)
{
    std::unordered_map<std::string_view, json_object *> index;
    size_t n = ble_jsonLength(list);
    index.reserve(n);
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(list, i);
        if (element == nullptr)
        {
            BLE_LOG_AS("ble_util_findElementInArray", "fail to find element in array");
            continue;
        }
        json_object *id = ble_jsonFixedId(element);
        if (id == nullptr)
        {
            BLE_LOG_AS("ble_util_findElementInArray", "fail to find id");
            continue;
        }
        index.emplace(cutDeviceId(ble_jsonText(id)), element);
    }
    return index;
}
} // namespace

int ble_config_addProp(json_object *list, const UciSection *section)
{
    bool changed = false;
    return addPropToElement(ble_util_findElementInArray(list, section->name.c_str()), section, &changed);
}

int ble_config_mergeCache(json_object *list)
{
    return ble_config_mergeCache(list, nullptr);
}

std::shared_ptr<const UciPackage> ble_config_snapshot()
{
    Devices pkg;
    if (ble_uciLoadShared(configDir(), kIotBlePackage, &pkg) != UciStatus::Ok)
    {
        return nullptr;
    }
    return pkg;
}

int ble_config_mergeCache(json_object *list, int *devicesInFile, std::shared_ptr<const UciPackage> *used,
                          bool *changed)
{
    bool changedHere = false;
    if (changed == nullptr)
    {
        changed = &changedHere;
    }
    *changed = false;
    if (devicesInFile != nullptr)
    {
        *devicesInFile = -1;
    }
    if (used != nullptr)
    {
        used->reset();
    }
    if (ble_util_isEmptyArray(list))
    {
        BLE_LOG("config json type wrong");
        return 1;
    }
    Devices pkg;
    if (!loadDevices(__func__, &pkg))
    {
        return 1;
    }
    if (used != nullptr)
    {
        *used = pkg;
    }
    if (devicesInFile != nullptr)
    {
        *devicesInFile = static_cast<int>(std::count_if(pkg->sections.begin(), pkg->sections.end(),
                                                        [](const UciSection &s)
                                                        { return ble_config_getOption(&s, "devId") != nullptr; }));
    }
    const auto index = indexById(list);
    int count = 0;
    for (const UciSection &section : pkg->sections)
    {
        // Section names are C strings to the rest of the daemon: they end at a NUL.
        std::string_view name(section.name.c_str());
        auto hit = index.find(cutDeviceId(name));
        int rc = addPropToElement(hit != index.end() ? hit->second : nullptr, &section, changed);
        if (rc == 1)
        {
            continue;
        }
        if (rc == 2)
        {
            break;
        }
        ++count;
    }
    int cached = static_cast<int>(ble_jsonLength(list));
    if (count != cached)
    {
        BLE_LOG("%d devices in %s, but %d in cache", count, kIotBleConfigFile, cached);
        return 1;
    }
    return 0;
}
