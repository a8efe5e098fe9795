// Received model messages (class 11) and model status events (class 12), delivered to the
// callback slot of their model. Runs on the reader thread.
#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "gateway/model_vocabulary.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// An incoming message passes through meshGwFindMessage() for its layout row, the model's slot for
// its callback, layOut() for its fields and deliver() for the shape the callback gets. A status
// event needs no layout: the id of the request it reports on picks the slot, and the raw record is
// handed over as it came. Both paths share the callback slots, which are atomic so that
// registering and dispatching may happen on different threads. A callback must be registered
// before its messages arrive, otherwise decoding stops with kNoCallback.
constexpr size_t kSlotCount = kModelAction + 1;
constexpr size_t kRegistrationSize = 5;
constexpr size_t kMessageHeaderSize = 13; // class byte to the meta-data flag
constexpr size_t kMetaSize = 2;
constexpr int kNoCallback = 3;

// Indexed by model number. A null slot means nobody listens to that model.
std::atomic<ModelEventCallback> modelSlots[kSlotCount];

// Laid-out fields and the byte-string copies they own until the callback returned.
class DecodedFields
{
public:
    DecodedFields() = default;
    DecodedFields(const DecodedFields &) = delete;
    DecodedFields &operator=(const DecodedFields &) = delete;
    ~DecodedFields()
    {
        // Only completed fields are counted. Those without a byte string hold null here, which
        // free() accepts.
        for (size_t i = 0; i < record.count; ++i)
        {
            free(const_cast<uint8_t *>(record.field[i].bytes));
        }
    }
    ModelGenericFields record{};
    size_t wireBytes = 0;
};

size_t fixedWidth(FieldCode code)
{
    switch (code)
    {
    case kWireU8:
    case kWireEnum8:
        return 1;
    case kWireU16:
    case kWireEnum16:
        return 2;
    case kWireU32:
        return 4;
    case kWireFixed8:
        return 8;
    default:
        return 0;
    }
}

// A result of 0 means the code is not a counted string, and layOut() then relies on fixedWidth()
// instead.
size_t elementWidth(FieldCode code)
{
    switch (code)
    {
    case kWireBytes1:
        return 1;
    case kWireBytes2:
        return 2;
    case kWireBytes4:
        return 4;
    default:
        return 0;
    }
}

// Places the fields of a message layout over the n bytes at p. False when a field runs past the end or
// a copy cannot be made: the message is then not delivered at all.
bool layOut(const MessageLayout &layout, const uint8_t *p, size_t n, DecodedFields &out)
{
    size_t at = 0;
    for (const FieldLayout &fs : layout.fields)
    {
        if (fs.code == kWireEnd)
        {
            break;
        }
        ModelField &f = out.record.field[out.record.count];
        f.label = fs.label;
        const size_t element = elementWidth(fs.code);
        size_t width = fixedWidth(fs.code);
        if (element != 0)
        {
            // A string's count is the field before it; the table never starts with a string.
            const uint32_t count = out.record.count > 0 ? out.record.field[out.record.count - 1].value : 0;
            // A 32-bit count from the frame must not wrap the product on a 32-bit size_t.
            if (count > (n - at) / element)
            {
                return false;
            }
            width = count * element;
        }
        if (width > n - at)
        {
            return false;
        }
        const uint8_t *q = p + at;
        switch (fs.code)
        {
        case kWireU8:
            f.kind = kFieldU8;
            f.value = q[0];
            break;
        case kWireU16:
            f.kind = kFieldU16;
            f.value = meshGwGet16(q);
            break;
        case kWireU32:
            f.kind = kFieldU32;
            f.value = meshGwGet32(q);
            break;
        case kWireEnum8:
            f.kind = kFieldEnum;
            f.value = q[0];
            break;
        case kWireEnum16:
            f.kind = kFieldEnum;
            f.value = meshGwGet16(q);
            break;
        default:
            f.kind = kFieldBytes;
            f.elementWidth = static_cast<uint8_t>(element != 0 ? element : 1);
            f.byteCount = static_cast<uint16_t>(width);
            f.value = static_cast<uint32_t>(element != 0 ? width / element : width);
            if (width > 0)
            {
                uint8_t *copy = static_cast<uint8_t *>(malloc(width));
                if (copy == nullptr)
                {
                    return false;
                }
                memcpy(copy, q, width);
                f.bytes = copy;
            }
            break;
        }
        ++out.record.count;
        at += width;
    }
    out.wireBytes = at;
    return true;
}

