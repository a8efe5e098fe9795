// The scan thread, the local inquiry and the startscan / getscan / inquiry handlers.
#include "discovery/discovery.h"
#include "discovery/internal.h"

#include "mesh/mesh.h"
#include "multiunit/multiunit.h"
#include "platform/iot/unit_id.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timescale.h"

#include <semaphore.h>

#include <atomic>
#include <cstring>
#include <string_view>

// Runs device scans on one long-lived thread and keeps their results as JSON text for the request
// handlers to fetch. A start marks the status busy, stores the scan type and posts a semaphore;
// the thread then runs an inquiry, a single association or the full sequence, and sets the status
// back to idle. The full sequence inquires locally, gathers the satellites' inquiry answers, has
// ids assigned, associates, and polls the satellites for their results. Results are handed out
// only while the status is idle. The scan functions take scanLock for short copies and run mesh
// inquiries and forwarded exchanges without it.
std::mutex scanLock;
int scanStatus = kScanIdle;
int scanType = 0;
char inquiryResultText[kIotPayloadSize];
char scanResultText[kIotPayloadSize];
uint16_t assignedIdCache[kAssignedIdCapacity];
size_t assignedIdCount = 0;
InquiryRecord assocRequest;

namespace
{
constexpr long kPauseMs = 1000;
constexpr long kInquiryWindowMs = 12000;
constexpr long kSatelliteBusyMs = 2000;
// Looks at the inquiry flag are kPauseMs apart. A start confirmed on the last look costs 4 s, the
// window 12 s and the stop at most 4 s, so one inquiry pauses for about 20 s at the longest.
constexpr int kStartLooks = 5;
constexpr int kStopLooks = 4;
constexpr int kAssocPollRoundsWithOwn = 5;
constexpr int kAssocPollRounds = 15;
constexpr int kSatelliteRoundsExtra = 3;
constexpr int kNoMeshRoundsExtra = 6;
constexpr const char *kDefaultName = "Light";

// Holds at most one pending post, because a start posts only after moving the status from idle to
// busy and the thread returns it to idle after the run.
sem_t scanSem;
// Set once the thread's semaphore exists; a start before that (or after a failed init) is
// refused as busy rather than leaving the status busy with nobody to finish it.
std::atomic<bool> scanSemReady{false};

// Only the scan thread uses it; 140 KB stays off the thread's stack.
IotMsgBody scanBody;

// The three kinds of scan are steps of the scan thread: their lines carry its name, which a
// peer reading the console matches.
constexpr const char *kScanThread = "ble_thread_Scan";

// An inquiry that heard nothing still succeeds and yields 32 zeros, so callers need this test
// besides the return code. The length is bounded to 32 characters, so an unterminated field is not
// read past its end.
bool uuidMissing(const char *uuid)
{
    std::string_view text(uuid, strnlen(uuid, kScanUuidSize - 1));
    return text.empty() || text == "00000000000000000000000000000000";
}

// Takes scanLock itself, so it must not be called with the lock held. The id cache and its count
// are emptied together with the scan result, which keeps the count in step with the entries.
void clearScanState(bool inquiry, bool result)
{
    std::lock_guard<std::mutex> hold(scanLock);
    if (inquiry)
    {
        memset(inquiryResultText, 0, sizeof(inquiryResultText));
    }
    if (result)
    {
        memset(scanResultText, 0, sizeof(scanResultText));
        memset(assignedIdCache, 0, sizeof(assignedIdCache));
        assignedIdCount = 0;
    }
}

// The lock is held here because ble_makeInquiryResult writes straight into the shared text and
// does no locking of its own.
void storeInquiryResult(const InquiryRecord &record)
{
    std::lock_guard<std::mutex> hold(scanLock);
    ble_makeInquiryResult(&record, 1, inquiryResultText);
}

// The body is reused from scan to scan, so it is zeroed whole before the addressing fields are
// set; otherwise an earlier payload or result code would travel with the new request.
void makeForwardBody(const char *operation)
{
    memset(&scanBody, 0, sizeof(scanBody));
    ble_setText(scanBody.operation, operation);
    ble_setText(scanBody.category, "all");
    ble_setText(scanBody.module, "ble");
}

// The same body carries the request out and the answer back, so afterwards its payload and result
// belong to the answer.
void forwardAndWait(IotMsgBody *body)
{
    ble_handleBtWifiTransfer(body);
    ble_getTransferReply(body);
}

void runInquiryScan()
{
    clearScanState(true, true);
    InquiryRecord record{};
    if (ble_inquiryDevices(&record) != 0)
    {
        BLE_LOG_AS(kScanThread, "No mesh UUID detected");
        if (ble_inquiryDevices(&record) != 0)
        {
            BLE_LOG_AS(kScanThread, "No mesh UUID detected again");
            return;
        }
    }
    if (uuidMissing(record.uuid))
    {
        if (ble_inquiryDevices(&record) != 0)
        {
            BLE_LOG_AS(kScanThread, "mesh UUID detected fail");
            return;
        }
        if (uuidMissing(record.uuid))
        {
            BLE_LOG_AS(kScanThread, "No mesh UUID detected again");
            return;
        }
    }
    storeInquiryResult(record);
}

void runAssocOneScan()
{
    InquiryRecord record;
    {
        // Clearing the old result and copying the request happen under one hold of the lock.
        // clearScanState cannot be called inside it, since the mutex is not recursive. The copy
        // lets the association run with the lock released.
        std::lock_guard<std::mutex> hold(scanLock);
        memset(scanResultText, 0, sizeof(scanResultText));
        memset(assignedIdCache, 0, sizeof(assignedIdCache));
        assignedIdCount = 0;
        record = assocRequest;
    }
    AssocResult result{};
    if (ble_associate(&result, &record) == 0)
    {
        ble_makeAssociateResult(&result);
    }
}

// Folds one satellite getscan answer into the scan result. false when the stored result is
// unreadable (the scan then ends).
bool collectSatelliteResults(IotMsgBody *body)
{
    std::lock_guard<std::mutex> hold(scanLock);
    if (ble_textIsEmpty(scanResultText))
    {
        memcpy(scanResultText, body->payload, sizeof(scanResultText));
        scanResultText[kIotPayloadMaxChars] = '\0';
        return true;
    }
    JsonPtr kept = ble_jsonParse(scanResultText, sizeof(scanResultText));
    if (kept == nullptr)
    {
        BLE_LOG_AS(kScanThread, "json tokener parse error");
        return false;
    }
    ble_mergeREReply(kept.get(), body);
    memcpy(scanResultText, body->payload, sizeof(scanResultText));
    scanResultText[kIotPayloadMaxChars] = '\0';
    return true;
}

// This unit's own inquiry, asked once more when the gateway fails or hears no UUID. A second
// miss of the UUID is stored all the same: the satellites' devices still get ids. false when
// the gateway failed twice (the scan ends there).
bool inquireOwn(bool mesh, InquiryRecord *record)
{
    if (mesh)
    {
        if (ble_inquiryDevices(record) != 0)
        {
            BLE_LOG_AS(kScanThread, "No mesh UUID detected");
            if (ble_inquiryDevices(record) != 0)
            {
                BLE_LOG_AS(kScanThread, "mesh UUID detected fail");
                return false;
            }
        }
        if (uuidMissing(record->uuid))
        {
            BLE_LOG_AS(kScanThread, "No mesh UUID detected, try again");
            if (ble_inquiryDevices(record) != 0)
            {
                BLE_LOG_AS(kScanThread, "mesh UUID detected fail");
                return false;
            }
            if (uuidMissing(record->uuid))
            {
                BLE_LOG_AS(kScanThread, "No mesh UUID detected again");
            }
        }
    }
    storeInquiryResult(*record);
    return true;
}

// The satellites' inquiries, forwarded until a round is not answered busy, then ids drawn for
// what they and this unit heard; scanBody then holds the satellites' list. Without a mesh of
// its own this unit waits longer for them. false when the draw failed (the scan ends there).
bool drawIdsWithSatellites(int satellites, bool mesh, InquiryRecord *record, int *assigned)
{
    int rounds = satellites + kSatelliteRoundsExtra;
    if (!mesh)
    {
        BLE_LOG_AS(kScanThread, "we remedy some time for skipping AP scan...");
        rounds += kNoMeshRoundsExtra;
    }
    bool idsDrawn = false;
    makeForwardBody("inquiry");
    for (int round = 0; round < rounds; ++round)
    {
        forwardAndWait(&scanBody);
        if (scanBody.result == 2)
        {
            ble_sleepMs(kSatelliteBusyMs);
            continue;
        }
        if (ble_assignDevToAssociate(&scanBody, record, assigned) == 1)
        {
            BLE_LOG_AS(kScanThread, "assign dev to assoc fail");
            return false;
        }
        idsDrawn = true;
        break;
    }
    if (!idsDrawn)
    {
        // A busy answer still carries what the satellites that were done had heard, without
        // ids; sent on as an assoc it would have them associate under no id at all.
        memset(scanBody.payload, 0, sizeof(scanBody.payload));
    }
    return true;
}

// The satellites' ids sent to them as an assoc (when any got one), then this unit's own device
// associated. true when the satellites were sent theirs, and so have results to ask for.
bool sendAssoc(const InquiryRecord &record, bool assigned)
{
    bool assocSent = false;
    if (scanBody.payload[0] != '\0')
    {
        ble_setText(scanBody.operation, "assoc");
        ble_setText(scanBody.module, "ble");
        ble_setText(scanBody.category, "all");
        ble_handleBtWifiTransfer(&scanBody);
        assocSent = true;
    }
    if (assigned)
    {
        AssocResult result{};
        if (ble_associate(&result, &record) == 0)
        {
            ble_makeAssociateResult(&result);
        }
    }
    return assocSent;
}

// The satellites' association results, asked for until a round brings a JSON answer, the
// stored result cannot be read, or the rounds are used up; fewer rounds when this unit
// associated a device of its own first.
void pollAssocResults(bool assigned)
{
    ble_setText(scanBody.operation, "getscan");
    int pollRounds = assigned ? kAssocPollRoundsWithOwn : kAssocPollRounds;
    for (int round = 0; round < pollRounds; ++round)
    {
        memset(scanBody.payload, 0, sizeof(scanBody.payload));
        forwardAndWait(&scanBody);
        if (scanBody.result != 0)
        {
            BLE_LOG_AS(kScanThread, "assoc result is %d", scanBody.result);
            ble_sleepMs(kSatelliteBusyMs);
            continue;
        }
        if (scanBody.payload[0] != '\0' && !collectSatelliteResults(&scanBody))
        {
            return;
        }
        if (ble_util_checkAssocResultValid(&scanBody) == 1)
        {
            return;
        }
        ble_sleepMs(kSatelliteBusyMs);
    }
}

void runFullScan(int satellites)
{
    clearScanState(true, false);
    const bool mesh = ble_meshSupport() != 0;
    InquiryRecord record{};
    if (!inquireOwn(mesh, &record))
    {
        return;
    }
    int assigned = 0;
    if (!drawIdsWithSatellites(satellites, mesh, &record, &assigned))
    {
        return;
    }
    if (sendAssoc(record, assigned != 0))
    {
        pollAssocResults(assigned != 0);
    }
}

// Takes scanLock itself, both directly and through ble_getScanStatus, so callers must not hold it.
// A null record leaves the previous assocRequest in place.
int startLocked(int type, const InquiryRecord *record)
{
    if (ble_getScanStatus() != kScanIdle || !scanSemReady.load())
    {
        return 2;
    }
    {
        std::lock_guard<std::mutex> hold(scanLock);
        // Two starters may both have seen idle above; only the first one takes the scan.
        if (scanStatus != kScanIdle)
        {
            return 2;
        }
        scanStatus = kScanBusy;
        scanType = type;
        if (record != nullptr)
        {
            assocRequest = *record;
        }
    }
    // Posted only after type, status and record are stored, so the woken thread finds them
    // complete.
    sem_post(&scanSem);
    return 0;
}
} // namespace

