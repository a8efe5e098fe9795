// The fixed record exchanged with the IoT manager, and the builders every sender shares.
#pragma once

#include "platform/iotmsg/iotmsg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

inline constexpr size_t kIotMsgSize = 143360;
static_assert(kIotMsgSize == IOTMSG_RECORD_SIZE, "a record is what the messaging library moves whole");
inline constexpr size_t kIotPayloadSize = 143200;
inline constexpr size_t kIotPayloadMaxChars = kIotPayloadSize - 1;
inline constexpr size_t kIotNameSize = 32;
inline constexpr size_t kIotRegisterCategorySize = 256;
inline constexpr size_t kDeviceIdSize = 16; // "ble_" + address, 15 characters significant

inline constexpr int32_t kIotMsgTypeOperation = 2000;
inline constexpr int32_t kIotMsgTypeRegister = 2002;
inline constexpr int kIotEndpointDaemon = 10;
inline constexpr int kIotEndpointManager = 6;

// Bytes 8 to 143347 of an IotMsg: what the queue stores and every handler receives.
struct IotMsgBody
{
    int32_t seqNum;
    int32_t seqReserved;             // repeated in replies, never read
    char operation[kIotNameSize];
    char category[kIotNameSize];
    char module[kIotNameSize];
    char moduleReserved[kIotNameSize]; // repeated in replies, never read
    int32_t result;
    char payload[kIotPayloadSize];
};

struct IotMsg
{
    int32_t type;
    int32_t sender;
    IotMsgBody body;
    uint8_t tail[12];
};

struct IotRegisterMsg
{
    int32_t type;
    int32_t sender;
    char category[kIotRegisterCategorySize];
    char module[kIotNameSize];
    int32_t endpoint;
    uint8_t rest[kIotMsgSize - 300];
};

static_assert(sizeof(IotMsgBody) == 143340);
static_assert(offsetof(IotMsgBody, seqNum) == 0);
static_assert(offsetof(IotMsgBody, seqReserved) == 4);
static_assert(offsetof(IotMsgBody, operation) == 8);
static_assert(offsetof(IotMsgBody, category) == 40);
static_assert(offsetof(IotMsgBody, module) == 72);
static_assert(offsetof(IotMsgBody, moduleReserved) == 104);
static_assert(offsetof(IotMsgBody, result) == 136);
static_assert(offsetof(IotMsgBody, payload) == 140);
static_assert(sizeof(IotMsg) == kIotMsgSize);
static_assert(offsetof(IotMsg, type) == 0);
static_assert(offsetof(IotMsg, sender) == 4);
static_assert(offsetof(IotMsg, body) == 8);
static_assert(offsetof(IotMsg, body) + offsetof(IotMsgBody, operation) == 16);
static_assert(offsetof(IotMsg, body) + offsetof(IotMsgBody, result) == 144);
static_assert(offsetof(IotMsg, body) + offsetof(IotMsgBody, payload) == 148);
static_assert(offsetof(IotMsg, tail) == 143348);
static_assert(sizeof(IotRegisterMsg) == kIotMsgSize);
static_assert(offsetof(IotRegisterMsg, category) == 8);
static_assert(offsetof(IotRegisterMsg, module) == 264);
static_assert(offsetof(IotRegisterMsg, endpoint) == 296);
static_assert(offsetof(IotRegisterMsg, rest) == 300);

// A record buffer that a thread keeps for good, all zero: from calloc, so a fresh mapping's pages
// are not touched (and cost no memory) until something is written there.
struct ZeroedFree
{
    void operator()(void *p) const { free(p); }
};
template <typename T> using ZeroedPtr = std::unique_ptr<T, ZeroedFree>;
template <typename T> ZeroedPtr<T> ble_allocZeroed()
{
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    return ZeroedPtr<T>(static_cast<T *>(calloc(1, sizeof(T))));
}

// Bytes 8 to 147 of a record: seqNum up to and including result, copied into every reply.
inline constexpr size_t kReplyCopyBegin = 8;
inline constexpr size_t kReplyCopyEnd = 148;
static_assert(kReplyCopyEnd - kReplyCopyBegin == offsetof(IotMsgBody, payload));

// An operation handler takes the request body and the reply body it fills, and returns 0
// (success), 1 (failure) or 2 (not ready yet).
using OperationHandler = int (*)(IotMsgBody *request, IotMsgBody *reply);

