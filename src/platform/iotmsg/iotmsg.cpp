// Stand-in for the platform's messaging library: one UNIX stream connection per record.
#include "platform/iotmsg/iotmsg.h"

#include "platform/fd.h"
#include "platform/iot_record.h"
#include "platform/paths.h"
#include "platform/timescale.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
constexpr long kTransferTimeoutMs = 2000;

std::string endpointPath(int endpoint)
{
    return ble_platformPath(kIotMsgDir) + "/" + std::to_string(endpoint) + ".sock";
}

bool fillAddress(int endpoint, sockaddr_un *addr)
{
    std::string path = endpointPath(endpoint);
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path))
    {
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One deadline for the whole record: a peer that trickles bytes must not hold the receiver
// for 2 s per read.
BleDeadline transferDeadline()
{
    return ble_deadlineIn(ble_scaledMs(kTransferTimeoutMs));
}
} // namespace

extern "C" int msg_init(MsgHandle *h)
{
    if (h != nullptr)
    {
        memset(h, 0, sizeof(*h));
        h->fd = -1;
    }
    return 0;
}

extern "C" int msg_srvInit(int endpoint, MsgHandle *h)
{
    if (h == nullptr)
    {
        return -1;
    }
    ble_makeDirs(ble_platformPath(kIotMsgDir), 0700);
    sockaddr_un addr;
    if (!fillAddress(endpoint, &addr))
    {
        return -1;
    }
    struct stat st;
    if (lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode))
    {
        unlink(addr.sun_path);
    }
    // Non-blocking: a client that vanished between select and accept must not stall the loop.
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd.get(), 64) != 0)
    {
        return -1;
    }
    h->fd = fd.release();
    return 0;
}

extern "C" int msg_recv(MsgHandle *h, void *record)
{
    if (h == nullptr || record == nullptr || h->fd < 0)
    {
        return -1;
    }
    int c;
    do
    {
        c = accept4(h->fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c < 0)
    {
        return -1;
    }
    Fd conn(c);
    if (!ble_peerAllowed(conn.get()))
    {
        return -1;
    }
    return ble_recvAllBy(conn.get(), record, kIotMsgSize, transferDeadline()) ? 0 : -1;
}

extern "C" int msg_connCliAndSend(int endpoint, MsgHandle *scratch, const void *record)
{
    if (record == nullptr)
    {
        return -1;
    }
    sockaddr_un addr;
    if (!fillAddress(endpoint, &addr))
    {
        return -1;
    }
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
    {
        return -1;
    }
    // Bounds connect too: a listener whose backlog is full would otherwise block us.
    struct timeval tv = ble_scaledTimeval(kTransferTimeoutMs);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int rc;
    do
    {
        rc = connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        return -1;
    }
    if (scratch != nullptr)
    {
        scratch->fd = fd.get();
    }
    bool sent = ble_sendAllBy(fd.get(), record, kIotMsgSize, transferDeadline());
    if (scratch != nullptr)
    {
        scratch->fd = -1;
    }
    return sent ? 0 : -1;
}
