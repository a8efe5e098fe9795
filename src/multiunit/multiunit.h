// Multi-unit coordination: the role of this unit, forwarding to satellites, reply merging.
#pragma once

#include <cstdint>
#include <mutex>

// 1 while this unit is the main unit (AP); starts 1, refreshed by the polling thread.
extern uint8_t isAP; // guarded by roleLock
// Taken only inside iotReqLock when both are held, never the other way round.
extern std::mutex roleLock;

// The forwarding thread body: one exchange with the satellites at a time.
void *ble_thread_BtWifiHandler(void *unused);
