// The package's shell scripts, checked without an OpenWrt SDK: both pass sh -n and shellcheck,
// and run by /bin/sh against stand-ins, the init script with procd's shell functions that
// record their calls and the first-boot key script with a uci that keeps its entries in a file.
#include "platform/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    return std::string(source != nullptr ? source : ".") + "/packaging/openwrt/blemeshd/files/" + name;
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
// on entries "path=value" kept one a line in $DIR/entries; every call is logged in $DIR/calls
// without its -c. Like the real one it finds nothing in, and adds nothing to, a configuration
// whose file is missing from its folder (-c, else /etc/config); -q keeps its errors quiet.
constexpr const char *kUciStandIn = R"(#!/bin/sh
d=$(dirname "$0")/..
q=; [ "$1" = -q ] && { q='-q '; shift; }
c=/etc/config; [ "$1" = -c ] && { c=$2; shift 2; }
echo "$q$*" >>"$d/calls"
[ -e "$c/${2%%.*}" ] || { [ -n "$q" ] || echo "uci: Entry not found" >&2; exit 1; }
case $1 in
get) awk -v k="$2=" 'index($0, k) == 1 { print substr($0, length(k) + 1); found = 1 } END { exit !found }' "$d/entries" ;;
set) k=${2%%=*}; awk -v k="$k=" 'index($0, k) != 1' "$d/entries" >"$d/entries.new"
     echo "$2" >>"$d/entries.new"; mv "$d/entries.new" "$d/entries" ;;
add) echo "$2.@$3[0]=$3" >>"$d/entries"; echo cfg012345 ;;
commit) ;;
*) exit 1 ;;
esac
)";

// A folder with the stand-in uci in bin/ and a configuration folder config/ that the package's
// scripts reach through UCI_CONFIG_DIR.
class UciRoot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = testsupport::makeTempDir("blemeshd-uci-root");
        ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/config").c_str(), 0755), 0);
        testsupport::writeFile(dir + "/bin/uci", kUciStandIn);
        ASSERT_EQ(chmod((dir + "/bin/uci").c_str(), 0755), 0);
    }
    void TearDown() override { testsupport::removeTree(dir); }

    // With file false there is no /etc/config/ble_network at all.
    void configure(const std::string &entries, bool file = true)
    {
        const std::string config = dir + "/config/ble_network";
        if (file)
        {
            testsupport::writeFile(config, "");
        }
        else
        {
            unlink(config.c_str());
        }
        testsupport::writeFile(dir + "/entries", entries);
        testsupport::writeFile(dir + "/calls", "");
    }
    std::string environment() const
    {
        return "UCI_CONFIG_DIR=" + quoted(dir + "/config") + " PATH=" + quoted(dir + "/bin") + ":\"$PATH\" ";
    }

    std::string dir;
};

