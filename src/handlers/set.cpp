// "set": one device (element 0 of the payload) switched, dimmed, coloured or blinked, with a
// per-device error code in the reply. On the main unit the request also goes to the
// satellites, whose success overrules a local failure: the device may be in one of their
// meshes.
#include "handlers/handlers.h"
#include "handlers/internal.h"

#include "config/config.h"
#include "devices/devices.h"
#include "history/history.h"
#include "mesh/mesh.h"
#include "multiunit/multiunit.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timescale.h"

#include <mutex>
#include <string>

namespace
{
constexpr int kSetDone = 0;
constexpr int kSetUnknownDevice = -3001;
constexpr int kSetOffline = -3002;
constexpr int kSetColorFailed = -3301;
constexpr int kSetLevelFailed = -3302;
constexpr int kSetPowerFailed = -3303;
constexpr int kSetColorTempFailed = -3304;

// "identify" asks for a blink whatever its value, null included.
bool wantsIdentify(json_object *detail)
{
    return ble_jsonIsObject(detail) && json_object_object_get_ex(detail, "identify", nullptr);
}

// The blink the manager asks for when a user looks for a lamp: on, off, on, off, a second
// apart. The first step the device does not confirm ends it.
int identify(uint16_t address)
{
    const int steps[] = {1, 0, 1, 0};
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i)
    {
        if (i != 0)
        {
            ble_sleepSec(1);
        }
        if (ble_setPowerState(address, steps[i]) != 0)
        {
            return kSetPowerFailed;
        }
    }
    return kSetDone;
}

// The commands of one detail, in order, stopping at the first one that is not confirmed.
// Returns the error code, or kUnsupported for a category that takes nothing beyond "on".
constexpr int kUnsupported = 1;
int runCommands(uint16_t address, const std::string &category, json_object *detail)
{
    int value = 0;
    if (ble_jsonGetInt(detail, "on", &value) && ble_setPowerState(address, value == 1 ? 1 : 0) != 0)
    {
        return kSetPowerFailed;
    }
    if (category == "switch")
    {
        return kSetDone;
    }
    if (category != "light")
    {
        BLE_LOG_AS("ble_handleSet", "Unsupported category (%s) for BLE now.", category.c_str());
        return kUnsupported;
    }
    int brightness = -1;
    ble_jsonGetInt(detail, "bri", &brightness);
    int rgb = 0;
    if (ble_jsonGetInt(detail, "rgb", &rgb))
    {
        if (ble_setLightColor(address, rgb, brightness) != 0)
        {
            return kSetColorFailed;
        }
    }
    else if (brightness != -1 && ble_setLightLevel(address, brightness) != 0)
    {
        return kSetLevelFailed;
    }
    int ct = 0;
    if (ble_jsonGetInt(detail, "ct", &ct) && ble_setLightColorTemp(address, ct) != 0)
    {
        return kSetColorTempFailed;
    }
    return kSetDone;
}

// Element 0 with its code and without its "detail", as the whole payload. 0, or 1 (payload
// empty) when the array cannot be made or its text would not fit the reply whole.
int replyWithCode(json_object *element, int code, IotMsgBody *reply)
{
    ble_jsonSetInt(element, "err", code);
    json_object_object_del(element, "detail");
    JsonPtr array = ble_jsonNewArray();
    if (!array)
    {
        BLE_LOG_AS("ble_handleSet", "Fail to create json array");
        ble_clearPayload(reply);
        return 1;
    }
    ble_jsonAppend(array.get(), ble_jsonShare(element));
    if (!ble_jsonWriteWhole(array.get(), reply->payload, sizeof(reply->payload)))
    {
        BLE_LOG_AS("ble_handleSet", "Fail to create json array");
        ble_clearPayload(reply);
        return 1;
    }
    return 0;
}

