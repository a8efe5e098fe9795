// For the libFuzzer entries whose targets run daemon code that opens platform paths: a sandbox
// root of the fuzzer's own, with the folders a root has and the console sent to /dev/null
// (the refusals of millions of inputs are logged); a root already set in BLEMESHD_ROOT is
// kept. The root is made under $TMPDIR (default /tmp) and removed when the fuzzer ends on its
// own. The gateway client's traces on standard output go to /dev/null too: libFuzzer reports
// on standard error.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline void fuzzerSandboxRoot()
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
    {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    if (getenv("BLEMESHD_ROOT") != nullptr)
    {
        return;
    }
    const char *tmp = getenv("TMPDIR");
    static std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/blemeshd-fuzz-XXXXXX";
    if (mkdtemp(root.data()) == nullptr)
    {
        return;
    }
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    for (const char *dir : {"/dev", "/etc", "/etc/config", "/var", "/var/run", "/var/log", "/tmp", "/meshgw"})
    {
        mkdir((root + dir).c_str(), 0755);
    }
    if (symlink("/dev/null", (root + "/dev/console").c_str()) == 0)
    {
        setenv("BLEMESHD_ROOT", root.c_str(), 1);
    }
}
