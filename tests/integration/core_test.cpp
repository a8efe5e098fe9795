// The real daemon with -m 0 in a sandbox, seen from the IoT manager's side.
#include "harness.h"

#include "platform/fd.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <vector>

namespace
{
using itest::Harness;

std::string bytes(const void *p, size_t n)
{
    return std::string(static_cast<const char *>(p), n);
}

// Endpoint 6 served by hand, so a test can act while the daemon's registration is still
// waiting to be accepted.
class RawManager
{
public:
    explicit RawManager(const itest::Sandbox &sandbox)
    {
        sockaddr_un addr;
        if (!ble_unixAddress(sandbox.path("/var/run/iotmsg/6.sock"), &addr))
        {
            return;
        }
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd_, 8) != 0)
        {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawManager()
    {
        if (fd_ >= 0)
        {
            close(fd_);
        }
    }
    bool listening() const { return fd_ >= 0; }
    // True once a sender has connected (its record not yet accepted).
    bool waitPending() const
    {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(itest::kDeadline.count())) == 1;
    }
    std::unique_ptr<IotMsg> next() const
    {
        if (!waitPending())
        {
            return nullptr;
        }
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
        {
            return nullptr;
        }
        auto record = std::make_unique<IotMsg>();
        char *p = reinterpret_cast<char *>(record.get());
        size_t got = 0;
        while (got < sizeof(IotMsg))
        {
            ssize_t r = read(c, p + got, sizeof(IotMsg) - got);
            if (r < 0 && errno == EINTR)
            {
                continue;
            }
            if (r <= 0)
            {
                break;
            }
            got += static_cast<size_t>(r);
        }
        close(c);
        return got == sizeof(IotMsg) ? std::move(record) : nullptr;
    }

private:
    int fd_ = -1;
};

// The signals the process ignores, from /proc.
unsigned long long ignoredSignals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("SigIgn:", 0) == 0)
        {
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return 0;
}

class CoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(h.sandbox.ok());
        ASSERT_TRUE(h.manager.listening());
        ASSERT_TRUE(h.daemon.started());
        ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
    }
    Harness h{{"-m", "0"}};
};

TEST_F(CoreTest, StartUpBannerDeviceIdAndRegistration)
{
    auto reg = h.manager.waitRegistration();
    const auto *r = reinterpret_cast<const IotRegisterMsg *>(reg.get());
    EXPECT_EQ(r->type, kIotMsgTypeRegister);
    EXPECT_EQ(r->sender, 0);
    EXPECT_EQ(fieldText(r->category), "light");
    EXPECT_EQ(fieldText(r->module), "ble");
    EXPECT_EQ(r->endpoint, kIotEndpointDaemon);

    auto lines = h.sandbox.consoleLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("BLE[ERROR][process_options:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" BLE Mesh supported? NO!"), std::string::npos) << lines[0];
    EXPECT_EQ(h.sandbox.commandsBesidesRoleRefresh(), std::vector<std::string>{"getfirm DEV_ID"});
    EXPECT_TRUE(h.daemon.running());
}

// Clients that connect to endpoint 10 and send nothing (or a few bytes) must not hold up the
// IoT manager's requests: they are answered while those clients are still being waited for.
// More of them than a small table of connections would hold, each with its own 2 s (the daemon
// runs at its real time scale here).
TEST(CoreMessageLoop, SilentClientsDelayNobodyElse)
{
    itest::DaemonOptions realTime;
    realTime.timeScale = "";
    Harness h({"-m", "0"}, {}, realTime);
    ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
    std::string path = h.sandbox.path("/var/run/iotmsg/10.sock");
    sockaddr_un addr;
    ASSERT_TRUE(ble_unixAddress(path, &addr)) << "socket path too long: " << path;
    std::vector<int> quiet;
    for (int i = 0; i < 12; ++i)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        quiet.push_back(fd);
    }
    ASSERT_EQ(send(quiet[1], "\xd0\x07", 2, MSG_NOSIGNAL), 2);
    auto click = itest::makeOperation("click", h.manager.nextSeq());
    ASSERT_NE(h.manager.call(*click), nullptr);
    for (int fd : quiet)
    {
        // Still connected: the daemon has not given up on them, and did not wait for that.
        struct pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
        close(fd);
    }
    EXPECT_TRUE(h.daemon.running());
}