int ble_startScan(int type)
{
    return startLocked(type, nullptr);
}

int ble_startAssoc(int type, const InquiryRecord *record)
{
    return startLocked(type, record);
}

int ble_getScanStatus()
{
    std::lock_guard<std::mutex> hold(scanLock);
    return scanStatus;
}

namespace
{
// caller: the getter whose name the console line carries.
int copyResult(const char *caller, const char *text, char *out)
{
    if (out == nullptr)
    {
        return 1;
    }
    int status = ble_getScanStatus();
    if (status == kScanBusy)
    {
        memset(out, 0, kIotPayloadSize);
        return 2;
    }
    if (status != kScanIdle)
    {
        BLE_LOG_AS(caller, "Unexpected scan status (%d)", status);
        return 1;
    }
    std::lock_guard<std::mutex> hold(scanLock);
    memcpy(out, text, kIotPayloadSize);
    out[kIotPayloadMaxChars] = '\0';
    return 0;
}
} // namespace

int ble_getScanResult(char *out)
{
    return copyResult(__func__, scanResultText, out);
}

int ble_getInquiryResult(char *out)
{
    return copyResult(__func__, inquiryResultText, out);
}

// Does not look at the scan status and leaves the inquiry text alone.
int ble_clearScanResult()
{
    clearScanState(false, true);
    return 0;
}

