// Descriptor hygiene in one place: owning descriptors, EINTR-safe I/O, no SIGPIPE.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <utility>

class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
        {
            reset(other.release());
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes all n bytes (send with MSG_NOSIGNAL on sockets, write otherwise); EINTR retried.
// Returns 0, or -1 on an error.
int ble_writeAll(int fd, const void *buf, size_t n);
// Reads exactly n bytes unless end of stream or an error comes first; EINTR retried.
// Returns the number of bytes read, or -1 on an error before any byte.
ssize_t ble_readAll(int fd, void *buf, size_t n);
// One read call, EINTR retried.
ssize_t ble_readOnce(int fd, void *buf, size_t n);
// open(2) with O_CLOEXEC added; EINTR retried.
int ble_openCloexec(const char *path, int flags, int mode = 0);
