#include "mesh/testing/mesh_testing.h"

#include "mesh/internal.h"
#include "mesh/mesh.h"

#include <vector>

void ble_meshResetForTests()
{
    ble_clearPowerReplies();
    ble_clearLightReplies();
    ble_clearInfoReplies();
    ble_resetInquiry();
    ble_resetAssociation();
    ble_clearResetSignature();
    meshNetIdCount.store(0);
    meshNetId.store(0);
    meshTid.store(0);
    localDeviceId.store(0);
    meshSupport.store(0);
}

void ble_setMeshSupportForTests(uint8_t on) { meshSupport.store(on); }

void ble_deliverInfoReplyForTests(uint16_t sourceId, uint32_t infoType, const uint8_t *info, uint8_t length)
{
    ConfigInfoFields fields{infoType, length, info, 0};
    ModelMessageInfo message{0, 0, sourceId, kGatewayDeviceId, &fields, nullptr};
    ModelEventHandler(kMsgConfigInfo, &message, sizeof message, 0);
}

void ble_deliverCoreEventForTests(uint16_t id, uint16_t status, const uint8_t *payload, size_t length)
{
    // The handler reads the payload at the event's offset in the frame; what lies before it is
    // the frame's header, which it does not read.
    std::vector<uint8_t> frame(MeshGwCoreEventPayloadOffset(id), 0);
    if (payload != nullptr)
    {
        frame.insert(frame.end(), payload, payload + length);
    }
    const EventData data{frame.data(), frame.size()};
    CoreEventHandler(id, status, &data);
}
