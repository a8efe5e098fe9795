#include "multiunit/multiunit.h"

#include "platform/log.h"

#include <semaphore.h>

uint8_t isAP = 1;
std::mutex roleLock;

namespace
{
sem_t transferSem;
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
