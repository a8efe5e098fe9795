#include "platform/paths.h"

#include <cstdlib>
#include <cstring>

const std::string &ble_sandboxRoot()
{
    // Never destroyed: threads that are never joined still build paths while exit() runs the
    // static destructors.
    static const std::string *const root = [] {
        const char *env = getenv("BLEMESHD_ROOT");
        return new std::string(env != nullptr ? env : "");
    }();
    return *root;
}

namespace
{
bool neverPrefixed(const char *path, size_t len)
{
    static const char *const kFixed[] = {"/dev/urandom", "/dev/null", "/bin/sh"};
    for (const char *fixed : kFixed)
    {
        size_t flen = strlen(fixed);
        if (len >= flen && strncmp(path, fixed, flen) == 0 &&
            (len == flen || path[flen] == '/' || path[flen] == ' ' || path[flen] == ';' || path[flen] == '\0'))
        {
            return true;
        }
    }
    return false;
}
} // namespace

std::string ble_platformPath(const char *path)
{
    const std::string &root = ble_sandboxRoot();
    if (root.empty() || path == nullptr || path[0] != '/' || neverPrefixed(path, strlen(path)))
    {
        return path != nullptr ? std::string(path) : std::string();
    }
    return root + path;
}

std::string ble_shellQuote(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
    {
        if (c == '\'')
        {
            out += "'\\''";
        }
        else
        {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string ble_platformCommand(const std::string &command)
{
    const std::string &root = ble_sandboxRoot();
    if (root.empty())
    {
        return command;
    }
    const std::string quoted = ble_shellQuote(root);
    std::string out;
    out.reserve(command.size() + 4 * quoted.size());
    for (size_t i = 0; i < command.size(); ++i)
    {
        char c = command[i];
        bool wordStart = i == 0 || command[i - 1] == ' ' || command[i - 1] == ';';
        if (c == '/' && wordStart && !neverPrefixed(command.c_str() + i, command.size() - i))
        {
            out += quoted;
        }
        out += c;
    }
    return out;
}
