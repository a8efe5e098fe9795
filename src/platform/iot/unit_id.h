// This unit's device id as the platform's getfirm reports it. Start-up fills it on the main
// thread before any other thread exists; everyone reads it without a lock afterwards.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr size_t kUnitDevIdSize = 41; // 40 bytes of getfirm output and a NUL

// The id up to its NUL (at most 40 characters); empty before start-up has read it.
std::string_view ble_unitDevId();
// Replaces the id with the first 40 characters of id. Start-up only (and tests, before they
// start a thread that reads it).
void ble_setUnitDevId(std::string_view id);