int ble_inquiryDevices(InquiryRecord *record)
{
    if (record == nullptr)
    {
        BLE_LOG("Wrong input parameter.");
        return 1;
    }
    // Cleared before the start: the gateway confirms and reports the first devices at once,
    // and the reader may file them before the start request has even returned here.
    ble_resetInquiry();
    if (MeshGwStartDeviceInquiry() != 0)
    {
        BLE_LOG("<<    MeshGwStartDeviceInquiry failed!!\n");
        return 1;
    }
    // Pauses only between the looks: none after the last one.
    for (int look = 0; look < kStartLooks; ++look)
    {
        if (look > 0)
        {
            ble_sleepMs(kPauseMs);
        }
        if (ble_inquiryIsActive())
        {
            ble_sleepMs(kInquiryWindowMs);
            break;
        }
    }
    MeshGwStopDeviceInquiry();
    for (int look = 0; look < kStopLooks && ble_inquiryIsActive(); ++look)
    {
        ble_sleepMs(kPauseMs);
    }
    ble_endInquiry();

    const InquiryEntry first = ble_inquiryEntry(0);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(first.uuid); ++i)
    {
        record->uuid[2 * i] = digits[first.uuid[i] >> 4];
        record->uuid[2 * i + 1] = digits[first.uuid[i] & 0x0f];
    }
    record->uuid[kScanUuidSize - 1] = '\0';
    size_t nameLength = strnlen(first.name, kInquiryNameLength);
    if (nameLength == 0)
    {
        BLE_LOG("use default name:%s", kDefaultName);
        ble_setText(record->name, kDefaultName);
    }
    else
    {
        ble_setText(record->name, std::string_view(first.name, nameLength));
    }
    return 0;
}

