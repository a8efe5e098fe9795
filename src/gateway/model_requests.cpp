// The seven model requests the daemon sends. Each has a builder that lays the message out and
// a sender that builds, sends a copy and frees both.
#include "gateway/gateway.h"
#include "gateway/internal.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{
// Each builder checks its ranges where it has any, lets ModelMessage allocate and address the
// message, then writes its own fields and takes the result through finish(). The senders call the
// same builders with headerless off and pass message, size and error to sendModel(), which turns
// them into one result code. Nothing is shared between calls. The number of field bytes given to
// ModelMessage must equal what the builder writes afterwards, since it decides the size of the
// buffer.
constexpr size_t kModelHeaderSize = 9;      // length, class, id, network id, destination, repeat
constexpr size_t kHeaderlessHeaderSize = 6; // length, id, destination
// First value refused: states 0 to 3 pass.
constexpr uint8_t kPowerStateLimit = 4;
// First value refused: info types 0 to 6 pass.
constexpr uint8_t kInfoTypeLimit = 7;

// Ids as they go on the wire. Where a request has two forms, the builder's ack argument chooses
// between them.
enum ModelRequestId : uint16_t
{
    kLightSetLevelNoAck = 0x8A00,
    kLightSetLevel = 0x8A01,
    kLightSetRgbNoAck = 0x8A02,
    kLightSetRgb = 0x8A03,
    kLightSetColorTemp = 0x8A06,
    kLightGetState = 0x8A07,
    kPowerSetStateNoAck = 0x8900,
    kPowerSetState = 0x8901,
    kPowerGetState = 0x8904,
    kConfigGetInfo = 0x000B,
};

// Lays out the addressing of a model message and returns where its fields start, or null when
// out of memory. fieldBytes is the width of the fields that follow.
class ModelMessage
{
public:
    ModelMessage(uint16_t id, uint8_t networkId, uint16_t destination, uint8_t repeat, size_t fieldBytes,
                 uint8_t headerless)
    {
        // A request with 8 field bytes takes 17 bytes with the full header and 14 without it.
        size_ = (headerless ? kHeaderlessHeaderSize : kModelHeaderSize) + fieldBytes;
        bytes_ = meshGwAllocMessage(size_);
        // fields_ stays null here, which is how the builders learn that there is nothing to write
        // to.
        if (!bytes_)
        {
            return;
        }
        // Skips the two length bytes, which this class does not fill in itself.
        uint8_t *p = bytes_.get() + 2;
        // The short form has no class byte, and networkId and repeat are dropped.
        if (headerless)
        {
            p = meshGwPut16(p, id);
            p = meshGwPut16(p, destination);
        }
        else
        {
            *p++ = kClassModelMessage;
            p = meshGwPut16(p, id);
            *p++ = networkId;
            p = meshGwPut16(p, destination);
            *p++ = repeat;
        }
        // p has now passed the whole header, so it points at the first of the fieldBytes bytes.
        fields_ = p;
    }
    uint8_t *fields() { return fields_; }
    // Gives the message away, so call it once and after the fields are written. Running out of
    // memory is reported as a null message with size 0 and error 0, which sendModel() tells apart
    // from a range error.
    GwBytes finish(size_t *size, int *error)
    {
        *error = 0;
        *size = bytes_ ? size_ : 0;
        return std::move(bytes_);
    }

private:
    GwBytes bytes_;
    size_t size_ = 0;
    uint8_t *fields_ = nullptr;
};

// Shared refusal for a bad argument: a null message with the error set, before anything is
// allocated.
GwBytes outOfRange(size_t *size, int *error)
{
    *size = 0;
    *error = kModelOutOfRange;
    return GwBytes();
}

// Send a copy, so the message a builder returned is never the buffer on its way out.
int sendModel(GwBytes msg, size_t size, int error)
{
    // The error goes first, because a refused argument also comes with a null message and would
    // otherwise be reported as a failed send.
    if (error != 0)
    {
        return error;
    }
    // Null without an error means the builder could not allocate.
    if (!msg)
    {
        return kModelSendFailed;
    }
    GwBytes copy(static_cast<uint8_t *>(malloc(size)));
    if (!copy)
    {
        return kModelSendFailed;
    }
    memcpy(copy.get(), msg.get(), size);
    // Both buffers still belong to this function during the send and are released when it returns,
    // whatever the result.
    return MeshGwSendMessage(copy.get(), size) == 0 ? kModelSent : kModelSendFailed;
}
} // namespace

GwBytes MeshGwLightSetLevelBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t level, uint8_t tid,
                                 uint8_t ack, uint8_t headerless, size_t *size, int *error)
{
    // Any nonzero ack selects the acknowledged id, and the same value also travels as the last
    // field.
    ModelMessage msg(ack ? kLightSetLevel : kLightSetLevelNoAck, networkId, destination, repeat, 3, headerless);
    if (uint8_t *p = msg.fields())
    {
        p[0] = level;
        p[1] = tid;
        p[2] = ack;
    }
    return msg.finish(size, error);
}

GwBytes MeshGwLightSetRgbBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t level, uint8_t red,
                               uint8_t green, uint8_t blue, uint16_t duration, uint8_t tid, uint8_t ack,
                               uint8_t headerless, size_t *size, int *error)
{
    // Eight field bytes: level, three colours, two for the duration, then tid and ack.
    ModelMessage msg(ack ? kLightSetRgb : kLightSetRgbNoAck, networkId, destination, repeat, 8, headerless);
    if (uint8_t *p = msg.fields())
    {
        *p++ = level;
        *p++ = red;
        *p++ = green;
        *p++ = blue;
        // meshGwPut16() returns the position after the value, so tid follows the duration
        // directly.
        p = meshGwPut16(p, duration);
        *p++ = tid;
        *p = ack;
    }
    return msg.finish(size, error);
}

GwBytes MeshGwLightSetColorTempBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint16_t colorTemp,
                                     uint16_t duration, uint8_t tid, uint8_t headerless, size_t *size, int *error)
{
    // Two 16-bit values and the tid make 5 bytes. This request has a single id and carries no ack
    // byte.
    ModelMessage msg(kLightSetColorTemp, networkId, destination, repeat, 5, headerless);
    if (uint8_t *p = msg.fields())
    {
        p = meshGwPut16(p, colorTemp);
        p = meshGwPut16(p, duration);
        *p = tid;
    }
    return msg.finish(size, error);
}

GwBytes MeshGwLightGetStateBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t tid,
                                 uint8_t headerless, size_t *size, int *error)
{
    ModelMessage msg(kLightGetState, networkId, destination, repeat, 1, headerless);
    if (uint8_t *p = msg.fields())
    {
        *p = tid;
    }
    return msg.finish(size, error);
}

GwBytes MeshGwPowerSetStateBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t state, uint8_t tid,
                                 uint8_t ack, uint8_t headerless, size_t *size, int *error)
{
    // State 3 with ack 1 becomes id 0x8901 with fields 3, tid, 1. State 4 comes back as
    // kModelOutOfRange.
    if (state >= kPowerStateLimit)
    {
        return outOfRange(size, error);
    }
    ModelMessage msg(ack ? kPowerSetState : kPowerSetStateNoAck, networkId, destination, repeat, 3, headerless);
    if (uint8_t *p = msg.fields())
    {
        p[0] = state;
        p[1] = tid;
        p[2] = ack;
    }
    return msg.finish(size, error);
}

GwBytes MeshGwPowerGetStateBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t tid,
                                 uint8_t headerless, size_t *size, int *error)
{
    ModelMessage msg(kPowerGetState, networkId, destination, repeat, 1, headerless);
    if (uint8_t *p = msg.fields())
    {
        *p = tid;
    }
    return msg.finish(size, error);
}

GwBytes MeshGwConfigGetInfoBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t infoType, uint8_t tid,
                                 uint8_t headerless, size_t *size, int *error)
{
    // Refused before allocation, so a bad type is reported as such even when memory is short.
    if (infoType >= kInfoTypeLimit)
    {
        return outOfRange(size, error);
    }
    // Two field bytes after the nine-byte header give a message of 11 bytes.
    ModelMessage msg(kConfigGetInfo, networkId, destination, repeat, 2, headerless);
    if (uint8_t *p = msg.fields())
    {
        p[0] = infoType;
        p[1] = tid;
    }
    return msg.finish(size, error);
}

int MeshGwLightSetLevel(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t level, uint8_t tid,
                        uint8_t ack)
{
    size_t size = 0;
    int error = 0;
    // The 0 before the out parameters selects the full header, as in all the senders below.
    GwBytes msg = MeshGwLightSetLevelBuild(networkId, destination, repeat, level, tid, ack, 0, &size, &error);
    return sendModel(std::move(msg), size, error);
}

int MeshGwLightSetRgb(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t level, uint8_t red,
                      uint8_t green, uint8_t blue, uint16_t duration, uint8_t tid, uint8_t ack)
{
    size_t size = 0;
    int error = 0;
    GwBytes msg = MeshGwLightSetRgbBuild(networkId, destination, repeat, level, red, green, blue, duration, tid, ack, 0,
                                         &size, &error);
    return sendModel(std::move(msg), size, error);
}

int MeshGwLightSetColorTemp(uint8_t networkId, uint16_t destination, uint8_t repeat, uint16_t colorTemp,
                            uint16_t duration, uint8_t tid)
{
    size_t size = 0;
    int error = 0;
    GwBytes msg =
        MeshGwLightSetColorTempBuild(networkId, destination, repeat, colorTemp, duration, tid, 0, &size, &error);
    return sendModel(std::move(msg), size, error);
}

int MeshGwLightGetState(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t tid)
{
    size_t size = 0;
    int error = 0;
    GwBytes msg = MeshGwLightGetStateBuild(networkId, destination, repeat, tid, 0, &size, &error);
    return sendModel(std::move(msg), size, error);
}

int MeshGwPowerSetState(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t state, uint8_t tid,
                        uint8_t ack)
{
    size_t size = 0;
    int error = 0;
    GwBytes msg = MeshGwPowerSetStateBuild(networkId, destination, repeat, state, tid, ack, 0, &size, &error);
    // A state refused by the builder arrives here as error and is returned unchanged, without a
    // send.
    return sendModel(std::move(msg), size, error);
}

int MeshGwPowerGetState(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t tid)
{
    size_t size = 0;
    int error = 0;
    GwBytes msg = MeshGwPowerGetStateBuild(networkId, destination, repeat, tid, 0, &size, &error);
    return sendModel(std::move(msg), size, error);
}

int MeshGwConfigGetInfo(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t infoType, uint8_t tid)
{
    size_t size = 0;
    int error = 0;
    GwBytes msg = MeshGwConfigGetInfoBuild(networkId, destination, repeat, infoType, tid, 0, &size, &error);
    // As with the power state, an info type out of range becomes the return value and nothing is
    // sent.
    return sendModel(std::move(msg), size, error);
}
