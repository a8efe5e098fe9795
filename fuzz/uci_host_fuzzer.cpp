// libFuzzer entry: one package file's bytes through the UCI host reader.
#include "uci_targets.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

// A sandbox root of its own, set before anything reads it: with libuci built in, the target
// writes each input where the comparison load finds it.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char root[] = "/tmp/uci-fuzz-XXXXXX";
    if (mkdtemp(root) == nullptr)
    {
        return 0;
    }
    setenv("BLEMESHD_ROOT", root, 1);
    for (const char *dir : {"/etc", "/etc/config"})
    {
        mkdir((std::string(root) + dir).c_str(), 0700);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return uciFuzzHostFile(data, size);
}
