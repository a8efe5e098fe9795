// The demo as a person watches it: each part is over before the next one's heading, and what
// it prints is text a terminal can show.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace
{
TEST(Demo, EachPartEndsBeforeTheNextAndPrintsOnlyText)
{
    // Bounded as a whole: every wait inside the demo is bounded already.
    const std::string command = "timeout 300 '" + itest::sourceDir() + "/tools/demo.sh' '" + itest::binDir() + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
    {
        out.append(chunk, got);
    }
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    EXPECT_EQ(out.find('\0'), std::string::npos) << "a NUL byte at offset " << out.find('\0');
    const size_t threeUnits = out.find("\nThree units: ");
    ASSERT_NE(threeUnits, std::string::npos) << out;
    for (const char *shown : {"\n  gateway | ", "\n  console | ", "\n  command | "})
    {
        EXPECT_EQ(out.find(shown, threeUnits), std::string::npos)
            << "the mesh part still printed under the next heading:" << out.substr(threeUnits);
    }
}
} // namespace
