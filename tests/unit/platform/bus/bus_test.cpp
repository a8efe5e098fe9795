#include "platform/bus/bus.h"

#include "platform/fd.h"
#include "platform/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr long kCallTimeoutMs = 20000; // generous: only the time-out cases wait for it
constexpr long kShortTimeoutMs = 100;

struct Answer
{
    bool called = false;
    std::optional<std::string> json;
};

void keepAnswer(void *ctx, const char *json)
{
    auto *a = static_cast<Answer *>(ctx);
    a->called = true;
    if (json != nullptr)
    {
        a->json = json;
    }
}

int call(const char *object, const char *method, const char *message, Answer *answer, long timeoutMs = kCallTimeoutMs)
{
    BusConnectionPtr conn = ble_busConnect();
    if (!conn)
    {
        return -1;
    }
    JsonPtr msg = message != nullptr ? ble_jsonParse(message) : nullptr;
    return ble_busInvoke(conn.get(), object, method, msg.get(), keepAnswer, answer, timeoutMs);
}

sockaddr_un busAddress()
{
    sockaddr_un addr;
    std::string path = ble_platformPath(kUbusSocketPath);
    EXPECT_TRUE(ble_unixAddress(path, &addr)) << "socket path too long: " << path;
    return addr;
}

// What either backend must do, run on the bus the build has: a ubusd of the test's own in a
// libubus build.
class BusTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Before anything reads the scale: the server gives a caller 500 ms for its line, short for
        // the silent caller, long enough for the longest line on a slow machine.
        setenv("BLEMESHD_TIME_SCALE", "0.25", 0);
    }
    void SetUp() override
    {
        unlink(ble_platformPath(kUbusSocketPath).c_str());
        bus_ = std::make_unique<testsupport::BusDaemon>(ble_platformPath(kUbusSocketPath));
        ASSERT_TRUE(bus_->ok());
    }
    void TearDown() override
    {
        stopServer();
        bus_.reset();
    }

    // A real server with "sync"/"request" (echoes the message under "echo") and "sync"/"fail".
    void startServer()
    {
        server_ = std::make_unique<BusServer>();
        server_->addObject("sync", {{"request",
                                     [](json_object *data, JsonPtr *answer)
                                     {
                                         *answer = ble_jsonNewObject();
                                         ble_jsonSet(answer->get(), "echo", ble_jsonShare(data));
                                         return kBusOk;
                                     }},
                                    {"fail", [](json_object *, JsonPtr *) { return kBusNoData; }},
                                    {"bare", [](json_object *, JsonPtr *) { return kBusOk; }},
                                    {"hold", [this](json_object *, JsonPtr *)
                                     {
                                         std::unique_lock<std::mutex> lock(holdLock_);
                                         holdCv_.wait(lock, [this] { return released_; });
                                         return kBusOk;
                                     }}});
        ASSERT_EQ(server_->open(), 0);
        thread_ = std::thread([this] { server_->run(); });
    }
    // Lets every held call, and any later one, through.
    void release()
    {
        std::lock_guard<std::mutex> lock(holdLock_);
        released_ = true;
        holdCv_.notify_all();
    }
    void stopServer()
    {
        release();
        if (server_)
        {
            server_->stop();
            thread_.join();
            server_.reset();
        }
    }

    std::unique_ptr<testsupport::BusDaemon> bus_;
    std::unique_ptr<BusServer> server_;
    std::thread thread_;
    std::mutex holdLock_;
    std::condition_variable holdCv_;
    bool released_ = false;
};

// The host bus's own wire: its lines, and peers that break them.
class HostBusTest : public BusTest
{
protected:
    void SetUp() override
    {
        if (std::string(ble_busBackendName()) != "host")
        {
            GTEST_SKIP() << "these cases speak the host bus's wire format";
        }
        BusTest::SetUp();
    }
    void TearDown() override
    {
        BusTest::TearDown();
        if (peer_.joinable())
        {
            peer_.join();
        }
    }

