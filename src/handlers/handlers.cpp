#include "handlers/handlers.h"

// The device-state operations are not served yet: each answers failure.
int ble_handleGet(IotMsgBody *, IotMsgBody *) { return 1; }
int ble_handleGetlist(IotMsgBody *, IotMsgBody *) { return 1; }
int ble_getDevInfo(IotMsgBody *, IotMsgBody *) { return 1; }
