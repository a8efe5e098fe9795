// The request queue between the message loop (insert) and the one worker (take out), and the
// role mark that state-changing requests carry into the handlers.
#include "core/core.h"

#include "multiunit/multiunit.h"
#include "platform/json.h"
#include "platform/log.h"

#include <cerrno>
#include <cstring>
#include <memory>

IotReqSlot iotReqQueue[kIotReqQueueSize];
int iotReqHead = -1;
std::mutex iotReqLock;
sem_t iotReqSem;

namespace
{
constexpr const char *kRoleKey = "msg_role";
constexpr const char *kRoleAp = "BLE_AP";
constexpr const char *kRoleRe = "BLE_RE";

// The semaphore is set up once, whichever comes first: the worker's creator or an insert
// (tests queue without a worker). A failure leaves it unusable for good: nothing is posted,
// and the worker ends as soon as it starts.
bool iotReqSemReady()
{
    static const bool ready = sem_init(&iotReqSem, 0, 0) == 0;
    return ready;
}

bool isRoleMarked(std::string_view operation)
{
    return operation == "set" || operation == "act" || operation == "act_QR";
}

void clearSlot(int slot)
{
    iotReqQueue[slot].used = 0;
    memset(&iotReqQueue[slot].body, 0, sizeof(iotReqQueue[slot].body));
}

// Caller holds iotReqLock.
void delIotReqLocked(int slot)
{
    clearSlot(slot);
    int next = (slot + 1) % kIotReqQueueSize;
    iotReqHead = iotReqQueue[next].used ? next : -1;
}
} // namespace

int ble_insertIotReq(IotMsgBody *request)
{
    if (request == nullptr)
    {
        return 1;
    }
    std::lock_guard<std::mutex> queueGuard(iotReqLock);
    int ap;
    {
        std::lock_guard<std::mutex> roleGuard(roleLock);
        ap = isAP;
    }
    if (!ap)
    {
        // A satellite answers only the newest request; the ones dropped here get no reply.
        // Free slots are already zero (they are cleared when freed), so only used ones need it.
        for (int slot = 0; slot < kIotReqQueueSize; ++slot)
        {
            if (iotReqQueue[slot].used)
            {
                clearSlot(slot);
            }
        }
        iotReqHead = -1;
    }
    ble_util_addApRoleToMsg(request, ap);

    // Waiting requests are consecutive from head, so the first free slot after head is the
    // tail; the walk is bounded by the ring so that no state can make it spin.
    int slot = iotReqHead < 0 ? 0 : (iotReqHead + 1) % kIotReqQueueSize;
    int steps = 0;
    while (iotReqQueue[slot].used)
    {
        slot = (slot + 1) % kIotReqQueueSize;
        if (slot == iotReqHead || ++steps >= kIotReqQueueSize)
        {
            BLE_LOG("Exceed the max count (%d) of iot request for ble.", kIotReqQueueSize);
            return 1;
        }
    }
    iotReqQueue[slot].used = 1;
    memcpy(&iotReqQueue[slot].body, request, sizeof(*request));
    if (iotReqHead < 0)
    {
        iotReqHead = slot;
    }
    if (iotReqSemReady())
    {
        sem_post(&iotReqSem);
    }
    return 0;
}

int ble_delIotReq(int slot)
{
    if (slot < 0 || slot >= kIotReqQueueSize)
    {
        BLE_LOG("Wrong position (%d)", slot);
        return 1;
    }
    std::lock_guard<std::mutex> guard(iotReqLock);
    delIotReqLocked(slot);
    return 0;
}

void *ble_thread_iotReqHandler(void *)
{
    if (!iotReqSemReady())
    {
        BLE_LOG("semaphore initialization failed.");
        return nullptr;
    }
    // The worker's own copy of the request it runs: 140 KB, so not on the thread's stack.
    auto request = std::make_unique<IotMsgBody>();
    for (;;)
    {
        while (sem_wait(&iotReqSem) != 0)
        {
        }
        {
            std::lock_guard<std::mutex> guard(iotReqLock);
            if (iotReqHead < 0)
            {
                // A satellite emptied the queue after this post.
                continue;
            }
            int slot = iotReqHead;
            memcpy(request.get(), &iotReqQueue[slot].body, sizeof(*request));
            delIotReqLocked(slot);
        }
        ble_handleIotReq(request.get());
    }
}

int ble_handleIotReq(IotMsgBody *request)
{
    if (request == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    // 140 KB, reused for every request of the calling thread (in the daemon: the worker).
    thread_local const std::unique_ptr<IotMsg> reply = std::make_unique<IotMsg>();
    ble_buildReply(reply.get(), request);

    const OperationEntry *entry = ble_findOperation(request->operation);
    int result = entry != nullptr && entry->handler != nullptr ? entry->handler(request, &reply->body) : 1;

    std::string_view operation = fieldText(request->operation);
    if (operation == "trig_reg" || operation == "trig_unreg")
    {
        // Those handlers answer the IoT manager themselves.
        return 0;
    }
    if (result == 0 || result == 1 || result == 2)
    {
        reply->body.result = result;
    }
    if (ble_sendToManager(reply.get()) != 0)
    {
        BLE_LOG("Send reply to DuR Azidiv failed.");
    }
    return 0;
}

void ble_util_addApRoleToMsg(IotMsgBody *request, int isAPUnit)
{
    if (request == nullptr || !isRoleMarked(fieldText(request->operation)))
    {
        return;
    }
    JsonPtr array = ble_jsonParse(request->payload, sizeof(request->payload));
    if (!ble_jsonIsArray(array.get()) || ble_jsonLength(array.get()) == 0)
    {
        BLE_LOG("wrong array format %.*s", static_cast<int>(fieldText(request->payload).size()), request->payload);
        return;
    }
    json_object *element = ble_jsonAt(array.get(), 0);
    if (!ble_jsonIsObject(element))
    {
        BLE_LOG("fail to find element");
        return;
    }
    ble_jsonSetText(element, kRoleKey, isAPUnit ? kRoleAp : kRoleRe);
    ble_jsonWrite(array.get(), request->payload, sizeof(request->payload));
}
