// An installation of one main unit and its satellites, each the real blemeshd in a root of its
// own, with sync-sim between them. Link blemeshd_integration_support and write:
//
//   itest::Installation inst;                    // blemesh-mkroot --install, two satellites
//   ASSERT_TRUE(inst.start());                   // sync-sim, the main unit's manager, daemons
//   auto reply = inst.manager().call(*itest::makeOperation("getlist", inst.manager().nextSeq(), "[]"));
//   inst.control(R"({"cmd":"offline","unit":"sat2"})");
//
// Destruction stops every process of every unit, fails the test when one of them left a
// sanitizer report, and removes the installation (kept when BLEMESHD_KEEP_ROOT is set).
#pragma once

#include "harness.h"
#include "support/test_support.h"

#include <memory>
#include <string>
#include <vector>

namespace itest
{
class Installation
{
public:
    explicit Installation(int satellites = 2, const std::vector<std::string> &extraArgs = {});
    ~Installation();
    Installation(const Installation &) = delete;
    Installation &operator=(const Installation &) = delete;

    bool ok() const { return ok_; }
    const std::string &dir() const { return dir_; }
    // The units: 0 is the main unit, 1.. the satellites.
    Sandbox &unit(size_t i) { return *units_.at(i); }
    Sandbox &main() { return unit(0); }
    size_t satellites() const { return units_.size() - 1; }

    // Starts sync-sim, the main unit's IoT manager, the satellites' daemons and the main unit's
    // daemon with args, and waits until each daemon registered. False when one did not.
    bool start(const std::vector<std::string> &args = {"-m", "0"}, const DaemonOptions &options = {});
    // Stops the daemons, sync-sim and the manager (the destructor does it too).
    void stop();

    // Waits until every satellite has looked its role up (repacd's device type): until then a
    // daemon counts itself the main unit.
    bool waitRoles();
    // Waits until every unit's gateway simulator has the network the daemon gave it (-m 1).
    bool waitMeshes();

    Manager &manager() { return *manager_; }
    Daemon &daemon(size_t i) { return *daemons_.at(i); }
    // One line on sync-sim's control socket and its answer line ("" when it cannot be reached or
    // gave no answer within the deadline).
    std::string control(const std::string &line);
    // A counter of sync-sim's {"cmd":"counters"}: "requests", or "forwarded.sat1".
    long counter(const std::string &path);
    // Runs a program (blemesh-ctl, ...) in a unit's environment to its end.
    RunResult run(size_t unit, const std::vector<std::string> &argv) { return runInSandbox(this->unit(unit), argv); }

private:
    std::string dir_;
    bool ok_ = false;
    std::vector<std::unique_ptr<Sandbox>> units_;
    std::unique_ptr<Manager> manager_;
    std::unique_ptr<testsupport::BusDaemon> bus_; // the main unit's bus (a ubusd in a libubus build)
    std::unique_ptr<Process> syncSim_;
    std::vector<std::unique_ptr<Daemon>> daemons_; // index as units_
};
} // namespace itest
