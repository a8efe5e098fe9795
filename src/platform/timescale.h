// Every fixed wait of the daemon passes through here. BLEMESHD_TIME_SCALE (0 < s <= 1,
// default 1) shrinks them all alike so tests and the demo run the real waits quickly.
#pragma once

#include <sys/time.h>

// The scale, read once; for a bad value 1 is used.
double ble_timeScale();

// The BLEMESHD_TIME_SCALE text that was refused (1 is used instead), or nullptr when it was
// taken or unset. The log waits through the time scale, so the scale does not log: the process
// reports it at start.
const char *ble_timeScaleRefused();

// A fixed wait of ms milliseconds, scaled and rounded, at least 1 ms.
long ble_scaledMs(long ms);

// Sleep a scaled wait; EINTR does not cut it short.
void ble_sleepMs(long ms);
inline void ble_sleepSec(long seconds) { ble_sleepMs(seconds * 1000); }

// A scaled time-out for setsockopt and select.
struct timeval ble_scaledTimeval(long ms);
