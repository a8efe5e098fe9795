// The package's shell scripts, checked without an OpenWrt SDK: both pass sh -n and shellcheck,
// and run by /bin/sh against stand-ins, the init script with procd's shell functions that
// record their calls and the first-boot key script with a uci that keeps its entries in a file.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace
{
std::string packageFile(const std::string &name)
{
    const char *source = getenv("BLEMESHD_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/packaging/openwrt/files/" + name;
}

// Single quotes for the shell.
std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
    {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

struct ShellResult
{
    int status = -1;
    std::string output;
};

ShellResult runShell(const std::string &command)
{
    ShellResult result;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
    {
        return result;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    {
        result.output.append(buffer, n);
    }
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// uci as the first-boot script uses it: get, set, add (of the first section only) and commit,
// on entries "path=value" kept one a line in $DIR/entries; every call is logged in $DIR/calls.
constexpr const char *kUciStandIn = R"(#!/bin/sh
d=$(dirname "$0")/..
echo "$*" >>"$d/calls"
[ "$1" = -q ] && shift
case $1 in
get) awk -v k="$2=" 'index($0, k) == 1 { print substr($0, length(k) + 1); found = 1 } END { exit !found }' "$d/entries" ;;
set) k=${2%%=*}; awk -v k="$k=" 'index($0, k) != 1' "$d/entries" >"$d/entries.new"
     echo "$2" >>"$d/entries.new"; mv "$d/entries.new" "$d/entries" ;;
add) echo "$2.@$3[0]=$3" >>"$d/entries"; echo cfg012345 ;;
commit) ;;
*) exit 1 ;;
esac
)";

class FirstBootKey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = testsupport::makeTempDir("blemeshd-uci-defaults");
        ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
        testsupport::writeFile(dir + "/bin/uci", kUciStandIn);
        ASSERT_EQ(chmod((dir + "/bin/uci").c_str(), 0755), 0);
    }
    void TearDown() override { testsupport::removeTree(dir); }

    ShellResult run(const std::string &entries)
    {
        testsupport::writeFile(dir + "/entries", entries);
        testsupport::writeFile(dir + "/calls", "");
        return again();
    }
    ShellResult again()
    {
        return runShell("PATH=" + quoted(dir + "/bin") + ":\"$PATH\" /bin/sh " +
                        quoted(packageFile("blemeshd.uci-defaults")));
    }
    std::vector<std::string> entries() const { return testsupport::lines(testsupport::readFile(dir + "/entries")); }
    std::vector<std::string> calls() const { return testsupport::lines(testsupport::readFile(dir + "/calls")); }
    std::string key() const
    {
        const std::string prefix = "ble_network.@ble[0].key=";
        for (const auto &line : entries())
        {
            if (line.rfind(prefix, 0) == 0)
            {
                return line.substr(prefix.size());
            }
        }
        return "";
    }

    std::string dir;
};

const std::regex kUuidForm("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}");

TEST_F(FirstBootKey, KeySetBeforeIsKept)
{
    ShellResult r = run("ble_network.@ble[0]=ble\nble_network.@ble[0].key=our-own-key\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(key(), "our-own-key");
    EXPECT_EQ(calls(), std::vector<std::string>{"-q get ble_network.@ble[0].key"});
}

TEST_F(FirstBootKey, MissingKeyBecomesARandomUuidOnce)
{
    struct Case
    {
        const char *name;
        const char *entries;
        bool adds;
    };
    const Case cases[] = {
        {"section without a key", "ble_network.@ble[0]=ble\nble_network.@ble[0].session_key_file=0\n", false},
        {"no section at all", "", true},
    };
    std::vector<std::string> keys;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ShellResult r = run(c.entries);
        EXPECT_EQ(r.status, 0) << r.output;
        std::string made = key();
        EXPECT_TRUE(std::regex_match(made, kUuidForm)) << made;
        std::vector<std::string> log = calls();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "-q commit ble_network");
        EXPECT_EQ(std::count(log.begin(), log.end(), "-q add ble_network ble"), c.adds ? 1 : 0);
        keys.push_back(made);

        // A second boot finds the key and leaves it.
        r = again();
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(key(), made);
    }
    EXPECT_NE(keys[0], keys[1]);
}

