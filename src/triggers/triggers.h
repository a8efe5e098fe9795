// Triggers: the trigger registry and trigger notices.
#pragma once

#include "platform/iot_record.h"

// These two answer the IoT manager themselves; the worker sends no reply for them.
int ble_handleTrigReg(IotMsgBody *request, IotMsgBody *reply);
int ble_handleTrigUnreg(IotMsgBody *request, IotMsgBody *reply);
