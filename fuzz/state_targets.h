// Fuzz targets for the JSON work on device state: the reply merges and the history cache
// functions, shared by the libFuzzer entry points and the standalone smoke run.
//
// Both read an input the same way: byte 0 picks the operation (and, for the merges, the reply's
// result code), byte 1 how many times the elements of the two texts' arrays are repeated (so
// that small inputs reach the 143199-character limit), and the rest is two JSON texts split at
// the first NUL byte. Each target checks what must hold after every call and aborts when it
// does not, so the fuzzer reports it like a crash.
#pragma once

#include <cstddef>
#include <cstdint>

// The first text is the accumulated reply's payload, the second the payload folded into it.
int stateFuzzMerge(const uint8_t *data, size_t size);
// The first text is the cache text, the second the request element, device id or detail.
int stateFuzzHistory(const uint8_t *data, size_t size);

// Console lines of the daemon go to /dev/null under a throw-away root, unless a root is set.
void stateFuzzQuietConsole();
