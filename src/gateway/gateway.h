// The gateway client: the daemon's end of the gateway service's UNIX socket. Framing and the
// reader thread, the session handshake and encryption, core primitives, model requests and
// received model messages. Everything the rest of the daemon may touch is declared here.
//
// Threads: every sender (main during bring-up, worker, scan, polling) goes through
// MeshGwSendMessage, which serialises the transmit counter and the write with one send mutex.
// The reader thread owns the receive counter and runs the core and model callbacks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// ---------------------------------------------------------------------------------------
// Link and framing
// ---------------------------------------------------------------------------------------

enum MessageClass : uint8_t
{
    kClassCore = 0,
    kClassSecurityTest = 5,
    kClassModelRegistration = 10,
    kClassModelMessage = 11,
    kClassModelStatus = 12,
};

inline constexpr size_t kGwFrameBufferSize = 100;                      // outgoing frame
inline constexpr size_t kGwFrameOverhead = 7;                          // M bytes -> M + 7
inline constexpr size_t kGwMaxMessageSize = kGwFrameBufferSize - kGwFrameOverhead; // 93
inline constexpr size_t kGwReadBufferSize = 512;                       // incoming frame
inline constexpr size_t kGwMaxFrameLength = 509;                       // largest accepted L
inline constexpr uint16_t kGwFailure = 0xFFFF;

// Opens the socket at the sandboxed "/meshgw/GwSbSock". Returns the descriptor, or -1 with
// *errorText set to "ERROR opening socket" or "ERROR connecting".
int MeshGwSockOpen(const char **errorText);
// The receive and the send time-out of the gateway socket, in seconds before the time scale;
// MeshGwSockOpen sets 5 and 2. 0, or -1 after printing "\n\tsetsockopt failed".
int MeshGwSockSetTimeout(int seconds);
int MeshGwSockSetSendTimeout(int seconds);
void MeshGwSockClose();

// Builds the frame of an M-byte message into frame (at least M + 7 bytes) and advances the
// transmit counter. 1 on success; 0 when the session is encrypted and encryption failed
// (counter then unchanged).
int MeshGwBuildFrame(const uint8_t *message, size_t m, uint8_t *frame);
// 24-bit little-endian counter plus one, FF FF FF wrapping to 00 00 00.
void MeshGwIncrementSequence(uint8_t counter[3]);
// Frames and writes a message; 0 when written, 0xFFFF otherwise (also for m > 93). A write
// that fails (a gateway that stops reading makes it time out) before any byte went out gives
// the transmit counter back, so the link works again once the gateway reads. One that fails
// part-way ends the link in both directions and tells the link-loss callback.
int MeshGwSendMessage(const uint8_t *message, size_t m);

// The reader thread body (pthread signature); never returns.
void *MeshGwSocketReaderThread(void *unused);
// Called once in the process's life: on the reader thread when the gateway ends the link or a
// read on it fails, or on a sending thread (outside the send mutex) when a write failed with
// part of a frame out; not when the daemon closed the link itself. err is 0 for end of stream,
// else the read's or the write's error number (ETIMEDOUT for a write that ran out of time).
// The reader goes on retrying after the call returns.
using LinkLossCallback = void (*)(int err);
void MeshGwRegisterLinkLossCallback(LinkLossCallback callback);
// Checks, decrypts and dispatches one received frame of n bytes (L + 2). 1 handed on, 0 not.
int MeshGwProcessFrame(uint8_t *frame, size_t n);
void MeshGwPrintSecurityTestResult(const uint8_t *bytes, size_t n);

int MeshGwSockFd();

// ---------------------------------------------------------------------------------------
// Session security
// ---------------------------------------------------------------------------------------

inline constexpr uint32_t kSessionEncrypted = 3;

// Whether the session is encrypted (the handshake's last step switched it on).
bool MeshGwSessionEncrypted();