int ble_makeInquiryResult(const InquiryRecord *records, size_t count, char *out)
{
    if (records == nullptr || out == nullptr)
    {
        BLE_LOG("invalid params");
        return 1;
    }
    JsonPtr array = ble_jsonNewArray();
    if (array == nullptr)
    {
        BLE_LOG("Failed to create json array");
        return 1;
    }
    for (size_t i = 0; i < count; ++i)
    {
        JsonPtr element = ble_jsonNewObject();
        JsonPtr detail = ble_jsonNewObject();
        if (element == nullptr || detail == nullptr)
        {
            BLE_LOG("Failed to create json object");
            return 1;
        }
        ble_jsonSetText(detail.get(), "uniqueId", fieldText(records[i].uuid));
        ble_jsonSetText(detail.get(), "name", fieldText(records[i].name));
        ble_jsonSetText(detail.get(), "deviceid", ble_unitDevId());
        ble_jsonSet(element.get(), "detail", std::move(detail));
        ble_jsonAppend(array.get(), std::move(element));
    }
    if (count > 0 && !ble_jsonWriteWhole(array.get(), out, kIotPayloadSize))
    {
        BLE_LOG("Failed to create json array");
        return 1;
    }
    return 0;
}

int ble_util_checkAssocResultValid(const IotMsgBody *body)
{
    if (body == nullptr)
    {
        BLE_LOG("wrong param input");
        return 0;
    }
    // Compares only the first seven characters, so a longer operation starting with "getscan" also
    // passes.
    if (strncmp(body->operation, "getscan", 7) == 0 && ble_jsonParse(body->payload, sizeof(body->payload)) != nullptr)
    {
        return 1;
    }
    std::string_view operation = fieldText(body->operation);
    std::string_view payload = fieldText(body->payload);
    BLE_LOG("Assoc data is NOT valid");
    BLE_LOG("opr is %.*s, supported to be \"getscan\"", static_cast<int>(operation.size()), operation.data());
    BLE_LOG("data is %.*s, supported to be in json format", static_cast<int>(payload.size()), payload.data());
    return 0;
}

