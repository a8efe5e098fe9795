// The console log copied to the system log: the real daemon in a sandbox whose /dev/log is a
// datagram socket of the test, standing in for the router's log service.
#include "harness.h"

#include "platform/fd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace
{
class LogService
{
public:
    explicit LogService(const itest::Sandbox &sandbox) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un addr;
        std::string path = sandbox.path("/dev/log");
        bool fits = ble_unixAddress(path, &addr);
        EXPECT_TRUE(fits) << "socket path too long: " << path;
        bound_ = fits && fd_.valid() && bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    bool bound() const { return bound_; }
    // Every datagram that has arrived so far, in order.
    std::vector<std::string> take()
    {
        char buffer[8192];
        ssize_t n;
        while ((n = recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
        {
            received_.emplace_back(buffer, static_cast<size_t>(n));
        }
        return received_;
    }

private:
    Fd fd_;
    bool bound_ = false;
    std::vector<std::string> received_;
};

// The console's lines without their " \r\n" endings.
std::vector<std::string> consoleMessages(const itest::Sandbox &sandbox)
{
    std::vector<std::string> out;
    std::string text = sandbox.console();
    size_t start = 0;
    for (size_t end; (end = text.find(" \r\n", start)) != std::string::npos; start = end + 3)
    {
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

itest::SandboxOptions withSyslog(const char *value)
{
    itest::SandboxOptions options;
    options.bleNetwork = std::string("config ble\n\toption key 'sandbox'\n") +
                         (value != nullptr ? std::string("\toption syslog '") + value + "'\n" : "");
    return options;
}

TEST(Syslog, EveryConsoleMessageGoesToTheLogServiceUnchanged)
{
    itest::Sandbox sandbox(withSyslog("1"));
    LogService service(sandbox);
    ASSERT_TRUE(service.bound());
    itest::Manager manager(sandbox);
    itest::Daemon daemon(sandbox, {"-m", "0"});
    ASSERT_NE(manager.waitRegistration(), nullptr) << sandbox.console();
    // The banner from the main thread, and the forwarding thread's first role look-up.
    ASSERT_TRUE(sandbox.waitForConsole("ble_util_getOnlineRENum")) << sandbox.console();

    std::vector<std::string> console = consoleMessages(sandbox);
    ASSERT_FALSE(console.empty());
    std::vector<std::string> received;
    ASSERT_TRUE(testsupport::waitFor([&] { return (received = service.take()).size() >= console.size(); }))
        << received.size() << " of " << console.size();
    // What syslog(3) sends for LOG_DAEMON | LOG_INFO with LOG_PID and the identity blemeshd.
    const std::regex header("<30>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] blemeshd\\[" +
                            std::to_string(daemon.pid()) + "\\]: ");
    std::vector<std::string> bodies;
    for (const auto &datagram : received)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(datagram, m, header, std::regex_constants::match_continuous)) << datagram;
        bodies.push_back(m.suffix());
    }
    bodies.resize(console.size());
    EXPECT_EQ(bodies, console);
}

TEST(Syslog, OffUnlessSetToOne)
{
    for (const char *value : {static_cast<const char *>(nullptr), "0", "yes"})
    {
        SCOPED_TRACE(value != nullptr ? value : "absent");
        itest::Sandbox sandbox(withSyslog(value));
        LogService service(sandbox);
        ASSERT_TRUE(service.bound());
        itest::Manager manager(sandbox);
        itest::Daemon daemon(sandbox, {"-m", "0"});
        ASSERT_NE(manager.waitRegistration(), nullptr) << sandbox.console();
        // The banner is on the console; a datagram for it would have been sent before.
        ASSERT_FALSE(consoleMessages(sandbox).empty());
        EXPECT_TRUE(service.take().empty());
    }
}
} // namespace
