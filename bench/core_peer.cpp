#include "core_peer.h"

#include "platform/fd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace
{
constexpr int kReceiveDeadlineMs = 60000;

bool readWhole(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < n)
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
} // namespace

BenchPeer::BenchPeer(const itest::SandboxOptions &options) : BenchPeer(options, {"-m", "0"}, "") {}

BenchPeer::BenchPeer(const itest::SandboxOptions &options, const std::vector<std::string> &args,
                     const std::string &timeScale, const std::string &binary)
    : request_(std::make_unique<IotMsg>()), reply_(std::make_unique<IotMsg>())
{
    sandbox_ = std::make_unique<itest::Sandbox>(options);
    if (!sandbox_->ok())
    {
        return;
    }
    sockaddr_un addr;
    if (!ble_unixAddress(sandbox_->path("/var/run/iotmsg/6.sock"), &addr))
    {
        return;
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listenFd_, 64) != 0)
    {
        return;
    }
    // By default the production time scale: the figures include the daemon's real socket
    // time-outs.
    itest::DaemonOptions daemonOptions;
    daemonOptions.timeScale = timeScale;
    daemonOptions.binary = binary;
    daemon_ = std::make_unique<itest::Daemon>(*sandbox_, args, daemonOptions);
    ready_ = daemon_->started() && receive(reply_.get()) && reply_->type == kIotMsgTypeRegister;
}

BenchPeer::~BenchPeer()
{
    daemon_.reset();
    if (listenFd_ >= 0)
    {
        close(listenFd_);
    }
}

bool BenchPeer::receive(IotMsg *record)
{
    // A daemon that never answers (or never came up) ends the benchmark instead of hanging it.
    pollfd waiting = {listenFd_, POLLIN, 0};
    if (poll(&waiting, 1, kReceiveDeadlineMs) != 1)
    {
        return false;
    }
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
    {
        return false;
    }
    bool whole = readWhole(c, record, sizeof(*record));
    close(c);
    return whole;
}

bool BenchPeer::send(const char *operation, int32_t seq, const char *payload)
{
    ble_buildOperation(request_.get(), seq, operation, "light", "ble", payload);
    return sandbox_->send(request_.get()) == 0;
}

bool BenchPeer::roundTrip(const char *operation, int32_t seq, const char *payload)
{
    if (!send(operation, seq, payload))
    {
        return false;
    }
    for (;;)
    {
        if (!receive(reply_.get()))
        {
            return false;
        }
        if (reply_->type == kIotMsgTypeOperation && reply_->body.seqNum == seq)
        {
            return true;
        }
    }
}

bool BenchPeer::receiveAny(int32_t *seq)
{
    for (;;)
    {
        if (!receive(reply_.get()))
        {
            return false;
        }
        if (reply_->type == kIotMsgTypeOperation)
        {
            *seq = reply_->body.seqNum;
            return true;
        }
    }
}

long BenchPeer::daemonRollupKb(const char *key) const
{
    std::ifstream rollup("/proc/" + std::to_string(daemonPid()) + "/smaps_rollup");
    const std::string prefix = std::string(key) + ":";
    std::string line;
    while (std::getline(rollup, line))
    {
        if (line.rfind(prefix, 0) == 0)
        {
            return strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

long BenchPeer::daemonRssKb() const
{
    std::ifstream status("/proc/" + std::to_string(daemonPid()) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
        {
            return strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}
