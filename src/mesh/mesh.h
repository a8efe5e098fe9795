// Mesh control: bring-up, the blocking light and power operations, and the handling of every
// event the gateway delivers. The reply tables and event flags behind these functions are the
// meeting point of the gateway reader (which fills them) and the handlers, discovery and
// polling (which clear, wait for and read them); only src/mesh touches them directly.
//
// Lock order: historyLock -> meshOpLock -> (the power operation's own lock) -> replyLock. replyLock is held only for a short read,
// store or clear, never across a gateway request; a wait for a reply sleeps with it released.
#pragma once

#include "gateway/gateway.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

inline constexpr uint16_t kGatewayDeviceId = 0x8001; // the gateway's own mesh address
inline constexpr uint16_t kNoDeviceId = 0xFFFF;      // "no device set"
inline constexpr uint16_t kAllDevicesId = 0;

// ---------------------------------------------------------------------------------------
// Start-up switches
// ---------------------------------------------------------------------------------------

// 1 when the daemon runs with mesh support (-m 1). Start-up calls ble_initMesh exactly when its
// meshEnabled is set, so bring-up raises the flag itself on entry; mesh never reads the core's
// flag (that would include the core). 0 before bring-up and for the whole run with -m 0.
uint8_t ble_meshSupport();

// One light query or light command at a time (handlers, polling, removal): they share the
// light replies. The power operation keeps itself apart with a lock of its own and needs none.
extern std::mutex meshOpLock;

// Transaction id for the next model request (they go from 0 and wrap at 256); only labels
// requests.
uint8_t ble_nextTid();

// ---------------------------------------------------------------------------------------
// Bring-up
// ---------------------------------------------------------------------------------------

inline constexpr size_t kPassPhraseMax = 64;

// Brings the mesh up once at start-up: 0 when up, 1 on any failure (logged).
int ble_initMesh();
// With restart_on_gateway_loss on, a gateway lost after bring-up calls this once on the reader
// thread to end the process (it need not end it at once). Unset, the process ends there with
// status 1.
void ble_setGatewayLossExit(void (*action)());
// Read-only views for the status object: bring-up has succeeded; the gateway link went.
bool ble_meshIsUp();
bool ble_gatewayLinkIsLost();
// Turns the UCI key into the pass phrase: '-' become blanks, up to five words are placed at
// character offsets 0, 8, 12, 16 and 20 of a zero-filled buffer (later words overwrite earlier
// ones, nothing goes past 64 characters), and the pass phrase is the text up to the first NUL.
// out holds at least kPassPhraseMax + 1 bytes. The key is read up to 64 characters.
void ble_derivePassPhrase(const char *key, char *out);
// 0 when the set-pass-phrase request was sent; 1 when refused (longer than 64, id 0 or 0xFFFF)
// or not sent. Does not wait for the confirmation.
int ble_setPassPhrase(const char *passPhrase, uint16_t deviceId);
// 0 on success, 0xFFFF on failure. Registers the core callback, optionally resets and inits
// the stack (resetFirst 1), starts it and registers the 23 models.
int MeshGwInitialize(int resetFirst);
// Stop request then a pause: 0, or 0xFFFF when it could not be sent.
int MeshGwDeInit();
// Network-id-list request then a pause: 0, or 0xFFFF when not sent. The answer's count is then
// ble_meshNetIdCount's.
int MeshGwIsNwIdPresent();
// Runs the session handshake and gives it up to two pauses; always 0.
int MeshGwSecureLink();

// ---------------------------------------------------------------------------------------
// Light and power operations (callers of the light ones hold meshOpLock, except association)
// ---------------------------------------------------------------------------------------

// Brightness percentage to light level: ((p + 8) * 255) / 108, low 8 bits.
uint8_t ble_levelFromPercent(int percent);

// 0 when the device confirmed the state, else 1. One at a time, by a lock of its own: a caller
// needs no meshOpLock, so a switching goes ahead of a light query that waits for a silent light.
int ble_setPowerState(uint16_t deviceId, int state);
// Sends the query and does not wait; always 0.
int ble_getPowerState(uint16_t deviceId);
// Sends the query and does not wait (and does not clear the table): 1 for id 0xFFFF, else 0.
int ble_getLightState(uint16_t deviceId);
// Clears the light replies, asks one light and waits for its answer (at most four pauses of a
// second): 1 for id 0xFFFF (nothing sent), else 0. ble_lightReplyOf then holds the answer.
int ble_queryLightState(uint16_t deviceId);
// Asks all lights and waits until `expected` distinct lights answered (at most three pauses).
// 0, or 1 when the query could not be sent. Without mesh support it returns 0 at once.
int ble_getAllLightState(int expected);
// 0 when confirmed, else 1.
int ble_setLightLevel(uint16_t deviceId, int percent);
// colour 0xRRGGBB; percent -1 keeps the device's current level (127 when it does not say).
int ble_setLightColor(uint16_t deviceId, int color, int percent);
int ble_setLightColorTemp(uint16_t deviceId, int colorTemp);

// ---------------------------------------------------------------------------------------
// Event handling: reply tables (guarded by replyLock)
// ---------------------------------------------------------------------------------------

