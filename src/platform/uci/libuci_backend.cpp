// libuci behind our surface. libuci is not thread-safe even with a context per call (its
// parser keeps state in strtok and static buffers, and its error printer appends to a static
// buffer), while the worker and the polling thread read the configuration at the same time:
// every libuci call of the process runs under one mutex.
#include "platform/uci/uci_host.h"
#include "platform/uci/uci_libuci.h"

#include "platform/paths.h"

#include <uci.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace
{
// Saved but uncommitted changes (libuci's deltas) and the runtime override directory are
// platform paths as well; a sandbox must not pick up the host's.
constexpr const char *kUciSaveDir = "/tmp/.uci";
#ifdef BLEMESHD_HAVE_UCI_CONF2DIR
constexpr const char *kUciConf2Dir = "/var/run/uci";
#endif

std::mutex &uciLock()
{
    static std::mutex lock;
    return lock;
}

struct UciContextDeleter
{
    void operator()(uci_context *ctx) const
    {
#ifdef BLEMESHD_HAVE_UCI_CONF2DIR
        // uci_free_context forgets a conf2dir set by hand; hand it back first.
        uci_set_conf2dir(ctx, nullptr);
#endif
        uci_free_context(ctx);
    }
};
using UciContext = std::unique_ptr<uci_context, UciContextDeleter>;

UciStatus statusFromError(int err)
{
    switch (err)
    {
    case UCI_OK:
        return UciStatus::Ok;
    case UCI_ERR_MEM:
        return UciStatus::NoContext;
    case UCI_ERR_NOTFOUND:
        return UciStatus::NotFound;
    case UCI_ERR_PARSE:
        return UciStatus::ParseError;
    case UCI_ERR_IO:
        return UciStatus::IoError;
    default:
        return UciStatus::Invalid;
    }
}

// A fresh context reading configDir; caller holds uciLock().
UciContext openContext(const std::string &configDir)
{
    UciContext ctx(uci_alloc_context());
    if (!ctx)
    {
        return ctx;
    }
    uci_set_confdir(ctx.get(), configDir.c_str());
    if (!ble_sandboxRoot().empty())
    {
        uci_set_savedir(ctx.get(), ble_platformPath(kUciSaveDir).c_str());
#ifdef BLEMESHD_HAVE_UCI_CONF2DIR
        uci_set_conf2dir(ctx.get(), ble_platformPath(kUciConf2Dir).c_str());
#endif
    }
    return ctx;
}

std::string errorText(uci_context *ctx)
{
    char *text = nullptr;
    uci_get_errorstr(ctx, &text, nullptr);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

UciPackage copyPackage(uci_package *p)
{
    UciPackage pkg;
    pkg.name = p->e.name;
    uci_element *se = nullptr;
    uci_foreach_element(&p->sections, se)
    {
        uci_section *s = uci_to_section(se);
        UciSection sec;
        sec.name = se->name != nullptr ? se->name : "";
        sec.type = s->type != nullptr ? s->type : "";
        sec.anonymous = s->anonymous;
        uci_element *oe = nullptr;
        uci_foreach_element(&s->options, oe)
        {
            uci_option *o = uci_to_option(oe);
            UciOption opt;
            opt.name = oe->name;
            if (o->type == UCI_TYPE_LIST)
            {
                opt.isList = true;
                uci_element *ie = nullptr;
                uci_foreach_element(&o->v.list, ie)
                {
                    opt.items.emplace_back(ie->name != nullptr ? ie->name : "");
                }
            }
            else if (o->type == UCI_TYPE_STRING)
            {
                opt.value = o->v.string != nullptr ? o->v.string : "";
            }
            else
            {
                continue;
            }
            sec.options.push_back(std::move(opt));
        }
        pkg.sections.push_back(std::move(sec));
    }
    return pkg;
}
} // namespace

UciStatus ble_uciLibLoad(const std::string &configDir, std::string_view package, UciPackage *out, std::string *detail)
{
    if (out == nullptr || !ble_uciValidPackage(package))
    {
        return UciStatus::Invalid;
    }
    std::string name(package);
    std::lock_guard<std::mutex> guard(uciLock());
    UciContext ctx = openContext(configDir);
    if (!ctx)
    {
        return UciStatus::NoContext;
    }
    uci_package *p = nullptr;
    int err = uci_load(ctx.get(), name.c_str(), &p);
    if (err != UCI_OK || p == nullptr)
    {
        if (detail != nullptr)
        {
            *detail = errorText(ctx.get());
        }
        return err != UCI_OK ? statusFromError(err) : UciStatus::NotFound;
    }
    *out = copyPackage(p);
    uci_unload(ctx.get(), p);
    return UciStatus::Ok;
}

UciStatus ble_uciLibLookupOption(const std::string &configDir, std::string_view path, std::string *value)
{
    // Refuse what libuci would only half-parse (no option part), so both backends agree.
    UciPath parsed;
    UciStatus status = ble_uciParsePath(path, &parsed);
    if (status != UciStatus::Ok)
    {
        return status;
    }
    std::string text(path);
    std::lock_guard<std::mutex> guard(uciLock());
    UciContext ctx = openContext(configDir);
    if (!ctx)
    {
        return UciStatus::NoContext;
    }
    uci_ptr ptr{};
    int err = uci_lookup_ptr(ctx.get(), &ptr, &text[0], true);
    if (err != UCI_OK)
    {
        return statusFromError(err);
    }
    if ((ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) == 0 || ptr.o == nullptr || ptr.o->type != UCI_TYPE_STRING)
    {
        return UciStatus::NotFound;
    }
    if (value != nullptr)
    {
        *value = ptr.o->v.string != nullptr ? ptr.o->v.string : "";
    }
    return UciStatus::Ok;
}
