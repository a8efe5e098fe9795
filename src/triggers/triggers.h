// Triggers: the trigger registry and trigger notices. The IoT manager's automation registers
// conditions on devices' on/off state; kept triggers are re-checked whenever the known states
// change, and every change of a condition is announced once with a "trig_notice" record.
//
// Lock order: historyLock -> triggerLock. Nothing here takes historyLock while holding
// triggerLock; notices are sent with triggerLock held.
#pragma once

#include "platform/iot/iot_record.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t kTriggerCapacity = 75;
inline constexpr size_t kTriggerDevCapacity = 64;
// seqNums the automation gives kept triggers; removal refuses any other.
inline constexpr int32_t kTriggerSeqMin = 1000001;
inline constexpr int32_t kTriggerSeqMax = 2000000;

// How many triggers are kept, read under triggerLock.
int ble_triggerCountKept();

// These two answer the IoT manager themselves; the worker sends no reply for them.
// trig_reg: answers 0 or 1 at once, sends the immediate notice and keeps a trigger of type 0.
int ble_handleTrigReg(IotMsgBody *request, IotMsgBody *reply);
// trig_unreg: removes the kept trigger of the request's seqNum; never answered.
int ble_handleTrigUnreg(IotMsgBody *request, IotMsgBody *reply);

// The "triggerType" of element 0 into type (2 when the key is missing): 0, or 1 for a payload
// that is no trigger array.
int ble_checkTrigType(const IotMsgBody *request, int *type);
// Checks the request's trigger array against the current states (the cache, else a fresh
// device list built into reply), writes "triggered" into it and sends the first notice. 0 or 1.
int ble_checkTrig(IotMsgBody *request, IotMsgBody *reply);
// Keeps the request's trigger under its seqNum. One kept already under that seqNum is replaced
// in place: its devices are released and the new payload's counted, as a removal followed by a
// registration would leave them. 0, or 1 when the table is full.
int ble_insertTrig(const IotMsgBody *request);
// Removes the kept trigger of seqNum and releases its devices. 0, or 1 when refused or unknown.
int ble_delTrig(int32_t seqNum);

// Refreshes the kept triggers' device states from a device list text (the cache's format) and
// sends a notice for every kept trigger whose state changed. Callers may hold historyLock.
void ble_checkAllTrig(const char *deviceList);
