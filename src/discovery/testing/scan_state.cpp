#include "discovery/testing/discovery_testing.h"

#include "discovery/internal.h"
#include "platform/iot/iot_record.h"

#include <cstring>

void ble_resetScanForTests()
{
    std::lock_guard<std::mutex> hold(scanLock);
    scanStatus = kScanIdle;
    scanType = 0;
    memset(scanResultText, 0, sizeof(scanResultText));
    memset(inquiryResultText, 0, sizeof(inquiryResultText));
    memset(assignedIdCache, 0, sizeof(assignedIdCache));
    assignedIdCount = 0;
    assocRequest = InquiryRecord{};
}

int ble_setScanStatusForTests(int status)
{
    std::lock_guard<std::mutex> hold(scanLock);
    int was = scanStatus;
    scanStatus = status;
    return was;
}

std::string ble_scanResultForTests()
{
    std::lock_guard<std::mutex> hold(scanLock);
    return std::string(scanResultText, strnlen(scanResultText, sizeof(scanResultText)));
}

void ble_setScanResultForTests(const std::string &text)
{
    std::lock_guard<std::mutex> hold(scanLock);
    ble_setText(scanResultText, text);
}

std::vector<uint16_t> ble_assignedIdsForTests()
{
    std::lock_guard<std::mutex> hold(scanLock);
    size_t count = assignedIdCount < kAssignedIdCapacity ? assignedIdCount : kAssignedIdCapacity;
    return std::vector<uint16_t>(assignedIdCache, assignedIdCache + count);
}

void ble_addAssignedIdForTests(uint16_t id)
{
    std::lock_guard<std::mutex> hold(scanLock);
    assignedIdCache[assignedIdCount++] = id;
}

InquiryRecord ble_assocRequestForTests()
{
    std::lock_guard<std::mutex> hold(scanLock);
    return assocRequest;
}
