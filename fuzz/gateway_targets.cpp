#include "gateway_targets.h"

#include "gateway/gateway.h"
#include "gateway/testing/gateway_testing.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{
// The callbacks read every byte they are handed, so a view that runs past its frame shows.
volatile uint32_t sink;

int touchCore(uint16_t, uint16_t status, const EventData *data)
{
    uint32_t sum = status;
    if (data != nullptr && data->data != nullptr)
    {
        for (size_t i = 0; i < data->length; ++i)
        {
            sum += data->data[i];
        }
    }
    sink = sum;
    return 0;
}

int touchModel(uint16_t code, const ModelMessageInfo *info, uint32_t size, int)
{
    uint32_t sum = code + size + info->sourceId;
    if (info->meta != nullptr)
    {
        sum += info->meta->ttl;
    }
    switch (code)
    {
    case kMsgPowerState:
    case kMsgPowerStateNoAck:
        sum += static_cast<const PowerStateFields *>(info->fields)->powerState;
        break;
    case kMsgLightState:
    case kMsgLightStateNoAck:
        sum += static_cast<const LightStateFields *>(info->fields)->colorTemp;
        break;
    case kMsgConfigInfo:
    {
        const auto *c = static_cast<const ConfigInfoFields *>(info->fields);
        for (size_t i = 0; i < c->length; ++i)
        {
            sum += c->info[i];
        }
        break;
    }
    case kModelStatusEvent:
    {
        const auto *r = static_cast<const uint8_t *>(info->fields);
        for (size_t i = 0; i < sizeof(ModelStatusRecord); ++i)
        {
            sum += r[i];
        }
        break;
    }
    default:
    {
        const auto *g = static_cast<const ModelGenericFields *>(info->fields);
        for (size_t i = 0; i < g->count; ++i)
        {
            sum += g->field[i].value;
            for (size_t j = 0; g->field[i].bytes != nullptr && j < g->field[i].byteCount; ++j)
            {
                sum += g->field[i].bytes[j];
            }
        }
        break;
    }
    }
    sink = sum;
    return 0;
}

void prepare(bool encrypted)
{
    static bool registered = false;
    if (!registered)
    {
        // The slots are filled once; with no socket the registration messages go nowhere.
        registered = true;
        MeshGwResetForTests();
        MeshGwRegisterCoreCallback(touchCore);
        const int fd = MeshGwSockFd();
        MeshGwSockAdopt(-1);
        MeshGwRegisterModels(touchModel);
        MeshGwSockAdopt(fd);
        uint8_t key[16];
        uint8_t iv[10];
        memset(key, 0x5A, sizeof key);
        memset(iv, 0xA5, sizeof iv);
        MeshGwSetSessionForTests(key, iv, key, iv, false);
    }
    const uint8_t zero[3] = {};
    MeshGwSetPeerSequenceForTests(zero);
    MeshGwSetEncryptedForTests(encrypted);
}

struct FreeBytes
{
    void operator()(uint8_t *p) const { free(p); }
};
} // namespace

int gatewayFuzzFrame(const uint8_t *data, size_t size)
{
    if (size < 1)
    {
        return 0;
    }
    const uint8_t mode = data[0];
    const size_t n = size - 1 > kGwReadBufferSize ? kGwReadBufferSize : size - 1;
    prepare(mode & 1);
    // Exactly n bytes, so a read past the frame's end is caught.
    std::unique_ptr<uint8_t, FreeBytes> frame(static_cast<uint8_t *>(malloc(n > 0 ? n : 1)));
    memcpy(frame.get(), data + 1, n);
    if (!(mode & 2) && n >= 5)
    {
        MeshGwSetPeerSequenceForTests(frame.get() + 2);
    }
    MeshGwProcessFrame(frame.get(), n);
    return 0;
}

int gatewayFuzzModel(const uint8_t *data, size_t size)
{
    prepare(false);
    std::unique_ptr<uint8_t, FreeBytes> msg(static_cast<uint8_t *>(malloc(size > 0 ? size : 1)));
    memcpy(msg.get(), data, size);
    MeshGwDecodeModelMessage(msg.get(), size);
    return 0;
}
