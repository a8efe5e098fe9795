// libuci behind our surface. libuci is not thread-safe even with a context per call (its
// parser keeps state in strtok and static buffers, and its error printer appends to a static
// buffer), while the worker and the polling thread read the configuration at the same time:
// every libuci call of the process runs under one mutex.
#include "platform/uci/uci_host.h"
#include "platform/uci/uci_libuci.h"

#include "platform/paths.h"

#include <uci.h>

#include <cstdlib>
#include <mutex>

namespace
{
// Saved but uncommitted changes (libuci's deltas) live under the save directory.
constexpr const char *kUciSaveDir = "/tmp/.uci";
#ifdef BLEMESHD_HAVE_UCI_CONF2DIR
// Runtime overrides, consulted only outside a sandbox (the sandboxed context clears it).
constexpr const char *kUciConf2Dir = "/var/run/uci";
#endif

std::mutex &uciLock()
{
    static std::mutex lock;
    return lock;
}

// A libuci context for one call. In a sandbox the daemon reads the committed files under the
// root's configuration directory and nothing else, as our own reader does: a fresh context
// lists the machine's "/tmp/.uci" on its delta path (setting a save directory only adds the
// sandbox's behind it) and looks in "/var/run/uci" for runtime overrides. So the save
// directory goes into the sandbox, the override directory is cleared, and the delta path is
// parked empty for the context's life; libuci gets it back before it frees the context, so its
// own entries are freed by its own code.
class UciContext
{
public:
    UciContext() : ctx_(uci_alloc_context()) {}
    ~UciContext()
    {
        if (ctx_ == nullptr)
        {
            return;
        }
        if (parked_)
        {
            ctx_->delta_path = parkedPath_;
            parkedPath_.next->prev = &ctx_->delta_path;
            parkedPath_.prev->next = &ctx_->delta_path;
        }
#ifdef BLEMESHD_HAVE_UCI_CONF2DIR
        // uci_free_context forgets a conf2dir set by hand; hand it back first.
        uci_set_conf2dir(ctx_, nullptr);
#endif
        uci_free_context(ctx_);
    }
    UciContext(const UciContext &) = delete;
    UciContext &operator=(const UciContext &) = delete;

    uci_context *get() const { return ctx_; }

    // Points the context at configDir; false when libuci could not take it.
    bool configure(const std::string &configDir)
    {
        if (uci_set_confdir(ctx_, configDir.c_str()) != UCI_OK)
        {
            return false;
        }
        if (ble_sandboxRoot().empty())
        {
            return true;
        }
        if (uci_set_savedir(ctx_, ble_platformPath(kUciSaveDir).c_str()) != UCI_OK)
        {
            return false;
        }
#ifdef BLEMESHD_HAVE_UCI_CONF2DIR
        uci_set_conf2dir(ctx_, nullptr);
#endif
        uci_list &path = ctx_->delta_path;
        if (path.next != &path)
        {
            parkedPath_ = path;
            path.next = &path;
            path.prev = &path;
            parked_ = true;
        }
        return true;
    }

private:
    uci_context *ctx_;
    uci_list parkedPath_{};
    bool parked_ = false;
};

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

size_t ble_uciLibDeltaDirs(const char **dirs, size_t capacity)
{
    // The save directory is read whatever the delta path holds; outside a sandbox the delta
    // path is the same directory. The sandbox root is fixed for the process's life, and the
    // text is never destroyed: a thread may read the configuration while exit() runs.
    static const std::string *const saveDir = new std::string(ble_platformPath(kUciSaveDir));
    size_t n = 0;
    if (n < capacity)
    {
        dirs[n++] = saveDir->c_str();
    }
#ifdef BLEMESHD_HAVE_UCI_CONF2DIR
    if (ble_sandboxRoot().empty() && n < capacity)
    {
        dirs[n++] = kUciConf2Dir;
    }
#endif
    return n;
}

UciStatus ble_uciLibLoad(const std::string &configDir, std::string_view package, UciPackage *out, std::string *detail)
{
    if (out == nullptr || !ble_uciValidPackage(package))
    {
        return UciStatus::Invalid;
    }
    std::string name(package);
    std::lock_guard<std::mutex> guard(uciLock());
    UciContext ctx;
    if (ctx.get() == nullptr || !ctx.configure(configDir))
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
    UciContext ctx;
    if (ctx.get() == nullptr || !ctx.configure(configDir))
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
