#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib> // the C library's own identification macros come with any of its headers
#include <cstring>

// glibc only: uClibc declares __GLIBC__ too but has no arenas, and neither it nor musl
// promises mallopt's settings or malloc_trim. There, the bound on each request's JSON work is
// what keeps the heap small.
#if defined(__GLIBC__) && !defined(__UCLIBC__)
#define BLEMESHD_GLIBC_MALLOC 1
#include <malloc.h>
#endif

namespace
{
// Records and payload texts are 140 KB; a JSON document's own pieces are a few hundred bytes.
// Anything from this size on gets a mapping of its own. Setting it also stops glibc from
// raising the threshold after the first large free, which would put every later record
// inside the heap.
[[maybe_unused]] constexpr int kMmapThreshold = 64 * 1024;
[[maybe_unused]] constexpr int kTrimThreshold = 64 * 1024;
// Free heap kept between units of work: what an ordinary request builds and drops is well below
// it, so the heap it needs stays in place. JSON texts from this length on build enough objects
// that what they leave is worth giving back at once.
[[maybe_unused]] constexpr size_t kKeepFree = 256 * 1024;
[[maybe_unused]] constexpr size_t kLargeText = 16 * 1024;
} // namespace

void ble_memoryLimitArenas()
{
#ifdef BLEMESHD_GLIBC_MALLOC
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

#ifdef BLEMESHD_GLIBC_MALLOC
namespace
{
size_t freeHeapBytes()
{
#if __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33)
    return mallinfo2().fordblks;
#else
    return static_cast<size_t>(static_cast<unsigned int>(mallinfo().fordblks));
#endif
}

// Free heap seen at the last trim, or lower since. The allocator still counts free chunks
// whose pages a trim handed back, so what matters is how much was freed since, not the total.
// Relaxed atomics, as the counts below: the worker alone uses them, but a test may serve a
// request on its own thread too.
std::atomic<size_t> freeAfterTrim{0};
} // namespace
#endif

namespace
{
// Units of work since the heap was last looked at, and whether one of them was over a large
// text. Looking costs a walk of the allocator's free lists under its lock, and a trim costs the
// next unit the faults of building its objects again, so both wait for a pause; a run of units
// with no pause is looked at every kUnitsBetweenLooks, so its heap stays that of its largest
// unit.
constexpr unsigned kUnitsBetweenLooks = 64;
std::atomic<unsigned> unitsSinceLook{0};
std::atomic<bool> largeTextSinceLook{false};
} // namespace

void ble_memoryTrimAfter(size_t textBytes)
{
    if (textBytes >= kLargeText)
    {
        largeTextSinceLook.store(true, std::memory_order_relaxed);
    }
    if (unitsSinceLook.fetch_add(1, std::memory_order_relaxed) + 1 >= kUnitsBetweenLooks)
    {
        ble_memoryTrimIdle();
    }
}

bool ble_memoryTrimDue() { return unitsSinceLook.load(std::memory_order_relaxed) != 0; }

void ble_memoryTrimIdle()
{
#ifdef BLEMESHD_GLIBC_MALLOC
    const size_t freeNow = freeHeapBytes();
    size_t floor = freeAfterTrim.load(std::memory_order_relaxed);
    if (freeNow < floor)
    {
        floor = freeNow;
        freeAfterTrim.store(floor, std::memory_order_relaxed);
    }
    if (largeTextSinceLook.load(std::memory_order_relaxed) || freeNow - floor > kKeepFree)
    {
        malloc_trim(0);
        freeAfterTrim.store(freeHeapBytes(), std::memory_order_relaxed);
    }
#endif
    unitsSinceLook.store(0, std::memory_order_relaxed);
    largeTextSinceLook.store(false, std::memory_order_relaxed);
}

void ble_memoryZeroAndRelease(void *p, size_t n)
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    const uintptr_t page = pageSize > 0 ? static_cast<uintptr_t>(pageSize) : 4096;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end = begin + n;
    const uintptr_t firstWhole = (begin + page - 1) & ~(page - 1);
    const uintptr_t lastWhole = end & ~(page - 1);
    if (firstWhole >= lastWhole)
    {
        memset(p, 0, n);
        return;
    }
    memset(p, 0, firstWhole - begin);
    memset(reinterpret_cast<void *>(lastWhole), 0, end - lastWhole);
    void *whole = reinterpret_cast<void *>(firstWhole);
    if (madvise(whole, lastWhole - firstWhole, MADV_DONTNEED) != 0)
    {
        memset(whole, 0, lastWhole - firstWhole);
    }
}
