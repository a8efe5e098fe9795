// The full device list: the configuration (or the cache while it still stands for it), the
// lights asked and their answers folded in as state keys, and on the main unit the satellites'
// view of what this unit could not reach. get, getlist, the triggers and the polling thread all
// build their lists here, so the state keys have one writer.
#include "devices/devices.h"

#include "config/config.h"
#include "history/history.h"
#include "mesh/mesh.h"
#include "multiunit/multiunit.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/timescale.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace
{
constexpr size_t kIdChars = kDeviceIdSize - 1;
constexpr const char *kIdPrefix = "ble_";

// "detail" of an element, created empty when absent. Null when it cannot be had.
json_object *detailOrNew(json_object *element)
{
    json_object *detail = ble_jsonMember(element, "detail");
    if (detail != nullptr)
    {
        return ble_jsonIsObject(detail) ? detail : nullptr;
    }
    JsonPtr fresh = ble_jsonNewObject();
    if (!fresh)
    {
        return nullptr;
    }
    detail = fresh.get();
    ble_jsonSet(element, "detail", std::move(fresh));
    return detail;
}
} // namespace

void ble_replySetNames(IotMsgBody *reply, const char *operation)
{
    ble_setText(reply->operation, operation);
    ble_setText(reply->module, "ble");
}

// The reply's payload becomes the text of value, whole; a text that does not fit is refused
// (logged) and the payload stays as it was, since a cut text would not parse at the other end.
// Every reply handed to a handler is zero behind its text (the worker's is made zero and
// cleared as far as each reply wrote it; the poll's is cleared so), so only that far is cleared.
bool ble_replyPutPayload(json_object *value, IotMsgBody *reply)
{
    if (ble_jsonRewriteWhole(value, reply->payload, sizeof reply->payload))
    {
        return true;
    }
    BLE_LOG("reply of %zu characters does not fit the payload", ble_jsonString(value).size());
    return false;
}

// The first 15 characters of an element's "fixed"."id"; false without one.
bool ble_deviceElementId(json_object *element, std::string *id)
{
    json_object *value = ble_jsonFixedId(element);
    if (value == nullptr)
    {
        return false;
    }
    *id = std::string(ble_jsonText(value).substr(0, kIdChars));
    return true;
}

