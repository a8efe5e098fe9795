// The record path's fuzz target: one record as it arrives at the daemon's endpoint, through
// the message loop's filter, the request queue and the worker with the operation handlers,
// against a fixed device configuration and history cache. Shared by the standalone driver
// that the sanitizer builds run.
#pragma once

#include <cstddef>
#include <cstdint>

// The input is the raw 143360-byte record; a shorter one stands for a record whose remaining
// bytes are zero, so seeds hold only the bytes that matter. The word after seqNum, which the
// daemon never reads, lends its low bit to pick the unit's role (clear: main unit). Aborts
// when the queue is left holding a request after the worker drained it, or when a record the
// daemon sends is not an operation record from endpoint 10 with its payload NUL-terminated
// and, when not empty, whole JSON.
int coreFuzzRecord(const uint8_t *data, size_t size);
