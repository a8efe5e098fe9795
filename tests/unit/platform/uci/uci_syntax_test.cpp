// One table of UCI files and what libuci makes of them, run against every backend the build
// has: our reader always, libuci as well when it is built in.
#include "platform/paths.h"
#include "platform/uci/uci_host.h"
#ifdef BLEMESHD_HAVE_LIBUCI
#include "platform/uci/uci_libuci.h"
#endif

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace std::string_literals; // the NUL rows

using Loader = std::function<UciStatus(const std::string &, std::string_view, UciPackage *, std::string *)>;

struct Backend
{
    const char *name;
    Loader load;
};

std::vector<Backend> backends()
{
    std::vector<Backend> all{{"host", [](const std::string &d, std::string_view p, UciPackage *o, std::string *e)
                              { return ble_uciHostLoad(d, p, o, e); }}};
#ifdef BLEMESHD_HAVE_LIBUCI
    all.push_back({"libuci", [](const std::string &d, std::string_view p, UciPackage *o, std::string *e)
                   { return ble_uciLibLoad(d, p, o, e); }});
#endif
    return all;
}

// One expectation on a loaded package: a lookup path and the single value it gives, or
// (single == false) the list it holds, or nothing at all (absent == true).
struct Expect
{
    const char *path;
    std::optional<std::string> value = std::nullopt;
    std::vector<std::string> list = {};
    bool absent = false;
};
Expect value(const char *path, std::string v)
{
    return Expect{path, std::move(v)};
}
Expect list(const char *path, std::vector<std::string> items)
{
    return Expect{path, std::nullopt, std::move(items)};
}
Expect absent(const char *path)
{
    return Expect{path, std::nullopt, {}, true};
}

struct Case
{
    const char *name;
    std::string file;
    const char *error; // the parse error's reason, or null when the file loads
    std::vector<Expect> expects;
};

