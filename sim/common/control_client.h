// The simulators' control sockets speak one JSON object per line each way; this is their
// command-line client (--control-send).
#pragma once

namespace simctl
{
// Sends one request line to the control socket at path and prints the answer line. 0 when the
// answer says "ok":true, 1 when not, 2 when the socket could not be reached. prog names the
// program in messages.
int controlSend(const char *prog, const char *path, const char *request);
} // namespace simctl
