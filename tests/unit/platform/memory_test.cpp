#include "platform/memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// A released range reads as zeros at once and again after it is written; the bytes around it
// keep their values; the whole pages inside it leave memory (the point of releasing rather
// than clearing), whatever the range's alignment.
TEST(Memory, ZeroAndReleaseClearsTheRangeAndHandsItsWholePagesBack)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = 16;
    const struct
    {
        const char *name;
        size_t offset;
        size_t length;
    } cases[] = {
        {"unaligned at both ends", 100, pages * page - 300},
        {"page aligned", page, 4 * page},
        {"within one page", 10, 50},
        {"empty", 77, 0},
    };
    for (const auto &c : cases)
    {
        void *mapped = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED) << c.name;
        auto *bytes = static_cast<unsigned char *>(mapped);
        memset(bytes, 0xAB, pages * page);

        ble_memoryZeroAndRelease(bytes + c.offset, c.length);

        // Residency first: reading a released page maps it again (as the zero page).
        std::vector<unsigned char> resident(pages);
        ASSERT_EQ(mincore(mapped, pages * page, resident.data()), 0) << c.name;
        for (size_t p = 0; p < pages; ++p)
        {
            const bool whole = p * page >= c.offset && (p + 1) * page <= c.offset + c.length;
            if (whole)
            {
                EXPECT_EQ(resident[p] & 1, 0) << c.name << " page " << p << " still resident";
            }
        }
        for (size_t i = 0; i < pages * page; ++i)
        {
            const bool inside = i >= c.offset && i < c.offset + c.length;
            ASSERT_EQ(bytes[i], inside ? 0 : 0xAB) << c.name << " at byte " << i;
        }
        memset(bytes + c.offset, 0x5A, c.length);
        EXPECT_TRUE(c.length == 0 || bytes[c.offset + c.length - 1] == 0x5A) << c.name;
        munmap(mapped, pages * page);
    }
}

#if defined(__GLIBC__) && !defined(__UCLIBC__)
namespace
{
long rssAnonKb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key)
    {
        long kb = 0;
        if (key == "RssAnon:" && status >> kb)
        {
            return kb;
        }
    }
    return -1;
}
} // namespace

// Two megabytes of small blocks freed below a block still in use stay with the process through
// a unit of work, where the next unit would only build them again, and go back to the system
// at the pause after it.
TEST(Memory, FreedHeapGoesBackAtThePauseAfterAUnitOfWork)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine, out of the C library's heap";
#endif
    std::vector<void *> blocks(4096);
    for (void *&b : blocks)
    {
        b = malloc(512);
        ASSERT_NE(b, nullptr);
        memset(b, 0x5A, 512);
    }
    void *above = malloc(512); // keeps the freed range from being the heap's top
    ASSERT_NE(above, nullptr);
    for (void *b : blocks)
    {
        free(b);
    }
    ble_memoryTrimAfter(0);
    const long beforePause = rssAnonKb();
    ASSERT_GT(beforePause, 0);
    EXPECT_TRUE(ble_memoryTrimDue());

    ble_memoryTrimIdle();
    EXPECT_LT(rssAnonKb(), beforePause - 1024);
    EXPECT_FALSE(ble_memoryTrimDue());
    free(above);
}
#endif
