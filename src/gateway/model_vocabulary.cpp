// Every model message the gateway relays: its printed name, its model and the layout of its
// fields in wire order. The decoder lays out every message by this one table.
#include "gateway/model_vocabulary.h"

#include <cstddef>

namespace
{
// One constant table holds the layouts, and the functions after it are lookups by id or by
// position. A lookup hands out a pointer into the table, from which callers read the name, the
// model or the field list, and nothing is changed at run time. The decoder walks a row's fields
// from left to right, so the order and width codes in a row decide how the bytes are read. A byte
// string must directly follow the field holding its element count. NONE stands for an empty field
// list, for a message that is only a header.
#define NONE                                                                                                           \
    {                                                                                                                  \
    }
// Short names keep the table readable: one row per message.
constexpr FieldCode U8 = kWireU8;
// Two bytes on the wire, read with meshGwGet16(). The value is widened to 32 bits in the decoded
// field, but its kind still tells the callback that it was a 16-bit number.
constexpr FieldCode U16 = kWireU16;
// Four bytes, the widest number a decoded field holds in its value. Anything longer has to be
// described as bytes.
constexpr FieldCode U32 = kWireU32;
// One byte, like U8, but delivered with the kind kFieldEnum, so a callback can tell a choice from
// a quantity.
constexpr FieldCode E8 = kWireEnum8;
// A two-byte enum, used for the sensor and actuator types. It is delivered with the same kind as
// E8, so the kind alone does not reveal the width on the wire.
constexpr FieldCode E16 = kWireEnum16;
// A string of single bytes. In PING_REQUEST a DataLen of 4 makes Data 4 bytes long, puts RspTTL at
// offset 5 of the fields and gives 6 bytes in all. Fields after a string have no fixed offset for
// this reason.
constexpr FieldCode S1 = kWireBytes1;
// A string of two-byte elements, whose count field gives elements and not bytes. In SENSOR_TYPES a
// NumTypes of 3 means 6 bytes of Types. The bytes are copied as they arrived, so a callback has to
// assemble the 16-bit values itself.
constexpr FieldCode S2 = kWireBytes2;
// A string of four-byte elements, used by MESH_DIAGNOSTIC_STATS. Its count is a U8, so the longest
// string is 255 * 4 = 1020 bytes, which fits the decoder's 16-bit byteCount. A wider count field
// would need that limit checked again.
constexpr FieldCode S4 = kWireBytes4;
// Eight bytes with no count before them, used for the Signature of MESH_CONFIG_RESET_DEVICE. The
// decoder delivers it as a byte string with element width 1 and a value of 8.
constexpr FieldCode X8 = kWireFixed8;

// One message a row reads better than the formatter's layout.
// clang-format off
constexpr MessageLayout kMessages[] = {
    // Watchdog
    {0x0000, "WATCHDOG_MESSAGE", kModelWatchdog, {{"RspSize", U8}, {"RandomLen", U8}, {"RandomData", S1}}},
    {0x0001, "WATCHDOG_SET_INTERVAL", kModelWatchdog, {{"Interval", U16}, {"ActiveAfterTime", U16}}},
    {0x0002, "WATCHDOG_INTERVAL", kModelWatchdog, {{"Interval", U16}, {"ActiveAfterTime", U16}}},
    // Config
    {0x0003, "CONFIG_LAST_SEQUENCE_NUMBER", kModelConfig, {{"SeqNo", U32}}},
    {0x0004, "MESH_CONFIG_RESET_DEVICE", kModelConfig, {{"Signature", X8}}},
    {0x0005, "CONFIG_SET_DEVICE_IDENTIFIER", kModelConfig, {{"DevId", U16}}},
    {0x0006, "CONFIG_SET_PARAMETERS", kModelConfig,
     {{"TxInterval", U16}, {"TxDuration", U16}, {"RxDutyCycle", U8}, {"TxPower", U8}, {"TTL", U8}, {"Tid", U8}}},
    {0x0007, "CONFIG_GET_PARAMETERSl", kModelConfig, {{"Tid", U8}}},
    {0x0008, "CONFIG_PARAMETERS", kModelConfig,
     {{"TxInterval", U16}, {"TxDuration", U16}, {"RxDutyCycle", U8}, {"TxPower", U8}, {"TTL", U8}, {"Tid", U8}}},
    {0x0009, "CONFIG_DISCOVER_DEVICE", kModelConfig, {{"Tid", U8}}},
    {0x000A, "CONFIG_DEVICE_IDENTIFIER", kModelConfig, {{"DevId", U16}}},
    {0x000B, "CONFIG_GET_INFO", kModelConfig, {{"Info", E8}, {"Tid", U8}}},
    {0x000C, "CONFIG_INFO", kModelConfig, {{"Info", E8}, {"InfoLen", U8}, {"Information", S1}, {"Tid", U8}}},
    // Group
    {0x000D, "GROUP_GET_NUMBER_OF_MODEL_GROUPIDS", kModelGroup, {{"Model", E8}, {"Tid", U8}}},
    {0x000E, "GROUP_NUMBER_OF_MODEL_GROUPIDS", kModelGroup, {{"Model", E8}, {"NumGroupIds", U8}, {"Tid", U8}}},
    {0x000F, "GROUP_SET_MODEL_GROUPID", kModelGroup,
     {{"Model", E8}, {"GroupIndex", U8}, {"Instance", U8}, {"GroupId", U16}, {"Tid", U8}}},
    {0x0010, "GROUP_GET_MODEL_GROUPID", kModelGroup, {{"Model", E8}, {"GroupIndex", U8}, {"Tid", U8}}},
    {0x0011, "GROUP_MODEL_GROUPID", kModelGroup,
     {{"Model", E8}, {"GroupIndex", U8}, {"Instance", U8}, {"GroupId", U16}, {"Tid", U8}}},
    {0x0012, "MESH_CONFIG_SET_MESSAGE_PARAMS", kModelConfig,
     {{"Flags", U8}, {"TxQueueSize", U8}, {"TxCount", U8}, {"TxInterval", U16}, {"Tid", U8}}},
    {0x0013, "MESH_CONFIG_GET_MESSAGE_PARAMS", kModelConfig, {{"Tid", U8}}},
    {0x0014, "MESH_CONFIG_MESSAGE_PARAMS", kModelConfig,
     {{"Flags", U8}, {"TxQueueSize", U8}, {"TxCount", U8}, {"TxInterval", U16}, {"Tid", U8}}},
    // Large object transfer
    {0x001A, "MESH_LARGEOBJECTTRANSFER_ANNOUNCE", kModelLargeObjectTransfer,
     {{"CompanyCode", U16}, {"Platform", U8}, {"Type", U8}, {"Encoding", U8}, {"Version", U16}, {"Size", U32},
      {"TargetDestination", U16}}},
    // Sensor
    {0x0020, "SENSOR_GET_TYPES", kModelSensor, {{"FirstType", E16}}},
    {0x0021, "SENSOR_TYPES", kModelSensor, {{"NumTypes", U8}, {"Types", S2}}},
    {0x0022, "SENSOR_SET_STATE", kModelSensor, {{"Type", E16}, {"RepeatInterval", U8}, {"Tid", U8}}},
    {0x0023, "SENSOR_GET_STATE", kModelSensor, {{"Type", E16}, {"Tid", U8}}},
    {0x0024, "SENSOR_STATE", kModelSensor, {{"Type", E16}, {"RepeatInterval", U8}, {"Tid", U8}}},
    {0x0025, "SENSOR_WRITE_VALUE", kModelSensor, {{"Type", E16}, {"ValueLen", U8}, {"Value", S1}, {"Tid", U8}}},
    {0x0026, "SENSOR_WRITE_VALUE_NO_ACK", kModelSensor,
     {{"Type", E16}, {"ValueLen", U8}, {"Value", S1}, {"Tid", U8}}},
    {0x0027, "SENSOR_READ_VALUE", kModelSensor, {{"Type", E16}, {"Tid", U8}}},
    {0x0028, "SENSOR_VALUE", kModelSensor, {{"Type", E16}, {"ValueLen", U8}, {"Value", S1}, {"Tid", U8}}},
    {0x0029, "SENSOR_MISSING", kModelSensor, {{"NumTypes", U8}, {"Types", S2}}},
    // Actuator
    {0x0030, "ACTUATOR_GET_TYPES", kModelActuator, {{"FirstType", E16}}},
    {0x0031, "ACTUATOR_TYPES", kModelActuator, {{"NumTypes", U8}, {"Types", S2}}},
    {0x0032, "ACTUATOR_SET_VALUE_NO_ACK", kModelActuator,
     {{"Type", E16}, {"ValueLen", U8}, {"Value", S1}, {"Tid", U8}}},
    {0x0033, "ACTUATOR_SET_VALUE", kModelActuator, {{"Type", E16}, {"ValueLen", U8}, {"Value", S1}, {"Tid", U8}}},
    {0x0034, "ACTUATOR_GET_VALUE_ACK", kModelActuator, {{"Type", E16}, {"Tid", U8}}},
    {0x0035, "ACTUATOR_VALUE_ACK", kModelActuator, {{"Type", E16}, {"ValueLen", U8}, {"Value", S1}, {"Tid", U8}}},
    // Asset
    {0x0040, "MESH_ASSET_SET_STATE", kModelAsset,
     {{"Interval", U16}, {"SideEffects", U8}, {"ToDestination", U16}, {"TxPower", U8}, {"Tid", U8}}},
    {0x0041, "MESH_ASSET_GET_STATE", kModelAsset, {{"Tid", U8}}},
    {0x0042, "MESH_ASSET_STATE", kModelAsset,
     {{"Interval", U16}, {"SideEffects", U8}, {"ToDestination", U16}, {"TxPower", U8}, {"Tid", U8}}},
    {0x0043, "MESH_ASSET_ANNOUNCE", kModelAsset, {{"SideEffects", U8}, {"Interval", U16}, {"TxPower", U8}}},
    // Tracker
    {0x0044, "MESH_TRACKER_FIND", kModelTracker, {{"DeviceId", U16}}},
    {0x0045, "MESH_TRACKER_FOUND", kModelTracker, {{"DeviceId", U16}, {"Rssi", U8}, {"Zone", U8}}},
    {0x0046, "MESH_TRACKER_REPORT", kModelTracker, {{"NumDevices", U8}, {"Devices", S2}}},
    {0x0047, "MESH_TRACKER_CLEAR_CACHE", kModelTracker, NONE},
    {0x0048, "MESH_TRACKER_SET_PROXIMITY_CONFIG", kModelTracker,
     {{"DelayFactor", U8}, {"RssiThreshold", U8}, {"Zone", U8}}},
    // Action
    {0x0050, "SET ACTION", kModelAction,
     {{"ActionId", U8}, {"Time", U32}, {"PayloadLen", U8}, {"Payload", S1}, {"Tid", U8}}},
    {0x0051, "SET ACTION ACK", kModelAction, {{"ActionId", U8}, {"Tid", U8}}},
    {0x0052, "GET ACTION STATUS", kModelAction, {{"Tid", U8}}},
    {0x0053, "DELETE ACTION STATUS", kModelAction, {{"ActionIds", U32}, {"MaxActions", U8}, {"Tid", U8}}},
    {0x0054, "ACTION DELETE", kModelAction, {{"ActionIds", U32}, {"Tid", U8}}},
    {0x0055, "DELETE ACTION ACK", kModelAction, {{"ActionIds", U32}, {"Tid", U8}}},
    {0x0056, "GET ACTION", kModelAction, {{"ActionId", U8}, {"Tid", U8}}},
    // Beacon
    {0x0060, "MESH_BEACON_SET_STATUS", kModelBeacon,
     {{"BeaconType", E8}, {"Interval", U16}, {"WakeupTime", U16}, {"TxPower", U8}, {"Tid", U8}}},
    {0x0062, "MESH_BEACON_GET_BEACON_STATUS", kModelBeacon, {{"BeaconType", E8}, {"Tid", U8}}},
    {0x0063, "MESH_BEACON_BEACON_STATUS", kModelBeacon,
     {{"BeaconType", E8}, {"Interval", U16}, {"WakeupTime", U16}, {"TxPower", U8}, {"Tid", U8}}},
    {0x0064, "MESH_BEACON_GET_TYPES", kModelBeacon, {{"Tid", U8}}},
    {0x0065, "MESH_BEACON_TYPES", kModelBeacon, {{"BeaconTypes", U8}, {"Tid", U8}}},
    {0x0066, "MESH_BEACON_SET_PAYLOAD", kModelBeacon,
     {{"BeaconType", E8}, {"PayloadId", U8}, {"PayloadLen", U8}, {"Payload", S1}}},
    {0x0067, "MESH_BEACON_PAYLOAD_ACK", kModelBeacon, {{"BeaconType", E8}, {"PayloadId", U8}}},
    {0x0068, nullptr, kModelBeacon, {{"BeaconType", E8}, {"PayloadId", U8}, {"PayloadLen", U8}, {"Payload", S1}}},
    // Beacon proxy
    {0x0069, "MESH_BEACONPROXY_ADD", kModelBeaconProxy, {{"Flags", U8}, {"NumDevices", U8}, {"Devices", S2}}},
    {0x006A, "MESH_BEACONPROXY_REMOVE", kModelBeaconProxy, {{"Flags", U8}, {"NumDevices", U8}, {"Devices", S2}}},
    {0x006B, "MESH_BEACONPROXY_COMMAND_STATUS_DEVICES", kModelBeaconProxy, {{"Status", U8}, {"Tid", U8}}},
    {0x006C, "MESH_BEACONPROXY_GET_STATUS", kModelBeaconProxy, {{"Tid", U8}}},
    {0x006D, "MESH_BEACONPROXY_PROXY_STATUS", kModelBeaconProxy,
     {{"NumGroups", U8}, {"NumDevices", U8}, {"Tid", U8}}},
    {0x006E, "MESH_BEACONPROXY_GET_DEVICES", kModelBeaconProxy, {{"Tid", U8}}},
    {0x006F, "MESH_BEACONPROXY_DEVICES", kModelBeaconProxy, {{"NumDevices", U8}, {"Devices", S2}}},
    // Data
    {0x0070, "DATA_STREAM_FLUSH", kModelData, {{"StreamSn", U16}}},
    {0x0071, "DATA_STREAM_SEND", kModelData, {{"StreamSn", U16}, {"DataLen", U8}, {"Data", S1}}},
    {0x0072, "DATA_STREAM_RECEIVED", kModelData, {{"StreamNesn", U16}}},
    {0x0073, "DATA_BLOCK_SEND", kModelData, {{"DataLen", U8}, {"Data", S1}}},
    // Time
    {0x0075, "MESH_TIME_SET_STATE", kModelTime, {{"Interval", U16}, {"Tid", U8}}},
    {0x0076, "MESH_TIME_GET_STATE", kModelTime, {{"Tid", U8}}},
    {0x0077, "MESH_TIME_STATE", kModelTime, {{"Interval", U16}, {"Tid", U8}}},
    // Firmware
    {0x0078, "MESH_FIRMWARE_GET_VERSION", kModelFirmware, {{"Tid", U8}}},
    {0x0079, "MESH_FIRMWARE_VERSION", kModelFirmware, {{"Major", U16}, {"Minor", U16}, {"Tid", U8}}},
    {0x007A, "MESH_FIRMWARE_UPDATE_REQUIRED", kModelFirmware, {{"BackOff", U8}}},
    {0x007B, "MESH_FIRMWARE_UPDATE_ACKNOWLEDGED", kModelFirmware, {{"Tid", U8}}},
    {0x007F, "MESH_TIME_BROADCAST", kModelTime, {{"UtcTime", U32}, {"ZoneOffset", U8}, {"MasterClock", U8}}},
    // Bearer
    {0x8100, "BEARER_SET_STATE", kModelBearer,
     {{"BearerRelayActive", U16}, {"BearerEnabled", U16}, {"BearerPromiscuous", U16}, {"Tid", U8}}},
    {0x8101, "BEARER_GET_STATE", kModelBearer, {{"Tid", U8}}},
    {0x8102, "BEARER_STATE", kModelBearer,
     {{"BearerRelayActive", U16}, {"BearerEnabled", U16}, {"BearerPromiscuous", U16}, {"Tid", U8}}},
    // Ping
    {0x8200, "PING_REQUEST", kModelPing, {{"DataLen", U8}, {"Data", S1}, {"RspTTL", U8}}},
    {0x8201, "PING_RESPONSE", kModelPing, {{"DataLen", U8}, {"Data", S1}, {"ArrivalTTL", U8}, {"Rssi", U8}}},
    // Battery
    {0x8300, "BATTERY_GET_STATE", kModelBattery, {{"Tid", U8}}},
    {0x8301, "BATTERY_STATE", kModelBattery, {{"BatteryLevel", U8}, {"BatteryState", E8}, {"Tid", U8}}},
    // Attention
    {0x8400, "ATTENTION_SET_STATE", kModelAttention, {{"AttractAttn", U8}, {"AttnDuration", U16}, {"Tid", U8}}},
    {0x8401, "ATTENTION_STATE", kModelAttention, {{"AttractAttn", U8}, {"AttnDuration", U16}, {"Tid", U8}}},
    // Power
    {0x8900, "POWER_SET_STATE_NO_ACK", kModelPower, {{"P", E8}, {"Tid", U8}, {"Ack", U8}}},
    {0x8901, "POWER_SET_STATE", kModelPower, {{"P", E8}, {"Tid", U8}, {"Ack", U8}}},
    {0x8902, "POWER_TOGGLE_STATE_NO_ACK", kModelPower, {{"Tid", U8}, {"Ack", U8}}},
    {0x8903, "POWER_TOGGLE_STATE", kModelPower, {{"Tid", U8}, {"Ack", U8}}},
    {0x8904, "POWER_GET_STATE", kModelPower, {{"Tid", U8}}},
    {0x8905, "POWER_STATE", kModelPower, {{"P", E8}, {"Tid", U8}}},
    {0x8906, "POWER_STATE_NO_ACK", kModelPower, {{"P", E8}, {"Tid", U8}}},
    // Light
    {0x8A00, "LIGHT_SET_LEVEL_NO_ACK", kModelLight, {{"L", U8}, {"Tid", U8}, {"Ack", U8}}},
    {0x8A01, "LIGHT_SET_LEVEL", kModelLight, {{"L", U8}, {"Tid", U8}, {"Ack", U8}}},
    {0x8A02, "LIGHT_SET_RGB_NO_ACK", kModelLight,
     {{"L", U8}, {"R", U8}, {"G", U8}, {"B", U8}, {"CD", U16}, {"Tid", U8}, {"Ack", U8}}},
    {0x8A03, "LIGHT_SET_RGB", kModelLight,
     {{"L", U8}, {"R", U8}, {"G", U8}, {"B", U8}, {"CD", U16}, {"Tid", U8}, {"Ack", U8}}},
    {0x8A04, "LIGHT_SET_POWER_LEVEL_NO_ACK", kModelLight,
     {{"P", E8}, {"L", U8}, {"LD", U16}, {"Sustain", U16}, {"Decay", U16}, {"Tid", U8}, {"Ack", U8}}},
    {0x8A05, "LIGHT_SET_POWER_LEVEL", kModelLight,
     {{"P", E8}, {"L", U8}, {"LD", U16}, {"Sustain", U16}, {"Decay", U16}, {"Tid", U8}, {"Ack", U8}}},
    {0x8A06, "LIGHT_SET_COLOR_TEMP", kModelLight, {{"CT", U16}, {"CTD", U16}, {"Tid", U8}}},
    {0x8A07, "LIGHT_GET_STATE", kModelLight, {{"Tid", U8}}},
    {0x8A08, "LIGHT_STATE", kModelLight,
     {{"P", E8}, {"L", U8}, {"R", U8}, {"G", U8}, {"B", U8}, {"CD", U16}, {"S", U8}, {"Tid", U8}}},
    {0x8A09, "LIGHT_STATE_NO_ACK", kModelLight,
     {{"P", E8}, {"L", U8}, {"R", U8}, {"G", U8}, {"B", U8}, {"CD", U16}, {"S", U8}, {"Tid", U8}}},
    {0x8A0A, "LIGHT_SET_WHITE", kModelLight, {{"L", U8}, {"Tid", U8}, {"Ack", U8}}},
    {0x8A0B, "LIGHT_SET_WHITE_NO_ACK", kModelLight, {{"L", U8}, {"Tid", U8}, {"Ack", U8}}},
    {0x8A0C, "LIGHT_GET_WHITE", kModelLight, {{"Tid", U8}}},
    {0x8A0D, "LIGHT_WHITE", kModelLight, {{"P", E8}, {"L", U8}, {"Tid", U8}}},
    {0x8A0E, "LIGHT_WHITE_NO_ACK", kModelLight, {{"P", E8}, {"L", U8}, {"Tid", U8}}},
    // Tuning
    {0xEF01, "MESH_TUNING_PROBE", kModelTuning, {{"TTL", U8}, {"Flags", U8}}},
    {0xEF02, "MESH_TUNING_GET_STATS", kModelTuning, {{"FirstIndex", U8}, {"Tid", U8}}},
    {0xEF03, "MESH_TUNING_STATS_T", kModelTuning, {{"Index", U8}, {"NumStats", U8}, {"Stats", S2}}},
    {0xEF04, "MESH_TUNING_ACK_CONFIG", kModelTuning, {{"Tid", U8}}},
    {0xEF05, "MESH_TUNING_SET_CONFIG", kModelTuning, {{"Goal", U8}, {"Omega", U8}, {"Tid", U8}}},
    // Extension
    {0xEF10, "MESH_EXTENSION_REQUEST", kModelExtension, {{"ProposedOpcode", U16}, {"Range", U8}, {"Tid", U8}}},
    {0xEF11, "MESH_EXTENSION_CONFLICT", kModelExtension, {{"ProposedOpcode", U16}, {"Reason", U8}, {"Tid", U8}}},
    // Large object transfer, second half
    {0xEF30, "MESH_LARGEOBJECTTRANSFER_INTEREST", kModelLargeObjectTransfer,
     {{"Accept", U8}, {"IdLen", U8}, {"Id", S1}}},
    // Diagnostic
    {0xEF40, "MESH_DIAGNOSTIC_STATE", kModelDiagnostic, {{"Flags", U8}, {"TriggerInterval", U16}}},
    {0xEF41, "MESH_DIAGNOSTIC_GET_STATS", kModelDiagnostic, {{"Tid", U8}}},
    {0xEF42, "MESH_DIAGNOSTIC_STATS", kModelDiagnostic, {{"NumCounts", U8}, {"Counts", S4}}},
};
// clang-format on
#undef NONE
} // namespace

