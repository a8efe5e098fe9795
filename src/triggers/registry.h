// The trigger registry's state: the kept triggers and the devices they name. Shared by
// triggers.cpp and the test-only entry points in testing/; nothing else includes it.
#pragma once

#include "triggers/triggers.h"

#include <cstdint>
#include <mutex>
#include <string>

struct TriggerEntry
{
    int used;
    int32_t seqNum; // the "trig_reg" request's; 0 while free
    // The trigger array as last checked, each element's "detail" with "triggered". At most
    // kIotPayloadMaxChars characters; held as a string so 75 idle entries cost no 140 KB each.
    std::string payload;
    // What this trigger added to each device entry's refCount, by the entry's position.
    // Removal and re-registration give back exactly this, not what a re-read of the payload
    // would name: the payload changes on re-registration and its counting may have ended early.
    uint16_t devRefs[kTriggerDevCapacity];
};

struct TriggerDevEntry
{
    uint8_t used;
    uint8_t seen; // a device list has told the device's "on"; until then its triggers wait
    int state;    // the device's last known "on"; 0 until a state is seen
    uint16_t refCount; // the sum of every kept trigger's devRefs for this entry
    uint16_t devId;    // mesh address
};

struct TriggerRegistry
{
    // Lock order: historyLock -> triggerLock (see triggers.h).
    std::mutex triggerLock;
    TriggerEntry table[kTriggerCapacity];        // guarded by triggerLock
    int count = 0;                               // guarded by triggerLock
    TriggerDevEntry devices[kTriggerDevCapacity]; // guarded by triggerLock
};

// The process's one registry.
TriggerRegistry &ble_triggerRegistry();
