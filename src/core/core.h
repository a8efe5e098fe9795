// The daemon core: start-up, the IoT manager's message loop, the operation table and the
// request queue with its worker. main() only calls ble_main(); everything else here is the
// surface the tests and the other subsystems may touch.
#pragma once

#include "platform/iot/iot_record.h"
#include "platform/iot/unit_id.h"
#include "platform/iotmsg/iotmsg.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------

// The whole life of the process: options, banner, device id, threads, bring-up, registration,
// polling thread, then the message loop. Returns 1 after a start-up failure (and 0 after -h);
// does not return otherwise.
int ble_main(int argc, char **argv);

// Hands the lower rooms the functions they must call upwards (the configuration's question
// whether a scan handed out a device id). Start-up does it before any thread runs.
void ble_registerUpwardCalls();

// Reads this unit's device id (ble_unitDevId). 0, or 1 when the pipe could not be opened
// (logged; the caller ends the process).
int ble_getDevid();

// Sends the registration record to the IoT manager. 0 when sent, else 1 (logged).
int ble_regModule();

// Each starts one detached thread with an explicit stack size. 0 when started, else 1
// (logged with the creator's own message).
int ble_createScanThread();
int ble_createBtWifiTransferThread();
int ble_createIotReqHandlerThread();
int ble_createPollingThread();
// The status object's thread (with ubus_status '1'); its failure is logged, not fatal.
int ble_createStatusThread();

// Opens the daemon's endpoint 10 on the handle (msg_init, msg_srvInit; a failure is retried by
// the loop, except an endpoint that another process serves: that ends the process, logged).
// Start-up does this before it registers, so a request sent the moment the registration
// arrives finds the endpoint open.
void ble_openIotEndpoint(MsgHandle *endpoint);
// Ends the process (status 1, logged) when another process serves endpoint 10 already; a
// stale socket file there is removed. Run before start-up touches anything shared.
void ble_exitWhenIotEndpointTaken();
// The message loop on the endpoint that ble_openIotEndpoint opened; never returns.
[[noreturn]] void ble_messageLoop(MsgHandle *endpoint);
// One received record through the loop's filter, queue and immediate reply. reply is the
// loop's scratch record, all zero when first given and then left to this function (it clears
// only what the last reply held); the queue may add the role mark to received.
void ble_dispatchIotMsg(IotMsg *received, IotMsg *reply);

// What a request's payload may hold before anything parses it. The largest request names
// each device once: an action over every light of an installation, a trigger over its
// devices, some three containers and a dozen values per device. These bounds leave room for
// several hundred devices, more than a unit's tables track (64), and keep the JSON built for
// one request to about a megabyte; json-c spends some 800 bytes on every object, so a
// payload of 47,000 empty objects alone would cost 37 MB.
inline constexpr size_t kRequestMaxContainers = 1024;
inline constexpr size_t kRequestMaxValues = 8192;
// True when the payload's structure stays within both bounds (counted high, never low).
bool ble_payloadWithinBudget(const IotMsgBody &request);

// ---------------------------------------------------------------------------------------
// Operation table
// ---------------------------------------------------------------------------------------

inline constexpr size_t kOperationCount = 15;

struct OperationEntry
{
    char name[kIotNameSize];
    OperationHandler handler; // null: answered at once by the message loop
};

extern const OperationEntry operationTable[kOperationCount];

// Exact, case-sensitive, first match in row order, reading the name only within its width.
// Null when no row matches.
const OperationEntry *ble_findOperation(const char *operation, size_t width = kIotNameSize);

// ---------------------------------------------------------------------------------------
// Request queue and worker
// ---------------------------------------------------------------------------------------

// The queue's state and its lock, iotReqLock, are its own (core/request_queue.h); iotReqLock is
// taken before roleLock whenever both are held.
inline constexpr int kIotReqQueueSize = 16;

// 0 queued, 1 refused (queue full). Called by the message loop only.
int ble_insertIotReq(IotMsgBody *request);
// Frees the slot and moves head on. 0, or 1 for an index above 15 (logged).
int ble_delIotReq(int slot);
// Worker thread body. Returns only when its semaphore is unusable.
void *ble_thread_iotReqHandler(void *unused);
// One step of the worker after a post: takes the oldest waiting request out into scratch (a
// body the caller owns, all zero when first given and then left to this function) and runs
// it. 0 when one was served, 1 when the queue was empty.
int ble_serveIotReq(IotMsgBody *scratch);
// Runs the request's handler and sends the reply (none for trig_reg / trig_unreg). 1 for a
// missing body, else 0.
int ble_handleIotReq(IotMsgBody *request);
// The part of ble_handleIotReq after the table lookup: runs the handler (null: result 1), keeps
// a result of 0, 1 or 2 in the reply and leaves any other to the reply's own field, and sends
// it. Takes the handler itself so that results no table handler gives today can be tried.
void ble_runIotReqHandler(IotMsgBody *request, OperationHandler handler);

// Requests waiting in the queue now, counted under iotReqLock (for the status object).
int ble_iotReqQueued();
// From now on nothing is queued (inserts are refused) and the worker takes nothing more out.
void ble_stopIotReqQueue();
// Takes the oldest waiting request out into out, whether or not the queue is stopped. 0 when
// one was taken, 1 when none waits.
int ble_takeWaitingIotReq(IotMsgBody *out);

// ---------------------------------------------------------------------------------------
// The end after a gateway loss
// ---------------------------------------------------------------------------------------

// How long a request the worker still serves is waited for (scaled) before it is answered on
// the worker's behalf. On a dead link every mesh send fails at once; this covers a fixed wait
// that had begun before the link went.
inline constexpr long kDrainRunningWaitMs = 5000;

// Asks the message loop to end the daemon; safe from any thread, once or more.
void ble_requestDrain();
// Readable once the end has been asked for.
int ble_drainFd();
// Stops the queue, answers every waiting request with result 1 (a trig_unreg stays
// unanswered), waits for the worker's request up to runningWaitMs (scaled) and answers it when
// the worker has not, and answers what arrives at the endpoint meanwhile the same way
// (endpoint may be null). Returns the number of requests answered here.
int ble_drainIotRequests(MsgHandle *endpoint, long runningWaitMs = kDrainRunningWaitMs);
// ble_drainIotRequests, then the process ends with status 1.
[[noreturn]] void ble_drainAndExit(MsgHandle *endpoint);

// Marks element 0 of a set / act / act_QR payload with "msg_role" "BLE_AP" or "BLE_RE".
void ble_util_addApRoleToMsg(IotMsgBody *request, int isAP);
// The handlers read the mark back with ble_util_checkApRoleInMsg (multiunit.h).