    // A hand-made peer on the bus socket: accepts one call, reads its line, then does what the
    // case says with the connection.
    void startPeer(std::function<void(int fd)> behave)
    {
        sockaddr_un addr = busAddress();
        listen_ = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listen_.valid());
        ASSERT_EQ(bind(listen_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listen_.get(), 4), 0);
        peer_ = std::thread(
            [this, behave]
            {
                Fd conn(accept(listen_.get(), nullptr, nullptr));
                char c = 0;
                while (read(conn.get(), &c, 1) == 1 && c != '\n')
                {
                    request_ += c;
                }
                behave(conn.get());
            });
    }

    // A hand-made caller: sends raw bytes and returns the answer line (empty when none).
    static std::string rawCall(const std::string &bytes, bool closeWrite = false)
    {
        sockaddr_un addr = busAddress();
        Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        {
            return "connect failed";
        }
        ble_writeAll(fd.get(), bytes.data(), bytes.size());
        if (closeWrite)
        {
            shutdown(fd.get(), SHUT_WR);
        }
        std::string line;
        char c = 0;
        while (read(fd.get(), &c, 1) == 1 && c != '\n')
        {
            line += c;
        }
        return line;
    }

    Fd listen_;
    std::thread peer_;
    std::string request_;
};

TEST_F(BusTest, CallReachesTheMethodAndItsAnswerComesBack)
{
    startServer();
    Answer a;
    EXPECT_EQ(call("sync", "request", R"({"opcode":50192,"target_type":"RE"})", &a), kBusOk);
    ASSERT_TRUE(a.json);
    EXPECT_EQ(*a.json, R"({"echo":{"opcode":50192,"target_type":"RE"}})");

    // No message: the method sees an empty object.
    Answer b;
    EXPECT_EQ(call("sync", "request", nullptr, &b), kBusOk);
    EXPECT_EQ(b.json.value_or(""), R"({"echo":{}})");
}

// Every JSON type a forward request or answer can hold, there and back: on libubus through
// blobmsg both ways, so key order, 64-bit integers, escapes and empty containers must survive it.
TEST_F(BusTest, MessagesComeBackAsTheyWereSent)
{
    startServer();
    const char *messages[] = {
        R"({"opcode":50192,"target_type":"RE","data":{"params":{"module":"ble"}}})",
        R"({"data":{"params":{"module":"ble","data":[{"fixed":{"id":"ble_5"},"detail":{"on":1,"bri":40}}]}}})",
        R"({"text":"quote \" backslash \\ newline \n tab \t","utf8":"K\u00fcche","raw":"Küche"})",
        R"({"t":true,"f":false,"neg":-7,"max":2147483647,"min":-2147483648,"big":4294967296,"nbig":-9007199254740993})",
        R"({"none":null,"empty":{},"list":[],"nested":[[1,[2]],{"a":{"b":{}}},"x"]})",
        R"({"zeta":1,"alpha":2,"mid":3})",
    };
    for (const char *message : messages)
    {
        JsonPtr sent = ble_jsonParse(message);
        ASSERT_TRUE(sent) << message;
        Answer a;
        EXPECT_EQ(call("sync", "request", message, &a), kBusOk) << message;
        EXPECT_EQ(a.json.value_or(""), "{\"echo\":" + ble_jsonString(sent.get()) + "}") << message;
    }
}

TEST_F(BusTest, UnknownNamesAndFailedMethodsGiveTheirStatus)
{
    startServer();
    struct Case
    {
        const char *object;
        const char *method;
        int status;
        bool answered;
    } cases[] = {
        {"nosuch", "request", kBusNotFound, false},
        {"sync", "nosuch", kBusMethodNotFound, false},
        {"sync", "fail", kBusNoData, false},
        {"sync", "bare", kBusOk, true}, // an answer without data reaches the callback as null
    };
    for (const Case &c : cases)
    {
        Answer a;
        EXPECT_EQ(call(c.object, c.method, "{}", &a), c.status) << c.object << "." << c.method;
        EXPECT_EQ(a.called, c.answered) << c.object << "." << c.method;
        EXPECT_FALSE(a.json) << c.object << "." << c.method;
    }
}