const Case kCases[] = {
    {"single_quotes_keep_backslashes_and_line_feeds",
     "config dev 'd'\n\toption a 'x\\ny'\n\toption b 'two\nlines'\n\toption c 'has # hash'\n",
     nullptr,
     {value("P.d.a", "x\\ny"), value("P.d.b", "two\nlines"), value("P.d.c", "has # hash")}},
    {"double_quotes_and_bare_words_take_the_char_after_a_backslash",
     "config dev d\n option a \"x\\\"y\\\\z \\t\"\n option b plain\\ word\n option c \"jo\\\nined\"\n",
     nullptr,
     {value("P.d.a", "x\"y\\z t"), value("P.d.b", "plain word"), value("P.d.c", "joined")}},
    {"adjacent_pieces_join", "config dev d\n option a 'ab'\"cd\"ef\n", nullptr, {value("P.d.a", "abcdef")}},
    {"comments_and_blank_lines",
     "# leading comment\n\n   \nconfig dev d # trailing\n option a val#x\n\t# indented comment\n option b 'q' # c\n",
     nullptr,
     {value("P.d.a", "val"), value("P.d.b", "q")}},
    {"semicolons_split_only_after_a_blank_or_a_quote",
     "config dev d\n option a x ; option b y\n option c 'q'; option e z\n option f w;option g lost\n",
     nullptr,
     {value("P.d.a", "x"), value("P.d.b", "y"), value("P.d.c", "q"), value("P.d.e", "z"), value("P.d.f", "w"),
      absent("P.d.g")}},
    {"short_command_words", "c dev d\n o a 1\n l b 2\n", nullptr, {value("P.d.a", "1"), list("P.d.b", {"2"})}},
    {"lists_and_their_mixing_with_options",
     "config dev d\n list l a\n list l 'b c'\n option m one\n list m two\n list n x\n option n single\n",
     nullptr,
     {list("P.d.l", {"a", "b c"}), list("P.d.m", {"one", "two"}), value("P.d.n", "single")}},
    {"duplicate_options_and_empty_values",
     "config dev d\n option a first\n option a second\n option k keep\n option k ''\n option k\n option e ''\n",
     nullptr,
     {value("P.d.a", "second"), value("P.d.k", "keep"), absent("P.d.e")}},
    {"anonymous_sections_by_type_and_index",
     "config ble\n option key k0\nconfig other 'named'\n option key o\nconfig ble\n option key k1\n",
     nullptr,
     {value("P.@ble[0].key", "k0"), value("P.@ble[1].key", "k1"), value("P.@ble[-1].key", "k1"),
      value("P.@ble[-2].key", "k0"), absent("P.@ble[2].key"), absent("P.@ble[-3].key"), value("P.@[1].key", "o"),
      value("P.named.key", "o"), absent("P.@none[0].key")}},
    {"named_section_given_again_merges",
     "config dev d\n option a 1\nconfig dev d\n option b 2\n option a 3\n",
     nullptr,
     {value("P.d.a", "3"), value("P.d.b", "2"), value("P.@dev[0].b", "2"), absent("P.@dev[1].a")}},
    // "cfg01b619" is the name libuci generates for the first section, anonymous, of type "t".
    {"named_section_reusing_a_generated_name_adds_to_the_anonymous_one",
     "config t\n option a 1\nconfig t cfg01b619\n option b 2\n",
     nullptr,
     {value("P.@t[0].a", "1"), value("P.@t[0].b", "2"), value("P.cfg01b619.b", "2"), absent("P.@t[1].a")}},
    {"named_section_of_another_type_reusing_a_generated_name",
     "config t\nconfig u cfg01b619\n",
     "section of different type overwrites prior section with same name",
     {}},
    // A NUL byte: the rest of that read is lost and the next one is joined on where it stood.
    {"nul_cuts_the_line_and_joins_the_next",
     "config dev d\n option a ab\0lost\ncd\n option b x\n"s,
     nullptr,
     {value("P.d.a", "abcd"), value("P.d.b", "x")}},
    {"nul_at_the_start_of_a_line_empties_it",
     "config dev d\n\0 option a x\n option b y\n"s,
     nullptr,
     {absent("P.d.a"), value("P.d.b", "y")}},
    {"nul_inside_a_long_line_loses_only_its_own_read",
     // Reads of a long line are 31, then 32, then 64 bytes: the NUL at byte 35 costs bytes 35 to 62.
     "config dev d\n option a " + std::string(25, 'A') + std::string(1, '\0') + std::string(27, 'B') + "CCCCC\n",
     nullptr,
     {value("P.d.a", std::string(25, 'A') + "CCCCC")}},
    {"nul_making_a_bad_line", "config dev d\n option a x\0\n option b y\n"s, "too many arguments", {}},
    {"package_line_is_ignored", "package other\nconfig dev d\n option a 1\n", nullptr, {value("P.d.a", "1")}},
    {"crlf_line_ends",
     "config dev 'd'\r\n\toption a b\r\n\toption c 'q'\r\n",
     nullptr,
     {value("P.d.a", "b"), value("P.d.c", "q")}},
    {"empty_file", "", nullptr, {absent("P.d.a")}},
    {"unknown_command", "config dev d\nfoo bar\n", "invalid command", {}},
    {"config_without_type", "config\n", "invalid command", {}},
    {"option_before_any_section", "option a b\n", "option/list command found before the first section", {}},
    {"too_many_arguments", "config dev d\n option a b c\n", "too many arguments", {}},
    {"bad_option_name", "config dev d\n option bad-name v\n", "invalid character in name field", {}},
    {"bad_section_name", "config dev 'bad name'\n", "invalid character in name field", {}},
    {"option_without_name", "config dev d\n option ''\n", "insufficient arguments", {}},
    {"unterminated_single_quote", "config dev d\n option a 'open\n", "EOF with unterminated '", {}},
    {"unterminated_double_quote", "config dev d\n option a \"open\n", "EOF with unterminated \"", {}},
    {"same_name_other_type",
     "config dev d\nconfig other d\n",
     "section of different type overwrites prior section with same name",
     {}},
    {"bad_line_after_good_ones", "config dev d\n option a 1\n\toption\n", "invalid command", {}},
};

std::string configDir()
{
    return ble_platformPath(kUciConfigDir);
}

// "P.x.y" in the table names the case's own package.
std::string pathFor(const char *path, const std::string &package)
{
    return package + std::string(path + 1);
}