// 1 once the last handshake step has run on the reader thread, 0 from the start of a handshake
// (MeshGwAuthBegin) until then; bring-up waits for it.
uint8_t MeshGwSessionReady();

// The handshake's constants and the key-file switch: settings, not code. Defaults are the
// reference values; mesh bring-up fills them from UCI before the handshake starts.
struct GatewaySettings
{
    uint8_t appConstant[8];
    uint8_t challengeConstant[32];
    bool writeSessionKeyFile; // off by default: the file holds the session's secrets
};
// The settings the handshake uses, and new ones in their place (bring-up, before the handshake
// starts).
GatewaySettings MeshGwSettings();
void MeshGwSetSettings(const GatewaySettings &settings);

int MeshGwAuthStart(const uint8_t appId[8], const uint8_t appConstant[8], const uint8_t publicKey[48]);
int MeshGwAuthConfirm(const uint8_t challenge[8]);
int MeshGwAuthEncryptStart(const uint8_t random[16], const uint8_t diversifier[8], const uint8_t initVector[10]);
int MeshGwAuthVerifyEncryption();
int MeshGwAuthBegin();
// Handshake steps, called by the core-event handler with the record view (frame offset 6).
void handleAuthChallenge(const uint8_t *record, size_t length);
void handleAuthRandomInd(const uint8_t *record, size_t length);
void handleAuthEncrInd(const uint8_t *record, size_t length);
void MeshGwAuthFinish();
void MeshGwPrintHex(const char *label, const uint8_t *bytes, size_t count);
int MeshGwWriteSessionFile();

// ---------------------------------------------------------------------------------------
// Core primitives
// ---------------------------------------------------------------------------------------

// The view of a core confirmation handed to the core callback. The callback always gets a
// non-null EventData; its data member is nullptr for the null view. It points into the
// reader's frame (or a copy on its stack): valid during the call only. length counts the
// bytes up to the end of the message (the integrity code excluded); a successful event
// carries at least the payload its id is documented with, else it is dropped before the call.
struct EventData
{
    const uint8_t *data;
    size_t length;
};

// The core confirmations and indications are 0x8000..0x8042; these are the ones the daemon
// names in its code.
enum CoreEventId : uint16_t
{
    kFirstCoreEvent = 0x8000,
    kEvSetNetworkKey = 0x8004,
    kEvSetPassPhrase = 0x8005,
    kEvRemoveNetwork = 0x8006,
    kEvNetworkIdList = 0x8007,
    kEvGetDeviceId = 0x8009,
    kEvGetDeviceUuid = 0x800A,
    kEvGetTransmitState = 0x800C,
    kEvStartInquiry = 0x800F,
    kEvSendAssocResponse = 0x8011,
    kEvAssocComplete = 0x8014,
    kEvFindMeshId = 0x8016,
    kEvFindNetId = 0x8017,
    kEvBlacklistDeviceState = 0x801A,
    kEvBlacklistedDeviceReset = 0x801B,
    kEvObjectTransferStart = 0x801E,
    kEvAuthCfm = 0x8024,
    kEvAuthRandom = 0x8025,
    kEvAuthEncrStart = 0x8026,
    kEvAuthVerifyEncr = 0x8027,
    kEvGenerateKey = 0x8028,
    kEvNetworkRekeyed = 0x802B,
    kEvExtendOpcode = 0x802C,
    kEvExtensionSendData = 0x802D,
    kEvSendAssocComplete = 0x8030,
    kEvKeyIvStatus = 0x8033,
    kEvDeviceReset = 0x8036,
    kEvStopInquiry = 0x8039,
    kEvResetSignature = 0x803A,
    kEvInquiryDeviceId = 0x8040,
    kEvInquiryAppearance = 0x8041,
    kEvSetMapPktRptCnt = 0x8042,
    kLastCoreEvent = 0x8042,
};