int deliver(ModelEventCallback callback, uint16_t id, const ModelMessageInfo &info, const DecodedFields &decoded)
{
    const ModelGenericFields &g = decoded.record;
    const uint32_t size = static_cast<uint32_t>(decoded.wireBytes);
    // The caller's info is const, so a copy takes the fields pointer. That pointer leads to a
    // local struct or to decoded, so a callback must copy what it wants to keep.
    ModelMessageInfo out = info;
    switch (id)
    {
    case kMsgPowerState:
    case kMsgPowerStateNoAck:
    {
        // Fields are picked by position, so this order must match the message's row in the layout
        // table. The same holds for the cases below.
        PowerStateFields fields{g.field[0].value, static_cast<uint8_t>(g.field[1].value)};
        out.fields = &fields;
        return callback(id, &out, size, 0);
    }
    case kMsgLightState:
    case kMsgLightStateNoAck:
    {
        LightStateFields fields{};
        fields.powerState = g.field[0].value;
        fields.level = static_cast<uint8_t>(g.field[1].value);
        fields.red = static_cast<uint8_t>(g.field[2].value);
        fields.green = static_cast<uint8_t>(g.field[3].value);
        fields.blue = static_cast<uint8_t>(g.field[4].value);
        fields.colorTemp = static_cast<uint16_t>(g.field[5].value);
        fields.supports = static_cast<uint8_t>(g.field[6].value);
        fields.tid = static_cast<uint8_t>(g.field[7].value);
        out.fields = &fields;
        return callback(id, &out, size, 0);
    }
    case kMsgConfigInfo:
    {
        // field[1] is the length of the string in field[2]. With length 0 the bytes pointer is
        // null.
        ConfigInfoFields fields{g.field[0].value, static_cast<uint8_t>(g.field[1].value), g.field[2].bytes,
                                static_cast<uint8_t>(g.field[3].value)};
        out.fields = &fields;
        return callback(id, &out, size, 0);
    }
    default:
        // Messages without a struct of their own hand over the generic record, whose labels and
        // kinds tell the callback what each field holds.
        out.fields = &g;
        return callback(id, &out, size, 0);
    }
}

// Which model's slot hears the gateway's report on an acknowledged request.
int statusSlotFor(uint32_t requestId)
{
    switch (requestId)
    {
    case 0x0000:
    case 0x0001:
        return kModelWatchdog;
    case 0x0003:
    case 0x0005:
    case 0x0006:
    case 0x0007:
    case 0x0009:
    case 0x000B:
        return kModelConfig;
    case 0x000D:
    case 0x000E:
    case 0x000F:
    case 0x0010:
        return kModelGroup;
    case 0x001A:
        return kModelLargeObjectTransfer;
    case 0x0020:
    case 0x0022:
    case 0x0023:
    case 0x0025:
    case 0x0027:
        return kModelSensor;
    case 0x0030:
    case 0x0033:
        return kModelActuator;
    case 0x0070:
    case 0x0071:
    case 0x0073:
        return kModelData;
    case 0x8100:
    case 0x8101:
        return kModelBearer;
    case 0x8200:
        return kModelPing;
    case 0x8300:
        return kModelBattery;
    case 0x8400:
        return kModelAttention;
    case 0x8901:
    case 0x8903:
    case 0x8904:
        return kModelPower;
    case 0x8A01:
    case 0x8A03:
    case 0x8A05:
    case 0x8A07:
        return kModelLight;
    default:
        // Requests not listed have no slot to report to, and the dispatcher drops their status.
        return -1;
    }
}
} // namespace