void checkCase(const Case &c, const Backend &b, const std::string &package)
{
    SCOPED_TRACE(std::string(c.name) + " [" + b.name + "]");
    UciPackage pkg;
    std::string detail;
    UciStatus status = b.load(configDir(), package, &pkg, &detail);
    if (c.error != nullptr)
    {
        EXPECT_EQ(status, UciStatus::ParseError);
        EXPECT_NE(detail.find(std::string("(") + c.error + ")"), std::string::npos) << detail;
        return;
    }
    ASSERT_EQ(status, UciStatus::Ok) << detail;
    EXPECT_EQ(pkg.name, package);
    for (const Expect &e : c.expects)
    {
        std::string path = pathFor(e.path, package);
        SCOPED_TRACE(path);
        UciPath parsed;
        ASSERT_EQ(ble_uciParsePath(path, &parsed), UciStatus::Ok);
        std::string got;
        UciStatus found = ble_uciResolveOption(pkg, parsed, &got);
        if (e.value)
        {
            EXPECT_EQ(found, UciStatus::Ok);
            EXPECT_EQ(got, *e.value);
            continue;
        }
        // A list or nothing: either way a single-value lookup finds nothing.
        EXPECT_EQ(found, UciStatus::NotFound);
        const UciSection *sec =
            parsed.extended ? pkg.findTypedSection(parsed.type, parsed.index) : pkg.findSection(parsed.section);
        const UciOption *opt = sec != nullptr ? sec->findOption(parsed.option) : nullptr;
        if (e.absent)
        {
            EXPECT_EQ(opt, nullptr);
        }
        else
        {
            ASSERT_NE(opt, nullptr);
            EXPECT_TRUE(opt->isList);
            EXPECT_EQ(opt->items, e.list);
            EXPECT_EQ(sec->getValue(parsed.option), nullptr);
        }
    }
}
} // namespace

TEST(UciSyntax, EveryBackendReadsTheTableAlike)
{
    int n = 0;
    for (const Case &c : kCases)
    {
        std::string package = "case" + std::to_string(n++);
        testsupport::writeFile(configDir() + "/" + package, c.file);
        for (const Backend &b : backends())
        {
            checkCase(c, b, package);
        }
    }
}

TEST(UciSyntax, SectionsComeInFileOrderWithNamesAndTypes)
{
    testsupport::writeFile(configDir() + "/order",
                           "config light 'ble_5'\nconfig ble\nconfig switch 'ble_9'\nconfig ble\n");
    for (const Backend &b : backends())
    {
        SCOPED_TRACE(b.name);
        UciPackage pkg;
        ASSERT_EQ(b.load(configDir(), "order", &pkg, nullptr), UciStatus::Ok);
        ASSERT_EQ(pkg.sections.size(), 4u);
        EXPECT_EQ(pkg.sections[0].name, "ble_5");
        EXPECT_EQ(pkg.sections[0].type, "light");
        EXPECT_FALSE(pkg.sections[0].anonymous);
        EXPECT_TRUE(pkg.sections[1].anonymous);
        EXPECT_EQ(pkg.sections[1].type, "ble");
        EXPECT_EQ(pkg.sections[2].name, "ble_9");
        EXPECT_TRUE(pkg.sections[3].anonymous);
        // Generated names are unique, so a lookup by name never hits the wrong section.
        EXPECT_NE(pkg.sections[1].name, pkg.sections[3].name);
    }
}

TEST(UciLookup, ExtendedPathsThroughTheActiveBackend)
{
    testsupport::writeFile(configDir() + "/ble_network", "config ble\n\toption key 'k-e-y'\n\tlist many a\n");
    struct Row
    {
        const char *path;
        UciStatus status;
        const char *value;
    } rows[] = {
        {"ble_network.@ble[0].key", UciStatus::Ok, "k-e-y"},
        {"ble_network.@ble[1].key", UciStatus::NotFound, nullptr},
        {"ble_network.@ble[0].many", UciStatus::NotFound, nullptr}, // a list is no single value
        {"ble_network.@ble[0].none", UciStatus::NotFound, nullptr},
        {"no_such_package.@ble[0].key", UciStatus::NotFound, nullptr},
        {"ble_network.@ble[x].key", UciStatus::Invalid, nullptr},
        {"ble_network.@ble[0]x.key", UciStatus::Invalid, nullptr},
        {"ble_network.@ble[0]", UciStatus::Invalid, nullptr},
        {"ble_network.a.b.c", UciStatus::Invalid, nullptr},
        {"bad/pkg.@ble[0].key", UciStatus::Invalid, nullptr},
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.path);
        std::string got = "untouched";
        EXPECT_EQ(ble_uciLookupOption(configDir(), r.path, &got), r.status);
        EXPECT_EQ(got, r.value != nullptr ? r.value : "untouched");
#ifdef BLEMESHD_HAVE_LIBUCI
        std::string host = "untouched";
        EXPECT_EQ(ble_uciHostLookupOption(configDir(), r.path, &host), r.status);
        EXPECT_EQ(host, got);
#endif
    }
}

