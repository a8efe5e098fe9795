// The operations that read and change device state: get, getlist, set, act, act_QR.
#pragma once

#include "platform/iot_record.h"

int ble_handleGet(IotMsgBody *request, IotMsgBody *reply);
int ble_handleGetlist(IotMsgBody *request, IotMsgBody *reply);
int ble_handleSet(IotMsgBody *request, IotMsgBody *reply);
int ble_handleAct(IotMsgBody *request, IotMsgBody *reply);
int ble_handleActExecQr(IotMsgBody *request, IotMsgBody *reply);

// Builds the full device list into reply's payload (configuration, mesh states, satellites).
// The caller holds historyLock. 0 when the list is in the reply, 1 on failure.
int ble_getDevInfo(IotMsgBody *request, IotMsgBody *reply);
