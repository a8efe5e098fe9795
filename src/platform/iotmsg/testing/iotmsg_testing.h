// Entry points for tests only, into our stand-in messaging library: the daemon never links
// them, and a build with the router's library has none.
#pragma once

#include <cstdint>

// The clock, in milliseconds, that msg_recv measures the connections' deadlines with; null puts
// the steady clock back. A test that holds it still decides when a deadline has passed.
void MsgSetClockForTests(int64_t (*nowMs)());
// Called in msg_recv between its look at the connections in progress and the accept of the
// next waiting one, each time; null for none. Lets a test make a peer move exactly there.
void MsgSetBeforeAcceptForTests(void (*hook)());
