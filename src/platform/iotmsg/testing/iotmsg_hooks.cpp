#include "platform/iotmsg/testing/iotmsg_testing.h"

#include "platform/iotmsg/internal.h"

void MsgSetClockForTests(int64_t (*nowMs)())
{
    iotmsgClockHook.store(nowMs);
}

void MsgSetBeforeAcceptForTests(void (*hook)())
{
    iotmsgBeforeAcceptHook.store(hook);
}
