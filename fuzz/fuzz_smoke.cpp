// The standalone driver of fuzz_smoke.h.
#include "fuzz_smoke.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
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
                if (c == 'x' && i + 2 < close && hexDigit(line[i + 1]) >= 0 && hexDigit(line[i + 2]) >= 0)
                {
                    c = static_cast<char>(hexDigit(line[i + 1]) * 16 + hexDigit(line[i + 2]));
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
        switch (rng.below(tokens.empty() ? 6 : 8))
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
    Rng rng;
    for (int i = 0; i < generated; ++i)
    {
        Bytes input = mutate(seeds[rng.below(static_cast<uint32_t>(seeds.size()))], tokens, rng);
        target(input.data(), input.size());
    }
}