// The set on this unit's mesh: the device's address and category, whether the cache has it
// offline, then the blink or the commands (under meshOpLock when they read the light replies),
// and the new state remembered.
// *code is the element's code; false (logged) when the request ends without a reply: a
// malformed element, or a category that takes nothing beyond "on".
bool setLocally(json_object *element, const char *id, int *code)
{
    uint16_t address = 0;
    if (!ble_addressFromId(id, &address))
    {
        BLE_LOG_AS("ble_handleSet", "Invalid device id (%s)", id);
        return false;
    }
    if (address == kNoDeviceId)
    {
        BLE_LOG_AS("ble_handleSet", "Remote Device ID (0x%x) is not Set\n", address);
        return false;
    }
    json_object *categoryValue = ble_jsonRead(element, kJsonFixedCategory);
    if (categoryValue == nullptr)
    {
        BLE_LOG_AS("ble_handleSet", "Wrong json format.");
        return false;
    }
    const std::string category(ble_jsonText(categoryValue));

    if (ble_historyIsOffline(id) == 1)
    {
        *code = kSetOffline;
    }
    json_object *detail = ble_jsonMember(element, "detail");
    if (*code == kSetDone && detail != nullptr)
    {
        std::unique_lock<std::mutex> mesh(meshOpLock, std::defer_lock);
        if (!wantsIdentify(detail) && ble_commandsUseLightReplies(category, detail))
        {
            mesh.lock();
        }
        if (wantsIdentify(detail))
        {
            *code = identify(address);
        }
        else
        {
            *code = runCommands(address, category, detail);
            if (*code == kUnsupported)
            {
                return false; // a power command already sent stays sent
            }
        }
    }
    // A blink leaves the remembered state as it was.
    if (*code == kSetDone && !wantsIdentify(detail))
    {
        HistoryHold hold;
        ble_rememberAndCheck(hold, element);
    }
    return true;
}

// The code after the satellites' answer to a set this unit could not do. A satellite that did
// the set answers with its device element. Without any answer the result field still holds
// what the request carried, which says nothing about the satellites: the local failure stands.
int withSatellites(json_object *array, int code, IotMsgBody *reply)
{
    ble_getTransferReply(reply);
    if (reply->payload[0] != '\0' && ble_mergeREReply(array, reply) == 0)
    {
        return kSetDone;
    }
    return code;
}
} // namespace

bool ble_commandsUseLightReplies(const std::string &category, json_object *detail)
{
    return category == "light" && (ble_jsonMember(detail, "bri") != nullptr || ble_jsonMember(detail, "rgb") != nullptr ||
                                   ble_jsonMember(detail, "ct") != nullptr);
}

int ble_handleSet(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        return 1;
    }
    // Decided once: the answer is read at the end only for an exchange placed here.
    const bool apMarked = ble_util_checkApRoleInMsg(request) == 1;
    const bool forwarded = apMarked && ble_util_hasOnlineRE() == 1 && ble_handleBtWifiTransfer(request) == 0;

    JsonPtr array = ble_util_requestList(ble_jsonParse(request->payload, sizeof(request->payload)), __func__);
    if (!array)
    {
        return 1;
    }
    json_object *element = ble_jsonAt(array.get(), 0);
    json_object *idValue = ble_jsonFixedId(element);
    if (idValue == nullptr)
    {
        BLE_LOG("Wrong json format.");
        return 1;
    }
    char id[kDeviceIdSize];
    ble_textWrite(ble_jsonText(idValue), id, sizeof id);

    int code = kSetDone;
    if (ble_config_checkExist(id) != 0)
    {
        BLE_LOG("Can't find the device id in config");
        if (apMarked)
        {
            code = kSetUnknownDevice;
        }
    }
    if (code == kSetDone && !setLocally(element, id, &code))
    {
        return 1;
    }

    if (code != kSetDone && forwarded)
    {
        code = withSatellites(array.get(), code, reply);
    }
    if (replyWithCode(element, code, reply) != 0)
    {
        return 1;
    }
    return code == kSetDone ? 0 : 1;
}
