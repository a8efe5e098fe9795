// Forwarding to the satellites: a caller places its request and goes on with its local work
// while the forwarding thread runs the exchange over the bus; the caller reads the answer when
// it needs it.
//
// One exchange runs at a time, through TransferSlot. The answer of an exchange is handed to
// the thread that placed it, in that thread's own answer room, so a later exchange placed by
// another thread can never overwrite an answer nobody has read yet, and a caller never reads
// someone else's. The placers are few and fixed (the request worker, the scan thread, the
// polling thread), so the rooms are a small static pool rather than per-thread buffers: those
// would land on the threads' explicitly sized stacks.
#include "multiunit/multiunit.h"

#include "platform/bus/bus.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timescale.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string>
#include <string_view>

namespace
{
constexpr const char *kSyncObject = "sync";
constexpr const char *kSyncMethod = "request";
constexpr const char *kTargetType = "RE";
constexpr long kTransferTimeoutMs = 8000;

struct TransferOpcode
{
    const char *operation;
    int opcode;
};

const TransferOpcode transferOpcodeTable[] = {
    {"getlist", 0xC410}, {"unlink", 0xC411}, {"set", 0xC412},    {"getscan", 0xC413}, {"startscan", 0xC414},
    {"get", 0xC415},     {"act", 0xC416},    {"act_QR", 0xC417}, {"inquiry", 0xC418}, {"assoc", 0xC419},
};

// The exchange in flight: the request as placed, then the answer in its result and payload.
// Written by the placer while it holds the hand-off, then only by the forwarding thread until it
// gives the slot back.
struct TransferSlot
{
    IotMsgBody body;
    int owner = -1;        // answer room of the placer
    uint64_t ticket = 0;   // the placer's exchange number
    int32_t ownResult = 0; // the result the request carried: what an exchange that yields nothing leaves
    bool overflow = false; // answer data did not fit a payload: the exchange yields nothing
};

// Where a placer finds the answers of its exchanges.
struct TransferAnswer
{
    bool seated = false; // a thread holds this room
    uint64_t placed = 0; // its last placed exchange
    uint64_t ended = 0;  // its last exchange that has ended
    bool unread = false; // the last placed exchange's answer is still to be read
    int32_t result = 0;
    char payload[kIotPayloadSize];
};

// Three placing threads and one spare.
constexpr int kTransferPlacers = 4;

enum class ForwardState
{
    NotStarted, // the forwarding thread has not come up (or was never started)
    Ready,
    Failed,
};

std::mutex transferLock;
// The slot was given back, an exchange ended, a seat freed. Never destroyed: a bus callback may
// still end an exchange while exit() runs the static destructors.
std::condition_variable &transferCv = *new std::condition_variable;
bool slotTaken = false;                           // guarded by transferLock
TransferSlot transferSlot;                        // see TransferSlot
TransferAnswer transferAnswers[kTransferPlacers]; // guarded by transferLock
sem_t transferSem;                                // wakes the forwarding thread, one post per placed request
std::atomic<ForwardState> forwardState{ForwardState::NotStarted};

// A thread's seat in the answer pool, taken at its first placing. Leaving the thread gives it
// back, once the thread's last exchange has ended so the room is not written after it is reused.
struct PlacerSeat
{
    int index = -1;
    ~PlacerSeat()
    {
        if (index < 0)
        {
            return;
        }
        std::unique_lock<std::mutex> hold(transferLock);
        TransferAnswer &room = transferAnswers[index];
        transferCv.wait(hold, [&room] { return room.ended == room.placed; });
        room.seated = false;
        room.unread = false;
    }
};
thread_local PlacerSeat placerSeat;

// This thread's room, seating it on first use; -1 when the pool is full. Under transferLock.
int seatIndex()
{
    if (placerSeat.index >= 0)
    {
        return placerSeat.index;
    }
    for (int i = 0; i < kTransferPlacers; ++i)
    {
        if (!transferAnswers[i].seated)
        {
            TransferAnswer &room = transferAnswers[i];
            room.seated = true;
            room.unread = false;
            room.placed = room.ended = 0;
            room.result = 0;
            memset(room.payload, 0, sizeof room.payload);
            placerSeat.index = i;
            return i;
        }
    }
    return -1;
}

bool payloadEmpty(const IotMsgBody *body)
{
    return body->payload[0] == '\0';
}

// Answer data counts as empty when it is an object without members, an array without
// elements, or an empty text.
bool answerDataEmpty(json_object *data)
{
    switch (json_object_get_type(data))
    {
    case json_type_object:
        return json_object_object_length(data) == 0;
    case json_type_array:
        return json_object_array_length(data) == 0;
    case json_type_string:
        return json_object_get_string_len(data) == 0;
    default:
        return false;
    }
}

// The text a piece of answer data stands for: a text value is itself, anything else its JSON.
std::string answerDataText(json_object *data)
{
    if (json_object_is_type(data, json_type_string))
    {
        return std::string(ble_jsonText(data));
    }
    return ble_jsonString(data);
}

// Puts answer data into the slot's payload whole, or marks the exchange as yielding nothing.
void storeAnswerText(IotMsgBody *slot, const std::string &text)
{
    if (text.size() > kIotPayloadMaxChars)
    {
        BLE_LOG("satellite answer of %zu characters does not fit a payload; dropped", text.size());
        transferSlot.overflow = true;
        return;
    }
    ble_textWrite(text, slot->payload, sizeof slot->payload);
}
} // namespace

