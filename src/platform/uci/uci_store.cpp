// Picks the backend the build found, and keeps the last parse of each package for
// ble_uciLoadShared.
#include "platform/uci/uci_host.h"
#ifdef BLEMESHD_HAVE_LIBUCI
#include "platform/uci/uci_libuci.h"
#endif

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

UciStatus ble_uciLoad(const std::string &configDir, std::string_view package, UciPackage *out, std::string *detail)
{
#ifdef BLEMESHD_HAVE_LIBUCI
    return ble_uciLibLoad(configDir, package, out, detail);
#else
    return ble_uciHostLoad(configDir, package, out, detail);
#endif
}

UciStatus ble_uciLookupOption(const std::string &configDir, std::string_view path, std::string *value)
{
#ifdef BLEMESHD_HAVE_LIBUCI
    return ble_uciLibLookupOption(configDir, path, value);
#else
    return ble_uciHostLookupOption(configDir, path, value);
#endif
}

namespace
{
// The package file and, under libuci, the files of its saved changes and runtime override.
constexpr size_t kMaxWatched = 3;
// Longer paths are not watched: such a package is simply parsed at every call.
constexpr size_t kWatchedPathSize = 512;
// Coarsest clock of a file system the configuration may live on (whole seconds on some flash
// file systems). A change within this time of a parse may carry the same times as the parsed
// content, so such a parse is not trusted until the time has passed.
// Kept in microseconds in 32 bits (up to 35 minutes): a 32-bit MIPS has no 8-byte atomics of its
// own, and the package does not ship libatomic.
constexpr long long kMaxFileClockUs = INT32_MAX;
std::atomic<int32_t> fileClockUs{1000000};

long long nanos(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct FileStamp
{
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0; // ns
    long long changed = 0;  // ns

    bool operator==(const FileStamp &o) const
    {
        return present == o.present && device == o.device && inode == o.inode && size == o.size &&
               modified == o.modified && changed == o.changed;
    }
};

FileStamp stampOf(const char *path)
{
    FileStamp stamp;
    struct stat st;
    if (stat(path, &st) != 0)
    {
        return stamp;
    }
    stamp.present = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = nanos(st.st_mtim);
    stamp.changed = nanos(st.st_ctim);
    return stamp;
}

struct Stamps
{
    size_t count = 0;
    FileStamp files[kMaxWatched];

    bool operator==(const Stamps &o) const
    {
        if (count != o.count)
        {
            return false;
        }
        for (size_t i = 0; i < count; ++i)
        {
            if (!(files[i] == o.files[i]))
            {
                return false;
            }
        }
        return true;
    }
    // No file was changed (nor set to a time) within the file clock of readAt.
    bool settledBy(long long readAt) const
    {
        const long long clock = 1000LL * fileClockUs.load();
        for (size_t i = 0; i < count; ++i)
        {
            const FileStamp &f = files[i];
            if (f.present && (f.changed + clock > readAt || f.modified + clock > readAt))
            {
                return false;
            }
        }
        return true;
    }
};

// Fills the stamps of every file a load of package reads; false when a path does not fit.
bool stampFiles(const std::string &configDir, std::string_view package, Stamps *out)
{
    char path[kWatchedPathSize];
    auto stampOne = [&](const char *dir)
    {
        int n = snprintf(path, sizeof path, "%s/%.*s", dir, static_cast<int>(package.size()), package.data());
        if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        {
            return false;
        }
        out->files[out->count++] = stampOf(path);
        return true;
    };
    out->count = 0;
    if (!stampOne(configDir.c_str()))
    {
        return false;
    }
#ifdef BLEMESHD_HAVE_LIBUCI
    const char *dirs[kMaxWatched - 1];
    size_t n = ble_uciLibDeltaDirs(dirs, kMaxWatched - 1);
    for (size_t i = 0; i < n; ++i)
    {
        if (!stampOne(dirs[i]))
        {
            return false;
        }
    }
#endif
    return true;
}

struct CachedPackage
{
    std::string configDir;
    std::string package;
    Stamps stamps;
    bool settled = false;
    std::shared_ptr<const UciPackage> parsed;
};

// A leaf lock: taken with any of the daemon's locks held, and nothing is taken under it.
std::mutex cacheLock;
// One entry per package read; guarded by cacheLock. Never destroyed: a thread may read the
// configuration while exit() runs the static destructors.
std::vector<CachedPackage> &cachedPackages()
{
    static auto *const packages = new std::vector<CachedPackage>();
    return *packages;
}

CachedPackage *findCached(const std::string &configDir, std::string_view package)
{
    for (CachedPackage &c : cachedPackages())
    {
        if (c.package == package && c.configDir == configDir)
        {
            return &c;
        }
    }
    return nullptr;
}
} // namespace

void ble_uciSetFileClockResolution(long long nanoseconds)
{
    // Rounded up: a coarser clock only means that a parse is trusted a little later.
    const long long us = nanoseconds <= 0 ? 0 : (nanoseconds - 1) / 1000 + 1;
    fileClockUs.store(static_cast<int32_t>(us < kMaxFileClockUs ? us : kMaxFileClockUs));
}

UciStatus ble_uciLoadShared(const std::string &configDir, std::string_view package,
                            std::shared_ptr<const UciPackage> *out, std::string *detail)
{
    if (out == nullptr)
    {
        return UciStatus::Invalid;
    }
    Stamps stamps;
    const bool watched = ble_uciValidPackage(package) && stampFiles(configDir, package, &stamps);
    if (watched && stamps.files[0].present)
    {
        std::lock_guard<std::mutex> lock(cacheLock);
        const CachedPackage *hit = findCached(configDir, package);
        if (hit != nullptr && hit->settled && hit->stamps == stamps)
        {
            *out = hit->parsed;
            return UciStatus::Ok;
        }
    }
    // Read after the files were stamped: the parse is never older than its stamps, so a change
    // that slips in between only costs one more parse.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long readAt = nanos(now);
    auto parsed = std::make_shared<UciPackage>();
    UciStatus status = ble_uciLoad(configDir, package, parsed.get(), detail);
    if (!watched)
    {
        if (status == UciStatus::Ok)
        {
            *out = std::move(parsed);
        }
        return status;
    }
    std::lock_guard<std::mutex> lock(cacheLock);
    CachedPackage *entry = findCached(configDir, package);
    if (status != UciStatus::Ok)
    {
        if (entry != nullptr)
        {
            entry->parsed.reset(); // a failed load is not kept; the stale parse goes too
            entry->settled = false;
        }
        return status;
    }
    if (entry == nullptr)
    {
        cachedPackages().push_back(CachedPackage{configDir, std::string(package), {}, false, nullptr});
        entry = &cachedPackages().back();
    }
    entry->stamps = stamps;
    entry->settled = stamps.settledBy(readAt);
    entry->parsed = parsed;
    *out = std::move(parsed);
    return UciStatus::Ok;
}
