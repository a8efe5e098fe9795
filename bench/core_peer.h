// A lean IoT manager for the benchmarks: one endpoint 6 served on the calling thread, so a
// round trip is send, accept, read with nothing kept. The daemon runs in a sandbox of its own.
#pragma once

#include "harness.h"

#include <memory>
#include <string>
#include <vector>

class BenchPeer
{
public:
    explicit BenchPeer(const itest::SandboxOptions &options = {});
    // The daemon with its own arguments and time scale ("" for the production one), for
    // example with the mesh up against the sandbox's gateway simulator; binary ("" for the
    // daemon) runs another program in its place, one that registers as the daemon does.
    BenchPeer(const itest::SandboxOptions &options, const std::vector<std::string> &args, const std::string &timeScale,
              const std::string &binary = "");
    ~BenchPeer();
    // Sandbox made, daemon started and registered.
    bool ready() const { return ready_; }
    pid_t daemonPid() const { return daemon_ ? daemon_->pid() : -1; }
    const itest::Sandbox &sandbox() const { return *sandbox_; }
    // Sends the operation and reads records at endpoint 6 until its reply; false on failure.
    bool roundTrip(const char *operation, int32_t seq, const char *payload = "[]");
    // Sends the operation without waiting, for one that is never answered (trig_unreg).
    bool send(const char *operation, int32_t seq, const char *payload = "[]");
    // Reads records at endpoint 6 until the next operation record; its seqNum in *seq.
    bool receiveAny(int32_t *seq);
    // The reply of the last round trip.
    const IotMsg &lastReply() const { return *reply_; }
    // VmRSS of the daemon in kB, or -1.
    long daemonRssKb() const;
    // A field of /proc/PID/smaps_rollup in kB (for example "Private_Dirty"), or -1.
    long daemonRollupKb(const char *key) const;

private:
    bool receive(IotMsg *record);

    std::unique_ptr<itest::Sandbox> sandbox_;
    std::unique_ptr<itest::Daemon> daemon_;
    std::unique_ptr<IotMsg> request_;
    std::unique_ptr<IotMsg> reply_;
    int listenFd_ = -1;
    bool ready_ = false;
};
