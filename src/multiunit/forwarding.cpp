#include "multiunit/multiunit.h"

#include "platform/log.h"

#include <semaphore.h>

uint8_t isAP = 1;
std::mutex roleLock;

namespace
{
sem_t transferSem;
}

// Forwarding is not wired to the bus yet: nothing is placed and every answer is empty.
int ble_devTypeIsAP() { return 1; }
int ble_util_getOnlineRENum() { return 0; }
int ble_util_hasOnlineRE() { return 0; }
int ble_handleBtWifiTransfer(IotMsgBody *request) { return request ? 0 : 1; }
int ble_getTransferReply(IotMsgBody *reply)
{
    if (!reply)
        return 1;
    reply->payload[0] = '\0';
    return 0;
}

void *ble_thread_BtWifiHandler(void *)
{
    if (sem_init(&transferSem, 0, 0) != 0)
    {
        BLE_LOG("semaphore initialization failed.");
        return nullptr;
    }
    for (;;)
    {
        // Nothing is forwarded yet; the thread sleeps here without costing CPU.
        while (sem_wait(&transferSem) != 0)
        {
        }
    }
}