const char *const kScripts[] = {"blemeshd.init", "blemeshd.uci-defaults"};

TEST(PackageScripts, ParseAndPassShellcheck)
{
    for (const char *script : kScripts)
    {
        SCOPED_TRACE(script);
        ShellResult parsed = runShell("/bin/sh -n " + quoted(packageFile(script)));
        EXPECT_EQ(parsed.status, 0) << parsed.output;
    }
    // make test installs it; a bare ctest on a machine without it says so.
    if (runShell("command -v shellcheck").status != 0)
    {
        GTEST_SKIP() << "shellcheck is not installed";
    }
    for (const char *script : kScripts)
    {
        SCOPED_TRACE(script);
        ShellResult checked = runShell("shellcheck " + quoted(packageFile(script)));
        EXPECT_EQ(checked.status, 0) << checked.output;
    }
}

// procd's shell functions as rc.common gives them to an init script, each printing its name
// and its arguments, one a line after a tab; a call to any other procd function fails.
constexpr const char *kProcdStandIn = R"(
record() { printf '%s\n' "$1"; shift; for a in "$@"; do printf '\t%s\n' "$a"; done; }
procd_open_instance() { record open_instance "$@"; }
procd_close_instance() { record close_instance "$@"; }
procd_set_param() { record set_param "$@"; }
procd_append_param() { record append_param "$@"; }
procd_add_reload_trigger() { record reload_trigger "$@"; }
)";

struct ProcdCall
{
    std::string name;
    std::vector<std::string> args;
};

std::vector<ProcdCall> parseCalls(const std::string &output)
{
    std::vector<ProcdCall> calls;
    for (const auto &line : testsupport::lines(output))
    {
        if (!line.empty() && line[0] == '\t' && !calls.empty())
        {
            calls.back().args.push_back(line.substr(1));
        }
        else if (!line.empty())
        {
            calls.push_back({line, {}});
        }
    }
    return calls;
}

std::vector<ProcdCall> runInit(const std::string &function)
{
    ShellResult r = runShell("/bin/sh -c " + quoted(std::string(kProcdStandIn) + ". " +
                                                    quoted(packageFile("blemeshd.init")) + "\n" + function + "\n"));
    EXPECT_EQ(r.status, 0) << r.output;
    return parseCalls(r.output);
}

// The values of one parameter of the instance; empty when it is not set.
std::vector<std::string> param(const std::vector<ProcdCall> &calls, const std::string &name)
{
    for (const auto &call : calls)
    {
        if (call.name == "set_param" && !call.args.empty() && call.args[0] == name)
        {
            return std::vector<std::string>(call.args.begin() + 1, call.args.end());
        }
    }
    return {};
}

TEST(InitScript, StartServiceDeclaresOneRespawningInstance)
{
    std::vector<ProcdCall> calls = runInit("start_service");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().name, "open_instance");
    EXPECT_EQ(calls.back().name, "close_instance");
    for (size_t i = 1; i + 1 < calls.size(); ++i)
    {
        EXPECT_EQ(calls[i].name, "set_param") << i;
    }
    EXPECT_EQ(param(calls, "command"), (std::vector<std::string>{"/usr/sbin/blemeshd", "-m", "1"}));
    // threshold, timeout, retry: never give up (retry 0), and no restart sooner than the
    // 8 s of fixed pauses one bring-up spends.
    std::vector<std::string> respawn = param(calls, "respawn");
    ASSERT_EQ(respawn, (std::vector<std::string>{"3600", "10", "0"}));
    EXPECT_GE(std::stoi(respawn[1]), 8);
    EXPECT_EQ(param(calls, "file"), std::vector<std::string>{"/etc/config/ble_network"});
    EXPECT_EQ(param(calls, "stdout"), std::vector<std::string>{"1"});
    EXPECT_EQ(param(calls, "stderr"), std::vector<std::string>{"1"});
}

TEST(InitScript, OnlyBleNetworkTriggersAReload)
{
    std::vector<ProcdCall> calls = runInit("service_triggers");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "reload_trigger");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"ble_network"});
}
} // namespace
