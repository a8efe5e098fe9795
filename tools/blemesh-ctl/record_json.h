// How blemesh-ctl shows the records of the IoT manager's endpoint: one JSON object each.
#pragma once

#include "platform/iot/iot_record.h"
#include "platform/json.h"

#include <string>

// Every field of the record: operation records with their payload (parsed when it is JSON,
// else the raw text), registrations with category, module and endpoint.
JsonPtr ctl_recordJson(const IotMsg &record);
// The reply as `call` prints it: seqNum, operation, category, module, result, payload.
JsonPtr ctl_replyJson(json_object *recordJson);
// Kind tests on a record's JSON.
bool ctl_isRegistration(json_object *recordJson);
bool ctl_isNotice(json_object *recordJson);
bool ctl_isReplyTo(json_object *recordJson, int seq);
