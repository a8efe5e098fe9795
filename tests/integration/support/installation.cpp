#include "installation.h"

#include "control_client.h"

#include "platform/fd.h"
#include "platform/json.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace itest
{
namespace
{
bool isSocket(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// blemesh-mkroot in the foreground; its complaints go to our stderr.
int mkroot(const std::vector<std::string> &args)
{
    std::string cmd = "/bin/sh '" + sourceDir() + "/sim/sandbox/blemesh-mkroot'";
    for (const auto &a : args)
    {
        cmd += " '" + a + "'";
    }
    int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

Installation::Installation(int satellites, const std::vector<std::string> &extraArgs)
{
    // Short: the endpoints are UNIX sockets under each unit's root.
    dir_ = testsupport::makeTempDir("bm-inst");
    if (dir_.empty())
    {
        return;
    }
    std::vector<std::string> args = {"--install", dir_, "--satellites", std::to_string(satellites), "--build",
                                     binDir()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (mkroot(args) != 0)
    {
        return;
    }
    units_.push_back(std::make_unique<Sandbox>(Sandbox::Existing{dir_ + "/main"}));
    for (int i = 1; i <= satellites; ++i)
    {
        units_.push_back(std::make_unique<Sandbox>(Sandbox::Existing{dir_ + "/sat" + std::to_string(i)}));
    }
    ok_ = true;
    for (const auto &u : units_)
    {
        ok_ = ok_ && u->ok();
    }
}

Installation::~Installation()
{
    stop();
    units_.clear();
    if (dir_.empty())
    {
        return;
    }
    if (getenv("BLEMESHD_KEEP_ROOT") != nullptr)
    {
        std::cerr << "installation kept at " << dir_ << "\n";
        return;
    }
    testsupport::removeTree(dir_);
}

bool Installation::start(const std::vector<std::string> &args, const DaemonOptions &options)
{
    if (!ok_)
    {
        return false;
    }
    bus_ = std::make_unique<testsupport::BusDaemon>(main().path("/var/run/ubus.sock"));
    if (!bus_->ok())
    {
        return false;
    }
    syncSim_ = std::make_unique<Process>(main(), std::vector<std::string>{binDir() + "/sim/sync/sync-sim"}, options,
                                         "sync-sim");
    // It says so once "sync" is served, whichever bus it is on.
    bool up = testsupport::waitFor([&] {
        return syncSim_->stderrText().find("serving sync/request") != std::string::npos || !syncSim_->running();
    });
    if (!up || !syncSim_->running())
    {
        std::cerr << "sync-sim did not come up:\n" << syncSim_->stderrText();
        return false;
    }
    manager_ = std::make_unique<Manager>(main());
    daemons_.resize(units_.size());
    for (size_t i = 1; i < units_.size(); ++i)
    {
        daemons_[i] = std::make_unique<Daemon>(unit(i), args, options);
    }
    daemons_[0] = std::make_unique<Daemon>(main(), args, options);
    if (manager_->waitRegistration() == nullptr)
    {
        std::cerr << "the main unit's daemon did not register\n";
        return false;
    }
    for (size_t i = 1; i < units_.size(); ++i)
    {
        std::string name = "registrations.sat" + std::to_string(i);
        if (!testsupport::waitFor([&] { return counter(name) >= 1; }))
        {
            std::cerr << "satellite " << i << " did not register\n";
            return false;
        }
    }
    // Registered comes before the daemon opens its endpoint; wait for that too.
    for (size_t i = 0; i < units_.size(); ++i)
    {
        if (!testsupport::waitFor([&] { return isSocket(unit(i).path("/var/run/iotmsg/10.sock")); }))
        {
            return false;
        }
    }
    return true;
}

void Installation::stop()
{
    daemons_.clear(); // the main unit first would be nicer, but each stop is independent
    manager_.reset();
    if (syncSim_)
    {
        syncSim_->stop();
        std::string err = syncSim_->stderrText();
        for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                 "ERROR: ThreadSanitizer", "runtime error:"})
        {
            if (err.find(mark) != std::string::npos)
            {
                ADD_FAILURE() << "sync-sim reported a sanitizer finding:\n" << err;
                break;
            }
        }
        syncSim_.reset();
    }
    bus_.reset();
}

bool Installation::waitRoles()
{
    for (size_t i = 1; i < units_.size(); ++i)
    {
        const std::string line = "uci get -p " + unit(i).root() + "/var/state repacd.repacd.DeviceType";
        if (!unit(i).waitForCommand(line))
        {
            return false;
        }
    }
    return true;
}

bool Installation::waitMeshes()
{
    for (size_t i = 0; i < units_.size(); ++i)
    {
        if (!testsupport::waitFor([&] {
                JsonPtr s = meshControl(unit(i), R"({"cmd":"status"})");
                return member(s.get(), {"network"}) != nullptr;
            }))
        {
            return false;
        }
    }
    return true;
}

std::string Installation::control(const std::string &line)
{
    return simctl::controlRequest(main().path("/var/run/sync-sim.sock"), line, ble_deadlineIn(kDeadline.count()));
}

long Installation::counter(const std::string &path)
{
    JsonPtr answer = ble_jsonParse(control(R"({"cmd":"counters"})"));
    json_object *at = ble_jsonMember(answer.get(), "counters");
    size_t from = 0;
    while (at != nullptr)
    {
        size_t dot = path.find('.', from);
        at = ble_jsonMember(at, path.substr(from, dot == std::string::npos ? std::string::npos : dot - from).c_str());
        if (dot == std::string::npos)
        {
            break;
        }
        from = dot + 1;
    }
    return at != nullptr ? static_cast<long>(json_object_get_int64(at)) : 0;
}
} // namespace itest
