// Core primitive requests, result names, the device hash and model registration.
#include "gateway/gateway.h"
#include "gateway/internal.h"

#include "platform/gwcrypto/gwcrypto.h"
#include "platform/hex.h"
#include "platform/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Builds core requests as zeroed heap messages for MeshGwSendMessage, and holds helpers for result
// names, hex text, device hashes and model registration. A request works out its full size, gets a
// message with length, class and id filled in by coreMessage, writes any payload from byte 5 and
// hands the buffer to sendCore. A failed allocation passes through as an empty GwBytes, which
// sendCore turns into kGwFailure. The buffers come from calloc, so this deleter must use free. A
// result of 0 means the frame was written to the socket, not that the gateway carried out the
// request.
void FreeDeleter::operator()(void *p) const
{
    free(p);
}

namespace
{
constexpr size_t kCoreHeaderSize = 5; // length, class, primitive id
constexpr size_t kDeviceHashSize = 8;
constexpr size_t kAuthBlockSize = 13;
constexpr size_t kAuthCodeSize = 8;
constexpr size_t kSignatureSize = 8;
constexpr size_t kBlacklistFullSize = 21;
constexpr int kInvalidParams = 11;

enum CoreRequestId : uint16_t
{
    kReqInit = 0x0000,
    kReqStart = 0x0001,
    kReqStop = 0x0002,
    kReqReset = 0x0003,
    kReqSetPassPhrase = 0x0005,
    kReqGetNetworkIdList = 0x0007,
    kReqStartInquiry = 0x000F,
    kReqAssociation = 0x0011,
    kReqBlacklist = 0x0015,
    kReqStopInquiry = 0x002E,
    kReqResetSignature = 0x002F,
};

// A class-0 message of size bytes with its id written; the payload starts at byte 5.
GwBytes coreMessage(uint16_t id, size_t size)
{
    GwBytes msg = meshGwAllocMessage(size);
    if (msg)
    {
        msg[2] = kClassCore;
        meshGwPut16(&msg[3], id);
    }
    return msg;
}

// size must be the size the message was allocated with, since that many bytes are read from it.
int sendCore(const GwBytes &msg, size_t size)
{
    if (!msg)
    {
        return kGwFailure;
    }
    return MeshGwSendMessage(msg.get(), size) == 0 ? 0 : kGwFailure;
}

int sendBare(uint16_t id)
{
    GwBytes msg = coreMessage(id, kCoreHeaderSize);
    return sendCore(msg, kCoreHeaderSize);
}

// Registration order of the models the daemon takes every message of.
constexpr uint16_t kRegisteredModels[] = {
    kModelWatchdog,
    kModelConfig,
    kModelGroup,
    kModelSensor,
    kModelActuator,
    kModelData,
    kModelBearer,
    kModelPing,
    kModelBattery,
    kModelAttention,
    kModelPower,
    kModelLight,
    kModelLargeObjectTransfer,
    kModelTuning,
    kModelTime,
    kModelBeacon,
    kModelBeaconProxy,
    kModelExtension,
    kModelDiagnostic,
    kModelAction,
    kModelAsset,
    kModelTracker,
    kModelFirmware,
};
static_assert(sizeof(kRegisteredModels) / sizeof(kRegisteredModels[0]) == 23);
} // namespace

// size includes the two length bytes and must be at least 2, or size - 2 wraps. The rest is zero,
// so a field the caller leaves out is sent as zero. Empty when memory runs out.
GwBytes meshGwAllocMessage(size_t size)
{
    GwBytes msg(static_cast<uint8_t *>(calloc(size, 1)));
    if (msg)
    {
        // A 9-byte message stores 7 here. MeshGwBuildFrame does not copy this field; it writes the
        // frame's own length instead.
        meshGwPut16(msg.get(), static_cast<uint16_t>(size - 2));
    }
    return msg;
}

// Codes 0 to 13 index the table, so its order is fixed. The result is never null and must not be
// freed.
const char *MeshGwResultName(uint16_t code)
{
    static const char *const kNames[] = {
        "SUCCESS",
        "INPROGRESS",
        "MESH INVALID STATE",
        "MODEL NOT REGISTERED",
        "MODEL ALREADY REGISTERD",
        "ROLE NOT SUPPORTED",
        "INVALID NWK ID",
        "EXCEED MAX NO OF NWKS",
        "MESH NOT READY",
        "MAP ALREADY ASSOCIATING",
        "API NOT SUPPORTED",
        "INVALID PARAMS",
        "RADIO BUSY",
        "KEY ALREADY EXISTS",
    };
    if (code < sizeof(kNames) / sizeof(kNames[0]))
    {
        return kNames[code];
    }
    if (code == 0x200)
    {
        return "TIMEOUT";
    }
    if (code == 0xFFFF)
    {
        return "FAILURE";
    }
    return "UNKNOWN RESULT";
}

int MeshGwInit(uint32_t role)
{
    constexpr size_t kSize = kCoreHeaderSize + 4;
    GwBytes msg = coreMessage(kReqInit, kSize);
    if (msg)
    {
        meshGwPut32(&msg[5], role);
    }
    return sendCore(msg, kSize);
}

int MeshGwStart()
{
    return sendBare(kReqStart);
}
int MeshGwStop()
{
    return sendBare(kReqStop);
}
int MeshGwReset()
{
    return sendBare(kReqReset);
}
int MeshGwGetNetworkIdList()
{
    return sendBare(kReqGetNetworkIdList);
}
int MeshGwStartDeviceInquiry()
{
    return sendBare(kReqStartInquiry);
}
int MeshGwStopDeviceInquiry()
{
    return sendBare(kReqStopInquiry);
}

