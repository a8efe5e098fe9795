// libFuzzer entry: one history cache operation on a cache text and a request text.
#include "state_targets.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    stateFuzzQuietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return stateFuzzHistory(data, size);
}
