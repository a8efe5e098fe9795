// The floor of the round-trip benchmark: the socket work of one request and its answer with no
// logic at all. It owns endpoint 10 in the sandbox given by BLEMESHD_ROOT, announces itself
// with one registration record to endpoint 6 (so the benchmark knows it is up, as it knows the
// daemon is), then forever accepts a connection, reads its whole record, connects to endpoint
// 6 and writes the same record back. Whatever the daemon does beyond this is its own cost.
#include "platform/fd.h"
#include "platform/iot/iot_record.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{
bool readWhole(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    for (size_t got = 0; got < n;)
    {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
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

bool writeWhole(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    for (size_t sent = 0; sent < n;)
    {
        ssize_t w = send(fd, p + sent, n - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
        {
            continue;
        }
        if (w <= 0)
        {
            return false;
        }
        sent += static_cast<size_t>(w);
    }
    return true;
}

bool sendTo(const sockaddr_un &addr, const void *record)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0 &&
              writeWhole(fd, record, kIotMsgSize);
    close(fd);
    return ok;
}
} // namespace

int main()
{
    const char *root = getenv("BLEMESHD_ROOT");
    const std::string dir = std::string(root != nullptr ? root : "") + "/var/run/iotmsg";
    mkdir(dir.c_str(), 0700);
    sockaddr_un own;
    sockaddr_un manager;
    if (!ble_unixAddress(dir + "/10.sock", &own) || !ble_unixAddress(dir + "/6.sock", &manager))
    {
        return 1;
    }
    unlink(own.sun_path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&own), sizeof(own)) != 0 ||
        listen(listener, 64) != 0)
    {
        return 1;
    }
    auto record = std::make_unique<IotMsg>();
    memset(record.get(), 0, sizeof(*record));
    record->type = kIotMsgTypeRegister;
    if (!sendTo(manager, record.get()))
    {
        return 1;
    }
    for (;;)
    {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
        {
            continue;
        }
        bool whole = readWhole(c, record.get(), kIotMsgSize);
        close(c);
        if (whole)
        {
            sendTo(manager, record.get());
        }
    }
}
