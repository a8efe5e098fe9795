// The record path's fuzz target through the standalone driver.
#include "core_targets.h"
#include "fuzz_smoke.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
// Each input is a whole record copied through the queue, most answers cross a socket and some
// requests reach the shell or the mesh waits: fewer inputs than the byte-format targets take.
constexpr int kGeneratedInputs = 20000;
} // namespace

TEST(CoreFuzzSmoke, Record)
{
    // Thousands of refusals are logged; the console of this test's root is not where to keep them.
    const std::string console = testsupport::root() + "/dev/console";
    unlink(console.c_str());
    ASSERT_EQ(symlink("/dev/null", console.c_str()), 0);
    fuzzsmoke::run("core_record", coreFuzzRecord, kGeneratedInputs);
}
