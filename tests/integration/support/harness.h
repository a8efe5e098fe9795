// The real blemeshd in a sandbox of its own, seen from its peers. Link
// blemeshd_integration_support and write, for example:
//
//   itest::Sandbox sandbox;                        // blemesh-mkroot into a fresh directory
//   itest::Manager manager(sandbox);               // serves endpoint 6, keeps every record
//   itest::Daemon daemon(sandbox, {"-m", "0"});    // BLEMESHD_ROOT, BLEMESHD_TIME_SCALE, PATH set
//   ASSERT_TRUE(daemon.started());
//   ASSERT_NE(manager.waitRegistration(), nullptr);
//   auto reply = manager.call(*itest::makeOperation("get", manager.nextSeq(), "[]"));
//   EXPECT_EQ(reply->body.result, 0);
//   EXPECT_TRUE(sandbox.waitForConsole("some log text"));
//
// or itest::Harness h({"-m", "0"}) for the three at once. Other programs (simulators, tools)
// run in the same environment with itest::Process, or to their end with itest::runInSandbox.
// Destruction stops the daemon, the manager and every process the sandbox's stand-ins started,
// and removes the root (kept when BLEMESHD_KEEP_ROOT is set). Build outputs are found through BLEMESHD_BIN_DIR and
// BLEMESHD_SOURCE_DIR, which blemeshd_add_test sets. Every wait takes a deadline that is
// generous on purpose (sanitizer builds on a loaded machine); none of them is a timing check.
#pragma once

