#include "polling/polling.h"

#include "config/config.h"
#include "devices/devices.h"
#include "history/history.h"
#include "multiunit/multiunit.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timescale.h"
#include "triggers/triggers.h"

#include <cstddef>
#include <cstring>

namespace
{
constexpr long kPollPeriodMs = 15000;

// The thread's own request and reply, reused every cycle (280 KB: never on its stack).
IotMsgBody pollRequest;
IotMsgBody pollReply;
} // namespace

void ble_initUpdateDevInfo(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("wrong param input");
        return;
    }
    // The two records are the poll's own and stay zero behind their texts: clearing their
    // payloads only as far as those reach keeps the rest of their 140 KB untouched.
    for (IotMsgBody *body : {request, reply})
    {
        memset(body, 0, offsetof(IotMsgBody, payload));
        ble_textRewrite("", body->payload, sizeof body->payload);
    }
    ble_setText(request->operation, "getlist");
    ble_setText(request->category, "all");
    ble_setText(request->module, "ble");
}

int ble_updateDevInfo(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        return 1;
    }
    // Built with no hold of historyLock: the lights and the satellites are asked meanwhile, and
    // a get or getlist from the cache must not wait for them. It answers with the list as it
    // stood before this poll stores, as if it had come a moment earlier.
    HistorySnapshot seen;
    if (ble_getDevInfo(request, reply, &seen) != 0)
    {
        BLE_LOG("fail to get dev-info");
        return 1;
    }
    if (strncmp(reply->operation, "getlist", 7) != 0)
    {
        return 1;
    }
    HistoryHold hold;
    hold.applyOfflineRule(reply->payload);
    bool first = hold.empty();
    if (hold.storeBuilt(reply->payload, seen) != 0)
    {
        return 1; // nothing changed, or the cache keeps its last good list
    }
    if (first)
    {
        // The first pass counted from nothing; this one reads back what it wrote and so
        // starts every listed device at 0.
        hold.recountOffline();
    }
    return 0;
}

void ble_pollDevInfo(IotMsgBody *request, IotMsgBody *reply, void (*afterStore)())
{
    ble_initUpdateDevInfo(request, reply);
    if (ble_updateDevInfo(request, reply) != 0)
    {
        return;
    }
    if (afterStore != nullptr)
    {
        afterStore();
    }
    // The cache, not this poll's own list: a set that changed a light after the store has
    // stored and announced the newer state already, and the older list would announce the
    // state before it once more.
    HistoryHold hold;
    ble_checkAllTrig(hold.text());
}

void *ble_thread_Polling(void *)
{
    for (;;)
    {
        if (ble_config_getDevNum() > 0)
        {
            ble_pollDevInfo(&pollRequest, &pollReply);
        }
        // The role commands run outside roleLock: the message loop takes it for every queued
        // request and must not wait for a shell.
        ble_setRoleIsAP(ble_devTypeIsAP());
        ble_sleepMs(kPollPeriodMs);
    }
}