TEST_F(BusTest, ServerThatNeverAnswersTimesOutAndThenServesAgain)
{
    startServer();
    Answer a;
    EXPECT_EQ(call("sync", "hold", "{}", &a, kShortTimeoutMs), kBusTimeout);
    EXPECT_FALSE(a.called);
    release();
    Answer b;
    EXPECT_EQ(call("sync", "request", R"({"n":2})", &b), kBusOk);
    EXPECT_EQ(b.json.value_or(""), R"({"echo":{"n":2}})");
}

// libubus's event loop takes the stop signals over when a connection is made; a daemon that
// connects to the bus must still end on TERM.
TEST_F(BusTest, ConnectingLeavesTheProcessSignalsAlone)
{
    const int signals[] = {SIGTERM, SIGINT, SIGCHLD};
    for (int signo : signals)
    {
        signal(signo, SIG_DFL);
    }
    startServer();
    Answer a;
    EXPECT_EQ(call("sync", "request", "{}", &a), kBusOk);
    for (int signo : signals)
    {
        struct sigaction now = {};
        sigaction(signo, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << strsignal(signo);
    }
}

TEST_F(BusTest, NobodyServingMeansNoConnection)
{
    // With ubusd up but nobody serving "sync", the call finds no such object.
    if (std::string(ble_busBackendName()) != "host")
    {
        Answer a;
        EXPECT_EQ(call("sync", "request", "{}", &a), kBusNotFound);
        EXPECT_FALSE(a.called);
        bus_.reset();
    }
    EXPECT_EQ(ble_busConnect(), nullptr);
    if (std::string(ble_busBackendName()) == "host")
    {
        // A stale socket file nobody listens on is the same.
        startServer();
        stopServer();
        EXPECT_EQ(ble_busConnect(), nullptr);
    }
}

TEST_F(HostBusTest, RequestLineIsOneJsonObjectWithObjectMethodAndData)
{
    startPeer([](int fd) { ble_writeAll(fd, "{\"status\":0,\"data\":{}}\n", 23); });
    Answer a;
    EXPECT_EQ(call("sync", "request", R"({"opcode":1})", &a), kBusOk);
    peer_.join();
    EXPECT_EQ(request_, R"({"object":"sync","method":"request","data":{"opcode":1}})");
    EXPECT_EQ(a.json.value_or(""), "{}");
}

TEST_F(HostBusTest, FaultyPeerGivesAClearStatusWithinTheTimeOut)
{
    struct Case
    {
        const char *name;
        std::string answer; // what the peer writes before it closes
        bool hold;          // keep the connection open without answering
        int status;
    } cases[] = {
        {"not json", "garbage\n", false, kBusUnknownError},
        {"no status", "{\"data\":{}}\n", false, kBusUnknownError},
        {"status not a number", "{\"status\":\"0\"}\n", false, kBusUnknownError},
        {"answer is an array", "[0]\n", false, kBusUnknownError},
        {"closes without a word", "", false, kBusConnectionFailed},
        {"closes mid-line", "{\"status\":0,\"da", false, kBusConnectionFailed},
        {"never answers", "", true, kBusTimeout},
        {"server's own status", "{\"status\":8}\n", false, kBusNotSupported},
    };
    for (const Case &c : cases)
    {
        unlink(ble_platformPath(kUbusSocketPath).c_str());
        request_.clear();
        int release[2];
        ASSERT_EQ(pipe(release), 0);
        startPeer(
            [&c, &release](int fd)
            {
                ble_writeAll(fd, c.answer.data(), c.answer.size());
                if (c.hold)
                {
                    char x;
                    (void)!read(release[0], &x, 1);
                }
            });
        Answer a;
        EXPECT_EQ(call("sync", "request", "{}", &a, kShortTimeoutMs), c.status) << c.name;
        EXPECT_FALSE(a.called) << c.name;
        (void)!write(release[1], "x", 1);
        peer_.join();
        close(release[0]);
        close(release[1]);
        listen_.reset();
    }
}

TEST_F(HostBusTest, OverlongAnswerIsRefusedNotBuffered)
{
    startPeer(
        [](int fd)
        {
            std::string big = "{\"status\":0,\"data\":\"" + std::string(kBusMaxLine, 'a') + "\"}\n";
            ble_writeAll(fd, big.data(), big.size());
        });
    Answer a;
    EXPECT_EQ(call("sync", "request", "{}", &a), kBusUnknownError);
    EXPECT_FALSE(a.called);
}

TEST_F(HostBusTest, ServerAnswersMalformedCallsAndOutlivesBadCallers)
{
    startServer();
    EXPECT_EQ(rawCall("not json\n"), R"({"status":2})");
    EXPECT_EQ(rawCall("{\"object\":\"sync\"}\n"), R"({"status":2})");
    EXPECT_EQ(rawCall("{\"object\":\"sync\",\"method\":\"request\",\"data\":[1]}\n"), R"({"status":2})");
    EXPECT_EQ(rawCall("{\"object\":1,\"method\":\"request\"}\n"), R"({"status":2})");
    // One call, then more bytes on its line.
    EXPECT_EQ(rawCall("{\"object\":\"sync\",\"method\":\"request\"}{\"x\":1}\n"), R"({"status":2})");
    EXPECT_EQ(rawCall("{\"object\":\"sync\",\"method\":\"request\"} x\n"), R"({"status":2})");
    EXPECT_EQ(rawCall("{\"object\":\"sync\",\"method\":\"bare\"} \r\n"), R"({"status":0})");
    EXPECT_EQ(rawCall(std::string(kBusMaxLine + 1, 'x') + "\n"), R"({"status":2})");
    // Half a line, then the caller leaves: nothing to answer, and the server goes on.
    EXPECT_EQ(rawCall("{\"object\":\"sy", true), "");

    // A caller that connects and stays silent holds the server only for its bounded wait.
    sockaddr_un addr = busAddress();
    Fd silent(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(silent.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    Answer a;
    EXPECT_EQ(call("sync", "request", R"({"n":1})", &a), kBusOk);
    EXPECT_EQ(a.json.value_or(""), R"({"echo":{"n":1}})");
}

// A second server at a live socket leaves it to the first; a stale file is replaced.
TEST_F(HostBusTest, ServerAtALiveSocketLeavesItAlone)
{
    startServer();
    BusServer second;
    second.addObject("sync", {{"request", [](json_object *, JsonPtr *) { return kBusNoData; }}});
    EXPECT_EQ(second.open(), kBusOpenInUse);
    Answer a;
    EXPECT_EQ(call("sync", "request", R"({"n":1})", &a), kBusOk) << "the first server was cut off";
    stopServer();
    EXPECT_EQ(second.open(), 0);
}

TEST_F(BusTest, EachCallOnAHandleHasItsOwnConnection)
{
    startServer();
    // Named by its path, as a test driving another root's bus names it.
    EXPECT_EQ(ble_busConnectTo(testsupport::root() + "/var/run/nosuch.sock"), nullptr);
    BusConnectionPtr conn = ble_busConnectTo(ble_platformPath(kUbusSocketPath));
    ASSERT_TRUE(conn);
    for (int i = 0; i < 3; ++i)
    {
        Answer a;
        JsonPtr msg = ble_jsonParse("{\"i\":" + std::to_string(i) + "}");
        EXPECT_EQ(ble_busInvoke(conn.get(), "sync", "request", msg.get(), keepAnswer, &a, kCallTimeoutMs), kBusOk);
        EXPECT_EQ(a.json.value_or(""), "{\"echo\":{\"i\":" + std::to_string(i) + "}}");
    }
    // A message that is not an object is refused before anything is sent.
    JsonPtr arr = ble_jsonParse("[1]");
    EXPECT_EQ(ble_busInvoke(conn.get(), "sync", "request", arr.get(), keepAnswer, nullptr, kCallTimeoutMs),
              kBusInvalidArgument);
}

TEST(BusStatus, TextsAreUbusOwn)
{
    EXPECT_STREQ(ble_busStatusText(kBusOk), "Success");
    EXPECT_STREQ(ble_busStatusText(kBusNotFound), "Not found");
    EXPECT_STREQ(ble_busStatusText(kBusTimeout), "Request timed out");
    EXPECT_STREQ(ble_busStatusText(kBusConnectionFailed), "Connection failed");
    EXPECT_STREQ(ble_busStatusText(99), "Unknown error");
}
} // namespace

namespace
{
// A stand-in bus daemon that takes connections and never answers: a listening socket that
// accepts nothing completes every connect all the same. With hello set, each connection it
// does accept gets a well-formed ubus hello and then silence.
class SilentBusDaemon : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { setenv("BLEMESHD_TIME_SCALE", "0.25", 0); }
    void SetUp() override
    {
        if (std::string(ble_busBackendName()) != "libubus")
        {
            GTEST_SKIP() << "the host bus's own silent peers are the host bus cases";
        }
        unlink(ble_platformPath(kUbusSocketPath).c_str());
        sockaddr_un addr = busAddress();
        listen_ = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listen_.valid());
        ASSERT_EQ(bind(listen_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listen_.get(), 8), 0);
    }
    void TearDown() override
    {
        if (greeter_.joinable())
        {
            shutdown(listen_.get(), SHUT_RDWR);
            greeter_.join();
        }
    }
    void greetThenStaySilent()
    {
        greeter_ = std::thread(
            [this]
            {
                // Header (version 0, HELLO, seq 0, peer id 0x100) and an empty attribute.
                const unsigned char hello[] = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 4};
                for (;;)
                {
                    int fd = accept(listen_.get(), nullptr, nullptr);
                    if (fd < 0)
                    {
                        return;
                    }
                    (void)ble_writeAll(fd, hello, sizeof hello);
                    accepted_.emplace_back(fd);
                }
            });
    }
    // Runs body on a thread of its own and waits, generously, for it to end; false if it did
    // not (the thread is then left behind, stuck).
    static bool endsInTime(std::function<void()> body)
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ended = done->get_future();
        std::thread([body, done] { body(); done->set_value(); }).detach();
        return ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }

    Fd listen_;
    std::thread greeter_;
    std::vector<Fd> accepted_;
};
} // namespace

