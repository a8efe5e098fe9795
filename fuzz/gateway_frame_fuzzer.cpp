// libFuzzer entry: one received frame through the dispatcher.
#include "gateway_targets.h"

#include <fcntl.h>
#include <unistd.h>

// The client's traces go to standard output; libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return gatewayFuzzFrame(data, size);
}
