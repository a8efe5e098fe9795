// The gateway client's fuzz targets, shared by the libFuzzer entry points and the standalone
// driver that the sanitizer builds run over the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte 0 picks the session (bit 0: encrypted) and whether the sequence number is made to
// match (bit 1 clear); the rest is one received frame.
int gatewayFuzzFrame(const uint8_t *data, size_t size);
// One received model message from its class byte on.
int gatewayFuzzModel(const uint8_t *data, size_t size);
