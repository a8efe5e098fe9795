// Discovery and association: the scan thread, inquiry, device-id assignment, association,
// link and unlink.
//
// The scan state (status, type, result texts, the ids handed out, the association asked for) is
// the discovery files' own, reached through the functions below; its lock, scanLock, is never
// held together with historyLock or meshOpLock, and never across a mesh wait or a forwarded
// exchange.
#pragma once

#include "history/history.h"
#include "platform/iot/iot_record.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t kScanUuidSize = 33;  // 32 lowercase hexadecimal digits
inline constexpr size_t kScanNameSize = 17;
inline constexpr size_t kAssignedIdCapacity = 64;
inline constexpr size_t kAssignCandidateCapacity = 32;
inline constexpr size_t kLinkIdCapacity = 32;

inline constexpr int kScanIdle = 1;
inline constexpr int kScanBusy = 0;
inline constexpr int kScanInquiry = 1;   // satellites: inquiry only
inline constexpr int kScanAssocOne = 2;  // satellites: associate the device the main unit chose
inline constexpr int kScanFull = 3;      // the main unit: inquiry, ids, association

struct InquiryRecord
{
    char uuid[kScanUuidSize];
    char name[kScanNameSize];
    uint16_t deviceId;
};

struct AssocResult
{
    char category[32];
    int subcategory;
    char uuid[kScanUuidSize];
    char name[kScanNameSize];
    uint16_t deviceId;
};

// Handlers of the operations startscan, getscan, inquiry, assoc, link, unlink.
int ble_handleStartScan(IotMsgBody *request, IotMsgBody *reply);
int ble_handleGetScanResult(IotMsgBody *request, IotMsgBody *reply);
int ble_handleGetInquiryResult(IotMsgBody *request, IotMsgBody *reply);
int ble_handleAssoc(IotMsgBody *request, IotMsgBody *reply);
int ble_handleLink(IotMsgBody *request, IotMsgBody *reply);
int ble_handleUnlink(IotMsgBody *request, IotMsgBody *reply);

// The scan thread body: waits for scan requests on its semaphore.
void *ble_thread_Scan(void *unused);

// 0 accepted, 2 a scan is running. ble_startAssoc also stores the record (when given).
int ble_startScan(int type);
int ble_startAssoc(int type, const InquiryRecord *record);
int ble_getScanStatus();
// Copies the result text into out (kIotPayloadSize bytes): 0 copied, 2 busy (out emptied),
// 1 unexpected status.
int ble_getScanResult(char *out);
int ble_getInquiryResult(char *out);
// Empties the scan result and the id cache. 0.
int ble_clearScanResult();
// One inquiry of the local mesh; fills record with the first device heard (32 zeros when
// none). 0, or 1 when the record is missing or the inquiry could not be started.
int ble_inquiryDevices(InquiryRecord *record);
// The inquiry result array of count records into out (left as it was for no records). 0, or 1.
int ble_makeInquiryResult(const InquiryRecord *records, size_t count, char *out);
// 1 when body is a getscan reply whose payload is JSON, else 0 (logged).
int ble_util_checkAssocResultValid(const IotMsgBody *body);

// A mesh device id from 1 to 65534.
uint16_t ble_randomDevId();
// 1 when id is among the n configured ids or is the gateway's own, else 0.
int ble_devIdReserved(uint16_t id, const uint16_t *ids, int n);
// Merges the own record with the satellites' inquiry results in body's payload, gives every
// candidate a fresh id and leaves in the payload the devices the satellites must associate.
// *assigned is 1 when the own device got an id (copied into own). 0, or 1 on failure.
int ble_assignDevToAssociate(IotMsgBody *body, InquiryRecord *own, int *assigned);
// Whether a scan handed out the device id ("ble_" + address) since the last clear: 0 yes, 1 no
// (and for an id that names no address, logged). Takes scanLock. Start-up registers it with the
// configuration, which asks it for devices not yet in the file.
int ble_checkDevIdExistInCache(const char *id);
// Associates the record's device under its id and reads its models. 0, or 1.
int ble_associate(AssocResult *result, const InquiryRecord *record);
int ble_associateNode(const InquiryRecord *record, uint8_t networkId, uint16_t deviceId);
// Category ("light"/"switch") and subcategory from the device's model bits. 0, or 1.
int ble_getSupportedModel(uint16_t deviceId, char *category, int *subcategory);
// Appends the result's element to the scan result and the history. 0, or 1.
int ble_makeAssociateResult(const AssocResult *result);
// Takes the device out of the mesh (reset signature, blacklist). 0 when the requests went out.
int ble_removeAssociate(uint16_t deviceId, const char *uuid);
// Adds every element of the scan result whose id is not yet in the history text.
void ble_util_mergeAssocResultToHistory(const char *scanText, char *historyText);
// The same into the cache, through the caller's hold.
void ble_historyMergeAssocResult(HistoryHold &hold, const char *scanText);
