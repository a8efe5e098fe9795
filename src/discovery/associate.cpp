// Device ids for new devices, their association, the scan result elements, and the assoc,
// link and unlink handlers.
#include "discovery/discovery.h"

#include "config/config.h"
#include "history/history.h"
#include "mesh/mesh.h"
#include "multiunit/multiunit.h"
#include "platform/iot/unit_id.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/timescale.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace
{
constexpr long kPauseMs = 1000;
constexpr int kResponseLooks = 5;
constexpr int kCompleteLooks = 35;
constexpr int kInfoLooks = 5;
constexpr int kBlacklistPauses = 4;
constexpr uint8_t kAssocFinalByte = 120;
constexpr uint8_t kConfigRepeat = 5;
constexpr uint8_t kInfoTypeModelLow = 2;
constexpr size_t kMaxConfiguredIds = 1024;
// Random draws before the walk over every id: with at most a few hundred ids taken the draw
// ends long before this; the walk only proves that none is left.
constexpr int kRandomDraws = 4096;
constexpr uint16_t kLastDeviceId = 65534;

struct Candidate
{
    char uuid[kScanUuidSize];
    char name[kScanNameSize];
    char unit[kUnitDevIdSize];
    uint16_t deviceId;
    bool hasId;
};

bool uuidMissing(std::string_view uuid)
{
    return uuid.empty() || uuid == "00000000000000000000000000000000";
}

// The gateway reads 16 bytes of a converted UUID: anything but 32 hex digits would make it
// read past what the text gives.
bool uuidWellFormed(const char *uuid)
{
    size_t n = strnlen(uuid, kScanUuidSize);
    if (n != kScanUuidSize - 1)
    {
        return false;
    }
    for (size_t i = 0; i < n; ++i)
    {
        if (!isxdigit(static_cast<unsigned char>(uuid[i])))
        {
            return false;
        }
    }
    return true;
}

// The device hash the gateway knows a device by; false when the UUID cannot be converted.
bool deviceHashOf(const char *uuid, uint8_t hash[8])
{
    if (!uuidWellFormed(uuid))
    {
        return false;
    }
    GwBytes bytes = MeshGwHexToBytes(uuid);
    if (!bytes)
    {
        return false;
    }
    GetDeviceHash(bytes.get(), hash);
    return true;
}

std::string idText(uint16_t deviceId)
{
    return "ble_" + std::to_string(deviceId);
}

bool inAssignedCache(uint16_t id)
{
    for (size_t i = 0; i < assignedIdCount && i < kAssignedIdCapacity; ++i)
    {
        if (assignedIdCache[i] == id)
        {
            return true;
        }
    }
    return false;
}

// An id that no earlier candidate of this call got, not handed out since the last clear, not
// configured and not the gateway's own. false when every id is taken.
bool drawFreeId(const Candidate *earlier, size_t count, const uint16_t *configured, int configuredCount,
                uint16_t *out)
{
    auto taken = [&](uint16_t id) {
        for (size_t i = 0; i < count; ++i)
        {
            if (earlier[i].hasId && earlier[i].deviceId == id)
            {
                return true;
            }
        }
        std::lock_guard<std::mutex> hold(scanLock);
        return inAssignedCache(id) || ble_devIdReserved(id, configured, configuredCount) == 1;
    };
    for (int draw = 0; draw < kRandomDraws; ++draw)
    {
        uint16_t id = ble_randomDevId();
        if (!taken(id))
        {
            *out = id;
            return true;
        }
    }
    uint16_t start = ble_randomDevId();
    for (uint32_t step = 0; step < kLastDeviceId; ++step)
    {
        uint16_t id = static_cast<uint16_t>((start - 1 + step) % kLastDeviceId + 1);
        if (!taken(id))
        {
            *out = id;
            return true;
        }
    }
    return false;
}

const char *textMember(json_object *obj, const char *key)
{
    json_object *value = ble_jsonMember(obj, key);
    return value != nullptr ? json_object_get_string(value) : nullptr;
}
} // namespace

