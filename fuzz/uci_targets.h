// The UCI host reader's fuzz target, shared by the libFuzzer entry point and the standalone
// driver that the sanitizer builds run over the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes are one package file. Aborts when the reader breaks its own contract (a loaded
// package holding what the syntax cannot produce, an error without libuci's wording) and, when
// the build has libuci, when the two backends read the same file differently.
int uciFuzzHostFile(const uint8_t *data, size_t size);