// The internals below keep their own names: they are what the traces and the log lines call them.
int ble_sendBtWifiTransfer(int opcode, IotMsgBody *slot);
int ubus_client_call(const char *object, const char *method, json_object *message);
void transfer_result_cb(void *ctx, const char *json);
json_object *getTransferIotMsgReply(json_object *answer);

json_object *getTransferIotMsgReply(json_object *answer)
{
    json_object *result = ble_jsonMember(answer, "result");
    json_object *data = ble_jsonMember(result, "data");
    if (result == nullptr || data == nullptr)
    {
        BLE_LOG("error");
        return nullptr;
    }
    return data;
}

namespace
{
// "success" 1: one answer object.
void storeOneAnswer(json_object *answer, IotMsgBody *slot)
{
    json_object *result = ble_jsonMember(answer, "result");
    int code = 0;
    if (answer == nullptr || result == nullptr || !ble_jsonGetInt(result, "result", &code))
    {
        BLE_LOG_AS("transfer_result_cb", "error");
        return;
    }
    slot->result = code;
    json_object *data = getTransferIotMsgReply(answer);
    if (data != nullptr && !answerDataEmpty(data))
    {
        storeAnswerText(slot, answerDataText(data));
    }
}

// Any other "success": an array of answer objects, the first non-empty one the base and the
// others merged into it.
void storeAnswers(json_object *answers, IotMsgBody *slot)
{
    if (!ble_jsonIsArray(answers))
    {
        BLE_LOG_AS("transfer_result_cb", "error");
        return;
    }
    size_t count = ble_jsonLength(answers);
    ble_getREReplyResult(answers, static_cast<int>(count), slot);
    for (size_t i = 0; i < count && !transferSlot.overflow; ++i)
    {
        json_object *answer = ble_jsonAt(answers, i);
        if (answer == nullptr)
        {
            BLE_LOG_AS("transfer_result_cb", "error");
            continue;
        }
        json_object *data = getTransferIotMsgReply(answer);
        if (data == nullptr || answerDataEmpty(data))
        {
            continue;
        }
        if (payloadEmpty(slot))
        {
            storeAnswerText(slot, answerDataText(data));
            continue;
        }
        JsonPtr second = ble_jsonIsArray(data) ? ble_jsonShare(data) : ble_jsonParse(answerDataText(data));
        if (second)
        {
            ble_mergeREReply(second.get(), slot);
        }
    }
}
} // namespace

void transfer_result_cb(void *ctx, const char *json)
{
    auto *slot = static_cast<IotMsgBody *>(ctx);
    if (json == nullptr)
    {
        BLE_LOG("error callback");
        return;
    }
    JsonPtr answer = ble_jsonParse(std::string_view(json));
    if (!answer)
    {
        BLE_LOG("error");
        return;
    }
    int success = 0;
    if (!ble_jsonGetInt(answer.get(), "success", &success))
    {
        BLE_LOG("error");
        return;
    }
    if (success == 0)
    {
        slot->result = 1;
        ble_clearPayload(slot);
        return;
    }
    json_object *data = ble_jsonMember(answer.get(), "data");
    if (data == nullptr)
    {
        BLE_LOG("error");
        return;
    }
    if (success == 1)
    {
        storeOneAnswer(data, slot);
    }
    else
    {
        storeAnswers(data, slot);
    }
}

int ubus_client_call(const char *object, const char *method, json_object *message)
{
    // A connection of its own for every call: the bus may have been restarted since the last.
    BusConnectionPtr conn = ble_busConnect();
    if (!conn)
    {
        BLE_LOG("ubus connect failed.");
        return -1;
    }
    int status = ble_busInvoke(conn.get(), object, method, message, transfer_result_cb, &transferSlot.body,
                               ble_scaledMs(kTransferTimeoutMs));
    if (status != kBusOk)
    {
        BLE_LOG("ubus invoke failed.");
        return -1;
    }
    return 0;
}

