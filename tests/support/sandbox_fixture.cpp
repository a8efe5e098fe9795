#include "support/test_support.h"

#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport
{
const std::string &root() { return ble_sandboxRoot(); }

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    if (system(cmd.c_str()) != 0)
    {
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string consoleLog() { return readFile(ble_platformPath(kConsolePath)); }
bool logHas(const std::string &text) { return consoleLog().find(text) != std::string::npos; }

void clearConsoleLog() { truncate(ble_platformPath(kConsolePath).c_str(), 0); }

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
    {
        out.push_back(line);
    }
    return out;
}

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end)
    {
        if (cond())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

std::string makeTempDir(const std::string &prefix)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    char *made = mkdtemp(templ.data());
    return made != nullptr ? std::string(made) : std::string();
}

void removeTree(const std::string &path)
{
    if (path.size() < 6)
    {
        return;
    }
    std::string cmd = "rm -rf '" + path + "'";
    (void)system(cmd.c_str());
}
} // namespace testsupport