TEST_F(SilentBusDaemon, ConnectWithoutAHelloGivesUp)
{
    auto failed = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(endsInTime([failed] { failed->store(ble_busConnect() == nullptr); }));
    EXPECT_TRUE(failed->load());
}

TEST_F(SilentBusDaemon, LookUpAndCallWithoutAnAnswerTimeOut)
{
    greetThenStaySilent();
    BusConnectionPtr conn = ble_busConnect();
    ASSERT_NE(conn, nullptr);
    auto status = std::make_shared<std::atomic<int>>(-1);
    BusConnection *raw = conn.get();
    ASSERT_TRUE(endsInTime([raw, status] { status->store(ble_busInvoke(raw, "sync", "request", nullptr, nullptr, nullptr, kShortTimeoutMs)); }));
    EXPECT_EQ(status->load(), kBusTimeout);
    // The connection is given up: another call on it fails at once.
    EXPECT_NE(ble_busInvoke(raw, "sync", "request", nullptr, nullptr, nullptr, kShortTimeoutMs), kBusOk);
}

// A connect holds TERM while libubus sets up; a TERM that came meanwhile still ends the process,
// at the latest when the connect gives up.
TEST_F(SilentBusDaemon, TermDuringAConnectStillEndsTheProcess)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        signal(SIGTERM, SIG_DFL);
        // The parent's TERM comes in while this waits for the hello; the connect may hold it
        // only for its bound.
        (void)ble_busConnect();
        // Held for good: the process would go on.
        _exit(0);
    }
    // The child's connection, made: it is waiting for the hello now.
    Fd conn(accept(listen_.get(), nullptr, nullptr));
    ASSERT_TRUE(conn.valid());
    kill(child, SIGTERM);
    int status = 0;
    bool ended = testsupport::waitFor([&] { return waitpid(child, &status, WNOHANG) == child; },
                                      std::chrono::seconds(30));
    if (!ended)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "still running long after the connect's bound";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}