std::atomic<uint32_t (*)()> randomDevIdSource{nullptr};

uint16_t ble_randomDevId()
{
    uint32_t v = 0;
    if (uint32_t (*source)() = randomDevIdSource.load())
    {
        return static_cast<uint16_t>(source() % kLastDeviceId + 1);
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool got = false;
    if (fd >= 0)
    {
        got = read(fd, &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v));
        close(fd);
    }
    if (!got)
    {
        static bool seeded = false;
        if (!seeded)
        {
            srand(static_cast<unsigned>(time(nullptr)));
            seeded = true;
        }
        v = static_cast<uint32_t>(rand());
    }
    return static_cast<uint16_t>(v % kLastDeviceId + 1);
}

int ble_devIdReserved(uint16_t id, const uint16_t *ids, int n)
{
    for (int i = 0; ids != nullptr && i < n; ++i)
    {
        if (ids[i] == id)
        {
            return 1;
        }
    }
    return id == kGatewayDeviceId ? 1 : 0;
}

namespace
{
// The steps of ble_assignDevToAssociate log under its name: that is the name a peer reading
// the console knows these lines by.
constexpr const char *kAssignName = "ble_assignDevToAssociate";

// This unit's own inquiry first, then each device the satellites heard, every uuid once (a
// later sighting only fills a name the first one lacked); past the capacity the rest wait for
// a later scan. false when there is nothing at all: no own device and no list heard.
bool collectCandidates(const IotMsgBody *body, const InquiryRecord *own, Candidate *candidates, size_t *count)
{
    if (!uuidMissing(fieldText(own->uuid)))
    {
        Candidate &c = candidates[(*count)++];
        ble_setText(c.uuid, fieldText(own->uuid));
        ble_setText(c.name, fieldText(own->name));
        ble_setText(c.unit, fieldText(unitDevId));
    }

    JsonPtr heard = ble_jsonParse(body->payload, sizeof(body->payload));
    if (!ble_jsonIsArray(heard.get()) && *count == 0)
    {
        return false;
    }
    size_t n = ble_jsonLength(heard.get());
    size_t dropped = 0;
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(heard.get(), i);
        json_object *detail = ble_jsonMember(element, "detail");
        if (element == nullptr || detail == nullptr)
        {
            BLE_LOG_AS(kAssignName, "error");
            continue;
        }
        const char *uuid = textMember(detail, "uniqueId");
        if (uuid == nullptr)
        {
            BLE_LOG_AS(kAssignName, "parse uuid fail");
            continue;
        }
        const char *unit = textMember(detail, "deviceid");
        if (unit == nullptr)
        {
            BLE_LOG_AS(kAssignName, "parse deviceid fail");
            continue;
        }
        const char *name = textMember(detail, "name");
        std::string_view uuidText = std::string_view(uuid).substr(0, kScanUuidSize - 1);
        if (uuidMissing(uuidText))
        {
            continue;
        }
        Candidate *same = nullptr;
        for (size_t c = 0; c < *count; ++c)
        {
            if (fieldText(candidates[c].uuid) == uuidText)
            {
                same = &candidates[c];
                break;
            }
        }
        if (same != nullptr)
        {
            if (same->name[0] == '\0' && name != nullptr && name[0] != '\0')
            {
                ble_setText(same->name, name);
                ble_setText(same->unit, unit);
            }
            continue;
        }
        if (*count == kAssignCandidateCapacity)
        {
            ++dropped;
            continue;
        }
        Candidate &c = candidates[(*count)++];
        ble_setText(c.uuid, uuidText);
        ble_setText(c.name, name != nullptr ? name : "");
        ble_setText(c.unit, unit);
    }
    if (dropped != 0)
    {
        // A later scan hears them again; they get no id in this one.
        BLE_LOG_AS(kAssignName, "%zu devices beyond the first %zu left for a later scan", dropped,
                   kAssignCandidateCapacity);
    }
    return true;
}

