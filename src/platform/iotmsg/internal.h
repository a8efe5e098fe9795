// What the stand-in keeps for its test-only entry points (platform/iotmsg/testing); the daemon
// never sets either, so both stay null there.
#pragma once

#include <atomic>
#include <cstdint>

// Replaces the steady clock that the connections' deadlines are read from.
extern std::atomic<int64_t (*)()> iotmsgClockHook;
// Runs in msg_recv after each look at the connections in progress and before the next accept.
extern std::atomic<void (*)()> iotmsgBeforeAcceptHook;
