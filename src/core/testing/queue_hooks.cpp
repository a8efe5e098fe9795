#include "core/testing/core_testing.h"

#include "core/request_queue.h"

#include <cstring>

void ble_resetIotReqQueueForTests()
{
    IotReqQueue &queue = ble_iotReqQueue();
    std::lock_guard<std::mutex> guard(queue.iotReqLock);
    for (IotReqSlot &slot : queue.slots)
    {
        memset(&slot, 0, sizeof slot);
    }
    queue.head = -1;
    queue.stopped = false;
    if (ble_iotReqSemReady())
    {
        while (sem_trywait(&queue.posted) == 0)
        {
        }
    }
}

int ble_iotReqHeadForTests()
{
    IotReqQueue &queue = ble_iotReqQueue();
    std::lock_guard<std::mutex> guard(queue.iotReqLock);
    return queue.head;
}

std::vector<IotMsgBody> ble_waitingIotReqsForTests()
{
    IotReqQueue &queue = ble_iotReqQueue();
    std::lock_guard<std::mutex> guard(queue.iotReqLock);
    std::vector<IotMsgBody> waiting;
    waiting.reserve(kIotReqQueueSize);
    for (int i = 0, slot = queue.head; slot >= 0 && i < kIotReqQueueSize && queue.slots[slot].used; ++i)
    {
        waiting.push_back(queue.slots[slot].body);
        slot = (slot + 1) % kIotReqQueueSize;
    }
    return waiting;
}