#include "platform/iot/iot_record.h"
#include "platform/json.h"
#include "support/test_support.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace itest
{
using Millis = std::chrono::milliseconds;
inline constexpr Millis kDeadline = std::chrono::seconds(20);

// Where the build put things: $BLEMESHD_BIN_DIR, $BLEMESHD_SOURCE_DIR.
std::string binDir();
std::string sourceDir();

struct SandboxOptions
{
    // File contents to install; nullopt leaves blemesh-mkroot's default.
    std::optional<std::string> iotBle;     // /etc/config/iot_ble
    std::optional<std::string> bleNetwork; // /etc/config/ble_network
    std::optional<std::string> devices;    // the gateway simulator's device file
    std::string devId = "SANDBOX0001";     // what getfirm DEV_ID prints; "" for nothing
    std::string deviceType = "AP";         // repacd.repacd.DeviceType; "" for missing
    std::vector<std::string> extraArgs;    // more blemesh-mkroot options
};

class Sandbox
{
public:
    explicit Sandbox(const SandboxOptions &options = {});
    // A root that blemesh-mkroot made elsewhere (a unit of an installation): nothing is made,
    // and destruction stops its stand-ins but leaves its files to whoever made them.
    struct Existing
    {
        std::string root;
    };
    explicit Sandbox(const Existing &existing);
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // False when blemesh-mkroot failed (the reason is in its output, printed to stderr).
    bool ok() const { return ok_; }
    const std::string &root() const { return root_; }
    // A platform path inside the root: path("/dev/console").
    std::string path(const std::string &platformPath) const { return root_ + platformPath; }
    std::string readFile(const std::string &platformPath) const;
    void writeFile(const std::string &platformPath, const std::string &text) const;
    void removeFile(const std::string &platformPath) const;

    std::string console() const { return readFile("/dev/console"); }
    std::vector<std::string> consoleLines() const; // " \r" endings removed
    bool waitForConsole(const std::string &text, Millis deadline = kDeadline) const;
    // The stand-ins' commands.log, one command line per entry.
    std::vector<std::string> commands() const;
    // The same without the role refresh's device-type query, which the polling thread runs on
    // its own schedule once start-up is done.
    std::vector<std::string> commandsBesidesRoleRefresh() const;
    bool waitForCommand(const std::string &line, Millis deadline = kDeadline) const;

    // Sends a whole record to the daemon's endpoint 10. Waits (within the deadline) for the
    // endpoint to appear, since the daemon opens it only after registering. 0 when sent.
    int send(const void *record, size_t size = kIotMsgSize, Millis deadline = kDeadline) const;

    // Ends what the stand-ins started (blemesh-mkroot --stop); the destructor does it too.
    void stopStandins() const;

private:
    std::string root_;
    bool ok_ = false;
    bool owned_ = true;
};

// An operation record as the IoT manager sends it (type 2000, sender 6).
std::unique_ptr<IotMsg> makeOperation(const std::string &operation, int32_t seq, const std::string &payload = "",
                                      const std::string &category = "light", const std::string &module = "ble");

using RecordPtr = std::shared_ptr<const IotMsg>;

// The IoT manager's endpoint 6 in a sandbox: a thread accepts every record and keeps it.
class Manager
{
public:
    explicit Manager(const Sandbox &sandbox);
    ~Manager();
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;

    bool listening() const { return listenFd_ >= 0; }
    std::vector<RecordPtr> records() const;
    size_t count() const;
    // The first kept record (from index `from` on) that matches, waiting for it.
    RecordPtr waitFor(const std::function<bool(const IotMsg &)> &match, Millis deadline = kDeadline,
                      size_t from = 0) const;
    // Registration: type 2002.
    RecordPtr waitRegistration(Millis deadline = kDeadline) const;
    // The operation record (type 2000) with this seqNum.
    RecordPtr waitReply(int32_t seq, Millis deadline = kDeadline) const;
    // Records with this seqNum kept so far.
    size_t countSeq(int32_t seq) const;

    // A fresh seqNum for this manager (starts at 1000).
    int32_t nextSeq();
    // Sends the request to the daemon and waits for the reply with its seqNum.
    RecordPtr call(const IotMsg &request, Millis deadline = kDeadline);

private:
    void serve();

    const Sandbox &sandbox_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<RecordPtr> records_; // guarded by lock_
    int32_t seq_ = 1000;             // guarded by lock_
    std::thread thread_;
};

// The daemon gives the gateway it starts 3 s (scaled) before connecting, and a light 2 to 3 s
// to answer; the simulator's start-up and every answer take real time that does not shrink. At
// 0.2 those windows stay at hundreds of milliseconds, wide enough for a loaded machine.
struct DaemonOptions
{
    std::string timeScale = "0.2";                             // BLEMESHD_TIME_SCALE; "" leaves it unset
    std::vector<std::pair<std::string, std::string>> extraEnv; // set after the defaults
    std::string binary;                                        // default $BLEMESHD_BIN_DIR/src/blemeshd
};

// Any program run in the sandbox's environment (BLEMESHD_ROOT, BLEMESHD_TIME_SCALE, PATH with
// $ROOT/bin first), started at construction; stdout and stderr go to
// $ROOT/var/log/<name>.stdout / .stderr (name: the program's base name and a counter).
// Destruction stops it.
class Process
{
public:
    Process(const Sandbox &sandbox, const std::vector<std::string> &argv, const DaemonOptions &options = {},
            const std::string &name = "");
    virtual ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // True while the process has not ended (reaps it when it has).
    bool running();
    // The exit status once it ended (waiting up to the deadline); -1 for a signal, nullopt when
    // still running.
    std::optional<int> waitExit(Millis deadline = kDeadline);
    // TERM, then KILL when it does not end.
    void stop();

    std::string stdoutText() const;
    std::string stderrText() const;

protected:
    const Sandbox &sandbox_;

private:
    std::string name_;
    pid_t pid_ = -1;
    std::optional<int> exit_;
};

// Runs a program in the sandbox's environment to its end (stopped at the deadline).
struct RunResult
{
    std::optional<int> status; // nullopt when it had to be stopped
    std::string out;
    std::string err;
};
RunResult runInSandbox(const Sandbox &sandbox, const std::vector<std::string> &argv, Millis deadline = kDeadline);

// The real blemeshd; stdout and stderr in $ROOT/var/log/blemeshd.stdout / .stderr.
// Destruction stops it and fails the running test when its stderr holds a sanitizer report.
class Daemon : public Process
{
public:
    Daemon(const Sandbox &sandbox, const std::vector<std::string> &args = {"-m", "0"},
           const DaemonOptions &options = {});
    ~Daemon() override;
};

// Sandbox, manager and daemon, in that order; destroyed in reverse.
struct Harness
{
    explicit Harness(const std::vector<std::string> &args = {"-m", "0"}, const SandboxOptions &sandboxOptions = {},
                     const DaemonOptions &daemonOptions = {})
        : sandbox(sandboxOptions), manager(sandbox), daemon(sandbox, args, daemonOptions)
    {
    }
    Sandbox sandbox;
    Manager manager;
    Daemon daemon;
};

// One request line on the gateway simulator's control socket of the sandbox
// ($ROOT/var/run/meshgw-sim.sock), its answer line parsed; null when it could not be had within
// the deadline.
JsonPtr meshControl(const Sandbox &sandbox, const std::string &request);
// A member reached through nested keys: member(obj, {"network", "passphrase"}); null when any
// step is missing.
json_object *member(json_object *obj, std::initializer_list<const char *> keys);

// The "err" of element 0 of a reply's payload; -1 when it has none.
int errOf(const IotMsg &reply);
// Kills the gateway simulator that the sandbox's meshgwd exec'd into (its pid is in the
// sandbox's record of what it started) with SIGKILL; the test fails unless exactly one died.
void killSimulator(const Sandbox &sandbox);

} // namespace itest
