#include "platform/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void Fd::reset(int fd)
{
    if (fd_ >= 0)
    {
        // Linux closes the descriptor even when close reports EINTR: never retry it.
        ::close(fd_);
    }
    fd_ = fd;
}

int ble_writeAll(int fd, const void *buf, size_t n, size_t *written)
{
    const char *p = static_cast<const char *>(buf);
    // send only on a socket, where MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE;
    // anything else is written to without a failed send first.
    struct stat st;
    const bool isSocket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    size_t done = 0;
    if (written == nullptr)
    {
        written = &done;
    }
    *written = 0;
    while (n > 0)
    {
        ssize_t w = isSocket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
        if (w < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
        *written += static_cast<size_t>(w);
    }
    return 0;
}

ssize_t ble_readAll(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < n)
    {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        }
        if (r == 0)
        {
            break;
        }
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

ssize_t ble_readOnce(int fd, void *buf, size_t n)
{
    ssize_t r;
    do
    {
        r = ::read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

int ble_openCloexec(const char *path, int flags, int mode)
{
    int fd;
    do
    {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

BleDeadline ble_deadlineIn(long ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

int ble_remainingMs(BleDeadline deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}

bool ble_waitReady(int fd, short events, BleDeadline deadline)
{
    for (;;)
    {
        int left = ble_remainingMs(deadline);
        if (left == 0)
        {
            return false;
        }
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, left);
        if (rc > 0)
        {
            return true;
        }
        if (rc < 0 && errno != EINTR)
        {
            return false;
        }
    }
}

bool ble_recvAllBy(int fd, void *buf, size_t n, BleDeadline deadline)
{
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < n)
    {
        if (!ble_waitReady(fd, POLLIN, deadline))
        {
            return false;
        }
        ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        {
            continue;
        }
        if (r <= 0)
        {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

bool ble_unixAddress(const std::string &path, sockaddr_un *addr)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path))
    {
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool ble_clearStaleSocket(const sockaddr_un &addr)
{
    struct stat st;
    if (lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode))
    {
        return true;
    }
    // Non-blocking: a listener with a full backlog answers EAGAIN at once, and is alive.
    Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid())
    {
        return false;
    }
    int rc;
    do
    {
        rc = connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno == EAGAIN || errno == EINPROGRESS)
    {
        errno = EADDRINUSE;
        return false;
    }
    if (errno == ECONNREFUSED)
    {
        unlink(addr.sun_path);
    }
    return true;
}

bool ble_sendAllBy(int fd, const void *buf, size_t n, BleDeadline deadline)
{
    const char *p = static_cast<const char *>(buf);
    size_t sent = 0;
    while (sent < n)
    {
        if (!ble_waitReady(fd, POLLOUT, deadline))
        {
            return false;
        }
        ssize_t w = send(fd, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        {
            continue;
        }
        if (w < 0)
        {
            return false;
        }
        sent += static_cast<size_t>(w);
    }
    return true;
}

bool ble_peerAllowed(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    {
        return false;
    }
    return cred.uid == 0 || cred.uid == getuid();
}

void ble_makeDirs(const std::string &dir, int mode)
{
    for (size_t pos = 1; pos <= dir.size(); ++pos)
    {
        if (pos == dir.size() || dir[pos] == '/')
        {
            std::string part = dir.substr(0, pos);
            if (mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            {
                return;
            }
        }
    }
}
