#include "harness.h"

#include "control_client.h"

#include "support/test_support.h"

#include "platform/fd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

extern char **environ;

namespace itest
{
namespace
{
std::string envOr(const char *name, const std::string &fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::vector<char *> cStrings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
    {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Spawns argv with env; stdout and stderr to files when given. -1 when it could not start.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string &out, const std::string &err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!out.empty())
    {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!err.empty())
    {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    auto cargv = cStrings(argv);
    auto cenv = cStrings(env);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

std::vector<std::string> currentEnv()
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
    {
        env.emplace_back(*e);
    }
    return env;
}

void setEnv(std::vector<std::string> &env, const std::string &name, const std::string &value)
{
    std::string prefix = name + "=";
    for (auto &e : env)
    {
        if (e.compare(0, prefix.size(), prefix) == 0)
        {
            e = prefix + value;
            return;
        }
    }
    env.push_back(prefix + value);
}

void unsetEnv(std::vector<std::string> &env, const std::string &name)
{
    std::string prefix = name + "=";
    for (auto it = env.begin(); it != env.end();)
    {
        it = it->compare(0, prefix.size(), prefix) == 0 ? env.erase(it) : it + 1;
    }
}

int waitStatus(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs blemesh-mkroot and waits; its output goes to our stderr, where ctest shows it.
int runMkroot(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/bin/sh", sourceDir() + "/sim/sandbox/blemesh-mkroot"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, currentEnv(), "", "");
    return pid < 0 ? -1 : waitStatus(pid);
}

bool fillAddress(const std::string &path, sockaddr_un *addr)
{
    if (!ble_unixAddress(path, addr))
    {
        std::cerr << "socket path too long: " << path << "\n";
        return false;
    }
    return true;
}

bool readWhole(int fd, void *buf, size_t n, Millis deadline)
{
    return ble_recvAllBy(fd, buf, n, ble_deadlineIn(static_cast<long>(deadline.count())));
}
} // namespace

std::string binDir()
{
    return envOr("BLEMESHD_BIN_DIR", BLEMESHD_INTEGRATION_BIN_DIR);
}
std::string sourceDir()
{
    return envOr("BLEMESHD_SOURCE_DIR", BLEMESHD_INTEGRATION_SOURCE_DIR);
}

JsonPtr meshControl(const Sandbox &sandbox, const std::string &request)
{
    return ble_jsonParse(
        simctl::controlRequest(sandbox.path("/var/run/meshgw-sim.sock"), request, ble_deadlineIn(kDeadline.count())));
}

json_object *member(json_object *obj, std::initializer_list<const char *> keys)
{
    for (const char *key : keys)
    {
        obj = ble_jsonMember(obj, key);
    }
    return obj;
}

// ---------------------------------------------------------------------------------------
// Sandbox
// ---------------------------------------------------------------------------------------

Sandbox::Sandbox(const SandboxOptions &options)
{
    root_ = testsupport::makeTempDir("blemeshd-it");
    if (root_.empty())
    {
        std::cerr << "cannot make a temporary directory\n";
        return;
    }
    std::vector<std::string> args = {"--build",     binDir(),        "--dev-id",
                                     options.devId, "--device-type", options.deviceType};
    // Installed files are handed over through a staging folder beside the root.
    std::string staging = root_ + ".files";
    auto stage = [&](const std::optional<std::string> &text, const char *name, const char *flag)
    {
        if (text)
        {
            testsupport::writeFile(staging + "/" + name, *text);
            args.push_back(flag);
            args.push_back(staging + "/" + name);
        }
    };
    stage(options.iotBle, "iot_ble", "--iot-ble");
    stage(options.bleNetwork, "ble_network", "--ble-network");
    stage(options.devices, "devices", "--devices");
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    args.push_back(root_);
    ok_ = runMkroot(args) == 0;
    testsupport::removeTree(staging);
}

Sandbox::Sandbox(const Existing &existing) : root_(existing.root), owned_(false)
{
    struct stat st;
    ok_ = stat((root_ + "/.blemesh-root").c_str(), &st) == 0;
}

Sandbox::~Sandbox()
{
    if (root_.empty())
    {
        return;
    }
    stopStandins();
    if (!owned_)
    {
        return;
    }
    if (getenv("BLEMESHD_KEEP_ROOT") != nullptr)
    {
        std::cerr << "sandbox kept at " << root_ << "\n";
        return;
    }
    testsupport::removeTree(root_);
}

void Sandbox::stopStandins() const
{
    if (!root_.empty())
    {
        runMkroot({"--stop", root_});
    }
}

std::string Sandbox::readFile(const std::string &platformPath) const
{
    return testsupport::readFile(path(platformPath));
}

void Sandbox::writeFile(const std::string &platformPath, const std::string &text) const
{
    testsupport::writeFile(path(platformPath), text);
}

void Sandbox::removeFile(const std::string &platformPath) const
{
    unlink(path(platformPath).c_str());
}

std::vector<std::string> Sandbox::consoleLines() const
{
    std::vector<std::string> out = testsupport::lines(console());
    for (auto &line : out)
    {
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, " \r") == 0)
        {
            line.resize(line.size() - 2);
        }
    }
    return out;
}

bool Sandbox::waitForConsole(const std::string &text, Millis deadline) const
{
    return testsupport::waitFor([&] { return console().find(text) != std::string::npos; }, deadline);
}

std::vector<std::string> Sandbox::commands() const
{
    return testsupport::lines(readFile("/var/log/commands.log"));
}

std::vector<std::string> Sandbox::commandsBesidesRoleRefresh() const
{
    std::vector<std::string> kept;
    for (const std::string &line : commands())
    {
        if (line != "uci get -p " + root() + "/var/state repacd.repacd.DeviceType")
        {
            kept.push_back(line);
        }
    }
    return kept;
}

bool Sandbox::waitForCommand(const std::string &line, Millis deadline) const
{
    return testsupport::waitFor(
        [&]
        {
            for (const auto &l : commands())
            {
                if (l == line)
                {
                    return true;
                }
            }
            return false;
        },
        deadline);
}

int Sandbox::send(const void *record, size_t size, Millis deadline) const
{
    sockaddr_un addr;
    if (!fillAddress(path("/var/run/iotmsg/10.sock"), &addr))
    {
        return -1;
    }
    int fd = -1;
    bool connected = testsupport::waitFor(
        [&]
        {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
            {
                return false;
            }
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
            {
                return true;
            }
            close(fd);
            fd = -1;
            return false;
        },
        deadline);
    if (!connected)
    {
        return -1;
    }
    const char *p = static_cast<const char *>(record);
    size_t left = size;
    while (left > 0)
    {
        ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
        {
            continue;
        }
        if (w <= 0)
        {
            close(fd);
            return -1;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    close(fd);
    return 0;
}

std::unique_ptr<IotMsg> makeOperation(const std::string &operation, int32_t seq, const std::string &payload,
                                      const std::string &category, const std::string &module)
{
    auto msg = std::make_unique<IotMsg>();
    ble_buildOperation(msg.get(), seq, operation, category, module, payload);
    return msg;
}

// ---------------------------------------------------------------------------------------
// Manager
// ---------------------------------------------------------------------------------------

Manager::Manager(const Sandbox &sandbox) : sandbox_(sandbox)
{
    sockaddr_un addr;
    std::string dir = sandbox.path("/var/run/iotmsg");
    if (!fillAddress(dir + "/6.sock", &addr))
    {
        return;
    }
    mkdir(dir.c_str(), 0700);
    unlink(addr.sun_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0 ||
        pipe2(wakeFd_, O_CLOEXEC) != 0)
    {
        std::cerr << "cannot serve " << addr.sun_path << ": " << strerror(errno) << "\n";
        if (fd >= 0)
        {
            close(fd);
        }
        return;
    }
    listenFd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

Manager::~Manager()
{
    if (thread_.joinable())
    {
        char c = 0;
        (void)!write(wakeFd_[1], &c, 1);
        thread_.join();
    }
    for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
    {
        if (fd >= 0)
        {
            close(fd);
        }
    }
}

void Manager::serve()
{
    for (;;)
    {
        struct pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
        {
            continue;
        }
        if (fds[1].revents != 0)
        {
            return;
        }
        int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
        {
            continue;
        }
        auto record = std::make_shared<IotMsg>();
        bool whole = readWhole(conn, record.get(), sizeof(IotMsg), kDeadline);
        close(conn);
        if (!whole)
        {
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            records_.push_back(std::move(record));
        }
        changed_.notify_all();
    }
}

std::vector<RecordPtr> Manager::records() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
}

size_t Manager::count() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return records_.size();
}

RecordPtr Manager::waitFor(const std::function<bool(const IotMsg &)> &match, Millis deadline, size_t from) const
{
    auto end = std::chrono::steady_clock::now() + deadline;
    std::unique_lock<std::mutex> guard(lock_);
    size_t next = from;
    for (;;)
    {
        for (; next < records_.size(); ++next)
        {
            if (match(*records_[next]))
            {
                return records_[next];
            }
        }
        if (changed_.wait_until(guard, end) == std::cv_status::timeout && next == records_.size())
        {
            return nullptr;
        }
    }
}

RecordPtr Manager::waitRegistration(Millis deadline) const
{
    return waitFor([](const IotMsg &m) { return m.type == kIotMsgTypeRegister; }, deadline);
}

RecordPtr Manager::waitReply(int32_t seq, Millis deadline) const
{
    return waitFor([seq](const IotMsg &m) { return m.type == kIotMsgTypeOperation && m.body.seqNum == seq; }, deadline);
}

size_t Manager::countSeq(int32_t seq) const
{
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto &r : records_)
    {
        n += r->type == kIotMsgTypeOperation && r->body.seqNum == seq;
    }
    return n;
}

int32_t Manager::nextSeq()
{
    std::lock_guard<std::mutex> guard(lock_);
    return seq_++;
}

RecordPtr Manager::call(const IotMsg &request, Millis deadline)
{
    if (sandbox_.send(&request, sizeof(request), deadline) != 0)
    {
        return nullptr;
    }
    return waitReply(request.body.seqNum, deadline);
}

// ---------------------------------------------------------------------------------------
// Daemon
// ---------------------------------------------------------------------------------------

namespace
{
std::vector<std::string> sandboxEnv(const Sandbox &sandbox, const DaemonOptions &options)
{
    std::vector<std::string> env = currentEnv();
    setEnv(env, "BLEMESHD_ROOT", sandbox.root());
    if (options.timeScale.empty())
    {
        unsetEnv(env, "BLEMESHD_TIME_SCALE");
    }
    else
    {
        setEnv(env, "BLEMESHD_TIME_SCALE", options.timeScale);
    }
    setEnv(env, "PATH", sandbox.path("/bin") + ":" + envOr("PATH", "/usr/bin:/bin"));
    for (const auto &[name, value] : options.extraEnv)
    {
        setEnv(env, name, value);
    }
    return env;
}

std::string outputName(const std::vector<std::string> &argv, const std::string &name)
{
    if (!name.empty())
    {
        return name;
    }
    static std::atomic<int> counter{0};
    std::string base = argv.empty() ? "process" : argv[0].substr(argv[0].rfind('/') + 1);
    return base + "." + std::to_string(++counter);
}
} // namespace

Process::Process(const Sandbox &sandbox, const std::vector<std::string> &argv, const DaemonOptions &options,
                 const std::string &name)
    : sandbox_(sandbox), name_(outputName(argv, name))
{
    if (!sandbox.ok() || argv.empty())
    {
        return;
    }
    pid_ = spawn(argv, sandboxEnv(sandbox, options), sandbox.path("/var/log/" + name_ + ".stdout"),
                 sandbox.path("/var/log/" + name_ + ".stderr"));
    if (pid_ < 0)
    {
        std::cerr << "cannot start " << argv[0] << "\n";
    }
}

Process::~Process()
{
    stop();
}

bool Process::running()
{
    return started() && !waitExit(Millis(0)).has_value();
}

std::optional<int> Process::waitExit(Millis deadline)
{
    if (exit_ || pid_ <= 0)
    {
        return exit_;
    }
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;)
    {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
        {
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exit_;
        }
        if (r < 0 && errno != EINTR)
        {
            exit_ = -1;
            return exit_;
        }
        if (std::chrono::steady_clock::now() >= end)
        {
            return std::nullopt;
        }
        std::this_thread::sleep_for(Millis(5));
    }
}