ModelEventCallback meshGwModelCallback(uint16_t model)
{
    // The bound check lets callers pass a model number straight from a layout row. One beyond the
    // table reads as having no callback.
    return model < kSlotCount ? modelSlots[model].load() : nullptr;
}

void meshGwClearCallbacks()
{
    for (auto &slot : modelSlots)
    {
        slot.store(nullptr);
    }
    MeshGwRegisterCoreCallback(nullptr);
}

int MeshGwRegisterModel(uint16_t model, ModelEventCallback callback)
{
    if (model < kSlotCount)
    {
        // Stored before the registration goes out, so an event that follows at once finds its
        // callback. A failed send leaves the slot set.
        modelSlots[model].store(callback);
    }
    GwBytes msg = meshGwAllocMessage(kRegistrationSize);
    if (!msg)
    {
        return kGwFailure;
    }
    msg[2] = kClassModelRegistration;
    meshGwPut16(&msg[3], model);
    return MeshGwSendMessage(msg.get(), kRegistrationSize) == 0 ? 0 : kModelSendFailed;
}

int MeshGwDecodeModelMessage(const uint8_t *msg, size_t len)
{
    // The length must cover the whole header before any byte is read. msg starts at the class
    // byte, without a length prefix.
    if (msg == nullptr || len < kMessageHeaderSize)
    {
        return kGwFailure;
    }
    const uint16_t id = meshGwGet16(msg + 1);
    ModelMessageInfo info{};
    info.networkId = msg[3];
    info.sourceId = meshGwGet16(msg + 4);
    info.destinationId = meshGwGet16(msg + 6);
    info.sequenceNumber = meshGwGet32(msg + 8);
    size_t at = kMessageHeaderSize;
    ModelMeta meta{};
    if (msg[12] != 0)
    {
        // The flag promises two more bytes, so a message of 13 or 14 bytes with the flag set is
        // refused.
        if (len < kMessageHeaderSize + kMetaSize)
        {
            return kGwFailure;
        }
        meta.ttl = msg[13];
        // Signal strength is a signed byte: 0xC4 becomes -60.
        meta.rssi = static_cast<int8_t>(msg[14]);
        info.meta = &meta;
        at += kMetaSize;
    }

    // The row comes first because it names the model whose callback is needed.
    const MessageLayout *layout = meshGwFindMessage(id);
    if (layout == nullptr)
    {
        printf("Unknown Msg for opcode: %04X\n", id);
        fflush(stdout);
        return kGwFailure;
    }
    ModelEventCallback callback = meshGwModelCallback(layout->model);
    // Checked before the layout, so no strings are copied for a message nobody wants.
    if (callback == nullptr)
    {
        return kNoCallback;
    }
    // Lives until deliver() has returned, which keeps the string copies valid during the callback.
    DecodedFields decoded;
    if (!layOut(*layout, msg + at, len - at, decoded))
    {
        return kGwFailure;
    }
    return deliver(callback, id, info, decoded);
}

ModelStatus MeshGwReadModelStatus(const void *record)
{
    const auto *p = static_cast<const uint8_t *>(record);
    ModelStatus s;
    s.requestId = meshGwGet32(p + offsetof(ModelStatusRecord, requestId));
    s.status = meshGwGet16(p + offsetof(ModelStatusRecord, status));
    s.destination = meshGwGet16(p + offsetof(ModelStatusRecord, destination));
    s.networkId = p[offsetof(ModelStatusRecord, networkId)];
    s.tid = p[offsetof(ModelStatusRecord, tid)];
    return s;
}

void MeshGwDispatchModelStatus(const uint8_t *record, size_t len)
{
    if (record == nullptr || len < sizeof(ModelStatusRecord))
    {
        return;
    }
    const int slot = statusSlotFor(meshGwGet32(record));
    if (slot < 0)
    {
        return;
    }
    ModelEventCallback callback = meshGwModelCallback(static_cast<uint16_t>(slot));
    if (callback == nullptr)
    {
        return;
    }
    // A status carries no addressing, so only the fields pointer is set.
    ModelMessageInfo info{};
    info.fields = record;
    callback(kModelStatusEvent, &info, static_cast<uint8_t>(len), 0);
}
