// Entry points for tests, benchmarks and fuzz targets only: the daemon never links them, so
// nothing in it can put the mesh state back to its start or switch mesh support by hand.
#pragma once

#include <cstddef>
#include <cstdint>

// Back to the state at process start: every reply table and count empty, no inquiry running and
// its table empty, no association under way, the reset signature zero, no network id counted or
// set, the transaction id and the gateway's own device id 0, mesh support off.
void ble_meshResetForTests();
// Mesh support as bring-up would set it (1) or as a run with -m 0 has it (0), without bringing
// the mesh up.
void ble_setMeshSupportForTests(uint8_t on);
// Hands ModelEventHandler one config info reply as the reader thread would after a frame: it
// is printed and filed like any other.
void ble_deliverInfoReplyForTests(uint16_t sourceId, uint32_t infoType, const uint8_t *info, uint8_t length);
// Hands CoreEventHandler one confirmation or indication with the payload given (none by
// default), as the reader thread would after a frame.
void ble_deliverCoreEventForTests(uint16_t id, uint16_t status, const uint8_t *payload = nullptr, size_t length = 0);