void Process::stop()
{
    if (pid_ <= 0 || exit_)
    {
        return;
    }
    kill(pid_, SIGTERM);
    if (!waitExit(std::chrono::seconds(10)))
    {
        kill(pid_, SIGKILL);
        waitExit(kDeadline);
    }
}

std::string Process::stdoutText() const
{
    return sandbox_.readFile("/var/log/" + name_ + ".stdout");
}
std::string Process::stderrText() const
{
    return sandbox_.readFile("/var/log/" + name_ + ".stderr");
}

RunResult runInSandbox(const Sandbox &sandbox, const std::vector<std::string> &argv, Millis deadline)
{
    Process process(sandbox, argv);
    RunResult result;
    result.status = process.waitExit(deadline);
    process.stop();
    result.out = process.stdoutText();
    result.err = process.stderrText();
    return result;
}

namespace
{
std::vector<std::string> daemonArgv(const std::vector<std::string> &args, const DaemonOptions &options)
{
    std::vector<std::string> argv = {options.binary.empty() ? binDir() + "/src/blemeshd" : options.binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
} // namespace

Daemon::Daemon(const Sandbox &sandbox, const std::vector<std::string> &args, const DaemonOptions &options)
    : Process(sandbox, daemonArgv(args, options), options, "blemeshd")
{
}

Daemon::~Daemon()
{
    stop();
    // The daemon's sanitizer reports land in its stderr, where no exit status shows them.
    std::string err = stderrText();
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "ERROR: ThreadSanitizer", "runtime error:"})
    {
        if (err.find(mark) != std::string::npos)
        {
            ADD_FAILURE() << "blemeshd reported a sanitizer finding:\n" << err;
            break;
        }
    }
}

int errOf(const IotMsg &reply)
{
    JsonPtr payload = ble_jsonParse(reply.body.payload, sizeof reply.body.payload);
    int err = -1;
    ble_jsonGetInt(ble_jsonAt(payload.get(), 0), "err", &err);
    return err;
}

void killSimulator(const Sandbox &sandbox)
{
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(sandbox.path("/var/run/sandbox").c_str()), closedir);
    ASSERT_NE(dir, nullptr);
    int killed = 0;
    while (dirent *entry = readdir(dir.get()))
    {
        std::string name = entry->d_name;
        if (name.rfind("meshgwd.", 0) == 0 && kill(std::stoi(name.substr(8)), SIGKILL) == 0)
        {
            ++killed;
        }
    }
    ASSERT_EQ(killed, 1);
}
} // namespace itest
