// Device history and status: the history cache and the status polling thread.
#pragma once

// The status polling thread body: one poll every 15 seconds.
void *ble_thread_Polling(void *unused);