// A free id for each candidate, against the configured ids as they are read once here.
void drawIds(Candidate *candidates, size_t count)
{
    auto configured = std::make_unique<uint16_t[]>(kMaxConfiguredIds);
    int configuredCount = 0;
    if (ble_config_getDevIds(configured.get(), kMaxConfiguredIds, &configuredCount) != 0)
    {
        configuredCount = 0;
    }
    for (size_t c = 0; c < count; ++c)
    {
        candidates[c].hasId = drawFreeId(candidates, c, configured.get(), configuredCount, &candidates[c].deviceId);
        if (!candidates[c].hasId)
        {
            BLE_LOG_AS(kAssignName, "no free device id left for %s", candidates[c].uuid);
        }
    }
}

// The payload the satellites associate from: every candidate with an id but this unit's own.
// An empty list leaves the payload empty. false when the list cannot be made.
bool writeAssignments(const Candidate *candidates, size_t count, std::string_view self, IotMsgBody *body)
{
    JsonPtr list = ble_jsonNewArray();
    if (list == nullptr)
    {
        BLE_LOG_AS(kAssignName, "Failed to create json array");
        return false;
    }
    for (size_t c = 0; c < count; ++c)
    {
        if (!candidates[c].hasId || fieldText(candidates[c].unit) == self)
        {
            continue;
        }
        JsonPtr element = ble_jsonNewObject();
        JsonPtr detail = ble_jsonNewObject();
        ble_jsonSetText(detail.get(), "uniqueId", fieldText(candidates[c].uuid));
        ble_jsonSetText(detail.get(), "name", fieldText(candidates[c].name));
        ble_jsonSetInt(detail.get(), "id", candidates[c].deviceId);
        ble_jsonSetText(detail.get(), "deviceid", fieldText(candidates[c].unit));
        ble_jsonSet(element.get(), "detail", std::move(detail));
        ble_jsonAppend(list.get(), std::move(element));
    }
    // 32 elements of bounded texts always fit a payload.
    if (ble_jsonLength(list.get()) > 0)
    {
        ble_jsonWrite(list.get(), body->payload, sizeof(body->payload));
    }
    else
    {
        memset(body->payload, 0, sizeof(body->payload));
    }
    return true;
}

// The ids handed out, so that no later draw before the next clear gives them again.
void rememberHandedOut(const Candidate *candidates, size_t count)
{
    std::lock_guard<std::mutex> hold(scanLock);
    for (size_t c = 0; c < count; ++c)
    {
        if (!candidates[c].hasId)
        {
            continue;
        }
        if (assignedIdCount >= kAssignedIdCapacity)
        {
            BLE_LOG_AS(kAssignName, "cached device num is full, can't record again");
            break;
        }
        assignedIdCache[assignedIdCount++] = candidates[c].deviceId;
    }
}
} // namespace

int ble_assignDevToAssociate(IotMsgBody *body, InquiryRecord *own, int *assigned)
{
    if (body == nullptr || own == nullptr || assigned == nullptr)
    {
        return 1;
    }
    *assigned = 0;
    Candidate candidates[kAssignCandidateCapacity] = {};
    size_t count = 0;
    if (!collectCandidates(body, own, candidates, &count))
    {
        return 0;
    }
    drawIds(candidates, count);

    std::string_view self = fieldText(unitDevId);
    if (count > 0 && candidates[0].hasId && fieldText(candidates[0].unit) == self)
    {
        *assigned = 1;
        own->deviceId = candidates[0].deviceId;
    }

    if (!writeAssignments(candidates, count, self, body))
    {
        return 1;
    }
    rememberHandedOut(candidates, count);
    return 0;
}

