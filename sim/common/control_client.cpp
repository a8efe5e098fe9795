#include "control_client.h"

#include "platform/timescale.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace simctl
{
namespace
{
// How long the command line waits for a simulator's answer; the simulators answer at once,
// so this only ends the wait on one that hangs.
constexpr long kControlSendMs = 10000;

// A blocking connect to a UNIX socket waits while the listener's backlog is full; the send
// time-out bounds that wait.
bool connectBy(int fd, const sockaddr_un &addr, BleDeadline deadline)
{
    const int ms = ble_remainingMs(deadline);
    if (ms <= 0)
    {
        errno = ETIMEDOUT;
        return false;
    }
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
    {
        return false;
    }
    int rc;
    do
    {
        rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR && ble_remainingMs(deadline) > 0);
    return rc == 0;
}
} // namespace

std::string controlRequest(const std::string &path, const std::string &line, BleDeadline deadline, std::string *error)
{
    auto fail = [error](const std::string &why)
    {
        if (error != nullptr)
        {
            *error = why;
        }
        return std::string();
    };
    sockaddr_un addr;
    if (!ble_unixAddress(path, &addr))
    {
        return fail("control path too long");
    }
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || !connectBy(fd.get(), addr, deadline))
    {
        return fail("cannot connect to " + path + ": " + strerror(errno));
    }
    const std::string out = line + "\n";
    if (!ble_sendAllBy(fd.get(), out.data(), out.size(), deadline))
    {
        return fail("cannot send to " + path);
    }
    std::string reply;
    char buf[4096];
    size_t newline;
    while ((newline = reply.find('\n')) == std::string::npos)
    {
        if (!ble_waitReady(fd.get(), POLLIN, deadline))
        {
            return fail("no answer from " + path + " in time");
        }
        ssize_t r = recv(fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        {
            continue;
        }
        if (r <= 0)
        {
            return reply;
        }
        reply.append(buf, static_cast<size_t>(r));
    }
    reply.resize(newline);
    return reply;
}

int controlSend(const char *prog, const char *path, const char *request)
{
    std::string error;
    std::string reply = controlRequest(path, request, ble_deadlineIn(ble_scaledMs(kControlSendMs)), &error);
    if (reply.empty() && !error.empty())
    {
        fprintf(stderr, "%s: %s\n", prog, error.c_str());
        return 2;
    }
    if (!reply.empty())
    {
        printf("%s\n", reply.c_str());
    }
    return reply.find("\"ok\":true") != std::string::npos ? 0 : 1;
}
} // namespace simctl
