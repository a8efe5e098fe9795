#include "history/history.h"

#include "platform/timescale.h"

namespace
{
constexpr long kPollPeriodMs = 15000;
}

void *ble_thread_Polling(void *)
{
    for (;;)
    {
        // The poll itself comes with the device list; the period is already the real one.
        ble_sleepMs(kPollPeriodMs);
    }
}
