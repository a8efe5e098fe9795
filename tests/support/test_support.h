// What every test may lean on: the process's own sandbox root, and ways to read what the
// daemon left there.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport
{
// The sandbox root set up for this test process before main (BLEMESHD_ROOT).
const std::string &root();
// Whole file, or empty when missing.
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);
// The console log of the root ($ROOT/dev/console).
std::string consoleLog();
// True when the console log holds text anywhere.
bool logHas(const std::string &text);
void clearConsoleLog();
// Lines of a text.
std::vector<std::string> lines(const std::string &text);
// Polls cond until it holds or the deadline passes (generous: slow machines and sanitizers).
bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(20));
// A fresh empty directory under the system's temporary directory.
std::string makeTempDir(const std::string &prefix);
void removeTree(const std::string &path);

// The bus daemon that servers register with and callers reach. In a libubus build that is a
// ubusd of the test's own serving socketPath, ended with this object; on the host bus every
// server listens on the socket itself, and this does nothing.
class BusDaemon
{
public:
    explicit BusDaemon(const std::string &socketPath);
    ~BusDaemon();
    BusDaemon(const BusDaemon &) = delete;
    BusDaemon &operator=(const BusDaemon &) = delete;
    // False when a ubusd was needed and did not come up (why is on stderr).
    bool ok() const { return ok_; }

private:
    std::string socketPath_;
    bool ok_ = false;
    int pid_ = -1;
};
// The ubusd of a libubus build (found at configure time), or null on the host bus.
const char *busDaemonProgram();
} // namespace testsupport
