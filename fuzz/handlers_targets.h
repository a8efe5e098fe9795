// The request handlers' fuzz target: one request payload through an operation's handler
// against a fixed device configuration and history cache, shared by the standalone driver
// that the sanitizer builds run.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte 0 picks the operation (set, act, act_QR, get, getlist, trig_reg, trig_unreg, by its
// value modulo 7); the rest is the payload. Aborts when a handler leaves a reply payload or a
// cache text that is not NUL-terminated within its width, or that was cut into invalid JSON.
int handlersFuzzPayload(const uint8_t *data, size_t size);
