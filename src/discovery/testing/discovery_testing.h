// Entry points for tests only: the daemon never links them.
#pragma once

#include <cstdint>

// The 32 random bits of ble_randomDevId come from source (null: /dev/urandom again), so that a
// test can make the draw repeat a taken id and see it refused every time.
void ble_setRandomSourceForTests(uint32_t (*source)());
