// libFuzzer entry: one request payload through an operation's handler.
#include "fuzzer_root.h"
#include "handlers_targets.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzerSandboxRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return handlersFuzzPayload(data, size);
}
