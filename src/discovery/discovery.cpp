#include "discovery/discovery.h"

#include "platform/log.h"

#include <semaphore.h>

namespace
{
sem_t scanSem;
}

// Scanning and association are not served yet: each answers failure.
int ble_handleLink(IotMsgBody *, IotMsgBody *) { return 1; }
int ble_handleUnlink(IotMsgBody *, IotMsgBody *) { return 1; }
int ble_handleStartScan(IotMsgBody *, IotMsgBody *) { return 1; }
int ble_handleGetScanResult(IotMsgBody *, IotMsgBody *) { return 1; }
int ble_handleGetInquiryResult(IotMsgBody *, IotMsgBody *) { return 1; }
int ble_handleAssoc(IotMsgBody *, IotMsgBody *) { return 1; }

void *ble_thread_Scan(void *)
{
    if (sem_init(&scanSem, 0, 0) != 0)
    {
        BLE_LOG("semaphore initialization failed.");
        return nullptr;
    }
    for (;;)
    {
        // Nothing posts yet; the thread sleeps here without costing CPU.
        while (sem_wait(&scanSem) != 0)
        {
        }
    }
}
