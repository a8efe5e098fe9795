// A request body as the message loop queues it for a handler (and a blank one for the reply),
// for tests that call handlers and registries directly.
#pragma once

#include "platform/iot/iot_record.h"

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport
{
// All zero but seqNum, operation, category "light", module "ble" and the payload (cut to the
// payload's width, as a record carries it).
std::unique_ptr<IotMsgBody> body(const std::string &operation, int32_t seq, const std::string &payload);
} // namespace testsupport