class FirstBootKey : public UciRoot
{
protected:
    ShellResult run(const std::string &entries, bool file = true)
    {
        configure(entries, file);
        return again();
    }
    // As the boot's uci_apply_defaults runs it: sourced in a subshell from its folder under
    // the boot's umask, and removed when it ends with 0.
    ShellResult again()
    {
        const std::string folder = dir + "/uci-defaults";
        mkdir(folder.c_str(), 0755);
        testsupport::writeFile(folder + "/90-blemeshd-key", testsupport::readFile(packageFile("blemeshd.uci-defaults")));
        ShellResult r = runShell(environment() + "/bin/sh -c " +
                                 quoted("cd " + quoted(folder) +
                                        " && umask 022 && ( . ./90-blemeshd-key ) && rm -f ./90-blemeshd-key"));
        struct stat st;
        EXPECT_EQ(stat((folder + "/90-blemeshd-key").c_str(), &st) != 0, r.status == 0) << "removed only on success";
        return r;
    }
    mode_t configMode() const
    {
        struct stat st;
        return stat((dir + "/config/ble_network").c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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
        bool file;
        bool adds;
    };
    const Case cases[] = {
        {"section without a key", "ble_network.@ble[0]=ble\nble_network.@ble[0].session_key_file=0\n", true, false},
        {"no section at all", "", true, true},
        {"no file at all", "", false, true},
    };
    std::vector<std::string> keys;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ShellResult r = run(c.entries, c.file);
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
    EXPECT_NE(keys[1], keys[2]);
}

// The file gets the pass phrase: one the script makes is the owner's alone, whatever the umask,
// and one that is there keeps the mode it was given.
TEST_F(FirstBootKey, NewFileIsOwnerOnlyAndAnExistingFileKeepsItsMode)
{
    struct Case
    {
        const char *name;
        mode_t before; // 0: no file
        mode_t after;
    };
    const Case cases[] = {
        {"no file", 0, 0600},
        {"shipped file", 0600, 0600},
        {"file a firmware made group-readable", 0640, 0640},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        configure("", c.before != 0);
        if (c.before != 0)
        {
            ASSERT_EQ(chmod((dir + "/config/ble_network").c_str(), c.before), 0);
        }
        ShellResult r = again();
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(std::regex_match(key(), kUuidForm)) << key();
        EXPECT_EQ(configMode(), c.after) << std::oct << configMode();
    }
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

class InitScript : public UciRoot
{
protected:
    // One function of the init script, with the shipped ble_network's options unless given.
    std::vector<ProcdCall> runInit(const std::string &function)
    {
        if (!configured)
        {
            configure("ble_network.@ble[0]=ble\nble_network.@ble[0].syslog=1\n");
        }
        ShellResult r = runShell(environment() + "/bin/sh -c " +
                                 quoted(std::string(kProcdStandIn) + ". " + quoted(packageFile("blemeshd.init")) + "\n" +
                                        function + "\n"));
        EXPECT_EQ(r.status, 0) << r.output;
        return parseCalls(r.output);
    }
    void given(const std::string &entries, bool file = true)
    {
        configure(entries, file);
        configured = true;
    }

    bool configured = false;
};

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

TEST_F(InitScript, StartServiceDeclaresOneRespawningInstance)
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
    EXPECT_EQ(param(calls, "stderr"), std::vector<std::string>{"1"});
}

// Standard output (the gateway's traces) reaches the system log only with stdout_to_syslog '1';
// standard error always does.
TEST_F(InitScript, StandardOutputGoesToTheSystemLogOnlyWhenAskedFor)
{
    struct Case
    {
        const char *name;
        const char *entries;
        bool file;
        bool forwarded;
    };
    const Case cases[] = {
        {"option on", "ble_network.@ble[0]=ble\nble_network.@ble[0].stdout_to_syslog=1\n", true, true},
        {"option off", "ble_network.@ble[0]=ble\nble_network.@ble[0].stdout_to_syslog=0\n", true, false},
        {"option not set", "ble_network.@ble[0]=ble\nble_network.@ble[0].syslog=1\n", true, false},
        {"no ble_network", "", false, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        given(c.entries, c.file);
        std::vector<ProcdCall> calls = runInit("start_service");
        EXPECT_EQ(param(calls, "stdout"), c.forwarded ? std::vector<std::string>{"1"} : std::vector<std::string>{});
        EXPECT_EQ(param(calls, "stderr"), std::vector<std::string>{"1"});
        EXPECT_EQ(param(calls, "command"), (std::vector<std::string>{"/usr/sbin/blemeshd", "-m", "1"}));
    }
    // The shipped file leaves it off.
    EXPECT_NE(testsupport::readFile(packageFile("ble_network.config")).find("option stdout_to_syslog '0'"),
              std::string::npos);
}

TEST_F(InitScript, OnlyBleNetworkTriggersAReload)
{
    std::vector<ProcdCall> calls = runInit("service_triggers");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "reload_trigger");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"ble_network"});
}

// The package Makefile read by GNU make against stand-ins of OpenWrt's rules.mk, package.mk and
// cmake.mk: BuildPackage prints the package's dependencies and CMake options, or runs its
// Build/Prepare.
constexpr const char *kPackageMkStandIn = R"(define BuildPackage
$(eval $(Package/$(1)))
dump:
	@echo 'DEPENDS=$(strip $(DEPENDS))'
	@echo 'CMAKE_OPTIONS=$(strip $(CMAKE_OPTIONS))'
	@echo 'PKG_SOURCE_URL=$(PKG_SOURCE_URL)'
prepare:
	$(Build/Prepare)
