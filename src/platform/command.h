// The one runner of platform shell commands. Commands run through /bin/sh with the daemon's
// own PATH; the daemon's descriptors are all close-on-exec, so nothing leaks into them. In a
// sandbox a command that names a stand-in missing from $ROOT/bin is not run at all: logged,
// and answered as the shell answers a command it cannot find (status 127, no output).
#pragma once

#include <cstddef>
#include <string>

// Runs the command (already sandboxed by the caller with ble_platformCommand) and waits for
// the shell. Returns the shell's exit status, or -1 when it could not be started.
int ble_runCommand(const std::string &command);

// Runs the command with its standard output on a pipe and reads at most max bytes of it
// into out (not terminated). Returns the number of bytes read, or -1 when the pipe or the
// shell could not be started. The rest of the output is discarded.
long ble_readCommand(const std::string &command, char *out, size_t max);
