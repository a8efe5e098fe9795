// The views of core confirmations and indications handed to the core callback.
#include "gateway/gateway.h"
#include "gateway/internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace
{
struct CoreEvent
{
    const char *name; // null: unnamed
    CoreEventView view;
    // Payload bytes a successful event must carry: the handlers read that many from offset 10.
    uint8_t minPayload;
};

constexpr size_t kIdOffset = 6;
constexpr size_t kStatusOffset = 8;
constexpr size_t kPayloadOffset = 10;
constexpr size_t kListRoom = 7;
constexpr size_t kUuidCopySize = 17;

constexpr CoreEvent kEvents[] = {
    {"MESH_INIT_EVENT", kViewNone, 0},                                  // 0x8000
    {"MESH_START_EVENT", kViewNone, 0},                                 // 0x8001
    {"MESH_STOP_EVENT", kViewNone, 0},                                  // 0x8002
    {"MESH_RESET_EVENT", kViewNone, 0},                                 // 0x8003
    {"MESH_SET_NETWORK_KEY_EVENT", kViewPayloadIfOk, 1},                // 0x8004
    {"MESH_SET_PASSPHRASE_EVENT", kViewPayloadIfOk, 1},                 // 0x8005
    {"MESH_REMOVE_NETWORK_EVENT", kViewNone, 0},                        // 0x8006
    {"MESH_NETWORK_ID_LIST_EVENT", kViewListCopyIfOk, 1},               // 0x8007
    {"MESH_SET_MAX_NO_OF_NETWORK_EVENT", kViewStatusOnward, 0},         // 0x8008
    {"MESH_GET_DEVICE_ID_EVENT", kViewPayloadIfOk, 2},                  // 0x8009
    {"MESH_GET_DEVICE_UUID_EVENT", kViewPayloadIfOk, 16},               // 0x800A
    {"MESH_SET_TARNSMIT_STATE_EVENT", kViewNone, 0},                    // 0x800B
    {"MESH_GET_TARNSMIT_STATE_EVENT", kViewPayloadIfOk, 9},             // 0x800C
    {"MESH_ENABLE_DIAG_DATA_EVENT", kViewNone, 0},                      // 0x800D
    {"MESH_GET_DIAG_DATA_EVENT", kViewPayloadIfOk, 0},                  // 0x800E
    {"MESH_START_DEVICE_INQUIRY_EVENT", kViewStatusOnward, 0},          // 0x800F
    {"MESH_ASSOC_TO_A_NETWORK_EVENT", kViewNone, 0},                    // 0x8010
    {"MESH_SEND_ASSOC_RESPONSE_EVENT", kViewStatusOnward, 0},           // 0x8011
    {nullptr, kViewStatusOnward, 0},                                    // 0x8012
    {"MESH_ASSOC_STARTED_EVENT", kViewNone, 0},                         // 0x8013
    {"MESH_ASSOC_COMPLETE_EVENT", kViewPayloadIfOk, 1},                 // 0x8014
    {"MESH_REGISTER_SNIFFER_EVENT", kViewStatusOnward, 0},              // 0x8015
    {"MESH_FIND_MESHID_EVENT", kViewUuidCopyIfOk, kUuidCopySize},       // 0x8016
    {"MESH_FIND_NETID_EVENT", kViewUuidCopyIfOk, kUuidCopySize},        // 0x8017
    {"MESH_CONFIG_RESET_DEVICE_EVENT", kViewNone, 0},                   // 0x8018
    {"MESH_BLACKLISTED_UPDATE_EVENT", kViewStatusOnward, 0},            // 0x8019
    {"MESH_BLACKLIST_GET_DEVICE_STATE_EVENT", kViewRecordIfOk, 7},      // 0x801A
    {"MESH_BLACKLISTED_DEVICE_RESET_EVENT", kViewRecordIfOk, 3},        // 0x801B
    {nullptr, kViewStatusOnward, 0},                                    // 0x801C
    {nullptr, kViewStatusOnward, 0},                                    // 0x801D
    {"MESH_OBJECT_TRANSFER_START_EVENT", kViewNone, 0},                 // 0x801E
    {"MESH_OBJECT_TRANSFER_CANCEL_EVENT", kViewNone, 0},                // 0x801F
    {"MESH_OBJECT_TRANSFER_STATUS_CFM_EVENT", kViewRecordIfOk, 0},      // 0x8020
    {"MESH_OBJECT_TRANSFER_STATUS_EVENT", kViewRecord, 0},              // 0x8021
    {nullptr, kViewStatusOnward, 0},                                    // 0x8022
    {"MESH_SET_SNIFFER_MODEL_MASK_EVENT", kViewStatusOnward, 0},        // 0x8023
    {"MESH_AUTH_CFM_IND", kViewRecord, 56},                             // 0x8024
    {"MESH_AUTH_RANDOM_IND", kViewRecord, 16},                          // 0x8025
    {"MESH_AUTH_ENCR_START_IND", kViewRecord, 18},                      // 0x8026
    {"MESH_AUTH_VERIFY_ENCR_IND", kViewRecord, 0},                      // 0x8027
    {"MESH_GENERATE_KEY_EVENT", kViewRecordIfOk, 0},                    // 0x8028
    {"MESH_SET_TTL_EVENT", kViewNone, 0},                               // 0x8029
    {"MESH_GENERATE_SESSION_KEY_EVENT", kViewRecordIfOk, 0},            // 0x802A
    {"MESH_NETWORK_REKEYED_EVENT", kViewRecordIfOk, 1},                 // 0x802B
    {"MESH_EXTEND_OPCODE_EVENT", kViewRecord, 0},                       // 0x802C
    {"MESH_EXTENSION_SEND_DATA_EVENT", kViewNone, 0},                   // 0x802D
    {"MESH_EXTENSION_DATA_EVENT", kViewRecord, 0},                      // 0x802E
    {nullptr, kViewStatusOnward, 0},                                    // 0x802F
    {"MESH_SEND_ASSOC_COMPLETE_EVENT", kViewPayloadIfOk, 1},            // 0x8030
    {nullptr, kViewStatusOnward, 0},                                    // 0x8031
    {nullptr, kViewStatusOnward, 0},                                    // 0x8032
    {"MESH_KEY_IV_STATUS_EVENT", kViewStatusOnward, 0},                 // 0x8033
    {nullptr, kViewStatusOnward, 0},                                    // 0x8034
    {nullptr, kViewStatusOnward, 0},                                    // 0x8035
    {"MESH_DEVICE_RESET_EVENT", kViewStatusOnward, 0},                  // 0x8036
    {"MESH_TRACKER_SERVER_REPORT_EVENT", kViewRecord, 0},               // 0x8037
    {"MESH_GET_CONFIG_ROLE_EVENT", kViewRecord, 0},                     // 0x8038
    {"MESH_STOP_DEVICE_INQUIRY_EVENT", kViewStatusOnward, 0},           // 0x8039
    {"MESH_GET_DEVICE_CONFIG_RESET_SIGN_EVENT", kViewStatusOnward, 11}, // 0x803A
    {nullptr, kViewStatusOnward, 0},                                    // 0x803B
    {nullptr, kViewStatusOnward, 0},                                    // 0x803C
    {nullptr, kViewStatusOnward, 0},                                    // 0x803D
    {nullptr, kViewStatusOnward, 0},                                    // 0x803E
    {nullptr, kViewStatusOnward, 0},                                    // 0x803F
    {"MESH_INQUIRY_DEVICE_ID_EVENT", kViewStatusOnward, 20},            // 0x8040
    {"MESH_INQUIRY_DEVICE_APPEARANCE_EVENT", kViewStatusOnward, 16},    // 0x8041
    {"MESH_SET_MAP_PKT_RPT_CNT_EVENT", kViewStatusOnward, 0},           // 0x8042
};
constexpr size_t kEventCount = sizeof(kEvents) / sizeof(kEvents[0]);
static_assert(kEventCount == kLastCoreEvent - kFirstCoreEvent + 1);

const CoreEvent *findEvent(uint16_t id)
{
    if (id < kFirstCoreEvent || static_cast<size_t>(id - kFirstCoreEvent) >= kEventCount)
    {
        return nullptr;
    }
    return &kEvents[id - kFirstCoreEvent];
}

std::atomic<CoreEventCallback> coreCallback{nullptr};
} // namespace

