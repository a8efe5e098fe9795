#include "uci_targets.h"

#include "platform/paths.h"
#include "platform/uci/uci_host.h"
#ifdef BLEMESHD_HAVE_LIBUCI
#include "platform/uci/uci_libuci.h"
#endif

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
constexpr const char *kPackage = "fuzz";

struct FileCloser
{
    void operator()(FILE *f) const { fclose(f); }
};

void require(bool holds, const char *what)
{
    if (!holds)
    {
        fprintf(stderr, "uci fuzz: %s\n", what);
        abort();
    }
}

// What the syntax allows a loaded package to hold.
void checkPackage(const UciPackage &pkg)
{
    require(pkg.name == kPackage, "package renamed");
    for (const UciSection &sec : pkg.sections)
    {
        require(ble_uciValidType(sec.type), "section type outside the type alphabet");
        require(sec.anonymous || ble_uciValidName(sec.name), "named section with an invalid name");
        std::set<std::string> seen;
        for (const UciOption &opt : sec.options)
        {
            require(ble_uciValidName(opt.name), "option with an invalid name");
            require(seen.insert(opt.name).second, "option given twice in one section");
            require(sec.findOption(opt.name) == &opt, "option not found by its name");
            if (opt.isList)
            {
                require(opt.value.empty() && sec.getValue(opt.name) == nullptr, "list read as a single value");
            }
            else
            {
                require(!opt.value.empty() && opt.items.empty(), "empty or mixed single value");
            }
        }
    }
}

#ifdef BLEMESHD_HAVE_LIBUCI
bool samePackage(const UciPackage &a, const UciPackage &b)
{
    if (a.sections.size() != b.sections.size())
    {
        return false;
    }
    for (size_t i = 0; i < a.sections.size(); ++i)
    {
        const UciSection &x = a.sections[i];
        const UciSection &y = b.sections[i];
        if (x.name != y.name || x.type != y.type || x.anonymous != y.anonymous || x.options.size() != y.options.size())
        {
            return false;
        }
        for (size_t k = 0; k < x.options.size(); ++k)
        {
            const UciOption &o = x.options[k];
            const UciOption &p = y.options[k];
            if (o.name != p.name || o.isList != p.isList || o.value != p.value || o.items != p.items)
            {
                return false;
            }
        }
    }
    return true;
}

// From "Parse error" on: libuci puts the name of the failed call in front.
std::string parseErrorText(const std::string &detail)
{
    size_t at = detail.find("Parse error");
    return at == std::string::npos ? detail : detail.substr(at);
}

// Lookups the way the daemon makes them, so that libuci's own path resolution is held against
// ours: by name, by type and index from either end, and by index alone, for the first sections.
void compareLookups(const std::string &dir, const UciPackage &pkg)
{
    std::vector<std::string> paths;
    const size_t count = std::min<size_t>(pkg.sections.size(), 2);
    for (size_t i = 0; i < count; ++i)
    {
        const UciSection &sec = pkg.sections[i];
        int ofType = 0;
        for (size_t k = 0; k < i; ++k)
        {
            ofType += pkg.sections[k].type == sec.type ? 1 : 0;
        }
        // The last option as well as the first: a list somewhere in the section is likely.
        for (const std::string &opt : {sec.options.empty() ? std::string("none") : sec.options.front().name,
                                       sec.options.empty() ? std::string("none") : sec.options.back().name})
        {
            std::string tail = "]." + opt;
            paths.push_back(std::string(kPackage) + "." + sec.name + "." + opt);
            paths.push_back(std::string(kPackage) + ".@" + sec.type + "[" + std::to_string(ofType) + tail);
            paths.push_back(std::string(kPackage) + ".@" + sec.type + "[-1" + tail);
            paths.push_back(std::string(kPackage) + ".@[" + std::to_string(i) + tail);
        }
    }
    for (const std::string &path : paths)
    {
        std::string hostValue;
        std::string libValue;
        UciStatus host = ble_uciHostLookupOption(dir, path, &hostValue);
        UciStatus lib = ble_uciLibLookupOption(dir, path, &libValue);
        if (host != lib || hostValue != libValue)
        {
            fprintf(stderr, "uci fuzz: lookup %s: host %s \"%s\", libuci %s \"%s\"\n", path.c_str(),
                    ble_uciStatusText(host), hostValue.c_str(), ble_uciStatusText(lib), libValue.c_str());
        }
        require(host == lib && hostValue == libValue, "backends look an option up differently");
    }
}

// The same bytes through libuci, from a file in the sandbox's configuration directory.
void compareWithLibuci(const uint8_t *data, size_t size, UciStatus status, const UciPackage &pkg,
                       const std::string &detail)
{
    const std::string dir = ble_platformPath(kUciConfigDir);
    const std::string path = dir + "/" + kPackage;
    {
        // A fresh file each time: rewriting one in place makes some file systems flush it to
        // disk on close, which would make the run wait on the disk.
        unlink(path.c_str());
        std::unique_ptr<FILE, FileCloser> out(fopen(path.c_str(), "wxe"));
        require(out != nullptr, "cannot write the package file");
        require(size == 0 || fwrite(data, 1, size, out.get()) == size, "cannot write the package file");
    }
    UciPackage lib;
    std::string libDetail;
    UciStatus libStatus = ble_uciLibLoad(dir, kPackage, &lib, &libDetail);
    if (libStatus != status)
    {
        fprintf(stderr, "uci fuzz: host %s (%s), libuci %s (%s)\n", ble_uciStatusText(status), detail.c_str(),
                ble_uciStatusText(libStatus), libDetail.c_str());
    }
    require(libStatus == status, "backends disagree on the outcome");
    if (status == UciStatus::Ok)
    {
        require(samePackage(pkg, lib), "backends read different packages");
        compareLookups(dir, pkg);
    }
    else if (status == UciStatus::ParseError)
    {
        if (parseErrorText(libDetail) != parseErrorText(detail))
        {
            fprintf(stderr, "uci fuzz: host \"%s\", libuci \"%s\"\n", detail.c_str(), libDetail.c_str());
        }
        require(parseErrorText(libDetail) == parseErrorText(detail), "backends word the parse error differently");
    }
}
#endif
} // namespace

int uciFuzzHostFile(const uint8_t *data, size_t size)
{
    // fmemopen wants a buffer of at least one byte; an empty file is an empty stream all the same.
    static char empty[1];
    std::unique_ptr<FILE, FileCloser> file(
        fmemopen(size != 0 ? const_cast<uint8_t *>(data) : reinterpret_cast<uint8_t *>(empty), size != 0 ? size : 1,
                 "r"));
    require(file != nullptr, "fmemopen failed");
    if (size == 0)
    {
        fgetc(file.get()); // step over the placeholder byte
    }
    UciPackage pkg;
    std::string detail;
    UciStatus status = ble_uciHostParse(file.get(), kPackage, &pkg, &detail);
    require(status == UciStatus::Ok || status == UciStatus::ParseError, "neither loaded nor refused");
    if (status == UciStatus::Ok)
    {
        checkPackage(pkg);
    }
    else
    {
        require(detail.rfind("Parse error (", 0) == 0, "parse error without its reason");
    }
#ifdef BLEMESHD_HAVE_LIBUCI
    compareWithLibuci(data, size, status, pkg, detail);
#endif
    return 0;
}
