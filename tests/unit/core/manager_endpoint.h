// The IoT manager's endpoint 6 inside the test process's sandbox: what the daemon code sends
// lands here.
#pragma once

#include "platform/iot/iot_record.h"
#include "platform/iotmsg/iotmsg.h"

#include <chrono>
#include <memory>
#include <string_view>

class ManagerEndpoint
{
public:
    ManagerEndpoint();
    ~ManagerEndpoint();
    bool listening() const { return handle_.fd >= 0; }
    // The next whole record, or null when none arrives before the deadline.
    std::unique_ptr<IotMsg> next(std::chrono::milliseconds deadline = std::chrono::seconds(20));

private:
    MsgHandle handle_;
};

// An operation record as the IoT manager sends it.
std::unique_ptr<IotMsg> makeRequest(std::string_view operation, int32_t seq, std::string_view payload = "",
                                    std::string_view module = "ble");
