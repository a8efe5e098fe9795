// The request handlers' fuzz target through the standalone driver.
#include "fuzz_smoke.h"
#include "handlers_targets.h"

#include <gtest/gtest.h>

TEST(HandlersFuzzSmoke, Payload)
{
    // Every input reads the configuration and logs: fewer of them than the byte-format targets.
    fuzzsmoke::run("handlers_payload", handlersFuzzPayload, 20000);
}
