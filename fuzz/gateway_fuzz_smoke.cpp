// The gateway fuzz targets without libFuzzer: the seed corpus, then generated inputs mutated
// from it, so every build (the sanitizer builds above all) runs them. A sanitizer report ends
// the process and fails the test.
#include "gateway_targets.h"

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

std::vector<Bytes> corpus(const std::string &name)
{
    const char *source = getenv("BLEMESHD_SOURCE_DIR");
    std::string dir = std::string(source != nullptr ? source : ".") + "/fuzz/corpus/" + name;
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

Bytes mutate(const Bytes &seed, Rng &rng)
{
    Bytes b = seed;
    const uint32_t edits = 1 + rng.below(6);
    for (uint32_t i = 0; i < edits; ++i)
    {
        switch (rng.below(6))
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
        default: // all random
            b.resize(rng.below(64));
            for (auto &x : b)
            {
                x = static_cast<uint8_t>(rng.next());
            }
            break;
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

void run(const char *name, int (*target)(const uint8_t *, size_t))
{
    std::vector<Bytes> seeds = corpus(name);
    ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << name;
    QuietStdout quiet;
    for (const Bytes &seed : seeds)
    {
        target(seed.data(), seed.size());
    }
    Rng rng;
    for (int i = 0; i < kGeneratedInputs; ++i)
    {
        Bytes input = mutate(seeds[rng.below(static_cast<uint32_t>(seeds.size()))], rng);
        target(input.data(), input.size());
    }
}
} // namespace

TEST(GatewayFuzzSmoke, FrameDispatcher)
{
    run("gateway_frame", gatewayFuzzFrame);
}

TEST(GatewayFuzzSmoke, ModelDecoder)
{
    run("gateway_model", gatewayFuzzModel);
}
