#include "platform/iot/iot_record.h"

#include "platform/iotmsg/iotmsg.h"
#include "platform/json.h"
#include "platform/log.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{
// The lock is held across a send, so closing the gate waits for a reply under way.
struct ReplyGate
{
    std::mutex lock;
    std::condition_variable idle;
    bool closed = false;
    bool serving = false;
    bool answered = false;
    unsigned char header[offsetof(IotMsgBody, payload)] = {};
};

// Never destroyed: the worker may still pass it while the process ends.
ReplyGate &replyGate()
{
    static ReplyGate &gate = *new ReplyGate;
    return gate;
}
} // namespace

void ble_setText(char *field, size_t width, std::string_view text)
{
    ble_textWrite(text, field, width);
}

bool ble_addressFromId(std::string_view id, uint16_t *address)
{
    id = id.substr(0, kDeviceIdSize - 1);
    size_t at = id.find("ble_");
    if (at == std::string_view::npos)
    {
        return false;
    }
    std::string_view digits = id.substr(at + 4);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
    {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Only the low 16 bits are kept, so the arithmetic can wrap there and never overflow.
    uint16_t value = 0;
    for (char c : digits)
    {
        if (c < '0' || c > '9')
        {
            break;
        }
        value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(c - '0'));
    }
    *address = negative ? static_cast<uint16_t>(0u - value) : value;
    return true;
}

void ble_clearPayload(IotMsgBody *body)
{
    memset(body->payload, 0, sizeof body->payload);
}

void ble_buildReply(IotMsg *reply, const IotMsgBody *request)
{
    memset(reply, 0, sizeof(*reply));
    reply->type = kIotMsgTypeOperation;
    reply->sender = kIotEndpointDaemon;
    memcpy(&reply->body, request, offsetof(IotMsgBody, payload));
}

size_t ble_bodyHeldBytes(const IotMsgBody &body)
{
    size_t text = strnlen(body.payload, sizeof(body.payload));
    return offsetof(IotMsgBody, payload) + (text < sizeof(body.payload) ? text + 1 : text);
}

void ble_buildReplyOver(IotMsg *reply, const IotMsgBody *request)
{
    memset(&reply->body, 0, ble_bodyHeldBytes(reply->body));
    reply->type = kIotMsgTypeOperation;
    reply->sender = kIotEndpointDaemon;
    memcpy(&reply->body, request, offsetof(IotMsgBody, payload));
}

void ble_buildNotice(IotMsg *notice, int32_t seqNum, std::string_view payload)
{
    memset(notice, 0, sizeof(*notice));
    ble_buildNoticeOver(notice, seqNum, payload);
}

void ble_buildNoticeOver(IotMsg *notice, int32_t seqNum, std::string_view payload)
{
    memset(&notice->body, 0, ble_bodyHeldBytes(notice->body));
    notice->type = kIotMsgTypeOperation;
    notice->sender = kIotEndpointDaemon;
    notice->body.seqNum = seqNum;
    ble_setText(notice->body.operation, "trig_notice");
    ble_setText(notice->body.category, "trigger");
    ble_setText(notice->body.module, "automation");
    ble_textRewrite(payload, notice->body.payload, sizeof(notice->body.payload));
}

void ble_buildOperation(IotMsg *record, int32_t seqNum, std::string_view operation, std::string_view category,
                        std::string_view module, std::string_view payload)
{
    memset(record, 0, sizeof(*record));
    record->type = kIotMsgTypeOperation;
    record->sender = kIotEndpointManager;
    record->body.seqNum = seqNum;
    ble_setText(record->body.operation, operation);
    ble_setText(record->body.category, category);
    ble_setText(record->body.module, module);
    ble_setText(record->body.payload, payload);
}

void ble_buildRegistration(IotRegisterMsg *reg)
{
    memset(reg, 0, sizeof(*reg));
    reg->type = kIotMsgTypeRegister;
    ble_setText(reg->category, "light");
    ble_setText(reg->module, "ble");
    reg->endpoint = kIotEndpointDaemon;
}

int ble_sendToManager(const void *record)
{
    MsgHandle scratch;
    return msg_connCliAndSend(kIotEndpointManager, &scratch, record) == 0 ? 0 : 1;
}

int ble_sendReply(const IotMsgBody *request, int result)
{
    if (request == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    // 140 KB: never on the caller's stack, which may be a small thread stack on the router;
    // made once for each thread that answers this way (in the daemon: the worker).
    thread_local const ZeroedPtr<IotMsg> reply = ble_allocZeroed<IotMsg>();
    if (reply == nullptr)
    {
        BLE_LOG("Send reply to DuR Azidiv failed.");
        return 1;
    }
    ble_buildReplyOver(reply.get(), request);
    reply->body.result = result;
    if (ble_replyGateSend(reply.get()) != 0)
    {
        BLE_LOG("Send reply to DuR Azidiv failed.");
        return 1;
    }
    return 0;
}

void ble_replyGateBegin(const IotMsgBody *request)
{
    ReplyGate &gate = replyGate();
    std::lock_guard<std::mutex> guard(gate.lock);
    gate.serving = true;
    gate.answered = false;
    memcpy(gate.header, request, sizeof gate.header);
}

void ble_replyGateEnd()
{
    ReplyGate &gate = replyGate();
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.serving = false;
    }
    gate.idle.notify_all();
}

int ble_replyGateSend(const IotMsg *reply)
{
    ReplyGate &gate = replyGate();
    std::lock_guard<std::mutex> guard(gate.lock);
    if (gate.closed)
    {
        return 1;
    }
    gate.answered = gate.answered || gate.serving;
    return ble_sendToManager(reply);
}

bool ble_replyGateWaitIdle(long ms)
{
    ReplyGate &gate = replyGate();
    std::unique_lock<std::mutex> guard(gate.lock);
    return gate.idle.wait_for(guard, std::chrono::milliseconds(ms), [&] { return !gate.serving; });
}

bool ble_replyGateClose(IotMsgBody *running)
{
    ReplyGate &gate = replyGate();
    std::lock_guard<std::mutex> guard(gate.lock);
    gate.closed = true;
    if (!gate.serving || gate.answered)
    {
        return false;
    }
    memcpy(running, gate.header, sizeof gate.header);
    return true;
}
