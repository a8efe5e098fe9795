// Association of one device under its id, its models, its element in the scan result, and
// its removal from the mesh.
#include "discovery/discovery.h"
#include "discovery/internal.h"

#include "config/config.h"
#include "history/history.h"
#include "mesh/mesh.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timescale.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace
{
constexpr long kPauseMs = 1000;
constexpr int kResponseLooks = 5;
constexpr int kCompleteLooks = 35;
constexpr int kInfoLooks = 5;
constexpr int kBlacklistPauses = 4;
constexpr uint8_t kAssocFinalByte = 120;
constexpr uint8_t kConfigRepeat = 5;
constexpr uint8_t kInfoTypeModelLow = 2;

// The gateway reads 16 bytes of a converted UUID: anything but 32 hex digits would make it
// read past what the text gives.
bool uuidWellFormed(const char *uuid)
{
    size_t n = strnlen(uuid, kScanUuidSize);
    if (n != kScanUuidSize - 1)
    {
        return false;
    }
    for (size_t i = 0; i < n; ++i)
    {
        if (!isxdigit(static_cast<unsigned char>(uuid[i])))
        {
            return false;
        }
    }
    return true;
}

// The device hash the gateway knows a device by; false when the UUID cannot be converted.
bool deviceHashOf(const char *uuid, uint8_t hash[8])
{
    if (!uuidWellFormed(uuid))
    {
        return false;
    }
    GwBytes bytes = MeshGwHexToBytes(uuid);
    if (!bytes)
    {
        return false;
    }
    GetDeviceHash(bytes.get(), hash);
    return true;
}

std::string idText(uint16_t deviceId)
{
    return "ble_" + std::to_string(deviceId);
}
} // namespace

int ble_associateNode(const InquiryRecord *record, uint8_t networkId, uint16_t deviceId)
{
    uint8_t hash[8] = {};
    if (record == nullptr || !deviceHashOf(record->uuid, hash))
    {
        BLE_LOG("<<   Send association request failed!!\n");
        return 1;
    }
    uint32_t hash32 = static_cast<uint32_t>(hash[0]) | static_cast<uint32_t>(hash[1]) << 8 |
                      static_cast<uint32_t>(hash[2]) << 16 | static_cast<uint32_t>(hash[3]) << 24;
    ble_resetAssociation();
    if (MeshGwSendAssociationRequest(networkId, deviceId, hash32, nullptr, kAssocFinalByte) != 0)
    {
        BLE_LOG("<<   Send association request failed!!\n");
        return 1;
    }
    // Each wait ends as the gateway's event comes in, at the latest when the last of its looks
    // a pause apart would have been: a look at once, then one after each pause.
    if (ble_waitForAssociationResponse(kResponseLooks - 1, kPauseMs) == 3)
    {
        BLE_LOG("<<   Send association request failed!!\n");
        return 1;
    }
    ble_waitForAssociationComplete(kCompleteLooks - 1, kPauseMs);
    if (ble_associationSucceeded())
    {
        ble_setPowerState(deviceId, 0);
        return 0;
    }
    return 1;
}