// Which bytes of its frame an event's EventData shows. Frame offsets: 6 the id, 8 the status,
// 10 the payload.
enum CoreEventView : uint8_t
{
    kViewStatusOnward, // frame offset 8 onward (also every id outside the table)
    kViewNone,         // data is nullptr
    kViewRecord,       // frame offset 6 onward
    kViewPayloadIfOk,  // frame offset 10 onward, nullptr unless the status is 0
    kViewRecordIfOk,   // frame offset 6 onward, nullptr unless the status is 0
    kViewListCopyIfOk, // a copy: the count byte and up to 7 ids
    kViewUuidCopyIfOk, // a copy: network id and a 16-byte id
};
CoreEventView MeshGwCoreEventView(uint16_t id);
// Where the payload (frame offset 10) starts within the view of id: 0 for the payload views
// and the copies, 2 for status onward, 4 for the records.
size_t MeshGwCoreEventPayloadOffset(uint16_t id);

using CoreEventCallback = int (*)(uint16_t primitiveId, uint16_t status, const EventData *data);
int MeshGwRegisterCoreCallback(CoreEventCallback callback);

const char *MeshGwResultName(uint16_t code);

int MeshGwInit(uint32_t role);
int MeshGwStart();
int MeshGwStop();
int MeshGwReset();
int MeshGwSetPassPhrase(const char *passPhrase, uint8_t length, uint16_t localDeviceId);
int MeshGwGetNetworkIdList();
int MeshGwStartDeviceInquiry();
int MeshGwStopDeviceInquiry();
// authCode: 8 bytes, or nullptr for none.
int MeshGwSendAssociationRequest(uint8_t networkId, uint16_t deviceId, uint32_t deviceHash, const uint8_t *authCode,
                                 uint8_t finalByte);
// signature: 8 bytes, or nullptr (message then has no signature).
int MeshGwBlacklistDevice(uint16_t action, uint8_t networkId, uint16_t deviceId, const uint8_t *signature,
                          uint16_t expiry);
int MeshGwGetDeviceConfigResetSignature(uint8_t networkId, uint16_t deviceId, const uint8_t *hash, size_t hashLength);

struct FreeDeleter
{
    void operator()(void *p) const;
};
using GwBytes = std::unique_ptr<uint8_t[], FreeDeleter>;
// strlen/2 + 1 bytes, hex pairs in reverse order, last byte 0 (an odd last digit is left
// out); null when out of memory or when a pair holds a digit that is not hexadecimal.
GwBytes MeshGwHexToBytes(const char *text);
void GetDeviceHash(const uint8_t uuid[16], uint8_t out[8]);

// ---------------------------------------------------------------------------------------
// Model requests
// ---------------------------------------------------------------------------------------

inline constexpr int kModelSent = 0;
inline constexpr int kModelSendFailed = 0x1101;
inline constexpr int kModelOutOfRange = 0x1103;

// Builders: a new message (size in *size, *error 0), or null with *error 0x1103 for a field
// out of range; null with *error 0 when out of memory.
GwBytes MeshGwLightSetLevelBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t level, uint8_t tid,
                                 uint8_t ack, uint8_t headerless, size_t *size, int *error);
GwBytes MeshGwLightSetRgbBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t level, uint8_t red,
                               uint8_t green, uint8_t blue, uint16_t duration, uint8_t tid, uint8_t ack,
                               uint8_t headerless, size_t *size, int *error);
GwBytes MeshGwLightSetColorTempBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint16_t colorTemp,
                                     uint16_t duration, uint8_t tid, uint8_t headerless, size_t *size, int *error);
GwBytes MeshGwLightGetStateBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t tid,
                                 uint8_t headerless, size_t *size, int *error);
GwBytes MeshGwPowerSetStateBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t state, uint8_t tid,
                                 uint8_t ack, uint8_t headerless, size_t *size, int *error);
GwBytes MeshGwPowerGetStateBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t tid,
                                 uint8_t headerless, size_t *size, int *error);
