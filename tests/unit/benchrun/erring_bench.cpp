// A benchmark that reports an error when BENCHRUN_FAIL is set, as a benchmark does whose daemon
// did not answer; the library still ends the program with 0.
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{
void answers(benchmark::State &state)
{
    const bool fail = getenv("BENCHRUN_FAIL") != nullptr;
    for (auto _ : state)
    {
        if (fail)
        {
            state.SkipWithError("no answer to request 17");
            break;
        }
        benchmark::DoNotOptimize(state.iterations());
    }
}
BENCHMARK(answers)->Iterations(10);

void alsoRuns(benchmark::State &state)
{
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(state.iterations());
    }
}
BENCHMARK(alsoRuns)->Iterations(10);
} // namespace

BENCHMARK_MAIN();
