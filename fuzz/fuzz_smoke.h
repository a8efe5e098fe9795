// The fuzz targets without libFuzzer: each target's seed corpus, then generated inputs mutated
// from it, so every build (the sanitizer builds above all) runs them. A sanitizer report or a
// target's own abort ends the process and fails the test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzsmoke
{
// Runs target over fuzz/corpus/<name>/*, then over each seed with each of its JSON numbers in
// turn replaced by each extreme number (the edges of int, unsigned, 64-bit and double, NaN and
// the infinities, -0, fractions), then over generated inputs mutated from the seeds, where
// turning a number into an extreme one is one of the mutations.
// When fuzz/<name>.dict exists (libFuzzer's dictionary format), splicing one of its tokens in is
// one of the mutations, so a text format gets its keywords and delimiters.
void run(const char *name, int (*target)(const uint8_t *, size_t));
// The same with a count of generated inputs of the target's own, for targets whose inputs cost
// milliseconds each.
void run(const char *name, int (*target)(const uint8_t *, size_t), int generated);
} // namespace fuzzsmoke