endef
)";
constexpr const char *kRulesMkStandIn = "INCLUDE_DIR:=$(TOPDIR)/include\nCP:=cp -fpR\n";

class PackageMakefile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (runShell("command -v make").status != 0)
        {
            GTEST_SKIP() << "make is not installed";
        }
        top = testsupport::makeTempDir("blemeshd-openwrt-top");
        ASSERT_EQ(mkdir((top + "/include").c_str(), 0755), 0);
        testsupport::writeFile(top + "/rules.mk", kRulesMkStandIn);
        testsupport::writeFile(top + "/include/package.mk", kPackageMkStandIn);
        testsupport::writeFile(top + "/include/cmake.mk", "");
    }
    void TearDown() override
    {
        if (!top.empty())
        {
            testsupport::removeTree(top);
        }
    }
    ShellResult make(const std::string &args) const
    {
        // The test's own BLEMESHD_SOURCE_DIR would name the tree for the package.
        return runShell("env -u BLEMESHD_SOURCE_DIR make -s -C " + ::quoted(packageFile("..")) +
                        " TOPDIR=" + ::quoted(top) + " " + args);
    }
    // The words of one "NAME=..." line of the dump.
    std::vector<std::string> dumped(const std::string &args, const std::string &name) const
    {
        ShellResult r = make(args + " dump");
        EXPECT_EQ(r.status, 0) << r.output;
        for (const auto &line : testsupport::lines(r.output))
        {
            if (line.rfind(name + "=", 0) == 0)
            {
                std::vector<std::string> words;
                std::string rest = line.substr(name.size() + 1);
                for (size_t at = 0; at < rest.size();)
                {
                    size_t end = rest.find(' ', at);
                    end = end == std::string::npos ? rest.size() : end;
                    if (end > at)
                    {
                        words.push_back(rest.substr(at, end - at));
                    }
                    at = end + 1;
                }
                return words;
            }
        }
        ADD_FAILURE() << "no " << name << " in " << r.output;
        return {};
    }
    static bool has(const std::vector<std::string> &words, const std::string &word)
    {
        return std::find(words.begin(), words.end(), word) != words.end();
    }

    std::string top;
};

// Every library the daemon links is a dependency: OpenWrt stops a build whose binary needs a
// library no dependency provides.
TEST_F(PackageMakefile, DependsOnEveryLibraryEachBuildLinks)
{
    std::vector<std::string> depends = dumped("", "DEPENDS");
    for (const char *lib : {"+libjson-c", "+libuci", "+libubus", "+libubox", "+libblobmsg-json", "+libopenssl",
                            "+libstdcpp"})
    {
        EXPECT_TRUE(has(depends, lib)) << lib;
    }
    // The platform's own libraries in the stand-ins' place: their packages, and no OpenSSL.
    depends = dumped("BLEMESHD_GWCRYPTO_LIB=/opt/lib/libgwc.so BLEMESHD_GWCRYPTO_DEPENDS=+libgwc "
                     "BLEMESHD_IOTMSG_LIB=iotmsg BLEMESHD_IOTMSG_DEPENDS=+libiotmsg",
                     "DEPENDS");
    EXPECT_TRUE(has(depends, "+libgwc"));
    EXPECT_TRUE(has(depends, "+libiotmsg"));
    EXPECT_FALSE(has(depends, "+libopenssl"));
    EXPECT_TRUE(has(depends, "+libubus"));
}

TEST_F(PackageMakefile, CMakeRefusesMissingPlatformLibrariesAndInstallsThePackage)
{
    std::vector<std::string> options = dumped("BLEMESHD_GWCRYPTO_LIB=gwc", "CMAKE_OPTIONS");
    EXPECT_TRUE(has(options, "-DBLEMESHD_REQUIRE_PLATFORM_LIBS=ON"));
    EXPECT_TRUE(has(options, "-DBLEMESHD_INSTALL_OPENWRT_FILES=ON"));
    EXPECT_TRUE(has(options, "-DBLEMESHD_GWCRYPTO_LIB=gwc"));
}