int ble_associateNode(const InquiryRecord *record, uint8_t networkId, uint16_t deviceId)
{
    uint8_t hash[8] = {};
    if (record == nullptr || !deviceHashOf(record->uuid, hash))
    {
        BLE_LOG("<<   Send association request failed!!\n");
        return 1;
    }
    uint32_t hash32 = static_cast<uint32_t>(hash[0]) | static_cast<uint32_t>(hash[1]) << 8 |
                      static_cast<uint32_t>(hash[2]) << 16 | static_cast<uint32_t>(hash[3]) << 24;
    ble_resetAssociation();
    if (MeshGwSendAssociationRequest(networkId, deviceId, hash32, nullptr, kAssocFinalByte) != 0)
    {
        BLE_LOG("<<   Send association request failed!!\n");
        return 1;
    }
    // Both waits pause only between their looks, none after the last one.
    for (int look = 0; look < kResponseLooks; ++look)
    {
        if (look > 0)
        {
            ble_sleepMs(kPauseMs);
        }
        uint8_t state = ble_associationState();
        if (state == 3)
        {
            BLE_LOG("<<   Send association request failed!!\n");
            return 1;
        }
        if (state != 0)
        {
            break;
        }
    }
    for (int look = 0; look < kCompleteLooks; ++look)
    {
        if (look > 0)
        {
            ble_sleepMs(kPauseMs);
        }
        if (ble_associationState() == 2)
        {
            break;
        }
    }
    if (ble_associationSucceeded())
    {
        ble_setPowerState(deviceId, 0);
        return 0;
    }
    return 1;
}