// A reader of standard output that went away must not end the daemon with SIGPIPE.
TEST_F(CoreTest, BrokenPipeIsIgnoredForTheWholeProcess)
{
    EXPECT_NE(ignoredSignals(h.daemon.pid()) & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(CoreTest, OperationsWithoutHandlerAreAnsweredAtOnceWithBytes8To147Echoed)
{
    for (const char *op : {"click", "trig_notice", "no_such_operation", "GET"})
    {
        auto req = itest::makeOperation(op, h.manager.nextSeq(), R"([{"fixed":{"id":"ble_3"}}])", "switch");
        req->body.seqReserved = 0x01020304;
        memset(req->body.moduleReserved, 0x5c, sizeof(req->body.moduleReserved));
        req->body.result = 9;
        auto reply = h.manager.call(*req);
        ASSERT_NE(reply, nullptr) << op;
        EXPECT_EQ(reply->type, kIotMsgTypeOperation);
        EXPECT_EQ(reply->sender, kIotEndpointDaemon);
        EXPECT_EQ(bytes(&reply->body, offsetof(IotMsgBody, result)), bytes(&req->body, offsetof(IotMsgBody, result)))
            << op;
        EXPECT_EQ(reply->body.result, 1) << op;
        EXPECT_EQ(bytes(reply->body.payload, sizeof(reply->body.payload)), std::string(kIotPayloadSize, '\0')) << op;
    }
}

TEST_F(CoreTest, QueuedOperationsAreAnsweredWithTheirSeqNum)
{
    const char *ops[] = {"get",    "getlist",   "set",     "act",     "act_QR", "link",
                         "unlink", "startscan", "getscan", "inquiry", "assoc"};
    std::vector<int32_t> seqs;
    for (const char *op : ops)
    {
        auto req = itest::makeOperation(op, h.manager.nextSeq(), "[]");
        seqs.push_back(req->body.seqNum);
        ASSERT_EQ(h.sandbox.send(req.get()), 0) << op;
    }
    for (size_t i = 0; i < seqs.size(); ++i)
    {
        auto reply = h.manager.waitReply(seqs[i]);
        ASSERT_NE(reply, nullptr) << ops[i];
        EXPECT_EQ(fieldText(reply->body.operation), ops[i]);
        EXPECT_EQ(reply->sender, kIotEndpointDaemon);
        EXPECT_TRUE(reply->body.result >= 0 && reply->body.result <= 2) << ops[i] << " " << reply->body.result;
        EXPECT_EQ(h.manager.countSeq(seqs[i]), 1u) << ops[i];
    }
}

TEST_F(CoreTest, RecordsNotForThisModuleOrOfOtherTypesAndShortRecordsGetNoReply)
{
    auto registration = itest::makeOperation("click", h.manager.nextSeq());
    registration->type = kIotMsgTypeRegister;
    auto automation = itest::makeOperation("click", h.manager.nextSeq(), "", "trigger", "automation");
    auto shortRecord = itest::makeOperation("click", h.manager.nextSeq());
    ASSERT_EQ(h.sandbox.send(registration.get()), 0);
    ASSERT_EQ(h.sandbox.send(automation.get()), 0);
    ASSERT_EQ(h.sandbox.send(shortRecord.get(), kIotMsgSize - 1), 0);
    ASSERT_EQ(h.sandbox.send(shortRecord.get(), 148), 0);

    // Records are taken one by one, so once the reply to this click is in, the others were
    // seen and dropped.
    auto click = itest::makeOperation("click", h.manager.nextSeq());
    ASSERT_NE(h.manager.call(*click), nullptr);
    EXPECT_EQ(h.manager.countSeq(registration->body.seqNum), 0u);
    EXPECT_EQ(h.manager.countSeq(automation->body.seqNum), 0u);
    EXPECT_EQ(h.manager.countSeq(shortRecord->body.seqNum), 0u);
    EXPECT_TRUE(h.daemon.running());
}

TEST_F(CoreTest, TextFieldsWithoutNulAndPayloadsThatAreNotJsonAreSurvived)
{
    auto noNul = itest::makeOperation("set", h.manager.nextSeq());
    memset(noNul->body.payload, '[', sizeof(noNul->body.payload));
    memset(noNul->tail, 'z', sizeof(noNul->tail));
    auto notJson = itest::makeOperation("act", h.manager.nextSeq(), "switch everything on");
    auto longOp = itest::makeOperation("get", h.manager.nextSeq());
    memset(longOp->body.operation, 'g', sizeof(longOp->body.operation));
    for (const auto *req : {noNul.get(), notJson.get(), longOp.get()})
    {
        auto reply = h.manager.call(*req);
        ASSERT_NE(reply, nullptr) << req->body.seqNum;
        EXPECT_EQ(reply->body.seqNum, req->body.seqNum);
    }
    EXPECT_TRUE(h.daemon.running());
}

TEST(CoreStartUp, HelpPrintsUsageAndEndsBeforeAnythingElse)
{
    for (const char *flag : {"-h", "--help"})
    {
        itest::Sandbox sandbox;
        ASSERT_TRUE(sandbox.ok());
        itest::Daemon daemon(sandbox, {flag, "-m", "1"});
        ASSERT_TRUE(daemon.started());
        auto status = daemon.waitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        std::string binary = itest::binDir() + "/src/blemeshd";
        EXPECT_EQ(daemon.stdoutText(), "Usage: " + binary +
                                           " [OPTION]\n\n  -h, --help\n  -m, --mesh        Eable BLE Mesh(enable by "
                                           "default))\n");
        EXPECT_EQ(sandbox.readFile("/var/log/commands.log"), "") << flag;
        EXPECT_EQ(sandbox.console(), "") << flag;
    }
}

TEST(CoreStartUp, UnknownOptionIsReportedAndStartUpGoesOn)
{
    Harness h({"--bogus", "-x", "-m", "0"});
    ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
    EXPECT_NE(h.daemon.stderrText().find("bogus"), std::string::npos) << h.daemon.stderrText();
    auto click = itest::makeOperation("click", h.manager.nextSeq());
    EXPECT_NE(h.manager.call(*click), nullptr);
}

// A time scale the daemon cannot take is said once, after the banner, and the real waits are
// used; a good one is not mentioned.
TEST(CoreStartUp, RefusedTimeScaleIsReportedOnceAfterTheBanner)
{
    const std::string refused = "]: BLEMESHD_TIME_SCALE (2) is not a number in (0, 1], using 1";
    itest::DaemonOptions bad;
    bad.timeScale = "2";
    Harness h({"-m", "0"}, {}, bad);
    ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
    auto lines = h.sandbox.consoleLines();
    size_t found = 0;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (lines[i].find(refused) != std::string::npos)
        {
            ++found;
            EXPECT_EQ(lines[i].rfind("BLE[ERROR][ble_timeScale:", 0), 0u) << lines[i];
            EXPECT_EQ(i, 1u) << h.sandbox.console();
        }
    }
    EXPECT_EQ(found, 1u) << h.sandbox.console();

    Harness good({"-m", "0"});
    ASSERT_NE(good.manager.waitRegistration(), nullptr) << good.sandbox.console();
    EXPECT_EQ(good.sandbox.console().find("BLEMESHD_TIME_SCALE"), std::string::npos) << good.sandbox.console();
}

TEST(CoreStartUp, MissingGetfirmOrKeyLeavesTheIdEmptyAndStartUpGoesOn)
{
    {
        itest::SandboxOptions noKey;
        noKey.devId = "";
        Harness h({"-m", "0"}, noKey);
        ASSERT_NE(h.manager.waitRegistration(), nullptr) << h.sandbox.console();
        EXPECT_EQ(h.sandbox.commandsBesidesRoleRefresh(), std::vector<std::string>{"getfirm DEV_ID"});
    }
    {
        itest::Sandbox sandbox;
        ASSERT_TRUE(sandbox.ok());
        sandbox.removeFile("/bin/getfirm");
        itest::Manager manager(sandbox);
        itest::Daemon daemon(sandbox, {"-m", "0"});
        ASSERT_NE(manager.waitRegistration(), nullptr) << sandbox.console();
        EXPECT_TRUE(sandbox.commandsBesidesRoleRefresh().empty());
        EXPECT_TRUE(daemon.running());
    }
}

// The IoT manager may send its first request the moment it has the registration: by then the
// endpoint must be open. The request is sent while the registration still waits to be accepted.
TEST(CoreStartUp, RequestSentTheMomentRegistrationArrivesIsAnswered)
{
    itest::Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    RawManager manager(sandbox);
    ASSERT_TRUE(manager.listening());
    itest::Daemon daemon(sandbox, {"-m", "0"});
    ASSERT_TRUE(manager.waitPending()) << sandbox.console();
    auto click = itest::makeOperation("click", 4711);
    ASSERT_EQ(sandbox.send(click.get(), kIotMsgSize, itest::Millis(0)), 0) << "endpoint 10 not open yet";

    auto registration = manager.next();
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->type, kIotMsgTypeRegister);
    auto reply = manager.next();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->body.seqNum, 4711);
    EXPECT_EQ(reply->body.result, 1);
}