// With no source named, the package builds from the tree it sits in: the copy configures as the
// package configures it (the platform libraries aside, which this machine may lack).
TEST_F(PackageMakefile, BuildsFromTheTreeItSitsInUnlessASourceIsNamed)
{
    EXPECT_EQ(dumped("", "PKG_SOURCE_URL"), std::vector<std::string>{});
    EXPECT_EQ(dumped("BLEMESHD_SOURCE_URL=https://git.example/blemeshd.git BLEMESHD_SOURCE_VERSION=0123abc",
                     "PKG_SOURCE_URL"),
              std::vector<std::string>{"https://git.example/blemeshd.git"});

    std::string build = top + "/build";
    ShellResult prepared = make("PKG_BUILD_DIR=" + ::quoted(build) + " prepare");
    ASSERT_EQ(prepared.status, 0) << prepared.output;
    if (runShell("command -v cmake").status != 0)
    {
        GTEST_SKIP() << "cmake is not installed";
    }
    ShellResult configured =
        runShell("cmake -S " + ::quoted(build) + " -B " + ::quoted(build + "/out") +
                 " -DBLEMESHD_TESTS=OFF -DBLEMESHD_BENCH=OFF -DBLEMESHD_HOST_TOOLS=OFF -DBLEMESHD_INSTALL_OPENWRT_FILES=ON");
    EXPECT_EQ(configured.status, 0) << configured.output;

    // A folder of its own with no tree around it and no source named says what to set.
    ShellResult lost = make("PKG_BUILD_DIR=" + ::quoted(top + "/lost") + " BLEMESHD_SOURCE_DIR=" + ::quoted(top) + " prepare");
    EXPECT_NE(lost.status, 0);
    EXPECT_NE(lost.output.find("BLEMESHD_SOURCE_URL"), std::string::npos) << lost.output;
}
// OpenWrt names a source package after its folder, and a feed lists every folder of it that
// holds a Makefile: the feed folder packaging/openwrt must list this package as blemeshd, and
// nothing else.
TEST(PackageFolder, TheFeedListsThePackageUnderItsOwnName)
{
    const std::string makefile = testsupport::readFile(packageFile("../Makefile"));
    std::smatch name;
    ASSERT_TRUE(std::regex_search(makefile, name, std::regex("\nPKG_NAME:=([^\n]*)\n")));
    EXPECT_EQ(name[1].str(), "blemeshd");
    std::string feed = packageFile("../..");
    struct stat st;
    EXPECT_EQ(stat((feed + "/blemeshd/Makefile").c_str(), &st), 0);
    EXPECT_NE(stat((feed + "/Makefile").c_str(), &st), 0) << "the feed folder itself would be a package";
}

// rpcd's access rule for the status object: read of exactly its two methods, nothing written,
// and installed where rpcd looks by both the CMake install and the package.
TEST(PackageAcl, GrantsReadOfTheStatusObjectAndIsInstalled)
{
    JsonPtr acl = ble_jsonParse(testsupport::readFile(packageFile("blemeshd.acl.json")));
    json_object *rule = ble_jsonMember(acl.get(), "blemeshd");
    ASSERT_NE(rule, nullptr) << "the ACL does not parse or has no blemeshd rule";
    EXPECT_EQ(ble_jsonMember(rule, "write"), nullptr);
    json_object *methods = ble_jsonMember(ble_jsonMember(ble_jsonMember(rule, "read"), "ubus"), "blemeshd");
    ASSERT_EQ(ble_jsonLength(methods), 2u);
    EXPECT_EQ(ble_jsonText(ble_jsonAt(methods, 0)), "status");
    EXPECT_EQ(ble_jsonText(ble_jsonAt(methods, 1)), "devices");

    const std::string cmake = testsupport::readFile(packageFile("../CMakeLists.txt"));
    EXPECT_NE(cmake.find("files/blemeshd.acl.json DESTINATION ${CMAKE_INSTALL_FULL_DATAROOTDIR}/rpcd/acl.d RENAME "
                         "blemeshd.json"),
              std::string::npos);
    const std::string makefile = testsupport::readFile(packageFile("../Makefile"));
    EXPECT_NE(makefile.find("$(PKG_INSTALL_DIR)/usr/share/rpcd/acl.d/blemeshd.json $(1)/usr/share/rpcd/acl.d/"),
              std::string::npos);

    const std::string defaults = testsupport::readFile(packageFile("ble_network.config"));
    EXPECT_NE(defaults.find("option ubus_status '1'"), std::string::npos);
}
} // namespace