int ble_getSupportedModel(uint16_t deviceId, char *category, int *subcategory)
{
    if (deviceId == kNoDeviceId)
    {
        BLE_LOG("Remote Device ID is not Set\n");
        return 1;
    }
    if (category == nullptr || subcategory == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    ble_restartInfoReplies();
    uint8_t tid = ble_nextTid();
    if (MeshGwConfigGetInfo(ble_meshNetId(), deviceId, kConfigRepeat, kInfoTypeModelLow, tid) != 0)
    {
        BLE_LOG("<<    Config Get Info  failed\n");
    }
    else
    {
        ble_sleepMs(kPauseMs);
    }
    // A pause between the looks, none after the last one.
    for (int look = 0; look < kInfoLooks; ++look)
    {
        if (look > 0)
        {
            ble_sleepMs(kPauseMs);
        }
        if (ble_infoReplyCount() == 1)
        {
            break;
        }
    }
    const InfoReply reply = ble_infoReplyEntry(0);
    if (reply.sourceId == deviceId && reply.infoType == kInfoTypeModelLow && reply.infoLength > 2)
    {
        uint8_t bits = reply.info[2];
        if (bits & 0x10)
        {
            ble_setText(category, 32, "light");
            *subcategory = (bits & 0x08) ? 67 : 66;
        }
        else if (bits & 0x20)
        {
            ble_setText(category, 32, "switch");
            *subcategory = (bits & 0x08) ? 34 : 33;
        }
    }
    return 0;
}

int ble_associate(AssocResult *result, const InquiryRecord *record)
{
    if (result == nullptr || record == nullptr)
    {
        BLE_LOG("Wrong input parameter.");
        return 1;
    }
    auto ids = std::make_unique<uint16_t[]>(kMaxConfiguredIds);
    int count = 0;
    if (ble_config_getDevIds(ids.get(), kMaxConfiguredIds, &count) != 0)
    {
        return 1;
    }
    if (uuidMissing(fieldText(record->uuid)) || !uuidWellFormed(record->uuid))
    {
        BLE_LOG("uuid invalid");
        return 1;
    }
    if (record->deviceId == kNoDeviceId)
    {
        BLE_LOG("devId is invalid");
        return 1;
    }
    if (ble_associateNode(record, 0, record->deviceId) != 0)
    {
        BLE_LOG("fail to associate node");
        return 1;
    }
    char category[32] = {};
    int subcategory = 0;
    if (ble_getSupportedModel(record->deviceId, category, &subcategory) != 0)
    {
        BLE_LOG("fail to get supported model");
        return 1;
    }
    memset(result, 0, sizeof(*result));
    memcpy(result->category, category, sizeof(result->category));
    result->subcategory = subcategory;
    ble_setText(result->uuid, fieldText(record->uuid));
    ble_setText(result->name, fieldText(record->name));
    result->deviceId = record->deviceId;
    return 0;
}

int ble_makeAssociateResult(const AssocResult *result)
{
    if (result == nullptr)
    {
        return 1;
    }
    JsonPtr element = ble_jsonNewObject();
    JsonPtr fixed = ble_jsonNewObject();
    JsonPtr detail = ble_jsonNewObject();
    if (element == nullptr || fixed == nullptr || detail == nullptr)
    {
        BLE_LOG("Failed to create json object.");
        return 1;
    }
    ble_jsonSetText(fixed.get(), "id", idText(result->deviceId));
    ble_jsonSetText(fixed.get(), "module", "ble");
    ble_jsonSetText(fixed.get(), "category", fieldText(result->category));
    ble_jsonSetInt(fixed.get(), "subcategory", result->subcategory);
    ble_jsonSetInt(fixed.get(), "supportTriggers", 1);
    std::string_view name = fieldText(result->name);
    if (name.empty())
    {
        name = "unknown";
    }
    char encoded[4 * ((kScanNameSize + 2) / 3) + 1] = {};
    ble_base64Encode(reinterpret_cast<const uint8_t *>(name.data()), name.size(), encoded);
    ble_jsonSetText(detail.get(), "name", encoded);
    ble_jsonSetInt(detail.get(), "devId", result->deviceId);
    ble_jsonSetText(detail.get(), "model", "Light");
    ble_jsonSetText(detail.get(), "uniqueId", fieldText(result->uuid));
    ble_jsonSetText(detail.get(), "isOnline", "online");
    ble_jsonSet(element.get(), "fixed", std::move(fixed));
    ble_jsonSet(element.get(), "detail", std::move(detail));

    // The history is merged from a copy: scanLock is never held together with historyLock.
    auto copy = std::make_unique<char[]>(kIotPayloadSize);
    {
        std::lock_guard<std::mutex> hold(scanLock);
        JsonPtr list;
        if (ble_textIsEmpty(scanResultText) && scanResultText[0] == '\0')
        {
            list = ble_jsonNewArray();
        }
        else
        {
            list = ble_jsonParse(scanResultText, sizeof(scanResultText));
            if (!ble_jsonIsArray(list.get()))
            {
                return 1;
            }
        }
        if (list == nullptr)
        {
            BLE_LOG("Failed to create json array.");
            return 1;
        }
        ble_jsonAppend(list.get(), std::move(element));
        if (!ble_jsonWriteWhole(list.get(), scanResultText, sizeof(scanResultText)))
        {
            BLE_LOG("Failed to create json array.");
            return 1;
        }
        memcpy(copy.get(), scanResultText, kIotPayloadSize);
    }
    HistoryHold hold;
    ble_historyMergeAssocResult(hold, copy.get());
    return 0;
}

namespace
{
// The history list with every element of the scan result whose id it lacks appended; null
// (logged) when nothing is to be stored: a missing argument, a text that is no array, or no
// new device.
JsonPtr mergedAssocResult(const char *scanText, const char *historyText)
{
    if (scanText == nullptr || historyText == nullptr)
    {
        BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "wrong params input");
        return nullptr;
    }
    JsonPtr results = ble_jsonParse(scanText, kIotPayloadSize);
    if (ble_util_isEmptyArray(results.get()))
    {
        BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "wrong json array");
        return nullptr;
    }
    JsonPtr history = strnlen(historyText, 2) >= 2 ? ble_jsonParse(historyText, kHistoryCacheSize) : ble_jsonNewArray();
    if (history == nullptr)
    {
        BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "fail to get json array");
        return nullptr;
    }
    if (!ble_jsonIsArray(history.get()))
    {
        BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "wrong json array");
        return nullptr;
    }
    size_t n = ble_jsonLength(results.get());
    bool changed = false;
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(results.get(), i);
        if (element == nullptr)
        {
            BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "fail to find index %zu", i);
            continue;
        }
        char id[kDeviceIdSize] = {};
        if (ble_util_findIdInElement(element, id) != 0)
        {
            BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "fail to find id in element(%s)", ble_jsonString(element).c_str());
            continue;
        }
        // By the exact id: "ble_1" is not in the history because "ble_12" is. An empty history
        // holds nothing to look for (the look-up would only log that it was given none).
        if (ble_jsonLength(history.get()) > 0 && ble_util_findElementInArray(history.get(), id) != nullptr)
        {
            continue;
        }
        ble_jsonAppend(history.get(), ble_jsonShare(element));
        changed = true;
    }
    return changed ? std::move(history) : nullptr;
}
} // namespace

