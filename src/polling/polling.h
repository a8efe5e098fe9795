// The status polling thread: every cycle it has the device list built, stores it in the
// history cache (the offline rule applied) and has the triggers checked on it.
#pragma once

#include "platform/iot/iot_record.h"

// The status polling thread body: a poll (when a device is configured) and a role refresh,
// every 15 seconds.
void *ble_thread_Polling(void *unused);
// Zeroes both records and makes request the poll's getlist.
void ble_initUpdateDevInfo(IotMsgBody *request, IotMsgBody *reply);
// One poll: builds the list with no lock held, then under historyLock smooths the online states
// and stores the list when it differs from the cache (what a set, act or association stored
// meanwhile kept). 0 when a fresh list was stored, else 1.
int ble_updateDevInfo(IotMsgBody *request, IotMsgBody *reply);
// One poll cycle's device work: the poll and, when it stored a fresh list, the trigger
// re-check on what the cache holds by then (under historyLock). afterStore runs between the
// two with no lock held; the thread passes none, tests use it to let a request in there.
void ble_pollDevInfo(IotMsgBody *request, IotMsgBody *reply, void (*afterStore)() = nullptr);