// Finds the row for a message id, or null when the id is not in the table. The row has static
// lifetime, so callers may keep the pointer and must not free it.
const MessageLayout *meshGwFindMessage(uint16_t id)
{
    // The loop variable has to be a reference: its address is returned, and the address of a copy
    // would be dead once the function ends. The scan does not depend on the rows being sorted.
    for (const MessageLayout &layout : kMessages)
    {
        // The first match wins, so a second row with the same id would never be reached. Ids must
        // stay unique when rows are added.
        if (layout.id == id)
        {
            return &layout;
        }
    }
    // The decoder reports such an id as unknown and does not deliver the message, as it cannot
    // tell where the fields lie.
    return nullptr;
}

// The text belongs to the table and must not be freed. A null result has two causes: the id is
// unknown, or its row has no name, as with 0x0068. Check for null before printing it.
const char *MeshGwModelMessageName(uint16_t id)
{
    const MessageLayout *layout = meshGwFindMessage(id);
    // The row is tested before its name is read, since an unknown id has no row to read from.
    return layout != nullptr ? layout->name : nullptr;
}

// Returns the model as an int so that -1 can stand for an unknown id. For 0x0068 it still gives
// kModelBeacon, so this call, unlike the name lookup, tells whether a row exists.
int MeshGwModelForMessage(uint16_t id)
{
    // The model has to come from the row and not from the range of the id: 0x0012 follows the
    // group messages but belongs to kModelConfig, and 0x007F follows the firmware messages but
    // belongs to kModelTime.
    const MessageLayout *layout = meshGwFindMessage(id);
    // Test for -1 before using the result as a model number, because converting it to uint16_t
    // would turn it into 65535.
    return layout != nullptr ? layout->model : -1;
}
