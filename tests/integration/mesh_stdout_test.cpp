// The gateway traces go to standard output, which may be a pipe whose reader has gone (a log
// service restarted, a pipeline's far end closed). Writing there must fail quietly: the daemon
// stays up and the operation that printed the traces still succeeds.
#include "harness.h"

#include "platform/json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace
{
using itest::member;

constexpr const char *kDevices = R"([{"uuid": "0102030405060708090a0b0c0d0e0f10", "name": "Desk", "address": 32770}])";
constexpr const char *kIotBle = "config iot_ble 'iot_ble'\n"
                                "\nconfig device 'ble_32770'\n\toption module 'ble'\n\toption category 'light'\n"
                                "\toption devId '32770'\n\toption uniqueId '0102030405060708090a0b0c0d0e0f10'\n"
                                "\toption name 'RGVzaw=='\n";

itest::SandboxOptions sandboxOptions()
{
    itest::SandboxOptions o;
    o.devices = kDevices;
    o.iotBle = kIotBle;
    return o;
}

// Starts the daemon with standard output on a FIFO whose only reader has already closed it.
std::string installLauncher(const itest::Sandbox &sandbox)
{
    const std::string script = R"(
rm -f "$FIFO"
mkfifo "$FIFO" || exit 9
( exec 0<"$FIFO" ) &
exec 1>"$FIFO"
wait
exec "$DAEMON" "$@"
)";
    sandbox.writeFile("/bin/blemeshd-stdout-gone", "#!/bin/sh\nFIFO='" + sandbox.path("/tmp/stdout.fifo") +
                                                       "'\nDAEMON='" + itest::binDir() + "/src/blemeshd'" + script);
    const std::string launcher = sandbox.path("/bin/blemeshd-stdout-gone");
    chmod(launcher.c_str(), 0755);
    return launcher;
}

using itest::errOf;

TEST(TraceOutput, StandardOutputWithoutAReaderEndsNothing)
{
    itest::Sandbox sandbox(sandboxOptions());
    ASSERT_TRUE(sandbox.ok());
    itest::Manager manager(sandbox);
    itest::DaemonOptions options;
    options.binary = installLauncher(sandbox);
    itest::Daemon daemon(sandbox, {"-m", "1"}, options);
    ASSERT_NE(manager.waitRegistration(), nullptr) << sandbox.console() << daemon.stderrText();
    // The set reaches the light once the daemon has given the mesh its pass phrase.
    ASSERT_TRUE(testsupport::waitFor(
        [&]
        {
            JsonPtr s = itest::meshControl(sandbox, R"({"cmd":"status"})");
            return member(s.get(), {"network"}) != nullptr;
        }))
        << sandbox.console();

    // The daemon really writes into the reader-less FIFO.
    char target[PATH_MAX] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(daemon.pid()) + "/fd/1").c_str(), target, sizeof target - 1), 0);
    EXPECT_NE(std::string(target).find("stdout.fifo"), std::string::npos) << target;

    for (const char *detail : {R"({"on":1})", R"({"bri":50})", R"({"on":0})"})
    {
        auto reply = manager.call(
            *itest::makeOperation("set", manager.nextSeq(),
                                  R"([{"fixed":{"id":"ble_32770","category":"light","module":"ble"},"detail":)" +
                                      std::string(detail) + "}]"));
        ASSERT_NE(reply, nullptr) << detail << "\n" << sandbox.console();
        EXPECT_EQ(reply->body.result, 0) << detail << "\n" << sandbox.console();
        EXPECT_EQ(errOf(*reply), 0) << detail << ": " << reply->body.payload;
    }
    JsonPtr device = itest::meshControl(sandbox, R"({"cmd":"device","address":32770})");
    int on = -1;
    ble_jsonGetInt(member(device.get(), {"device"}), "on", &on);
    EXPECT_EQ(on, 0);
    EXPECT_TRUE(daemon.running());
}
} // namespace
