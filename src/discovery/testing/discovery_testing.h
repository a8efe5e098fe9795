// Entry points for tests only: the daemon never links them.
#pragma once

#include "discovery/discovery.h"

#include <cstdint>
#include <string>
#include <vector>

// The 32 random bits of ble_randomDevId come from source (null: /dev/urandom again), so that a
// test can make the draw repeat a taken id and see it refused every time.
void ble_setRandomSourceForTests(uint32_t (*source)());

// Each of the following takes scanLock for its moment, as the discovery files do.
// Back to the scan state at process start: idle, no type, both result texts and the ids handed
// out empty, no association asked for. The scan thread, once started, keeps running.
void ble_resetScanForTests();
// Puts the scan status to status (any value, so that a test can set one the daemon never
// sets) and gives back the one it had.
int ble_setScanStatusForTests(int status);
// The scan result text as the main unit's scans left it, and one set in its place.
std::string ble_scanResultForTests();
void ble_setScanResultForTests(const std::string &text);
// The ids handed out since the last clear, and one more handed out (the cache's capacity is
// not checked: the test says what it fills).
std::vector<uint16_t> ble_assignedIdsForTests();
void ble_addAssignedIdForTests(uint16_t id);
// The record the last assoc asked the scan thread to associate.
InquiryRecord ble_assocRequestForTests();
