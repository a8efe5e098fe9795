#include "record_json.h"

#include <cstring>

namespace
{
JsonPtr payloadJson(const char *payload, size_t width)
{
    std::string_view text = fieldText(payload, width);
    JsonPtr parsed = ble_jsonParse(text);
    if (parsed)
    {
        return parsed;
    }
    return JsonPtr(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

void copyMember(json_object *from, json_object *to, const char *key)
{
    json_object *value = ble_jsonMember(from, key);
    ble_jsonSet(to, key, value != nullptr ? ble_jsonShare(value) : JsonPtr());
}
} // namespace

JsonPtr ctl_recordJson(const IotMsg &record)
{
    JsonPtr obj = ble_jsonNewObject();
    ble_jsonSetInt(obj.get(), "type", record.type);
    ble_jsonSetInt(obj.get(), "sender", record.sender);
    if (record.type == kIotMsgTypeRegister)
    {
        IotRegisterMsg reg;
        memcpy(&reg, &record, sizeof(reg));
        ble_jsonSetText(obj.get(), "category", fieldText(reg.category));
        ble_jsonSetText(obj.get(), "module", fieldText(reg.module));
        ble_jsonSetInt(obj.get(), "endpoint", reg.endpoint);
        return obj;
    }
    const IotMsgBody &body = record.body;
    ble_jsonSetInt(obj.get(), "seqNum", body.seqNum);
    ble_jsonSetText(obj.get(), "operation", fieldText(body.operation));
    ble_jsonSetText(obj.get(), "category", fieldText(body.category));
    ble_jsonSetText(obj.get(), "module", fieldText(body.module));
    ble_jsonSetInt(obj.get(), "result", body.result);
    ble_jsonSet(obj.get(), "payload", payloadJson(body.payload, sizeof(body.payload)));
    return obj;
}

JsonPtr ctl_replyJson(json_object *recordJson)
{
    JsonPtr out = ble_jsonNewObject();
    for (const char *key : {"seqNum", "operation", "category", "module", "result", "payload"})
    {
        copyMember(recordJson, out.get(), key);
    }
    return out;
}

bool ctl_isRegistration(json_object *recordJson)
{
    int type = 0;
    return ble_jsonGetInt(recordJson, "type", &type) && type == kIotMsgTypeRegister;
}

bool ctl_isNotice(json_object *recordJson)
{
    int type = 0;
    return ble_jsonGetInt(recordJson, "type", &type) && type == kIotMsgTypeOperation &&
           ble_jsonText(ble_jsonMember(recordJson, "operation")) == "trig_notice";
}

bool ctl_isReplyTo(json_object *recordJson, int seq)
{
    int type = 0;
    int got = 0;
    return ble_jsonGetInt(recordJson, "type", &type) && type == kIotMsgTypeOperation &&
           ble_jsonGetInt(recordJson, "seqNum", &got) && got == seq;
}
