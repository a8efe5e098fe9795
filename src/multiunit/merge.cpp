// Satellite answers and local results become one reply: per operation, the rule that decides
// which unit's view of a device the IoT manager gets.
#include "multiunit/multiunit.h"

#include "platform/iot/iot_record.h"
#include "platform/json.h"
#include "platform/log.h"

#include <string>
#include <string_view>

namespace
{
constexpr size_t kIdChars = kDeviceIdSize - 1;

bool opIs(const IotMsgBody *reply, std::string_view op)
{
    return fieldText(reply->operation) == op;
}

std::string opText(const IotMsgBody *reply)
{
    return std::string(fieldText(reply->operation));
}

JsonPtr parsePayload(const IotMsgBody *reply)
{
    return ble_jsonParse(reply->payload, sizeof reply->payload);
}

// A merged text that does not fit the payload is refused whole: cut, it would no longer be
// JSON, and the caller would hand that on as a success. The payload keeps the answer it had.
// caller: the merge rule whose name the console line carries.
bool storePayload(const char *caller, json_object *arr, IotMsgBody *reply)
{
    if (ble_jsonWriteWhole(arr, reply->payload, sizeof reply->payload))
    {
        return true;
    }
    BLE_LOG_AS(caller, "Wrong json format!");
    return false;
}

// Device ids as ids are compared: their first 15 characters.
bool sameId(json_object *a, json_object *b)
{
    return ble_jsonText(a).substr(0, kIdChars) == ble_jsonText(b).substr(0, kIdChars);
}

bool isOnline(json_object *flag)
{
    return ble_jsonText(flag) == "online";
}

// What a rule does with one element: go on, or give up on the whole merge.
enum class Step
{
    Next,
    Abort
};

// act/act_QR for one reply element P against the second payload.
Step mergeDeviceResult(json_object *p, json_object *second, bool *failed)
{
    json_object *err = ble_jsonMember(p, "err");
    if (err == nullptr)
    {
        return Step::Abort;
    }
    if (ble_jsonToInt(err) == 0)
    {
        return Step::Next;
    }
    json_object *id = ble_jsonFixedId(p);
    if (id == nullptr)
    {
        return Step::Abort;
    }
    size_t n = ble_jsonLength(second);
    for (size_t j = 0; j < n; ++j)
    {
        json_object *q = ble_jsonAt(second, j);
        if (q == nullptr)
        {
            continue;
        }
        json_object *qid = ble_jsonFixedId(q);
        if (qid == nullptr)
        {
            return Step::Abort;
        }
        if (!sameId(id, qid))
        {
            continue;
        }
        json_object *qerr = ble_jsonMember(q, "err");
        if (qerr == nullptr)
        {
            return Step::Abort;
        }
        if (ble_jsonToInt(qerr) != 0)
        {
            *failed = true;
        }
        else
        {
            ble_jsonSetInt(p, "err", 0);
        }
        return Step::Next;
    }
    return Step::Next;
}

// get/getlist for one reply element P against the second payload.
Step mergeDeviceState(json_object *p, json_object *second)
{
    json_object *detail = ble_jsonMember(p, "detail");
    json_object *online = ble_jsonMember(detail, "isOnline");
    if (online == nullptr)
    {
        return Step::Abort;
    }
    if (isOnline(online))
    {
        return Step::Next;
    }
    json_object *uuid = ble_jsonMember(detail, "uniqueId");
    if (uuid == nullptr)
    {
        return Step::Abort;
    }
    size_t n = ble_jsonLength(second);
    for (size_t j = 0; j < n; ++j)
    {
        json_object *q = ble_jsonAt(second, j);
        if (q == nullptr)
        {
            continue;
        }
        json_object *qdetail = ble_jsonMember(q, "detail");
        json_object *quuid = ble_jsonMember(qdetail, "uniqueId");
        if (quuid == nullptr)
        {
            return Step::Abort;
        }
        if (ble_jsonText(quuid) != ble_jsonText(uuid))
        {
            continue;
        }
        json_object *qonline = ble_jsonMember(qdetail, "isOnline");
        if (qonline == nullptr)
        {
            return Step::Abort;
        }
        if (isOnline(qonline))
        {
            ble_jsonSet(p, "detail", ble_jsonShare(qdetail));
        }
        return Step::Next;
    }
    return Step::Next;
}
} // namespace

