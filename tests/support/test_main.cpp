// Every test binary gets a sandbox root of its own before any daemon code reads the
// environment, so nothing a test does reaches the real /dev/console or /var/run.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (getenv("BLEMESHD_KEEP_ROOT") == nullptr || getenv("BLEMESHD_ROOT") == nullptr)
    {
        setenv("BLEMESHD_ROOT", testsupport::makeTempDir("blemeshd-test").c_str(), 1);
    }
    // The root is read once and kept: anything that asked for it before main (a static
    // initialiser) would have pinned the real filesystem. Refuse to run rather than touch it.
    const char *wanted = getenv("BLEMESHD_ROOT");
    if (wanted == nullptr || *wanted == '\0' || testsupport::root() != wanted)
    {
        fprintf(stderr, "test sandbox root not in effect (asked for before main?); refusing to run\n");
        return 2;
    }
    // The standard folders a sandbox has, so the console and sockets have somewhere to go.
    for (const char *dir : {"/dev", "/etc/config", "/var/run", "/var/log", "/tmp", "/meshgw"})
    {
        testsupport::writeFile(testsupport::root() + dir + "/.keep", "");
    }
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (getenv("BLEMESHD_KEEP_ROOT") == nullptr)
    {
        testsupport::removeTree(testsupport::root());
    }
    return rc;
}
