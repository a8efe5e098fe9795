// The standalone driver of fuzz_smoke.h.
#include "fuzz_smoke.h"

#include "platform/hex.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
constexpr int kGeneratedInputs = 100000;

std::string sourceDir()
{
    const char *source = getenv("BLEMESHD_SOURCE_DIR");
    return source != nullptr ? source : ".";
}

// libFuzzer's dictionary lines: an optional name, '=', then a quoted token with \\, \" and
// \xNN escapes. Comments and blank lines are skipped.
std::vector<Bytes> dictionary(const std::string &name)
{
    std::vector<Bytes> out;
    std::ifstream in(sourceDir() + "/fuzz/" + name + ".dict");
    std::string line;
    while (std::getline(in, line))
    {
        size_t open = line.find('"');
        size_t close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open)
        {
            continue;
        }
        Bytes token;
        for (size_t i = open + 1; i < close; ++i)
        {
            char c = line[i];
            if (c == '\\' && i + 1 < close)
            {
                c = line[++i];
                if (c == 'x' && i + 2 < close && ble_hexDigit(line[i + 1]) >= 0 && ble_hexDigit(line[i + 2]) >= 0)
                {
                    c = static_cast<char>(ble_hexDigit(line[i + 1]) * 16 + ble_hexDigit(line[i + 2]));
                    i += 2;
                }
            }
            token.push_back(static_cast<uint8_t>(c));
        }
        out.push_back(std::move(token));
    }
    return out;
}

std::vector<Bytes> corpus(const std::string &name)
{
    std::string dir = sourceDir() + "/fuzz/corpus/" + name;
    std::vector<Bytes> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
    {
        return out;
    }
    while (dirent *e = readdir(d))
    {
        if (e->d_name[0] == '.')
        {
            continue;
        }
        std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(d);
    return out;
}

// What a number field may hold beyond what the daemon expects: the edges of int, unsigned,
// 64-bit and double, the values that conversions saturate or truncate, and the signs and
// fractions of zero and one.
const char *const kExtremeNumbers[] = {
    "0",
    "-0",
    "-0.0",
    "1",
    "-1",
    "0.5",
    "-0.5",
    "1.5",
    "99.99",
    "100.5",
    "65535",
    "65536",
    "9000000",
    "2147483647",
    "-2147483647",
    "2147483648",
    "-2147483648",
    "-2147483649",
    "4294967295",
    "4294967296",
    "9007199254740992",
    "-9007199254740993",
    "9223372036854775807",
    "-9223372036854775809",
    "18446744073709551616",
    "1e308",
    "-1e308",
    "1e400",
    "1e-308",
    "NaN",
    "Infinity",
    "-Infinity",
};
constexpr size_t kExtremeCount = sizeof kExtremeNumbers / sizeof kExtremeNumbers[0];

struct Span
{
    size_t at;
    size_t length;
};

// The JSON numbers in the input: a run of number characters right after ':', '[' or ',' (blanks
// between allowed), so digits inside texts such as "ble_32770" are left alone. Works on a
// binary record too, on the JSON of its payload.
std::vector<Span> numberSpans(const Bytes &b)
{
    std::vector<Span> out;
    char before = 0;
    for (size_t i = 0; i < b.size(); ++i)
    {
        char c = static_cast<char>(b[i]);
        bool starts = (c == '-' || (c >= '0' && c <= '9')) && (before == ':' || before == '[' || before == ',');
        if (starts)
        {
            size_t end = i + 1;
            while (end < b.size() && strchr("0123456789.eE+-", static_cast<char>(b[end])) != nullptr && b[end] != 0)
            {
                ++end;
            }
            out.push_back({i, end - i});
            i = end - 1;
            before = 0;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        {
            before = c;
        }
    }
    return out;
}

Bytes withNumber(const Bytes &b, const Span &span, const char *number)
{
    Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(span.at));
    out.insert(out.end(), number, number + strlen(number));
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(span.at + span.length), b.end());
    return out;
}

// xorshift: the same inputs on every run, so a failure reproduces.
struct Rng
{
    uint64_t s = 0x9E3779B97F4A7C15ull;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s);
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
};

Bytes mutate(const Bytes &seed, const std::vector<Bytes> &tokens, Rng &rng)
{
    Bytes b = seed;
    const uint32_t edits = 1 + rng.below(6);
    for (uint32_t i = 0; i < edits; ++i)
    {
        uint32_t kind = rng.below(tokens.empty() ? 7 : 9);
        if (kind == 6) // one number of the input becomes an extreme one
        {
            std::vector<Span> spans = numberSpans(b);
            if (!spans.empty())
            {
                b = withNumber(b, spans[rng.below(static_cast<uint32_t>(spans.size()))],
                               kExtremeNumbers[rng.below(kExtremeCount)]);
            }
            continue;
        }
        switch (kind > 6 ? kind - 1 : kind)
        {
        case 0: // flip a byte
            if (!b.empty())
            {
                b[rng.below(static_cast<uint32_t>(b.size()))] ^= static_cast<uint8_t>(1 + rng.below(255));
            }
            break;
        case 1: // set a byte to an edge value
            if (!b.empty())
            {
                static const uint8_t edges[] = {0x00, 0x01, 0x07, 0x08, 0x7F, 0x80, 0xFE, 0xFF};
                b[rng.below(static_cast<uint32_t>(b.size()))] = edges[rng.below(8)];
            }
            break;
        case 2: // cut the tail
            b.resize(rng.below(static_cast<uint32_t>(b.size()) + 1));
            break;
        case 3: // grow with random bytes
            for (uint32_t k = rng.below(24); k > 0; --k)
            {
                b.push_back(static_cast<uint8_t>(rng.next()));
            }
            break;
        case 4: // drop a byte from the middle
            if (!b.empty())
            {
                b.erase(b.begin() + rng.below(static_cast<uint32_t>(b.size())));
            }
            break;
        case 5: // all random
            b.resize(rng.below(64));
            for (auto &x : b)
            {
                x = static_cast<uint8_t>(rng.next());
            }
            break;
        default: // splice in a token of the format
        {
            const Bytes &t = tokens[rng.below(static_cast<uint32_t>(tokens.size()))];
            b.insert(b.begin() + rng.below(static_cast<uint32_t>(b.size()) + 1), t.begin(), t.end());
            break;
        }
        }
    }
    return b;
}

// The targets print what a real gateway would make them print; keep it off the test log.
class QuietStdout
{
public:
    QuietStdout()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

} // namespace

void fuzzsmoke::run(const char *name, int (*target)(const uint8_t *, size_t))
{
    run(name, target, kGeneratedInputs);
}

void fuzzsmoke::run(const char *name, int (*target)(const uint8_t *, size_t), int generated)
{
    std::vector<Bytes> seeds = corpus(name);
    std::vector<Bytes> tokens = dictionary(name);
    ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << name;
    QuietStdout quiet;
    for (const Bytes &seed : seeds)
    {
        target(seed.data(), seed.size());
    }
    // Every number of every seed, one at a time, takes each extreme value.
    for (const Bytes &seed : seeds)
    {
        for (const Span &span : numberSpans(seed))
        {
            for (const char *number : kExtremeNumbers)
            {
                Bytes input = withNumber(seed, span, number);
                target(input.data(), input.size());
            }
        }
    }
    Rng rng;
    for (int i = 0; i < generated; ++i)
    {
        Bytes input = mutate(seeds[rng.below(static_cast<uint32_t>(seeds.size()))], tokens, rng);
        target(input.data(), input.size());
    }
}