int ble_util_checkGetscanResult(const IotMsgBody *reply, int code, int pos)
{
    if (reply == nullptr)
    {
        BLE_LOG("wrong param input");
        return 0;
    }
    // A later satellite that has nothing must not hide results an earlier one reported.
    bool getscan = fieldText(reply->operation).substr(0, 7) == "getscan";
    return (getscan && reply->result == 0 && code != 0 && pos > 0) ? 1 : 0;
}

int ble_getREReplyResult(json_object *answers, int count, IotMsgBody *reply)
{
    if (reply == nullptr)
    {
        BLE_LOG("error");
        return 1;
    }
    for (int i = 0; i < count; ++i)
    {
        json_object *answer = ble_jsonAt(answers, static_cast<size_t>(i));
        json_object *code = ble_jsonMember(ble_jsonMember(answer, "result"), "result");
        if (code == nullptr)
        {
            BLE_LOG("error");
            continue;
        }
        int value = ble_jsonToInt(code);
        if (ble_util_checkGetscanResult(reply, value, i) != 1)
        {
            reply->result = value;
        }
        if (opIs(reply, "set") || opIs(reply, "act") || opIs(reply, "act_QR") || opIs(reply, "get") ||
            opIs(reply, "getlist"))
        {
            if (value == 0)
            {
                return 0;
            }
        }
        else if (opIs(reply, "startscan") || opIs(reply, "assoc"))
        {
            return 0;
        }
        else if (!opIs(reply, "getscan") && !opIs(reply, "inquiry"))
        {
            BLE_LOG("Unexpected operation (%s) for merge", opText(reply).c_str());
            return 1;
        }
    }
    return 0;
}

int ble_mergeREReply(json_object *second, IotMsgBody *reply)
{
    if (second == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    if (opIs(reply, "set"))
    {
        return reply->result != 0 ? 1 : 0;
    }
    if (opIs(reply, "getscan") || opIs(reply, "inquiry"))
    {
        return ble_mergeScanReply(second, reply);
    }
    if (opIs(reply, "act") || opIs(reply, "act_QR"))
    {
        return ble_mergeShortcutReply(second, reply);
    }
    if (opIs(reply, "get") || opIs(reply, "getlist"))
    {
        return ble_mergeGetInfoReply(second, reply);
    }
    BLE_LOG("Unexpected operation (%s) for merge.", opText(reply).c_str());
    return 1;
}

int ble_mergeScanReply(json_object *second, IotMsgBody *reply)
{
    if (second == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        if (reply != nullptr)
        {
            ble_clearPayload(reply);
        }
        return 1;
    }
    if (reply->result != 0)
    {
        ble_clearPayload(reply);
        return reply->result == 2 ? 2 : 1;
    }
    JsonPtr merged = parsePayload(reply);
    if (!ble_jsonIsArray(merged.get()))
    {
        BLE_LOG("Wrong json format!");
        ble_clearPayload(reply);
        return 1;
    }
    if (!ble_jsonIsArray(second))
    {
        return 1;
    }
    size_t n = ble_jsonLength(second);
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(second, i);
        if (element != nullptr)
        {
            ble_jsonAppend(merged.get(), ble_jsonShare(element));
        }
    }
    return storePayload(__func__, merged.get(), reply) ? 0 : 1;
}

int ble_mergeShortcutReply(json_object *second, IotMsgBody *reply)
{
    JsonPtr merged = reply != nullptr ? parsePayload(reply) : nullptr;
    if (!ble_jsonIsArray(merged.get()) || !ble_jsonIsArray(second))
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    bool failed = false;
    size_t n = ble_jsonLength(merged.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *p = ble_jsonAt(merged.get(), i);
        if (p != nullptr && mergeDeviceResult(p, second, &failed) == Step::Abort)
        {
            BLE_LOG("Wrong json format!");
            return 1;
        }
    }
    if (!storePayload(__func__, merged.get(), reply))
    {
        return 1;
    }
    return failed ? 1 : 0;
}

int ble_mergeGetInfoReply(json_object *second, IotMsgBody *reply)
{
    JsonPtr merged = reply != nullptr ? parsePayload(reply) : nullptr;
    if (!ble_jsonIsArray(merged.get()) || !ble_jsonIsArray(second))
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    size_t n = ble_jsonLength(merged.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *p = ble_jsonAt(merged.get(), i);
        if (p != nullptr && mergeDeviceState(p, second) == Step::Abort)
        {
            BLE_LOG("Wrong json format!");
            return 1;
        }
    }
    return storePayload(__func__, merged.get(), reply) ? 0 : 1;
}