int ble_getSupportedModel(uint16_t deviceId, char *category, int *subcategory)
{
    if (deviceId == kNoDeviceId)
    {
        BLE_LOG("Remote Device ID is not Set\n");
        return 1;
    }
    if (category == nullptr || subcategory == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    ble_restartInfoReplies();
    uint8_t tid = ble_nextTid();
    // Looks a pause apart, the first a pause after a request that went out: the wait ends as
    // the answer is filed, at the latest at the last look.
    int pauses = kInfoLooks - 1;
    if (MeshGwConfigGetInfo(ble_meshNetId(), deviceId, kConfigRepeat, kInfoTypeModelLow, tid) != 0)
    {
        BLE_LOG("<<    Config Get Info  failed\n");
    }
    else
    {
        ++pauses;
    }
    ble_waitForInfoReply(pauses, kPauseMs);
    const InfoReply reply = ble_infoReplyEntry(0);
    if (reply.sourceId == deviceId && reply.infoType == kInfoTypeModelLow && reply.infoLength > 2)
    {
        uint8_t bits = reply.info[2];
        if (bits & 0x10)
        {
            ble_setText(category, 32, "light");
            *subcategory = (bits & 0x08) ? 67 : 66;
        }
        else if (bits & 0x20)
        {
            ble_setText(category, 32, "switch");
            *subcategory = (bits & 0x08) ? 34 : 33;
        }
    }
    return 0;
}

int ble_associate(AssocResult *result, const InquiryRecord *record)
{
    if (result == nullptr || record == nullptr)
    {
        BLE_LOG("Wrong input parameter.");
        return 1;
    }
    auto ids = std::make_unique<uint16_t[]>(kMaxConfiguredIds);
    int count = 0;
    if (ble_config_getDevIds(ids.get(), kMaxConfiguredIds, &count) != 0)
    {
        return 1;
    }
    if (ble_scanUuidMissing(fieldText(record->uuid)) || !uuidWellFormed(record->uuid))
    {
        BLE_LOG("uuid invalid");
        return 1;
    }
    if (record->deviceId == kNoDeviceId)
    {
        BLE_LOG("devId is invalid");
        return 1;
    }
    if (ble_associateNode(record, 0, record->deviceId) != 0)
    {
        BLE_LOG("fail to associate node");
        return 1;
    }
    char category[32] = {};
    int subcategory = 0;
    if (ble_getSupportedModel(record->deviceId, category, &subcategory) != 0)
    {
        BLE_LOG("fail to get supported model");
        return 1;
    }
    memset(result, 0, sizeof(*result));
    memcpy(result->category, category, sizeof(result->category));
    result->subcategory = subcategory;
    ble_setText(result->uuid, fieldText(record->uuid));
    ble_setText(result->name, fieldText(record->name));
    result->deviceId = record->deviceId;
    return 0;
}

int ble_makeAssociateResult(const AssocResult *result)
{
    if (result == nullptr)
    {
        return 1;
    }
    JsonPtr element = ble_jsonNewObject();
    JsonPtr fixed = ble_jsonNewObject();
    JsonPtr detail = ble_jsonNewObject();
    if (element == nullptr || fixed == nullptr || detail == nullptr)
    {
        BLE_LOG("Failed to create json object.");
        return 1;
    }
    ble_jsonSetText(fixed.get(), "id", idText(result->deviceId));
    ble_jsonSetText(fixed.get(), "module", "ble");
    ble_jsonSetText(fixed.get(), "category", fieldText(result->category));
    ble_jsonSetInt(fixed.get(), "subcategory", result->subcategory);
    ble_jsonSetInt(fixed.get(), "supportTriggers", 1);
    std::string_view name = fieldText(result->name);
    if (name.empty())
    {
        name = "unknown";
    }
    char encoded[4 * ((kScanNameSize + 2) / 3) + 1] = {};
    ble_base64Encode(reinterpret_cast<const uint8_t *>(name.data()), name.size(), encoded);
    ble_jsonSetText(detail.get(), "name", encoded);
    ble_jsonSetInt(detail.get(), "devId", result->deviceId);
    ble_jsonSetText(detail.get(), "model", "Light");
    ble_jsonSetText(detail.get(), "uniqueId", fieldText(result->uuid));
    ble_jsonSetText(detail.get(), "isOnline", "online");
    ble_jsonSet(element.get(), "fixed", std::move(fixed));
    ble_jsonSet(element.get(), "detail", std::move(detail));

    // The history is merged from a copy: scanLock is never held together with historyLock.
    auto copy = std::make_unique<char[]>(kIotPayloadSize);
    {
        std::lock_guard<std::mutex> hold(scanLock);
        JsonPtr list;
        if (ble_textIsEmpty(scanResultText) && scanResultText[0] == '\0')
        {
            list = ble_jsonNewArray();
        }
        else
        {
            list = ble_jsonParse(scanResultText, sizeof(scanResultText));
            if (!ble_jsonIsArray(list.get()))
            {
                return 1;
            }
        }
        if (list == nullptr)
        {
            BLE_LOG("Failed to create json array.");
            return 1;
        }
        ble_jsonAppend(list.get(), std::move(element));
        if (!ble_jsonWriteWhole(list.get(), scanResultText, sizeof(scanResultText)))
        {
            BLE_LOG("Failed to create json array.");
            return 1;
        }
        memcpy(copy.get(), scanResultText, kIotPayloadSize);
    }
    HistoryHold hold;
    ble_historyMergeAssocResult(hold, copy.get());
    return 0;
}

int ble_removeAssociate(uint16_t deviceId, const char *uuid)
{
    if (deviceId == kNoDeviceId)
    {
        BLE_LOG("Remote Device ID (0x%x) is not Set\n", deviceId);
        return 1;
    }
    uint8_t hash[8] = {};
    if (uuid == nullptr || !deviceHashOf(uuid, hash))
    {
        return 1;
    }
    ble_clearResetSignature();
    if (MeshGwGetDeviceConfigResetSignature(0, deviceId, hash, sizeof(hash)) != 0)
    {
        return 1;
    }
    ble_sleepMs(kPauseMs);
    uint8_t signature[kResetSignatureSize];
    ble_copyResetSignature(signature);
    if (MeshGwBlacklistDevice(1, 0, deviceId, signature, 0) != 0)
    {
        return 1;
    }
    for (int i = 0; i < kBlacklistPauses; ++i)
    {
        ble_sleepMs(kPauseMs);
    }
    std::lock_guard<std::mutex> hold(meshOpLock);
    ble_clearPowerReplies();
    ble_getPowerState(deviceId);
    return 0;
}
