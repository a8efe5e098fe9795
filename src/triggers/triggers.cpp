#include "triggers/triggers.h"

// Triggers are not served yet: the request is answered with failure by the handler itself.
int ble_handleTrigReg(IotMsgBody *request, IotMsgBody *)
{
    ble_sendReply(request, 1);
    return 1;
}

int ble_handleTrigUnreg(IotMsgBody *request, IotMsgBody *)
{
    ble_sendReply(request, 1);
    return 1;
}

void ble_checkAllTrig(const char *) {}
