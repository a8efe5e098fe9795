// Discovery and association: the scan thread, inquiry, association, link and unlink.
#pragma once

#include "platform/iot_record.h"

int ble_handleLink(IotMsgBody *request, IotMsgBody *reply);
int ble_handleUnlink(IotMsgBody *request, IotMsgBody *reply);
int ble_handleStartScan(IotMsgBody *request, IotMsgBody *reply);
int ble_handleGetScanResult(IotMsgBody *request, IotMsgBody *reply);
int ble_handleGetInquiryResult(IotMsgBody *request, IotMsgBody *reply);
int ble_handleAssoc(IotMsgBody *request, IotMsgBody *reply);

// The scan thread body: waits for scan requests on its semaphore.
void *ble_thread_Scan(void *unused);