inline constexpr size_t kPowerReplyCapacity = 64;
// One entry per light that answered: as many lights as a configuration may list (the 1,024
// configured ids association reads), so no home's lights crowd each other out.
inline constexpr size_t kLightReplyCapacity = 1024;
inline constexpr size_t kInfoReplyCapacity = 64;
inline constexpr size_t kInfoBytesMax = 255; // the length byte's whole range: nothing is cut

struct PowerReply
{
    uint16_t sourceId;
    uint32_t powerState;
};

struct LightReply
{
    uint16_t sourceId;
    uint32_t power;
    uint8_t level;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint16_t colorTemp;
};

struct InfoReply
{
    uint16_t sourceId;
    uint32_t infoType;
    uint8_t infoLength;
    uint8_t info[kInfoBytesMax];
};

// Clears a table and its counter under replyLock.
void ble_clearPowerReplies();
void ble_clearLightReplies();
void ble_clearInfoReplies();
// Sets the config info count back to 0 and leaves the entries as they are: the model query
// then reads entry 0 as it stands, even when no answer came since.
void ble_restartInfoReplies();
// Counts read under replyLock: power replies, distinct lights that answered, config infos.
uint32_t ble_powerReplyCount();
size_t ble_lightReplyCount();
uint8_t ble_infoReplyCount();

// Reads under replyLock; false when no such reply came since the last clear (a cleared entry
// never passes for an answer). The first power reply; the first light answer, whichever light
// sent it; the latest answer of one light.
bool ble_firstPowerReply(PowerReply *out);
bool ble_firstLightReply(LightReply *out);
bool ble_lightReplyOf(uint16_t deviceId, LightReply *out);
// Copies of a power or config info entry as it stands, answered since the last clear or not
// (a cleared entry is all zero). index is below the table's capacity.
PowerReply ble_powerReplyEntry(size_t index);
InfoReply ble_infoReplyEntry(size_t index);

// Waits until a power reply is stored / `lights` distinct lights answered / deviceId answered,
// woken by the reader as it files each reply. The deadline is `pauses` pauses of pauseMs, each
// scaled as every fixed wait is. True when the condition holds, false at the deadline.
bool ble_waitForPowerReply(int pauses, long pauseMs);
bool ble_waitForLights(size_t lights, int pauses, long pauseMs);
bool ble_waitForLightOf(uint16_t deviceId, int pauses, long pauseMs);
// The same for the first config info since the restart of the count (exactly one, as a look
// at the count asked).
bool ble_waitForInfoReply(int pauses, long pauseMs);
// The same for the association's core events: until a response was confirmed (the state is no
// longer 0; the state then), and until the association completed (state 2).
uint8_t ble_waitForAssociationResponse(int pauses, long pauseMs);
bool ble_waitForAssociationComplete(int pauses, long pauseMs);
// The same until the session is ready (MeshGwSessionReady): the handshake's last step runs in
// the handling of a core event, which wakes these waits once its traces are out.
bool ble_waitForSessionReady(int pauses, long pauseMs);

// ---------------------------------------------------------------------------------------
// Event handling: core-event state (written by the reader thread, polled by one waiter)
// ---------------------------------------------------------------------------------------

inline constexpr size_t kInquiryCapacity = 50;
inline constexpr size_t kInquiryNameLength = 9;

struct InquiryEntry
{
    uint32_t deviceHash; // 0 marks a free entry
    char name[kInquiryNameLength + 1];
    uint8_t uuid[16];
};

// The network ids the last network-id-list confirmation counted; the network id of the last
// pass phrase or association confirmation.
uint8_t ble_meshNetIdCount();
uint8_t ble_meshNetId();

// Inquiry: the start confirmation marks it running, the stop confirmation ended. The table is
// filled while it runs and read after it was stopped; an indication already on its way when it
// ended may still be filed, so every read takes replyLock.
bool ble_inquiryIsActive();
// Marks no inquiry running and empties the table, before a new inquiry starts.
void ble_resetInquiry();
// Marks the inquiry ended once the stop was waited for.
void ble_endInquiry();
// A copy of one table entry (index below kInquiryCapacity); deviceHash 0 when free.
InquiryEntry ble_inquiryEntry(size_t index);

// Association: 0 before the response, 1 response sent or in progress, 2 complete, 3 failed;
// succeeded once a completion with status success came. The reset sets both back.
void ble_resetAssociation();
uint8_t ble_associationState();
bool ble_associationSucceeded();

// The reset signature the last reset-signature indication carried (zero after the clear).
inline constexpr size_t kResetSignatureSize = 8;
void ble_clearResetSignature();
void ble_copyResetSignature(uint8_t out[kResetSignatureSize]);

// Files one inquiry indication (0x8040 device id, 0x8041 appearance; the status-onward view)
// into the inquiry table: the entry of the same hash, else the first free one; dropped when full.
void ble_storeInquiryEvent(uint16_t id, const EventData *data);

// The gateway's core callback: prints every confirmation and indication and sets the state
// read above. 0, or 0xFFFF for an id it does not know.
int CoreEventHandler(uint16_t primitiveId, uint16_t status, const EventData *data);
// The callback of all 23 models: prints every event and files the power, light and config
// info replies. 0, or 0xFFFF for a code it does not know.
int ModelEventHandler(uint16_t code, const ModelMessageInfo *info, uint32_t size, int reserved);
