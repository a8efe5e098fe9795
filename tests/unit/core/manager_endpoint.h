// The IoT manager's endpoint 6 inside the test process's sandbox: what the daemon code sends
// lands here.
#pragma once

#include "platform/iot/iot_record.h"
#include "platform/iotmsg/iotmsg.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

class ManagerEndpoint
{
public:
    ManagerEndpoint();
    ~ManagerEndpoint();
    bool listening() const { return handle_.fd >= 0; }
    // The next whole record, or null when none arrives before the deadline.
    std::unique_ptr<IotMsg> next(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Everything sent here so far, in the order it was sent: a reply with sentinelSeq is sent
    // last, and records are taken until it arrives (it is not among them).
    std::vector<std::unique_ptr<IotMsg>> takeUntilSentinel(int32_t sentinelSeq);

private:
    MsgHandle handle_;
};

// An operation record as the IoT manager sends it.
std::unique_ptr<IotMsg> makeRequest(std::string_view operation, int32_t seq, std::string_view payload = "",
                                    std::string_view module = "ble");
