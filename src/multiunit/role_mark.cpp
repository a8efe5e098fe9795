// The role mark that the request queue puts on state-changing requests: the handlers forward a
// request to the satellites only when it reached this unit as the main unit.
#include "multiunit/multiunit.h"

#include "platform/json.h"
#include "platform/log.h"

void ble_util_markRole(json_object *element, bool mainUnit)
{
    ble_jsonSetText(element, kRoleMarkKey, mainUnit ? kRoleMarkMain : kRoleMarkSatellite);
}

int ble_util_checkApRoleInMsg(IotMsgBody *request)
{
    if (request == nullptr)
    {
        return 0;
    }
    JsonPtr array = ble_jsonParse(request->payload, sizeof(request->payload));
    if (!ble_jsonIsArray(array.get()) || ble_jsonLength(array.get()) == 0)
    {
        BLE_LOG("wrong array format");
        return 0;
    }
    json_object *element = ble_jsonAt(array.get(), 0);
    if (element == nullptr)
    {
        BLE_LOG("fail to find element");
        return 0;
    }
    json_object *role = ble_jsonMember(element, kRoleMarkKey);
    if (role == nullptr)
    {
        BLE_LOG("fail to find msg_role");
        return 0;
    }
    return ble_jsonText(role).substr(0, kRoleMarkMain.size()) == kRoleMarkMain ? 1 : 0;
}
