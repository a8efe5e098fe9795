// Triggers: the trigger registry and trigger notices.
#pragma once

#include "platform/iot_record.h"

// These two answer the IoT manager themselves; the worker sends no reply for them.
int ble_handleTrigReg(IotMsgBody *request, IotMsgBody *reply);
int ble_handleTrigUnreg(IotMsgBody *request, IotMsgBody *reply);

// Refreshes the kept triggers' device states from a device list text (the cache's format) and
// sends a notice for every kept trigger whose state changed.
void ble_checkAllTrig(const char *deviceList);