GwBytes MeshGwConfigGetInfoBuild(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t infoType, uint8_t tid,
                                 uint8_t headerless, size_t *size, int *error);

// Senders: 0 sent, 0x1101 not sent, 0x1103 out of range.
int MeshGwLightSetLevel(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t level, uint8_t tid, uint8_t ack);
int MeshGwLightSetRgb(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t level, uint8_t red, uint8_t green,
                      uint8_t blue, uint16_t duration, uint8_t tid, uint8_t ack);
int MeshGwLightSetColorTemp(uint8_t networkId, uint16_t destination, uint8_t repeat, uint16_t colorTemp,
                            uint16_t duration, uint8_t tid);
int MeshGwLightGetState(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t tid);
int MeshGwPowerSetState(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t state, uint8_t tid, uint8_t ack);
int MeshGwPowerGetState(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t tid);
int MeshGwConfigGetInfo(uint8_t networkId, uint16_t destination, uint8_t repeat, uint8_t infoType, uint8_t tid);

// ---------------------------------------------------------------------------------------
// Model events
// ---------------------------------------------------------------------------------------

// The 23 models with a callback slot, by model number.
enum MeshModel : uint16_t
{
    kModelWatchdog = 0,
    kModelConfig = 1,
    kModelGroup = 2,
    kModelSensor = 4,
    kModelActuator = 5,
    kModelAsset = 6,
    kModelTracker = 7,
    kModelData = 8,
    kModelFirmware = 9,
    kModelDiagnostic = 10,
    kModelBearer = 11,
    kModelPing = 12,
    kModelBattery = 13,
    kModelAttention = 14,
    kModelTime = 16,
    kModelPower = 19,
    kModelLight = 20,
    kModelTuning = 28,
    kModelExtension = 29,
    kModelLargeObjectTransfer = 30,
    kModelBeacon = 32,
    kModelBeaconProxy = 33,
    kModelAction = 34,
};

// Event codes the daemon stores replies for; 0xFFFF marks a class-12 model status event.
inline constexpr uint16_t kMsgPowerState = 0x8905;
inline constexpr uint16_t kMsgPowerStateNoAck = 0x8906;
inline constexpr uint16_t kMsgLightState = 0x8A08;
inline constexpr uint16_t kMsgLightStateNoAck = 0x8A09;
inline constexpr uint16_t kMsgConfigInfo = 0x000C;
inline constexpr uint16_t kModelStatusEvent = 0xFFFF;

struct ModelMeta
{
    uint8_t ttl;
    int8_t rssi;
};

// Handed to a model callback with every event; valid during the call only.
struct ModelMessageInfo
{
    uint8_t networkId;
    uint32_t sequenceNumber;
    uint16_t sourceId;
    uint16_t destinationId;
    // The decoded fields record: PowerStateFields, LightStateFields or ConfigInfoFields for the
    // daemon's five messages, ModelGenericFields for every other message, the ModelStatusRecord
    // bytes for class 12.
    const void *fields;
    const ModelMeta *meta; // null when the message carried none
};

using ModelEventCallback = int (*)(uint16_t code, const ModelMessageInfo *info, uint32_t size, int reserved);

struct PowerStateFields
{
    uint32_t powerState;
    uint8_t tid;
};
struct LightStateFields
{
    uint32_t powerState;
    uint8_t level;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint16_t colorTemp;
    uint8_t supports;
    uint8_t tid;
};
struct ConfigInfoFields
{
    uint32_t infoType;
    uint8_t length;
    const uint8_t *info; // copy of the length info bytes, freed after the callback
    uint8_t tid;
};
// The class-12 status record as it lies on the wire (frame offset 7, little-endian). The layout
// only: its multi-byte fields are little-endian whatever the CPU, so read a record with
// MeshGwReadModelStatus, never by copying it into this struct.
struct __attribute__((packed)) ModelStatusRecord
{
    uint32_t requestId;
    uint16_t status;
    uint16_t destination;
    uint8_t networkId;
    uint8_t tid;
};
static_assert(sizeof(ModelStatusRecord) == 10);
static_assert(offsetof(ModelStatusRecord, requestId) == 0 && offsetof(ModelStatusRecord, status) == 4 &&
              offsetof(ModelStatusRecord, destination) == 6 && offsetof(ModelStatusRecord, networkId) == 8 &&
              offsetof(ModelStatusRecord, tid) == 9);