// Replaces the earlier callback; null turns delivery off. A dispatch that has already loaded the
// old pointer may still call it after this returns.
int MeshGwRegisterCoreCallback(CoreEventCallback callback)
{
    coreCallback.store(callback);
    return 0;
}

CoreEventView MeshGwCoreEventView(uint16_t id)
{
    const CoreEvent *event = findEvent(id);
    return event != nullptr ? event->view : kViewStatusOnward;
}

size_t MeshGwCoreEventPayloadOffset(uint16_t id)
{
    switch (MeshGwCoreEventView(id))
    {
    case kViewStatusOnward:
        return kPayloadOffset - kStatusOffset;
    case kViewRecord:
    case kViewRecordIfOk:
        return kPayloadOffset - kIdOffset;
    case kViewNone:
    case kViewPayloadIfOk:
    case kViewListCopyIfOk:
    case kViewUuidCopyIfOk:
        break;
    }
    return 0;
}

// Null has two causes, an id outside the table and a row without a name, so callers must check
// before printing.
const char *MeshGwCoreEventName(uint16_t id)
{
    const CoreEvent *event = findEvent(id);
    return event != nullptr ? event->name : nullptr;
}

int meshGwDispatchCoreEvent(const uint8_t *frame, size_t n)
{
    if (n < kPayloadOffset)
    {
        return 0;
    }
    const uint16_t id = meshGwGet16(frame + kIdOffset);
    const CoreEvent *event = findEvent(id);
    uint16_t status = meshGwGet16(frame + kStatusOffset);
    if (id == kEvExtendOpcode)
    {
        // This one confirmation carries its status one byte further on.
        if (n < kPayloadOffset + 1)
        {
            return 0;
        }
        status = meshGwGet16(frame + kStatusOffset + 1);
    }
    const CoreEventView view = event != nullptr ? event->view : kViewStatusOnward;
    const bool ok = status == 0;
    const size_t payload = n - kPayloadOffset;
    if (ok && event != nullptr && payload < event->minPayload)
    {
        return 0;
    }

    uint8_t copy[kUuidCopySize];
    EventData data{nullptr, 0};
    switch (view)
    {
    case kViewNone:
        break;
    case kViewStatusOnward:
        data = {frame + kStatusOffset, n - kStatusOffset};
        break;
    case kViewRecord:
        data = {frame + kIdOffset, n - kIdOffset};
        break;
    case kViewRecordIfOk:
        if (ok)
        {
            data = {frame + kIdOffset, n - kIdOffset};
        }
        break;
    case kViewPayloadIfOk:
        if (ok)
        {
            data = {frame + kPayloadOffset, payload};
        }
        break;
    case kViewListCopyIfOk:
        if (ok)
        {
            const size_t count = frame[kPayloadOffset];
            if (payload < 1 + count)
            {
                return 0;
            }
            // The copy has room for 7 ids; a longer list keeps its first 7.
            const size_t kept = count < kListRoom ? count : kListRoom;
            copy[0] = static_cast<uint8_t>(kept);
            memcpy(copy + 1, frame + kPayloadOffset + 1, kept);
            data = {copy, 1 + kept};
        }
        break;
    case kViewUuidCopyIfOk:
        if (ok)
        {
            memcpy(copy, frame + kPayloadOffset, kUuidCopySize);
            data = {copy, kUuidCopySize};
        }
        break;
    }
    if (id == kEvObjectTransferStart)
    {
        printf("\n status =%x lotCfm->status=%x\n", status, status);
        fflush(stdout);
    }
    CoreEventCallback callback = coreCallback.load();
    if (callback != nullptr)
    {
        callback(id, status, &data);
    }
    return 1;
}