void ble_util_mergeAssocResultToHistory(const char *scanText, char *historyText)
{
    JsonPtr history = mergedAssocResult(scanText, historyText);
    if (history && !ble_jsonWriteWhole(history.get(), historyText, kHistoryCacheSize))
    {
        BLE_LOG("fail to merge the scan result: the history would be too long");
    }
}

void ble_historyMergeAssocResult(HistoryHold &hold, const char *scanText)
{
    JsonPtr history = mergedAssocResult(scanText, hold.text());
    if (history && !hold.storeList(history.get()))
    {
        BLE_LOG_AS("ble_util_mergeAssocResultToHistory", "fail to merge the scan result: the history would be too long");
    }
}

int ble_removeAssociate(uint16_t deviceId, const char *uuid)
{
    if (deviceId == kNoDeviceId)
    {
        BLE_LOG("Remote Device ID (0x%x) is not Set\n", deviceId);
        return 1;
    }
    uint8_t hash[8] = {};
    if (uuid == nullptr || !deviceHashOf(uuid, hash))
    {
        return 1;
    }
    ble_clearResetSignature();
    if (MeshGwGetDeviceConfigResetSignature(0, deviceId, hash, sizeof(hash)) != 0)
    {
        return 1;
    }
    ble_sleepMs(kPauseMs);
    uint8_t signature[kResetSignatureSize];
    ble_copyResetSignature(signature);
    if (MeshGwBlacklistDevice(1, 0, deviceId, signature, 0) != 0)
    {
        return 1;
    }
    for (int i = 0; i < kBlacklistPauses; ++i)
    {
        ble_sleepMs(kPauseMs);
    }
    std::lock_guard<std::mutex> hold(meshOpLock);
    ble_clearPowerReplies();
    ble_getPowerState(deviceId);
    return 0;
}

int ble_checkDevIdExistInCache(const char *id)
{
    uint16_t address = 0;
    if (id == nullptr || !ble_addressFromId(std::string_view(id, strnlen(id, kDeviceIdSize)), &address))
    {
        BLE_LOG("invalid format device id");
        return 1;
    }
    std::lock_guard<std::mutex> hold(scanLock);
    return inAssignedCache(address) ? 0 : 1;
}

int ble_handleAssoc(IotMsgBody *request, IotMsgBody *)
{
    if (request == nullptr || request->payload[0] == '\0')
    {
        return 0;
    }
    JsonPtr list = ble_jsonParse(request->payload, sizeof(request->payload));
    if (list == nullptr)
    {
        BLE_LOG("Failed to parse json object.");
        return 1;
    }
    if (!ble_jsonIsArray(list.get()))
    {
        BLE_LOG("Wrong json type");
        return 0;
    }
    InquiryRecord record{};
    record.deviceId = kNoDeviceId;
    std::string_view self = fieldText(unitDevId);
    size_t n = ble_jsonLength(list.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(list.get(), i);
        if (element == nullptr)
        {
            BLE_LOG("error");
            continue;
        }
        json_object *detail = ble_jsonMember(element, "detail");
        const char *unit = textMember(detail, "deviceid");
        if (detail == nullptr || unit == nullptr || std::string_view(unit) != self)
        {
            continue;
        }
        const char *uuid = textMember(detail, "uniqueId");
        if (uuid == nullptr)
        {
            BLE_LOG("get uuid fail");
            break;
        }
        ble_setText(record.uuid, uuid);
        if (const char *name = textMember(detail, "name"))
        {
            ble_setText(record.name, name);
        }
        int id = 0;
        if (ble_jsonGetInt(detail, "id", &id))
        {
            record.deviceId = static_cast<uint16_t>(id);
        }
        ble_startAssoc(kScanAssocOne, &record);
    }
    return 0;
}

