// meshgw-sim --root DIR [--socket PATH] [--devices FILE] [--state FILE] [--control PATH]
// meshgw-sim --control-send PATH 'JSON'
#include "meshgw_sim.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
void usage()
{
    fprintf(stderr, "usage: meshgw-sim --root DIR [--socket PATH] [--devices FILE] [--state FILE] [--control PATH]\n"
                    "       meshgw-sim --control-send PATH 'JSON'\n");
}

// One request line to a running simulator; prints the answer. 0 when it says ok.
int controlSend(const char *path, const char *request)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path))
    {
        fprintf(stderr, "meshgw-sim: control path too long\n");
        return 2;
    }
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
    {
        fprintf(stderr, "meshgw-sim: cannot connect to %s: %s\n", path, strerror(errno));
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
} // namespace

int main(int argc, char **argv)
{
    meshgwsim::Config config;
    bool haveRoot = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (i + 1 >= argc)
        {
            usage();
            return 2;
        }
        if (arg == "--control-send")
        {
            if (i + 2 >= argc)
            {
                usage();
                return 2;
            }
            return controlSend(argv[i + 1], argv[i + 2]);
        }
        std::string value = argv[++i];
        if (arg == "--root")
        {
            config.root = value;
            haveRoot = true;
        }
        else if (arg == "--socket")
        {
            config.socketPath = value;
        }
        else if (arg == "--devices")
        {
            config.devicesFile = value;
        }
        else if (arg == "--state")
        {
            config.stateFile = value;
        }
        else if (arg == "--control")
        {
            config.controlPath = value;
        }
        else
        {
            usage();
            return 2;
        }
    }
    if (!haveRoot)
    {
        usage();
        return 2;
    }

    // Block the stop signals before any thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    meshgwsim::MeshGwSim sim(config);
    std::string error;
    if (sim.start(&error) != 0)
    {
        fprintf(stderr, "meshgw-sim: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "meshgw-sim: listening on %s, control on %s\n", sim.socketPath().c_str(),
            sim.controlPath().c_str());
    int sig = 0;
    sigwait(&stopSignals, &sig);
    sim.stop();
    return 0;
}