// A text field of `width` bytes holds at most width - 1 characters and its NUL; one that comes
// without a NUL is read as its first width - 1 characters (143199 for a payload), the same
// text a sender that follows the layout could have put there.
inline std::string_view fieldText(const char *field, size_t width)
{
    return width == 0 ? std::string_view() : std::string_view(field, strnlen(field, width - 1));
}
template <size_t N> std::string_view fieldText(const char (&field)[N])
{
    return fieldText(field, N);
}

// The mesh address of a device id: the first 15 characters are significant, "ble_" is looked
// for anywhere in them, and the decimal digits after it (an optional sign first) give the
// address, of which the low 16 bits count ("ble_x" is address 0). false when the id has no "ble_".
bool ble_addressFromId(std::string_view id, uint16_t *address);

// Copies text into a fixed field, cut to width - 1 characters, zero-filled behind.
void ble_setText(char *field, size_t width, std::string_view text);
template <size_t N> void ble_setText(char (&field)[N], std::string_view text)
{
    ble_setText(field, N, text);
}

// The body's payload becomes empty: all of it zero, as every payload writer leaves what lies
// behind its text.
void ble_clearPayload(IotMsgBody *body);

// An all-zero reply with type 2000, sender 10 and bytes 8 to 147 of the request.
void ble_buildReply(IotMsg *reply, const IotMsgBody *request);
// The same reply in a record that a sender reuses for every reply: one that was all zero when
// made and since written only by these builders and by payload writers that zero-fill behind
// their text (ble_textWrite and its users). Only what the last reply held is cleared, the
// fields and the payload's text, rather than 140 KB.
void ble_buildReplyOver(IotMsg *reply, const IotMsgBody *request);
// The bytes at the front of a body that hold anything: the fields and the payload's text with
// its terminator. In a body that is zero behind its payload's text, all the rest is zero.
size_t ble_bodyHeldBytes(const IotMsgBody &body);
// An all-zero notice: type 2000, sender 10, the given seqNum, "trig_notice", "trigger",
// "automation", and the JSON text as payload (cut to 143199 characters).
void ble_buildNotice(IotMsg *notice, int32_t seqNum, std::string_view payload);
// The same notice in a record that is zero behind what its body holds (one just made zero, or
// one written only as ble_buildReplyOver describes): only the fields and the text it held are
// cleared, so the pages behind the new text are never touched.
void ble_buildNoticeOver(IotMsg *notice, int32_t seqNum, std::string_view payload);
// An all-zero request as the IoT manager sends it: type 2000, sender 6, the given seqNum and
// texts (each cut to its field). What the daemon reads from endpoint 10; the tools, the
// simulators and the tests speak the manager's side with it.
void ble_buildOperation(IotMsg *record, int32_t seqNum, std::string_view operation, std::string_view category,
                        std::string_view module, std::string_view payload);
// The registration record: type 2002, category "light", module "ble", endpoint 10.
void ble_buildRegistration(IotRegisterMsg *reg);

// Sends a whole record to the IoT manager (endpoint 6) with a scratch handle of its own.
// Returns 0 when sent.
int ble_sendToManager(const void *record);

// Builds the reply to the request with the given result and an empty payload, and sends it
// through the reply gate. 0 when sent; 1 when the request is missing or the send fails (both
// logged), or the gate is closed.
int ble_sendReply(const IotMsgBody *request, int result);

// The reply gate: every answer to the request the worker serves passes here (the worker's own
// reply and ble_sendReply of the handlers that answer themselves). A daemon that ends after a
// gateway loss closes it, so that it can answer a request the worker still holds without the
// worker answering it a second time, and so that no answer is cut off by the end of the process.
// The worker starts serving a request (bytes 8 to 147 of it are kept) and ends.
void ble_replyGateBegin(const IotMsgBody *request);
void ble_replyGateEnd();
// Sends a reply unless the gate is closed: 0 sent, 1 closed or not sent. A reply while the
// worker serves a request counts as that request's answer.
int ble_replyGateSend(const IotMsg *reply);
// Waits up to ms (not scaled) for the worker to end the request it serves; true when it has
// none.
bool ble_replyGateWaitIdle(long ms);
// Closes the gate for good, after a reply under way has gone out. True when a request is being
// served and has not been answered; its bytes 8 to 147 are then in *running (payload untouched).
bool ble_replyGateClose(IotMsgBody *running);
