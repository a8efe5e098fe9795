// "act" and "act_QR": a list of device actions (a shortcut the user runs) with a code per
// element. Unlike "set", every command of an element is tried, and the remembered states are
// updated only when every element succeeded.
#include "handlers/handlers.h"
#include "handlers/internal.h"

#include "config/config.h"
#include "devices/devices.h"
#include "history/history.h"
#include "mesh/mesh.h"
#include "multiunit/multiunit.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <cstring>
#include <mutex>
#include <string>

namespace
{
constexpr int kElementDone = 0;
constexpr int kElementFailed = 1;
constexpr int kElementOffline = -3002;

// An element's commands, every one tried. kElementDone or kElementFailed; false for a
// category that takes nothing beyond "on" (the element is then left out of the reply).
bool runCommands(uint16_t address, const std::string &category, json_object *detail, int *error)
{
    *error = kElementDone;
    int value = 0;
    if (ble_jsonGetInt(detail, "on", &value) && ble_setPowerState(address, value == 1 ? 1 : 0) != 0)
    {
        *error = kElementFailed;
    }
    if (category == "switch")
    {
        return true;
    }
    if (category != "light")
    {
        BLE_LOG_AS("ble_handleActExecQr", "Unsupported category (%s) for BLE now.", category.c_str());
        return false;
    }
    // This element's own brightness: an earlier element's never carries over.
    int brightness = -1;
    ble_jsonGetInt(detail, "bri", &brightness);
    int rgb = 0;
    if (ble_jsonGetInt(detail, "rgb", &rgb))
    {
        if (ble_setLightColor(address, rgb, brightness) != 0)
        {
            *error = kElementFailed;
        }
    }
    else if (brightness != -1 && ble_setLightLevel(address, brightness) != 0)
    {
        *error = kElementFailed;
    }
    int ct = 0;
    if (ble_jsonGetInt(detail, "ct", &ct) && ble_setLightColorTemp(address, ct) != 0)
    {
        *error = kElementFailed;
    }
    return true;
}

// The format checks of one element. false (logged) ends the whole request.
bool elementFormat(json_object *element, char *id, uint16_t *address, std::string *category)
{
    // Read at once; each is looked at in its turn, the id before the address it gives.
    static constexpr JsonField kNeeds[] = {kJsonFixedId, kJsonFixedCategory};
    json_object *values[2] = {};
    ble_jsonRead(element, kNeeds, values);
    json_object *idValue = values[0];
    if (idValue == nullptr)
    {
        BLE_LOG_AS("ble_handleActExecQr", "Wrong json format.");
        return false;
    }
    ble_textWrite(ble_jsonText(idValue), id, kDeviceIdSize);
    if (!ble_addressFromId(id, address))
    {
        BLE_LOG_AS("ble_handleActExecQr", "Invalid device id (%s)", id);
        return false;
    }
    if (*address == kNoDeviceId)
    {
        BLE_LOG_AS("ble_handleActExecQr", "Remote Device ID (0x%x) is not Set\n", *address);
        return false;
    }
    json_object *categoryValue = values[1];
    if (categoryValue == nullptr)
    {
        BLE_LOG_AS("ble_handleActExecQr", "Wrong json format.");
        return false;
    }
    *category = std::string(ble_jsonText(categoryValue));
    return true;
}

// An element the manager left empty (null, or an object without members) is no action.
bool isEmptyElement(json_object *element)
{
    return element == nullptr || (ble_jsonIsObject(element) && json_object_object_length(element) == 0);
}

// The reply text, whole or not at all: a list that does not fit leaves the payload empty.
bool writeResults(json_object *results, IotMsgBody *reply)
{
    if (ble_jsonLength(results) == 0)
    {
        return true;
    }
    if (!ble_jsonWriteWhole(results, reply->payload, sizeof(reply->payload)))
    {
        BLE_LOG_AS("ble_handleActExecQr", "Failed to create json array!");
        return false;
    }
    return true;
}

// One element of the list: its name from the configuration, whether the cache knows the device,
// then its commands (under meshOpLock when they read the light replies). The element goes into
// results with its code, unless it carries no detail or its category takes nothing beyond
// "on". *result becomes 1 when the element did not succeed; false (logged) when its format
// ends the whole request.
bool runElement(json_object *element, json_object *results, int *result)
{
    char id[kDeviceIdSize];
    uint16_t address = 0;
    std::string category;
    if (!elementFormat(element, id, &address, &category))
    {
        return false;
    }
    char name[kDevNameSize] = {};
    if (ble_config_getDevName(id, name) == 3)
    {
        *result = 1;
    }
    ble_jsonSetText(ble_jsonMember(element, "fixed"), "name", name);

    int known = 0;
    {
        HistoryHold hold;
        known = ble_checkDevNameExist(id, hold.text());
    }
    if (known == 0)
    {
        BLE_LOG_AS("ble_handleActExecQr", "device (%d) offline.", address);
        ble_jsonSetInt(element, "err", kElementOffline);
        ble_jsonAppend(results, ble_jsonShare(element));
        *result = 1;
        return true;
    }
    json_object *detail = ble_jsonMember(element, "detail");
    if (detail == nullptr)
    {
        return true;
    }
    int error = kElementDone;
    bool supported = false;
    {
        std::unique_lock<std::mutex> mesh(meshOpLock, std::defer_lock);
        if (ble_commandsUseLightReplies(category, detail))
        {
            mesh.lock();
        }
        supported = runCommands(address, category, detail, &error);
    }
    if (!supported)
    {
        return true; // a power command already sent stays sent
    }
    if (error != kElementDone)
    {
        *result = 1;
    }
    ble_jsonSetInt(element, "err", error);
    ble_jsonAppend(results, ble_jsonShare(element));
    return true;
}

// The answer when an element did not succeed (reply's payload empty on entry): this unit's
// results, or, for an exchange placed with the satellites, theirs merged in. Always 1 unless
// the merge says otherwise.
int answerFailed(json_object *results, bool forwarded, IotMsgBody *reply)
{
    if (forwarded)
    {
        ble_getTransferReply(reply);
        // No satellite answered: this unit's own answer stands.
        if (reply->payload[0] == '\0')
        {
            writeResults(results, reply);
            return 1;
        }
        return ble_mergeREReply(results, reply);
    }
    writeResults(results, reply);
    return 1;
}

// Every element's new state into the cache under one hold of historyLock: a reader of the
// cache sees the whole list's states or none of them.
void rememberStates(json_object *array, size_t n)
{
    HistoryHold hold;
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(array, i);
        if (element == nullptr)
        {
            BLE_LOG_AS("ble_handleActExecQr", "fail to find index(%d)", static_cast<int>(i));
            continue;
        }
        ble_rememberAndCheck(hold, element);
    }
}
} // namespace

