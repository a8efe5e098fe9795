#include "platform/command.h"

#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace
{
// posix_spawn rather than fork: the daemon is multi-threaded, and a forked child of a
// threaded process may only call async-signal-safe functions before exec.
pid_t spawnShell(const std::string &command, int stdoutFd)
{
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
    {
        return -1;
    }
    if (stdoutFd >= 0)
    {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    }
    const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// What the shell answers for a command it cannot find.
constexpr int kNotFoundStatus = 127;

// In a sandbox, a stand-in missing from $ROOT/bin fails the command as the shell would fail
// it (status 127, no output), without the shell looking further along PATH.
bool standInMissing(const std::string &command)
{
    std::string missing = ble_platformCommandMissing(command);
    if (missing.empty())
    {
        return false;
    }
    BLE_LOG_AS("ble_runCommand", "Command failed, %s is missing: %s", missing.c_str(), command.c_str());
    return true;
}

int waitShell(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

int ble_runCommand(const std::string &command)
{
    if (standInMissing(command))
    {
        return kNotFoundStatus;
    }
    pid_t pid = spawnShell(command, -1);
    if (pid < 0)
    {
        return -1;
    }
    return waitShell(pid);
}

long ble_readCommand(const std::string &command, char *out, size_t max)
{
    if (standInMissing(command))
    {
        return 0;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        return -1;
    }
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    pid_t pid = spawnShell(command, writeEnd.get());
    writeEnd.reset();
    if (pid < 0)
    {
        return -1;
    }
    ssize_t got = max > 0 ? ble_readAll(readEnd.get(), out, max) : 0;
    // Closing our end first lets a chatty command end on EPIPE instead of blocking us.
    readEnd.reset();
    waitShell(pid);
    return got < 0 ? 0 : static_cast<long>(got);
}
