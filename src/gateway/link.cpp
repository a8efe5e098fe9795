// The gateway socket: one process-wide descriptor, opened once at bring-up, read only by the
// reader thread and written by every sender under the send mutex.
#include "gateway/gateway.h"
#include "gateway/internal.h"

#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/timescale.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

std::atomic<int> meshGwSocket{-1};

namespace
{
constexpr int kReceiveTimeoutSeconds = 5;
// Every sender writes under the send mutex: a gateway that stops reading must not hold them
// all for good. A write that runs out of time fails like any other.
constexpr int kSendTimeoutSeconds = 2;
std::atomic<int> &gatewaySocket = meshGwSocket;
// Reads in progress on the gateway socket. Bring-up closes the socket while the reader thread
// may sit in a read: the close waits for that read to return, so the descriptor number is not
// reused under it.
std::atomic<int> readsInProgress{0};
} // namespace

namespace
{
// SO_RCVTIMEO or SO_SNDTIMEO of the gateway socket, scaled like every other wait.
int setSocketTimeout(int option, int seconds)
{
    struct timeval tv = ble_scaledTimeval(static_cast<long>(seconds) * 1000);
    if (setsockopt(gatewaySocket.load(), SOL_SOCKET, option, &tv, sizeof(tv)) < 0)
    {
        printf("\n\tsetsockopt failed");
        fflush(stdout);
        return -1;
    }
    return 0;
}
} // namespace

int MeshGwSockSetTimeout(int seconds)
{
    return setSocketTimeout(SO_RCVTIMEO, seconds);
}

int MeshGwSockSetSendTimeout(int seconds)
{
    return setSocketTimeout(SO_SNDTIMEO, seconds);
}

int MeshGwSockOpen(const char **errorText)
{
    printf("MeshGwSockOpen: Creating UNIX Socket \n");
    fflush(stdout);

    // A sandbox root too long for the address cannot be reached; cutting it would connect
    // to some other socket.
    struct sockaddr_un address;
    const bool pathFits = ble_unixAddress(ble_platformPath(kMeshGwSocketPath), &address);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        if (errorText != nullptr)
        {
            *errorText = "ERROR opening socket";
        }
        return -1;
    }
    gatewaySocket.store(fd);
    MeshGwSockSetTimeout(kReceiveTimeoutSeconds);
    MeshGwSockSetSendTimeout(kSendTimeoutSeconds);

    int rc = -1;
    if (pathFits)
    {
        do
        {
            rc = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
        } while (rc < 0 && errno == EINTR);
    }
    else
    {
        errno = ENAMETOOLONG;
    }
    if (rc < 0)
    {
        int err = errno;
        printf("%s Error connecting to Mesh Gateway service, errno=%d, %s!!!!\n", "MeshGwSockOpen", err, strerror(err));
        fflush(stdout);
        if (errorText != nullptr)
        {
            *errorText = "ERROR connecting";
        }
        return -1;
    }
    return fd;
}

void MeshGwSockClose()
{
    int fd = gatewaySocket.exchange(-1);
    if (fd >= 0)
    {
        // Wake a blocked read with end of stream, and let it return before the close.
        shutdown(fd, SHUT_RDWR);
        while (readsInProgress.load() != 0)
        {
            sched_yield();
        }
        close(fd);
    }
}

int MeshGwSockFd()
{
    return gatewaySocket.load();
}

int meshGwSockWriteCounted(const uint8_t *bytes, size_t count, size_t *written, int *err)
{
    *err = 0;
    if (ble_writeAll(gatewaySocket.load(), bytes, count, written) != 0)
    {
        *err = errno;
        printf("ERROR writing to socket\n");
        fflush(stdout);
        return kGwFailure;
    }
    return 0;
}

void meshGwSockBreak()
{
    // The descriptor stays open: the reader may be in a read on it, and only bring-up closes
    // the link. After the shutdown every write fails and the reader meets end of stream, as
    // when the gateway goes.
    const int fd = gatewaySocket.load();
    if (fd >= 0)
    {
        shutdown(fd, SHUT_RDWR);
    }
}

int meshGwSockReadErrno(uint8_t *buffer, size_t count, int *err)
{
    readsInProgress.fetch_add(1);
    ssize_t n = ble_readOnce(gatewaySocket.load(), buffer, count);
    readsInProgress.fetch_sub(1);
    if (n < 0)
    {
        *err = errno;
        return -1;
    }
    *err = 0;
    return static_cast<int>(n);
}