void ble_util_addActExecToMsg(IotMsgBody *request, int flag)
{
    if (request == nullptr)
    {
        return;
    }
    JsonPtr array = ble_jsonParse(request->payload, sizeof(request->payload));
    if (!array)
    {
        BLE_LOG("wrong json array");
        return;
    }
    json_object *element = ble_jsonAt(array.get(), 0);
    if (element == nullptr)
    {
        BLE_LOG("fail to find element");
        return;
    }
    json_object *detail = ble_jsonMember(element, "detail");
    if (!ble_jsonIsObject(detail))
    {
        BLE_LOG("fail to find detail");
        return;
    }
    ble_jsonSetInt(detail, "isActExec", flag != 0 ? 1 : 0);
    // A request that would no longer fit goes on as it came rather than as cut JSON.
    if (!ble_jsonWriteWhole(array.get(), request->payload, sizeof(request->payload)))
    {
        BLE_LOG("wrong json array");
    }
}

int ble_checkDevNameExist(const char *id, const char *cache)
{
    JsonPtr list = ble_jsonParse(cache, kHistoryCacheSize);
    if (ble_util_isEmptyArray(list.get()))
    {
        BLE_LOG("invalid json array");
        return 0;
    }
    const std::string wanted(id, strnlen(id, kDeviceIdSize - 1));
    size_t n = ble_jsonLength(list.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *idValue = ble_jsonFixedId(ble_jsonAt(list.get(), i));
        if (idValue == nullptr)
        {
            BLE_LOG("fail to find id");
            return 0;
        }
        if (ble_jsonText(idValue).substr(0, kDeviceIdSize - 1) == wanted)
        {
            return 1;
        }
    }
    return 0;
}

int ble_handleAct(IotMsgBody *request, IotMsgBody *reply)
{
    ble_util_addActExecToMsg(request, 1);
    return ble_handleActExecQr(request, reply);
}

int ble_handleActExecQr(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        return 1;
    }
    // Decided once: the answer is read at the end only for an exchange placed here.
    const bool forwarded =
        ble_util_checkApRoleInMsg(request) == 1 && ble_util_hasOnlineRE() == 1 && ble_handleBtWifiTransfer(request) == 0;

    {
        JsonPtr scratch = ble_jsonNewArray();
        if (!scratch || ble_config_get(nullptr, scratch.get()) != 0)
        {
            BLE_LOG("Failed to get config from %s", kIotBleConfigFile);
            return 1;
        }
    }
    JsonPtr array = ble_jsonParse(request->payload, sizeof(request->payload));
    if (!array)
    {
        BLE_LOG("Failed to parse json object!");
        return 1;
    }
    if (!ble_jsonIsArray(array.get()))
    {
        BLE_LOG("Wrong request format!");
        return 1;
    }
    JsonPtr results = ble_jsonNewArray();
    if (!results)
    {
        BLE_LOG("Failed to create json array!");
        return 1;
    }

    int result = 0;
    const size_t n = ble_jsonLength(array.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(array.get(), i);
        if (isEmptyElement(element))
        {
            continue;
        }
        if (!runElement(element, results.get(), &result))
        {
            // Earlier elements' commands stay sent; nothing is remembered of them.
            ble_clearPayload(reply);
            return 1;
        }
    }

    ble_clearPayload(reply);
    if (result != 0)
    {
        return answerFailed(results.get(), forwarded, reply);
    }
    const bool written = writeResults(results.get(), reply);
    rememberStates(array.get(), n);
    return written ? 0 : 1;
}
