// The assoc, link and unlink handlers.
#include "discovery/discovery.h"
#include "discovery/internal.h"

#include "config/config.h"
#include "history/history.h"
#include "mesh/mesh.h"
#include "multiunit/multiunit.h"
#include "platform/iot/unit_id.h"
#include "platform/json.h"
#include "platform/log.h"

#include <cstring>
#include <string_view>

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
    std::string_view self = ble_unitDevId();
    size_t n = ble_jsonLength(list.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(list.get(), i);
        if (element == nullptr)
        {
            BLE_LOG("error");
            continue;
        }
        const HeardDevice device = ble_scanHeardDevice(element);
        if (device.detail == nullptr || device.unit == nullptr || std::string_view(device.unit) != self)
        {
            continue;
        }
        const char *uuid = device.uuid;
        if (uuid == nullptr)
        {
            BLE_LOG("get uuid fail");
            break;
        }
        ble_setText(record.uuid, uuid);
        if (const char *name = device.name)
        {
            ble_setText(record.name, name);
        }
        int id = 0;
        if (ble_jsonGetInt(device.detail, "id", &id))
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
        json_object *id = ble_jsonFixedId(ble_jsonAt(scanned.get(), i));
        if (id == nullptr || !ble_addressFromId(ble_jsonText(id), &ids[idCount]))
        {
            return 1;
        }
        ++idCount;
    }
    size_t asked = ble_jsonLength(wanted.get());
    for (size_t i = 0; i < asked; ++i)
    {
        json_object *id = ble_jsonFixedId(ble_jsonAt(wanted.get(), i));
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
    JsonPtr list = ble_util_requestList(ble_jsonParse(request->payload, sizeof(request->payload)), __func__);
    if (list == nullptr)
    {
        return 1;
    }
    json_object *id = ble_jsonFixedId(ble_jsonAt(list.get(), 0));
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
