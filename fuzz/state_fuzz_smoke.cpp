// The state fuzz targets without libFuzzer, over their seed corpora and generated inputs.
#include "fuzz_smoke.h"
#include "state_targets.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
// Inputs that repeat their arrays up to the payload limit cost milliseconds each under the
// sanitizers; this many keeps the run to seconds.
constexpr int kGeneratedInputs = 5000;

// Thousands of failure lines are expected; the console of this test's root is not where to
// keep them.
void quietConsole()
{
    const std::string console = testsupport::root() + "/dev/console";
    unlink(console.c_str());
    ASSERT_EQ(symlink("/dev/null", console.c_str()), 0);
}
} // namespace

TEST(StateFuzzSmoke, ReplyMerges)
{
    quietConsole();
    fuzzsmoke::run("state_merge", stateFuzzMerge, kGeneratedInputs);
}

TEST(StateFuzzSmoke, HistoryCache)
{
    quietConsole();
    fuzzsmoke::run("state_history", stateFuzzHistory, kGeneratedInputs);
}