// Index of the first line from `from` on that function logged with the text; lines.size() if none.
size_t firstLine(const std::vector<std::string> &lines, size_t from, const char *function, const char *text)
{
    const std::string prefix = std::string("BLE[ERROR][") + function + ":";
    for (size_t i = from; i < lines.size(); ++i)
    {
        if (lines[i].rfind(prefix, 0) == 0 && lines[i].find(text) != std::string::npos)
        {
            return i;
        }
    }
    return lines.size();
}

TEST(CoreStartUp, UnsentRegistrationEndsStartUpWithStatus1)
{
    itest::Sandbox sandbox; // nobody serves endpoint 6
    ASSERT_TRUE(sandbox.ok());
    itest::Daemon daemon(sandbox, {"-m", "0"});
    auto status = daemon.waitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // The threads started before registration go on logging until exit() ends them, so main's
    // two lines are looked for in order among theirs rather than taken as the last ones.
    auto lines = sandbox.consoleLines();
    size_t unsent = firstLine(lines, 0, "ble_regModule", "]: Send register message to DuR Azidiv failed.");
    ASSERT_LT(unsent, lines.size()) << sandbox.console();
    EXPECT_LT(firstLine(lines, unsent, "main", "]: BLE module init failed!"), lines.size()) << sandbox.console();
}
} // namespace
