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
void clearConsoleLog();
// Lines of a text.
std::vector<std::string> lines(const std::string &text);
// Polls cond until it holds or the deadline passes (generous: slow machines and sanitizers).
bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(20));
// A fresh empty directory under the system's temporary directory.
std::string makeTempDir(const std::string &prefix);
void removeTree(const std::string &path);
} // namespace testsupport