int ble_handleLink(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    JsonPtr wanted = ble_jsonParse(request->payload, sizeof(request->payload));
    if (wanted == nullptr)
    {
        return 1;
    }
    if (ble_getScanResult(reply->payload) != 0)
    {
        return 1;
    }
    {
        HistoryHold hold;
        ble_historyMergeAssocResult(hold, reply->payload);
        if (json_object *first = ble_jsonAt(wanted.get(), 0))
        {
            hold.updateElement(first);
        }
    }
    JsonPtr scanned = ble_jsonParse(reply->payload, sizeof(reply->payload));
    if (scanned == nullptr)
    {
        return 1;
    }
    // At most 32 scanned devices take part: a request naming one beyond them fails the link.
    uint16_t ids[kLinkIdCapacity];
    size_t idCount = 0;
    size_t n = ble_jsonLength(scanned.get());
    for (size_t i = 0; i < n && idCount < kLinkIdCapacity; ++i)
    {
        json_object *id = ble_jsonMember(ble_jsonMember(ble_jsonAt(scanned.get(), i), "fixed"), "id");
        if (id == nullptr || !ble_addressFromId(ble_jsonText(id), &ids[idCount]))
        {
            return 1;
        }
        ++idCount;
    }
    size_t asked = ble_jsonLength(wanted.get());
    for (size_t i = 0; i < asked; ++i)
    {
        json_object *id = ble_jsonMember(ble_jsonMember(ble_jsonAt(wanted.get(), i), "fixed"), "id");
        uint16_t address = 0;
        if (id == nullptr || !ble_addressFromId(ble_jsonText(id), &address))
        {
            return 1;
        }
        bool found = false;
        for (size_t k = 0; k < idCount && !found; ++k)
        {
            found = ids[k] == address;
        }
        if (!found)
        {
            return 1;
        }
    }
    ble_clearScanResult();
    return 0;
}

int ble_handleUnlink(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    if (ble_devTypeIsAP())
    {
        ble_handleBtWifiTransfer(request);
    }
    JsonPtr list = ble_jsonParse(request->payload, sizeof(request->payload));
    if (list == nullptr)
    {
        BLE_LOG("Failed to parse json object.");
        return 1;
    }
    if (!ble_jsonIsArray(list.get()))
    {
        BLE_LOG("Wrong json type.");
        return 1;
    }
    json_object *id = ble_jsonMember(ble_jsonMember(ble_jsonAt(list.get(), 0), "fixed"), "id");
    if (id == nullptr)
    {
        BLE_LOG("Wrong json format.");
        return 1;
    }
    char idText[kDeviceIdSize] = {};
    ble_textWrite(ble_jsonText(id), idText, sizeof(idText));
    uint16_t address = 0;
    if (!ble_addressFromId(idText, &address))
    {
        BLE_LOG("Invalid device id (%s)", idText);
        return 1;
    }
    char uuid[kUuidSize] = {};
    if (ble_config_getUuid(idText, uuid) == 1)
    {
        return 1;
    }
    {
        HistoryHold hold;
        hold.forgetDevice(idText);
    }
    if (ble_meshSupport() == 0)
    {
        return 0;
    }
    return ble_removeAssociate(address, uuid);
}
