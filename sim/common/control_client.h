// The simulators' control sockets speak one JSON object per line each way; this is their
// client, for the command line (--control-send) and for the tests that drive a simulator.
#pragma once

#include "platform/fd.h"

#include <string>

namespace simctl
{
// Sends one request line to the control socket at path and returns the answer line without
// its newline (what came before the peer hung up, if it sent no newline). Connecting, sending
// and reading all end at the deadline: a simulator that stopped answering cannot hold the
// caller. Empty when the socket cannot be reached, the line not sent or no answer came in
// time; error, when given, then says why.
std::string controlRequest(const std::string &path, const std::string &line, BleDeadline deadline,
                           std::string *error = nullptr);

// Sends one request line to the control socket at path and prints the answer line. 0 when the
// answer says "ok":true, 1 when not, 2 when the socket could not be reached or gave no answer
// in time (a fixed wait, scaled). prog names the program in messages.
int controlSend(const char *prog, const char *path, const char *request);
} // namespace simctl
