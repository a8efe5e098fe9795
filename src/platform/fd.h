// Descriptor hygiene in one place: owning descriptors, EINTR-safe I/O, no SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>

struct sockaddr_un;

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

// Writes all n bytes (send with MSG_NOSIGNAL on a socket, told by fstat, write on anything
// else); EINTR retried.
// Returns 0, or -1 on an error. When written is given it gets the bytes that went out, also
// on an error: a framed stream cut part-way cannot be picked up again.
int ble_writeAll(int fd, const void *buf, size_t n, size_t *written = nullptr);
// Reads exactly n bytes unless end of stream or an error comes first; EINTR retried.
// Returns the number of bytes read, or -1 on an error before any byte.
ssize_t ble_readAll(int fd, void *buf, size_t n);
// One read call, EINTR retried.
ssize_t ble_readOnce(int fd, void *buf, size_t n);
// open(2) with O_CLOEXEC added; EINTR retried.
int ble_openCloexec(const char *path, int flags, int mode = 0);

// mkdir -p; the parts it creates get mode.
void ble_makeDirs(const std::string &dir, int mode);

// Socket exchanges bounded by one deadline for the whole transfer, so a peer that trickles
// bytes cannot hold us for a time-out per read.
using BleDeadline = std::chrono::steady_clock::time_point;
// A deadline ms milliseconds from now (ms already scaled by the caller).
BleDeadline ble_deadlineIn(long ms);
// Milliseconds left until the deadline (rounded up), 0 when passed.
int ble_remainingMs(BleDeadline deadline);
// Waits until fd is ready for events or the deadline passes; EINTR retried.
bool ble_waitReady(int fd, short events, BleDeadline deadline);
// Exactly n bytes before the deadline, or false (end of stream included).
bool ble_recvAllBy(int fd, void *buf, size_t n, BleDeadline deadline);
// All n bytes before the deadline, or false. MSG_NOSIGNAL: a vanished peer is an error here,
// not a SIGPIPE for a process that installs no handlers.
bool ble_sendAllBy(int fd, const void *buf, size_t n, BleDeadline deadline);
// A UNIX socket address for path; false when the path does not fit sun_path (never cut: a
// cut path would name another socket).
bool ble_unixAddress(const std::string &path, sockaddr_un *addr);
// The peer of a connected UNIX socket runs as root or as we do (SO_PEERCRED).
bool ble_peerAllowed(int fd);
// Before binding addr: a socket file there that nobody listens on is removed, so that a
// server that died does not lock its successor out. False, with errno EADDRINUSE, when a
// connect there is taken (someone serves it: its file is left alone). Anything at the path
// that is not a socket is left for bind to fail on.
bool ble_clearStaleSocket(const sockaddr_un &addr);