// The cached list can answer a getlist: it matches the configuration (the stored properties
// merged into it) and lacks none of its devices. A device added to the file since the list was
// stored must make it stale, or it would never be listed; both come from one read of the file.
bool ble_cacheStandsForConfig(json_object *list, std::shared_ptr<const UciPackage> *config, bool *changed)
{
    int inFile = -1;
    if (ble_config_mergeCache(list, &inFile, config, changed) != 0)
    {
        return false;
    }
    const int cached = static_cast<int>(ble_jsonLength(list));
    if (inFile > cached)
    {
        BLE_LOG("more devices in %s than the %d in cache", kIotBleConfigFile, cached);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Asking the mesh and folding the answers into the records
// ---------------------------------------------------------------------------------------

namespace
{
// ceil(level * 108 / 255) - 8; the lowest levels, which come out negative, read as full
// brightness while the light is on and as none while it is off.
int briFromLevel(uint8_t level, uint32_t power)
{
    int bri = static_cast<int>(std::ceil(static_cast<double>(level) * 108.0 / 255.0)) - 8;
    if (bri < 0)
    {
        bri = power == 1 ? 100 : 0;
    }
    return bri;
}

// The state keys of one light reply, in their order.
void addStateKeys(json_object *detail, const LightReply &reply)
{
    bool on = reply.power == 1;
    ble_jsonSetInt(detail, "ct", reply.colorTemp);
    ble_jsonSetInt(detail, "rgb", reply.red * 65536 + reply.green * 256 + reply.blue);
    ble_jsonSetInt(detail, "on", on ? 1 : 0);
    ble_jsonSetText(detail, "briefState", on ? "on" : "off");
    ble_jsonSetInt(detail, "bri", briFromLevel(reply.level, reply.power));
    ble_jsonSetText(detail, "isOnline", "online");
}

} // namespace

// Asks one light for its state and waits for the answer. Other categories ask nothing.
// 1 when the request could not be made. The caller holds meshOpLock.
int ble_getDevState(uint16_t address, const std::string &category)
{
    if (ble_meshSupport() == 0 || category != "light")
    {
        return 0;
    }
    if (ble_queryLightState(address) != 0)
    {
        BLE_LOG("Failed to get light state.");
        return 1;
    }
    return 0;
}

// Folds the light's answer (or its silence) into the record of one device. The caller holds
// meshOpLock.
MergeResult ble_mergeCfgAndReply(json_object *record, const std::string &category, uint16_t address)
{
    if (ble_jsonMember(record, "fixed") == nullptr)
    {
        BLE_LOG("Invalid json format.");
        return MergeResult::Failed;
    }
    json_object *detail = detailOrNew(record);
    if (detail == nullptr)
    {
        BLE_LOG("Invalid json format.");
        return MergeResult::Failed;
    }
    std::string id;
    if (!ble_deviceElementId(record, &id))
    {
        BLE_LOG("Wrong json format");
        return MergeResult::Failed;
    }
    if (id.find(kIdPrefix) == std::string::npos)
    {
        BLE_LOG("Wrong device id (%s)", id.c_str());
        return MergeResult::Failed;
    }
    if (category != "light")
    {
        // Only lights are asked; a switch keeps what the configuration says of it.
        return MergeResult::NotAnswered;
    }
    LightReply reply;
    if (ble_lightReplyOf(address, &reply))
    {
        addStateKeys(detail, reply);
    }
    else
    {
        ble_jsonSetText(detail, "isOnline", "offline");
    }
    return MergeResult::AnsweredLocally;
}

namespace
{
// Number of elements whose "fixed"."category" is text.
int ble_getDevNumInCatg(json_object *list, const char *text)
{
    int count = 0;
    size_t n = ble_jsonLength(list);
    for (size_t i = 0; i < n; ++i)
    {
        json_object *category = ble_jsonRead(ble_jsonAt(list, i), kJsonFixedCategory);
        if (category == nullptr)
        {
            BLE_LOG("Failed to get category .");
            continue;
        }
        if (ble_jsonText(category) == text)
        {
            ++count;
        }
    }
    return count;
}

// Folds the replies of one all-lights query into the list. True when every listed device
// answered here, so the satellites have nothing to add. The caller holds meshOpLock.
bool ble_mergeAllCfgAndReply(json_object *list)
{
    size_t n = ble_jsonLength(list);
    size_t answered = 0;
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(list, i);
        json_object *category = ble_jsonRead(element, kJsonFixedCategory);
        if (category == nullptr)
        {
            BLE_LOG("Invalid json format.");
            return false;
        }
        if (ble_jsonText(category) != "light")
        {
            continue;
        }
        json_object *detail = detailOrNew(element);
        if (detail == nullptr)
        {
            BLE_LOG("Invalid json format.");
            return false;
        }
        std::string id;
        if (!ble_deviceElementId(element, &id))
        {
            BLE_LOG("Wrong json format");
            return false;
        }
        uint16_t address = 0;
        if (!ble_addressFromId(id, &address))
        {
            BLE_LOG("Wrong device id (%s)", id.c_str());
            return false;
        }
        // One entry per light, its latest answer: a light that answered twice is still one
        // device and cannot stand in for one that stayed silent.
        LightReply reply;
        if (ble_lightReplyOf(address, &reply))
        {
            addStateKeys(detail, reply);
            ++answered;
        }
        else
        {
            ble_jsonSetText(detail, "isOnline", "offline");
        }
    }
    return answered == n;
}

} // namespace

// ---------------------------------------------------------------------------------------
// The full list
// ---------------------------------------------------------------------------------------

int ble_getDevInfo(IotMsgBody *request, IotMsgBody *reply, HistorySnapshot *seen)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    // Read once: the satellites' answer is awaited below only when this call placed the request.
    bool forwarded = ble_roleIsAP() != 0;
    // With no satellite online there is nobody to ask. This also keeps a satellite, which holds
    // the start-up "main unit" until its first role refresh, from forwarding to a bus it lacks.
    forwarded = forwarded && ble_util_hasOnlineRE() != 0;
    if (forwarded)
    {
        ble_handleBtWifiTransfer(request);
    }

    // The cache as it stands now, read under historyLock for the copy only: nothing below
    // holds it, so no reader of the cache waits for the lights or the satellites.
    HistorySnapshot snapshot = ble_historySnapshot();
    JsonPtr list = ble_jsonParse(snapshot.text);
    if (seen != nullptr)
    {
        *seen = std::move(snapshot);
    }
    if (!ble_cacheStandsForConfig(list.get()))
    {
        list = ble_jsonNewArray();
        if (!list)
        {
            BLE_LOG("Failed to create json object.");
            return 1;
        }
        if (ble_config_get(nullptr, list.get()) != 0)
        {
            BLE_LOG("Failed to get config from %s", kIotBleConfigFile);
            return 1;
        }
    }
    if (ble_jsonLength(list.get()) == 0)
    {
        ble_clearPayload(reply);
        return 0;
    }

    int lights = ble_getDevNumInCatg(list.get(), "light");
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(meshOpLock);
        if (lights > 0 && ble_getAllLightState(lights) != 1)
        {
            complete = ble_mergeAllCfgAndReply(list.get());
        }
    }
    ble_replySetNames(reply, "getlist");

    if (!complete && forwarded)
    {
        ble_getTransferReply(reply);
        if (!ble_textIsEmpty(reply->payload))
        {
            ble_mergeREReply(list.get(), reply);
            return 0;
        }
    }
    return ble_replyPutPayload(list.get(), reply) ? 0 : 1;
}