// A status record's fields in the CPU's byte order.
struct ModelStatus
{
    uint32_t requestId;
    uint16_t status;
    uint16_t destination;
    uint8_t networkId;
    uint8_t tid;
};
// record points at the sizeof(ModelStatusRecord) bytes of a record, as the fields of a
// kModelStatusEvent carry them.
ModelStatus MeshGwReadModelStatus(const void *record);

int MeshGwRegisterModel(uint16_t model, ModelEventCallback callback);
// Registers the callback for the 23 models in registration order; the last result.
int MeshGwRegisterModels(ModelEventCallback callback);
// msg points at the class byte; len counts from there to the end of the message (the reader
// passes the frame without its integrity code). The callback's result, 3 without a callback,
// 0xFFFF for an unknown id ("Unknown Msg for opcode: %04X") and, silently, for a message too
// short for its header or fields, which is not delivered.
int MeshGwDecodeModelMessage(const uint8_t *msg, size_t len);
// record points at frame offset 7; len is N - 7. Fewer than 10 bytes, a request id without a
// slot or an empty slot: dropped.
void MeshGwDispatchModelStatus(const uint8_t *record, size_t len);

// ---------------------------------------------------------------------------------------
// Model message vocabulary, for the callbacks that print what they receive
// ---------------------------------------------------------------------------------------

// Every received message other than POWER_STATE, POWER_STATE_NO_ACK, LIGHT_STATE,
// LIGHT_STATE_NO_ACK and CONFIG_INFO reaches its callback with a ModelGenericFields record:
// its fields in wire order, each with the label it is printed under.
enum ModelFieldKind : uint8_t
{
    kFieldU8,    // value
    kFieldU16,   // value
    kFieldU32,   // value
    kFieldEnum,  // value, widened to 32 bits from its 1- or 2-byte wire form
    kFieldBytes, // bytes/byteCount: a copy, freed after the callback; elementWidth bytes each
};

inline constexpr size_t kModelMaxFields = 8;

struct ModelField
{
    const char *label;
    ModelFieldKind kind;
    uint32_t value;
    const uint8_t *bytes;
    uint16_t byteCount;
    uint8_t elementWidth;
};

struct ModelGenericFields
{
    uint8_t count;
    ModelField field[kModelMaxFields];
};

// The name a model message id is printed under ("POWER_STATE", "SET ACTION"), or null for an
// id that has no printed name (0x0068) or that the vocabulary does not define.
const char *MeshGwModelMessageName(uint16_t id);
// The model (callback slot) a message id belongs to; -1 for an unknown id.
int MeshGwModelForMessage(uint16_t id);
// The name of a core confirmation or indication (0x8000..0x8042) as the event texts print it,
// or null for the unnamed ids and anything outside that range.
const char *MeshGwCoreEventName(uint16_t id);

// ---------------------------------------------------------------------------------------
// Seams for tests
// ---------------------------------------------------------------------------------------

// One turn of the reader loop on the gateway socket: read a length, read the frame, dispatch.
enum ReaderStepResult
{
    kReaderDispatched,   // MeshGwProcessFrame handed the frame on
    kReaderRejected,     // MeshGwProcessFrame dropped it
    kReaderSkipped,      // length above 509, or a body read that came short
    kReaderTimeout,      // nothing arrived within the receive time-out
    kReaderClosed,       // end of stream or a read error (the loop then waits a second)
};
ReaderStepResult MeshGwReaderStep(uint8_t buffer[kGwReadBufferSize]);
