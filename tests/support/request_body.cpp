#include "support/request_body.h"

#include <cstring>

namespace testsupport
{
std::unique_ptr<IotMsgBody> body(const std::string &operation, int32_t seq, const std::string &payload)
{
    auto b = std::make_unique<IotMsgBody>();
    memset(b.get(), 0, sizeof *b);
    b->seqNum = seq;
    ble_setText(b->operation, operation);
    ble_setText(b->category, "light");
    ble_setText(b->module, "ble");
    ble_setText(b->payload, payload);
    return b;
}
} // namespace testsupport