int MeshGwSetPassPhrase(const char *passPhrase, uint8_t length, uint16_t localDeviceId)
{
    if (passPhrase == nullptr)
    {
        return kGwFailure;
    }
    // A pass phrase too long for one frame is refused by the send, before anything is written.
    const size_t size = static_cast<size_t>(length) + 8;
    GwBytes msg = coreMessage(kReqSetPassPhrase, size);
    if (msg)
    {
        uint8_t *p = &msg[5];
        *p++ = length;
        memcpy(p, passPhrase, length);
        meshGwPut16(p + length, localDeviceId);
    }
    int result = sendCore(msg, size);
    // The pass phrase must not linger in freed memory.
    if (msg)
    {
        ble_secureWipe(msg.get(), size);
    }
    return result;
}

// authCode is null or points to at least 8 bytes; null leaves the whole 13-byte block zero.
int MeshGwSendAssociationRequest(uint8_t networkId, uint16_t deviceId, uint32_t deviceHash, const uint8_t *authCode,
                                 uint8_t finalByte)
{
    constexpr size_t kSize = kCoreHeaderSize + 1 + 2 + 4 + kAuthBlockSize + 1;
    static_assert(kSize == 26);
    GwBytes msg = coreMessage(kReqAssociation, kSize);
    if (msg)
    {
        uint8_t *p = &msg[5];
        *p++ = networkId;
        p = meshGwPut16(p, deviceId);
        p = meshGwPut32(p, deviceHash);
        if (authCode != nullptr)
        {
            memcpy(p, authCode, kAuthCodeSize); // the 5 bytes after it stay zero
        }
        // Skips the full block whether or not a code was copied, so finalByte always lands in byte
        // 25.
        p += kAuthBlockSize;
        *p = finalByte;
    }
    return sendCore(msg, kSize);
}

// The signature is optional and the byte before it, 1 or 0, says whether it follows. With it the
// message is 21 bytes and expiry starts at byte 19; without it, 13 bytes and byte 11.
int MeshGwBlacklistDevice(uint16_t action, uint8_t networkId, uint16_t deviceId, const uint8_t *signature,
                          uint16_t expiry)
{
    const size_t size = kCoreHeaderSize + 2 + 1 + 2 + 1 + (signature != nullptr ? kSignatureSize : 0) + 2;
    GwBytes msg = coreMessage(kReqBlacklist, size);
    if (msg)
    {
        uint8_t *p = &msg[5];
        p = meshGwPut16(p, action);
        *p++ = networkId;
        p = meshGwPut16(p, deviceId);
        *p++ = signature != nullptr ? 1 : 0;
        if (signature != nullptr)
        {
            memcpy(p, signature, kSignatureSize);
            p += kSignatureSize;
        }
        meshGwPut16(p, expiry);
    }
    printf("sendTo SB len = 0x%x  size 0x%x\n", static_cast<unsigned>(size), static_cast<unsigned>(kBlacklistFullSize));
    fflush(stdout);
    return sendCore(msg, size);
}

int MeshGwGetDeviceConfigResetSignature(uint8_t networkId, uint16_t deviceId, const uint8_t *hash, size_t hashLength)
{
    // Code 11 is INVALID PARAMS in MeshGwResultName; nothing is sent in this case.
    if (hash == nullptr || hashLength != kDeviceHashSize)
    {
        return kInvalidParams;
    }
    constexpr size_t kSize = kCoreHeaderSize + 1 + 2 + kDeviceHashSize;
    static_assert(kSize == 16);
    GwBytes msg = coreMessage(kReqResetSignature, kSize);
    if (msg)
    {
        uint8_t *p = &msg[5];
        *p++ = networkId;
        p = meshGwPut16(p, deviceId);
        memcpy(p, hash, kDeviceHashSize);
    }
    return sendCore(msg, kSize);
}

GwBytes MeshGwHexToBytes(const char *text)
{
    if (text == nullptr)
    {
        return GwBytes();
    }
    const size_t pairs = strlen(text) / 2;
    GwBytes out(static_cast<uint8_t *>(calloc(pairs + 1, 1)));
    if (!out)
    {
        return out;
    }
    if (!ble_hexToBytes(std::string_view(text, 2 * pairs), out.get(), pairs))
    {
        return GwBytes();
    }
    // The last pair of the text is byte 0: the gateway takes UUIDs least significant first.
    std::reverse(out.get(), out.get() + pairs);
    return out;
}

// Takes the last 8 digest bytes in reverse order: out[0] is digest[31] and out[7] is digest[24].
void GetDeviceHash(const uint8_t uuid[16], uint8_t out[8])
{
    uint8_t digest[32] = {};
    int status = gwComputeSHA256(uuid, 16, digest, sizeof(digest));
    printf("GetDeviceHash  gwComputeSHA256 status %d\n", static_cast<uint8_t>(status));
    fflush(stdout);
    for (size_t i = 0; i < kDeviceHashSize; ++i)
    {
        out[i] = digest[31 - i];
    }
}

// Registers the models one by one in table order, passing the same callback for each.
int MeshGwRegisterModels(ModelEventCallback callback)
{
    int result = 0;
    for (uint16_t model : kRegisteredModels)
    {
        result = MeshGwRegisterModel(model, callback);
    }
    return result;
}
