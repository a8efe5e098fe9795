#include "control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace simctl
{
int controlSend(const char *prog, const char *path, const char *request)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path))
    {
        fprintf(stderr, "%s: control path too long\n", prog);
        return 2;
    }
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
    {
        fprintf(stderr, "%s: cannot connect to %s: %s\n", prog, path, strerror(errno));
        if (fd >= 0)
        {
            close(fd);
        }
        return 2;
    }
    std::string line = std::string(request) + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    {
        close(fd);
        return 2;
    }
    std::string reply;
    char buf[4096];
    while (reply.find('\n') == std::string::npos)
    {
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r < 0 && errno == EINTR)
        {
            continue;
        }
        if (r <= 0)
        {
            break;
        }
        reply.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    fputs(reply.c_str(), stdout);
    return reply.find("\"ok\":true") != std::string::npos ? 0 : 1;
}
} // namespace simctl
