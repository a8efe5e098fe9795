// The operations that read and change device state: get, getlist, set, act, act_QR.
#pragma once

#include "platform/iot/iot_record.h"

int ble_handleGet(IotMsgBody *request, IotMsgBody *reply);
int ble_handleGetlist(IotMsgBody *request, IotMsgBody *reply);
int ble_handleSet(IotMsgBody *request, IotMsgBody *reply);
int ble_handleAct(IotMsgBody *request, IotMsgBody *reply);
int ble_handleActExecQr(IotMsgBody *request, IotMsgBody *reply);

// Adds "isActExec" (1 when flag is non-zero, else 0) to element 0's "detail" in the payload;
// a payload it cannot change (or that would no longer fit) stays as it was.
void ble_util_addActExecToMsg(IotMsgBody *request, int flag);
// 1 when the cache text holds an element with the id (15 characters significant), else 0.
// Callers pass the text of their HistoryHold.
int ble_checkDevNameExist(const char *id, const char *cache);
// Answers a get for element 0's device from a cache text, with the stored "bindStatus" and
// "spaceId" merged in: 1 when answered, 0 when the cache cannot answer. The daemon passes the
// text of its HistoryHold.
int ble_util_useCacheToReplyGet(const char *cache, IotMsgBody *request, IotMsgBody *reply);
// The reply becomes the getlist answer "getlist"/"ble" with the cache text as payload. The
// reply's payload is zero behind its text (as every reply record the daemon builds is).
void ble_util_useCacheToReplyGetlist(IotMsgBody *reply, const char *cache);
