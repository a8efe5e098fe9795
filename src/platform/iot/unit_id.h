// This unit's device id as the platform's getfirm reports it. Start-up fills it on the main
// thread before any other thread exists; everyone reads it without a lock afterwards.
#pragma once

#include <cstddef>

inline constexpr size_t kUnitDevIdSize = 41; // 40 bytes of getfirm output and a NUL

extern char unitDevId[kUnitDevIdSize];
