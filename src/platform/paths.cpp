#include "platform/paths.h"

#include <unistd.h>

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

namespace
{
// Where a command's name stands: at the start, or after a separator and any blanks.
bool commandWordAt(const std::string &command, size_t i)
{
    size_t j = i;
    while (j > 0 && command[j - 1] == ' ')
    {
        --j;
    }
    if (j == 0)
    {
        return true;
    }
    char before = command[j - 1];
    // ">&1" duplicates a descriptor; it separates nothing.
    bool redirect = before == '&' && j >= 2 && (command[j - 2] == '>' || command[j - 2] == '<');
    return before == ';' || before == '|' || (before == '&' && !redirect);
}

bool separator(char c)
{
    return c == ' ' || c == ';' || c == '|' || c == '&';
}

// The first character of a command's name (not a path, which gets the root as any path does).
bool commandNameAt(const std::string &command, size_t i)
{
    const char c = command[i];
    if (separator(c) || c == '/' || (i > 0 && !separator(command[i - 1])))
    {
        return false;
    }
    return commandWordAt(command, i);
}

size_t wordEnd(const std::string &command, size_t i)
{
    size_t end = command.find_first_of(" ;|&", i);
    return end == std::string::npos ? command.size() : end;
}

// The shell's own and the plain file utilities the commands use around the platform's
// programs; every other command of a sandbox is its stand-in in $ROOT/bin.
bool hostUtility(const std::string &name)
{
    static const char *const kHost[] = {"cd", "rm", "tr"};
    for (const char *host : kHost)
    {
        if (name == host)
        {
            return true;
        }
    }
    return false;
}
} // namespace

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
        else if (commandNameAt(command, i) && !hostUtility(command.substr(i, wordEnd(command, i) - i)))
        {
            // By full path: a sandbox that lacks a stand-in must not run the machine's own.
            out += quoted;
            out += "/bin/";
        }
        out += c;
    }
    return out;
}

std::string ble_platformCommandMissing(const std::string &command)
{
    const std::string &root = ble_sandboxRoot();
    if (root.empty())
    {
        return std::string();
    }
    const std::string standIns = ble_shellQuote(root) + "/bin/";
    for (size_t at = command.find(standIns); at != std::string::npos; at = command.find(standIns, at + 1))
    {
        if (!commandWordAt(command, at))
        {
            continue;
        }
        size_t name = at + standIns.size();
        std::string path = root + "/bin/" + command.substr(name, wordEnd(command, name) - name);
        if (access(path.c_str(), X_OK) != 0)
        {
            return path;
        }
    }
    return std::string();
}
