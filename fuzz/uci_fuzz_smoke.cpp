// The UCI host reader's fuzz target through the standalone driver.
#include "fuzz_smoke.h"
#include "uci_targets.h"

#include <gtest/gtest.h>

TEST(UciFuzzSmoke, HostReader)
{
    fuzzsmoke::run("uci_host", uciFuzzHostFile);
}