TEST(UciLoad, MissingFileAndBadPackageName)
{
    UciPackage pkg;
    EXPECT_EQ(ble_uciLoad(configDir(), "absent", &pkg), UciStatus::NotFound);
    EXPECT_EQ(ble_uciLoad(configDir(), "../etc", &pkg), UciStatus::Invalid);
    EXPECT_STREQ(ble_uciStatusText(UciStatus::NotFound), "Entry not found");
}

TEST(UciLoad, OnlyARegularFileIsAPackage)
{
    const std::string dir = configDir();
    testsupport::writeFile(dir + "/real", "config dev d\n option a 1\n");
    for (const char *name : {"fifo", "link", "link_to_fifo"})
    {
        unlink((dir + "/" + name).c_str());
    }
    rmdir((dir + "/subdir").c_str());
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/subdir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink("fifo", (dir + "/link_to_fifo").c_str()), 0);
    struct Row
    {
        const char *package;
        UciStatus status;
    } rows[] = {
        {"fifo", UciStatus::NotFound},
        {"subdir", UciStatus::NotFound},
        {"link_to_fifo", UciStatus::NotFound},
        {"link", UciStatus::Ok},
    };
    for (const Backend &b : backends())
    {
        for (const Row &r : rows)
        {
            SCOPED_TRACE(std::string(r.package) + " [" + b.name + "]");
            // Run aside, so that a reader stuck on the FIFO fails the test instead of hanging it;
            // a writer opening and closing the FIFO then lets it go.
            auto result = std::async(std::launch::async, [&] {
                UciPackage pkg;
                return b.load(dir, r.package, &pkg, nullptr);
            });
            if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            {
                ADD_FAILURE() << "load blocked";
                int w = open((dir + "/fifo").c_str(), O_WRONLY | O_CLOEXEC);
                if (w >= 0)
                {
                    close(w);
                }
            }
            EXPECT_EQ(result.get(), r.status);
        }
    }
}

#ifdef BLEMESHD_HAVE_LIBUCI
namespace
{
// A saved change in the machine's own "/tmp/.uci", which a fresh libuci context reads by
// default. Our own reader never looks there, so only a build with libuci writes outside the
// sandbox, and it takes the file (and the folder, when it made it) away again.
class MachineSavedChange
{
public:
    MachineSavedChange(const std::string &package, const std::string &change) : file_(std::string(kDir) + "/" + package)
    {
        madeDir_ = mkdir(kDir, 0700) == 0;
        FILE *f = fopen(file_.c_str(), "we");
        bool wrote = f != nullptr && fputs(change.c_str(), f) >= 0;
        wrote = f != nullptr && fclose(f) == 0 && wrote;
        if (!wrote)
        {
            GTEST_LOG_(INFO) << "the machine's " << kDir << " is not writable; only the sandbox's is tried";
        }
    }
    ~MachineSavedChange()
    {
        unlink(file_.c_str());
        if (madeDir_)
        {
            rmdir(kDir);
        }
    }

private:
    static constexpr const char *kDir = "/tmp/.uci";
    std::string file_;
    bool madeDir_ = false;
};
} // namespace
#endif

// Saved changes and runtime overrides: in a sandbox the committed file under the root is all
// either backend reads, whatever else the sandbox or the machine holds.
TEST(UciLoad, SandboxReadsOnlyTheCommittedFile)
{
    const std::string package = "saved" + std::to_string(getpid());
    testsupport::writeFile(configDir() + "/" + package, "config dev d\n\toption a committed\n");
    const std::string change = package + ".d.a='changed'\n" + package + ".d.extra='added'\n";
    testsupport::writeFile(ble_platformPath("/tmp/.uci") + "/" + package, change);
    testsupport::writeFile(ble_platformPath("/var/run/uci") + "/" + package, "config dev d\n\toption a override\n");
#ifdef BLEMESHD_HAVE_LIBUCI
    MachineSavedChange machine(package, change);
#endif
    for (const Backend &b : backends())
    {
        SCOPED_TRACE(b.name);
        UciPackage pkg;
        ASSERT_EQ(b.load(configDir(), package, &pkg, nullptr), UciStatus::Ok);
        ASSERT_EQ(pkg.sections.size(), 1u);
        const std::string *a = pkg.sections[0].getValue("a");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(*a, "committed");
        EXPECT_EQ(pkg.sections[0].findOption("extra"), nullptr);
    }
    std::string got;
    EXPECT_EQ(ble_uciLookupOption(configDir(), package + ".d.a", &got), UciStatus::Ok);
    EXPECT_EQ(got, "committed");
    EXPECT_EQ(ble_uciLookupOption(configDir(), package + ".d.extra", &got), UciStatus::NotFound);
}
