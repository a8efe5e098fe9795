// libFuzzer entry: one record as it arrives at the daemon's endpoint.
#include "core_targets.h"
#include "fuzzer_root.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzerSandboxRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return coreFuzzRecord(data, size);
}
