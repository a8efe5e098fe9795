// tools/check-layers on a tree of three rooms (top over mid over low): every use that points
// down or stays in its room passes, and each kind of use that points up is named with its
// file and line, whichever form the include takes ("room/x.h", <room/x.h>, "../room/x.h"). Beside it, the daemon binary's symbols (tools/check-daemon-symbols).
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using testsupport::makeTempDir;
using testsupport::readFile;
using testsupport::removeTree;
using testsupport::writeFile;

namespace
{
std::string sourceDir()
{
    const char *source = getenv("BLEMESHD_SOURCE_DIR");
    return source != nullptr ? source : ".";
}

struct CheckResult
{
    int status = -1;
    std::string output;
};

CheckResult runCheck(const std::string &root, const std::string &extra = "")
{
    const std::string out = root + ".out";
    const std::string command = "sh '" + sourceDir() + "/tools/check-layers' --root '" + root + "' " + extra +
                                " >'" + out + "' 2>/dev/null";
    int status = system(command.c_str());
    CheckResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = readFile(out);
    std::remove(out.c_str());
    return result;
}

constexpr const char *kOrder = "Prose before the block is not read.\n"
                               "\n"
                               "```layers\n"
                               "# room path libraries\n"
                               "top   src/top.cpp  app\n"
                               "mid   src/mid      lib_mid lib::mid\n"
                               "low   src/low      lib_low\n"
                               "```\n";

class LayerCheck : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tree = makeTempDir("layers");
        ASSERT_FALSE(tree.empty());
        put("docs/architecture.md", kOrder);
        put("src/top.cpp", "#include \"mid/mid.h\"\n#include <low/low.h>\n#include <vector>\n");
        put("src/mid/mid.h", "#pragma once\n#include \"low/low.h\"\n");
        // A bare name is the including file's own folder.
        put("src/mid/mid.cpp", "#include \"mid/mid.h\"\n#include \"part.h\"\n");
        put("src/mid/part.h", "#pragma once\n");
        // Relative to the including file's folder, down or within the room.
        put("src/mid/sub/deep.cpp", "#include \"../part.h\"\n#include \"../../low/low.h\"\n#include \"./deep.h\"\n");
        put("src/mid/sub/deep.h", "#pragma once\n");
        put("src/low/low.h", "#pragma once\n#include \"outside.h\"\n");
        put("src/CMakeLists.txt", "add_executable(app top.cpp)\n"
                                  "target_link_libraries(app PRIVATE lib::mid)\n");
        put("src/mid/CMakeLists.txt", "add_library(lib_mid STATIC mid.cpp)\n"
                                      "target_link_libraries(lib_mid PUBLIC # the lower room\n"
                                      "  lib_low Threads::Threads \"-Wl,--as-needed\")\n");
        put("src/low/CMakeLists.txt", "add_library(lib_low STATIC low.cpp)\n"
                                      "target_link_libraries(lib_low PUBLIC ${SOME_LIBRARY})\n");
    }
    void TearDown() override { removeTree(tree); }

    void put(const std::string &path, const std::string &text) { writeFile(tree + "/" + path, text); }

    std::string tree;
};

TEST_F(LayerCheck, ATreeThatKeepsTheOrderPasses)
{
    CheckResult r = runCheck(tree);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
}

struct UpwardCase
{
    const char *name;
    const char *file;
    const char *text;
    const char *report;
};

TEST_F(LayerCheck, EveryUseThatPointsUpIsNamedWithItsLine)
{
    const UpwardCase cases[] = {
        {"include of a higher room", "src/low/low.cpp", "#include \"low/low.h\"\n  #  include \"mid/mid.h\"\n",
         "src/low/low.cpp:2: low -> mid (#include \"mid/mid.h\")\n"},
        {"include in a header", "src/low/low.h", "#pragma once\n#include \"mid/part.h\"\n",
         "src/low/low.h:2: low -> mid (#include \"mid/part.h\")\n"},
        {"link on a later line of its call", "src/low/CMakeLists.txt",
         "target_link_libraries(lib_low\n  PRIVATE ${X}\n  lib::mid)\n",
         "src/low/CMakeLists.txt:3: low -> mid (links lib::mid)\n"},
        {"library of no room", "src/mid/CMakeLists.txt", "target_link_libraries(lib_new PUBLIC lib_low)\n",
         "src/mid/CMakeLists.txt:1: library lib_new is in no room\n"},
        {"folder of no room", "src/new/new.cpp", "#include \"low/low.h\"\n",
         "src/new/new.cpp:1: file in no room includes \"low/low.h\"\n"},
        {"angle include of a higher room", "src/low/low.cpp", "#include <vector>\n#include <mid/mid.h>\n",
         "src/low/low.cpp:2: low -> mid (#include <mid/mid.h>)\n"},
        {"relative include of a higher room", "src/low/low.cpp", "#include \"../mid/part.h\"\n",
         "src/low/low.cpp:1: low -> mid (#include \"../mid/part.h\")\n"},
        {"relative include from a deeper folder", "src/low/sub/x.cpp",
         "#include \"../low.h\"\n#include \"../../mid/./sub/../mid.h\"\n",
         "src/low/sub/x.cpp:2: low -> mid (#include \"../../mid/./sub/../mid.h\")\n"},
        {"relative include out of src", "src/low/low.cpp", "#include \"../../docs/architecture.md\"\n",
         "src/low/low.cpp:1: #include \"../../docs/architecture.md\" reaches a file in no room\n"},
    };
    for (const UpwardCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown(); // each case on a fresh good tree
        SetUp();
        put(c.file, c.text);
        CheckResult r = runCheck(tree);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, c.report);
    }
}

TEST_F(LayerCheck, AnOrderItCannotReadStopsTheCheck)
{
    put("docs/architecture.md", "```layers\ntop src/top.cpp app\n"); // never closed
    EXPECT_EQ(runCheck(tree).status, 2);
    EXPECT_EQ(runCheck(tree, "--doc '" + tree + "/docs/missing.md'").status, 2);
}

// The daemon binary of this build holds no test entry point, and its libraries no weak default
// that a test binary could run in place of the daemon's own function.
TEST(DaemonSymbols, NoTestEntryPointAndNoWeakDefinitionOfOurs)
{
    const char *build = getenv("BLEMESHD_BIN_DIR");
    ASSERT_NE(build, nullptr);
    const std::string dir = makeTempDir("symbols");
    ASSERT_FALSE(dir.empty());
    const std::string out = dir + "/out";
    const std::string command =
        "sh '" + sourceDir() + "/tools/check-daemon-symbols' '" + build + "' >'" + out + "' 2>&1";
    int status = system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
    removeTree(dir);
}

// The daemon's own tree: every include and link points down the order of docs/architecture.md.
TEST(LayerOrder, TheDaemonKeepsTheFloorOrder)
{
    CheckResult r = runCheck(sourceDir());
    EXPECT_EQ(r.status, 0) << r.output;
}
} // namespace
