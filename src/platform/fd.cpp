#include "platform/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

void Fd::reset(int fd)
{
    if (fd_ >= 0)
    {
        // Linux closes the descriptor even when close reports EINTR: never retry it.
        ::close(fd_);
    }
    fd_ = fd;
}

int ble_writeAll(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    bool isSocket = true;
    while (n > 0)
    {
        ssize_t w;
        if (isSocket)
        {
            w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == ENOTSOCK)
            {
                isSocket = false;
                continue;
            }
        }
        else
        {
            w = ::write(fd, p, n);
        }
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
