// The request queue's state: the ring of waiting requests, its head and its lock. Shared by
// request_queue.cpp and the test-only entry points in testing/; nothing else includes it.
#pragma once

#include "core/core.h"

#include <semaphore.h>

#include <mutex>

struct IotReqSlot
{
    int used;
    IotMsgBody body;
};

struct IotReqQueue
{
    // Taken before roleLock whenever both are held.
    std::mutex iotReqLock;
    // Lives for the whole process (16 slots of 140 KB, never on a stack); guarded by
    // iotReqLock, as are head and stopped.
    IotReqSlot slots[kIotReqQueueSize];
    int head = -1; // oldest waiting slot, -1 when empty
    // Set once for good when the daemon is about to end: nothing more is queued or taken out
    // for the worker.
    bool stopped = false;
    // Posted once per queued request; may run ahead of the queue after a satellite emptied it.
    // Initialised on first use by the worker's creator or the first insert (ble_iotReqSemReady).
    sem_t posted;
};

// The process's one queue.
IotReqQueue &ble_iotReqQueue();
// Sets the semaphore up on first use; false for good when that failed.
bool ble_iotReqSemReady();
