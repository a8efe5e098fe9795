// libFuzzer entry: one reply merge (and the combined result code) on two JSON texts.
#include "state_targets.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    stateFuzzQuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return stateFuzzMerge(data, size);
}
