// Entry points for tests, benchmarks and fuzz targets only: the daemon never links them.
#pragma once

#include "core/core.h"

#include <vector>

// Back to the state at process start: every slot free and zero, nothing stopped, no post left
// for the worker to take.
void ble_resetIotReqQueueForTests();
// The oldest waiting slot, -1 when none waits.
int ble_iotReqHeadForTests();
// Copies of the waiting requests from the oldest on, taken under the queue's lock.
std::vector<IotMsgBody> ble_waitingIotReqsForTests();
