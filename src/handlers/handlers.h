// The operations that read and change device state: get, getlist, set, act, act_QR.
#pragma once

#include "platform/iot_record.h"

int ble_handleGet(IotMsgBody *request, IotMsgBody *reply);
int ble_handleGetlist(IotMsgBody *request, IotMsgBody *reply);
int ble_handleSet(IotMsgBody *request, IotMsgBody *reply);
int ble_handleAct(IotMsgBody *request, IotMsgBody *reply);
int ble_handleActExecQr(IotMsgBody *request, IotMsgBody *reply);
