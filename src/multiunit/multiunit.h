// Multi-unit coordination: the role of this unit, forwarding to satellites, reply merging.
#pragma once

#include "platform/iot/iot_record.h"
#include "platform/json.h"

#include <cstdint>
#include <mutex>
#include <string_view>

// This unit's role as the last refresh left it: 1 while it is the main unit (AP), 0 for a
// satellite; 1 until the polling thread's first refresh. Read and stored under the role's own
// lock, which these take only inside iotReqLock when both are held, never the other way round;
// no command is run.
int ble_roleIsAP();
// The polling thread's refresh stores what ble_devTypeIsAP found (non-zero: the main unit).
void ble_setRoleIsAP(int isAPUnit);

// The forwarding thread body: one exchange with the satellites at a time.
void *ble_thread_BtWifiHandler(void *unused);

// 1 when this unit is the main unit, evaluated afresh from the platform's role inputs.
int ble_devTypeIsAP();
// Satellites online by the sync service's device list (0 when it cannot be read).
int ble_util_getOnlineRENum();
// The same without a log line when the list is missing (a unit without satellites), and never
// below 0, for the status object, which an administrator's page may ask every few seconds.
int ble_onlineSatelliteCount();
// 1 when at least one satellite is online, else 0.
int ble_util_hasOnlineRE();
// Hands a copy of the request to the forwarding thread and returns at once. 0, or 1 for a
// missing argument.
int ble_handleBtWifiTransfer(IotMsgBody *request);
// Waits for the exchange this thread placed, then copies its result and payload into reply
// (an empty payload and the reply's own result when there is nothing to read). 0, or 1 for a
// missing argument.
int ble_getTransferReply(IotMsgBody *reply);

// The role mark: the request queue writes it into element 0 of a state-changing request, the
// handlers read it back to decide whether to forward to the satellites.
inline constexpr const char *kRoleMarkKey = "msg_role";
inline constexpr std::string_view kRoleMarkMain = "BLE_AP";
inline constexpr std::string_view kRoleMarkSatellite = "BLE_RE";

// Writes the mark into element (an object): kRoleMarkMain when this unit took the request as
// the main unit, else kRoleMarkSatellite.
void ble_util_markRole(json_object *element, bool mainUnit);
// 1 when element 0 of the request's payload carries a "msg_role" (the queue's mark) beginning
// with "BLE_AP", else 0: the request came to this unit as the main unit, not from a main unit.
int ble_util_checkApRoleInMsg(IotMsgBody *request);

// Reply merging: folding satellite answers and local results into one accumulated reply. The
// reply's operation selects the rule, its result holds the code so far, its payload the JSON
// text so far (rewritten in place, at most 143199 characters). A merged text that would not
// fit is never stored cut: the rule logs "Wrong json format!", returns 1 and leaves the payload
// as it was. No state; callers hold whatever guards the reply.

// Sets reply->result from an array of satellite answer objects ({"result":{"result":code,
// "data":...}}), looking at the first count of them. 0, or 1 for an operation without a rule.
int ble_getREReplyResult(json_object *answers, int count, IotMsgBody *reply);
// 1 when a getscan answer code at position pos must not replace a 0 already there, else 0.
int ble_util_checkGetscanResult(const IotMsgBody *reply, int code, int pos);
// Folds a second payload (a parsed device array) into reply by its operation; the rule's result.
int ble_mergeREReply(json_object *second, IotMsgBody *reply);
// getscan, inquiry: appends the second payload's elements. 0, 1, or 2 (not ready: payload emptied).
int ble_mergeScanReply(json_object *second, IotMsgBody *reply);
// act, act_QR: a device succeeded when it did on either side. 1 when one failed on both.
int ble_mergeShortcutReply(json_object *second, IotMsgBody *reply);
// get, getlist: a device not online in the reply takes the detail of the second payload's
// online copy (matched by uniqueId). 0, or 1 when the inputs make no sense.
int ble_mergeGetInfoReply(json_object *second, IotMsgBody *reply);
