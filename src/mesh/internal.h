// The state mesh's own files share: the reply tables and the core-event flags the reader thread
// writes and the operations read. Nothing outside src/mesh includes it (its testing library
// aside); every other room goes through the functions in mesh.h.
//
// Lock order as in mesh.h: historyLock -> meshOpLock -> (the power operation's own lock) ->
// replyLock.
#pragma once

#include "mesh/mesh.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// Set by bring-up on entry (ble_meshSupport reads it).
extern std::atomic<uint8_t> meshSupport;

// The gateway's own device id: set to 0x8001 by bring-up just before the pass phrase goes out.
extern std::atomic<uint16_t> localDeviceId;

// Transaction id of the next model request; wraps at 256.
extern std::atomic<uint8_t> meshTid;

extern std::mutex replyLock;
// Wakes the waits above after the reader changed what they look at. State written without
// replyLock (the atomics below) is followed by this, which takes the lock once, so that no
// waiter can miss it between its look and its sleep.
void ble_wakeReplyWaiters();
// Set by the reader as a network id list confirmation comes in; cleared as bring-up asks.
extern std::atomic<bool> networkIdListHeard;
bool ble_waitForNetworkIdList(int pauses, long pauseMs);
// Power replies stored since the last clear, in arrival order. The count goes on past the
// table's end (entries beyond it are not stored) and stops short of wrapping. Power and light
// answers are counted apart, so one kind never stands in for the other in a wait.
extern uint32_t powerReplyNum;                          // guarded by replyLock
extern PowerReply powerReplyTable[kPowerReplyCapacity]; // guarded by replyLock
extern uint8_t infoReplyNum;                            // guarded by replyLock
extern InfoReply infoReplyTable[kInfoReplyCapacity];    // guarded by replyLock

extern std::atomic<uint8_t> meshNetIdCount;
extern std::atomic<uint8_t> meshNetId;
extern std::atomic<uint8_t> inquiryActive;
// Filled while inquiryActive is 1; read by discovery after the inquiry was stopped. An
// indication that was already on its way when the flag fell may still be filed, so readers
// take the lock too.
extern InquiryEntry inquiryTable[kInquiryCapacity]; // guarded by replyLock
extern std::atomic<uint8_t> assocState;     // 1 response sent or in progress, 2 complete, 3 failed
extern std::atomic<uint8_t> assocSucceeded;
extern std::atomic<uint8_t> resetSignature[kResetSignatureSize];