// The presence of "innerscan" selects the inquiry-only scan, whatever its value. The request is
// forwarded only if the scan was accepted here, so a start during a running scan does not reach
// the satellites. That case also returns 0; a later getscan shows the busy state as 2.
int ble_handleStartScan(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    JsonPtr options = ble_jsonParse(request->payload, sizeof(request->payload));
    int type = ble_jsonMember(options.get(), "innerscan") != nullptr ? kScanInquiry : kScanFull;
    int ap = ble_devTypeIsAP();
    if (ble_startScan(type) == 0 && ap && ble_util_hasOnlineRE())
    {
        ble_handleBtWifiTransfer(request);
    }
    return 0;
}

int ble_handleGetScanResult(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    return ble_getScanResult(reply->payload);
}

int ble_handleGetInquiryResult(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    return ble_getInquiryResult(reply->payload);
}

void *ble_thread_Scan(void *)
{
    // Read once before the loop, so every full scan of this thread computes its rounds from the
    // same count.
    int satellites = ble_util_getOnlineRENum();
    if (sem_init(&scanSem, 0, 0) != 0)
    {
        BLE_LOG("semaphore initialization failed.");
        return nullptr;
    }
    scanSemReady.store(true);
    for (;;)
    {
        // sem_wait also returns nonzero when a signal interrupts it, so it is retried until a post
        // has really been taken.
        while (sem_wait(&scanSem) != 0)
        {
        }
        int type;
        {
            std::lock_guard<std::mutex> hold(scanLock);
            type = scanType;
        }
        switch (type)
        {
        case kScanInquiry:
            runInquiryScan();
            break;
        case kScanAssocOne:
            runAssocOneScan();
            break;
        case kScanFull:
            runFullScan(satellites);
            break;
        default:
            BLE_LOG("unsupport scan type");
            break;
        }
        // Reached from every path of the scan functions and for unknown types too; without it each
        // later start would be refused as busy. The lock ends with the loop body, before the
        // thread sleeps again.
        std::lock_guard<std::mutex> hold(scanLock);
        scanStatus = kScanIdle;
        scanType = 0;
    }
}
