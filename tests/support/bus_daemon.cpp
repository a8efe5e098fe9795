#include "support/test_support.h"

#include "platform/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern char **environ;

namespace testsupport
{
namespace
{
// Up once a connect succeeds: the socket file alone may still be an old one.
bool accepting(const std::string &path)
{
    sockaddr_un addr;
    if (!ble_unixAddress(path, &addr))
    {
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    if (fd >= 0)
    {
        close(fd);
    }
    return ok;
}
} // namespace

const char *busDaemonProgram()
{
#ifdef BLEMESHD_TEST_LIBUBUS
    return BLEMESHD_UBUSD;
#else
    return nullptr;
#endif
}

BusDaemon::BusDaemon(const std::string &socketPath) : socketPath_(socketPath)
{
    const char *program = busDaemonProgram();
    if (program == nullptr)
    {
        ok_ = true;
        return;
    }
    if (*program == '\0')
    {
        fprintf(stderr, "a libubus build needs ubusd for its bus tests; none was found at configure time\n");
        return;
    }
    std::string dir = socketPath.substr(0, socketPath.rfind('/'));
    // An access-rule folder of our own: the machine's rules are no business of a test's.
    std::string acl = dir + "/ubusd-acl.d";
    writeFile(acl + "/.keep", "");
    unlink(socketPath.c_str());
    std::string log = socketPath + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string sArg = "-s";
    std::string aArg = "-A";
    char *argv[] = {const_cast<char *>(program), sArg.data(), socketPath_.data(), aArg.data(), acl.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        fprintf(stderr, "cannot start %s: %s\n", program, strerror(rc));
        return;
    }
    pid_ = pid;
    // A ubusd that cannot start (a missing library, a bad option) ends at once: stop waiting
    // then rather than at the deadline.
    int status = 0;
    bool exited = false;
    ok_ = waitFor(
        [&]
        {
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            return exited || accepting(socketPath_);
        });
    ok_ = ok_ && !exited;
    if (exited)
    {
        pid_ = -1;
        std::string how = WIFEXITED(status)     ? "exited with status " + std::to_string(WEXITSTATUS(status))
                          : WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                                : "ended";
        fprintf(stderr, "%s %s before it served %s:\n%s\n", program, how.c_str(), socketPath_.c_str(),
                readFile(log).c_str());
    }
    else if (!ok_)
    {
        fprintf(stderr, "%s did not come up at %s:\n%s\n", program, socketPath_.c_str(), readFile(log).c_str());
    }
}

BusDaemon::~BusDaemon()
{
    if (pid_ <= 0)
    {
        return;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
    if (!gone)
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    unlink(socketPath_.c_str());
}
} // namespace testsupport