int ble_sendBtWifiTransfer(int opcode, IotMsgBody *slot)
{
    JsonPtr message = ble_jsonNewObject();
    ble_jsonSetInt(message.get(), "opcode", opcode);
    ble_jsonSetText(message.get(), "target_type", kTargetType);
    JsonPtr data = ble_jsonNewObject();
    JsonPtr params = ble_jsonNewObject();
    ble_jsonSetText(params.get(), "module", fieldText(slot->module));
    if (!payloadEmpty(slot))
    {
        JsonPtr payload = ble_jsonParse(slot->payload, sizeof slot->payload);
        if (!payload)
        {
            return -1;
        }
        ble_jsonSet(params.get(), "data", std::move(payload));
    }
    ble_jsonSet(data.get(), "params", std::move(params));
    ble_jsonSet(message.get(), "data", std::move(data));
    // An exchange that yields nothing leaves the payload empty.
    ble_clearPayload(slot);
    (void)ubus_client_call(kSyncObject, kSyncMethod, message.get());
    return 0;
}

namespace
{
int opcodeFor(const IotMsgBody *slot)
{
    for (const TransferOpcode &row : transferOpcodeTable)
    {
        if (fieldText(slot->operation) == row.operation)
        {
            return row.opcode;
        }
    }
    return -1;
}

// One exchange on the forwarding thread, the slot taken.
void runExchange()
{
    IotMsgBody *slot = &transferSlot.body;
    int opcode = opcodeFor(slot);
    // A request that is not JSON is not the satellites' answer either: nothing is sent and the
    // exchange yields nothing.
    if (opcode < 0 || ble_sendBtWifiTransfer(opcode, slot) != 0)
    {
        ble_clearPayload(slot);
    }
    if (transferSlot.overflow)
    {
        ble_clearPayload(slot);
        slot->result = transferSlot.ownResult;
    }
}

// Hands the exchange's answer to its placer and gives the slot back.
void endExchange()
{
    std::lock_guard<std::mutex> hold(transferLock);
    TransferAnswer &room = transferAnswers[transferSlot.owner];
    room.result = transferSlot.body.result;
    memcpy(room.payload, transferSlot.body.payload, sizeof room.payload);
    room.ended = transferSlot.ticket;
    slotTaken = false;
    transferCv.notify_all();
}
} // namespace

void *ble_thread_BtWifiHandler(void *)
{
    if (sem_init(&transferSem, 0, 0) != 0)
    {
        BLE_LOG("semaphore initialization failed.");
        forwardState = ForwardState::Failed;
        return nullptr;
    }
    forwardState = ForwardState::Ready;
    for (;;)
    {
        while (sem_wait(&transferSem) != 0 && errno == EINTR)
        {
        }
        runExchange();
        endExchange();
    }
}

int ble_handleBtWifiTransfer(IotMsgBody *request)
{
    if (request == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    std::unique_lock<std::mutex> hold(transferLock);
    int seat = seatIndex();
    if (seat >= 0)
    {
        // Whatever this thread placed before and did not read is of no use to it any more.
        transferAnswers[seat].unread = false;
    }
    // Without the forwarding thread there is nobody to run the exchange: the caller's own
    // answer stands.
    if (forwardState != ForwardState::Ready || seat < 0)
    {
        return 0;
    }
    transferCv.wait(hold, [] { return !slotTaken; });
    slotTaken = true;
    TransferAnswer &room = transferAnswers[seat];
    transferSlot.body = *request;
    transferSlot.owner = seat;
    transferSlot.ticket = ++room.placed;
    transferSlot.ownResult = request->result;
    transferSlot.overflow = false;
    room.unread = true;
    hold.unlock();
    sem_post(&transferSem);
    return 0;
}

int ble_getTransferReply(IotMsgBody *reply)
{
    if (reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    std::unique_lock<std::mutex> hold(transferLock);
    int seat = placerSeat.index;
    if (seat < 0 || !transferAnswers[seat].unread)
    {
        ble_clearPayload(reply);
        return 0;
    }
    TransferAnswer &room = transferAnswers[seat];
    // Bounded: the exchange ends with the bus time-out at the latest.
    transferCv.wait(hold, [&room] { return room.ended == room.placed; });
    reply->result = room.result;
    memcpy(reply->payload, room.payload, sizeof reply->payload);
    room.unread = false;
    return 0;
}
