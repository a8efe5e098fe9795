#include "manager_endpoint.h"

#include <poll.h>
#include <unistd.h>

ManagerEndpoint::ManagerEndpoint()
{
    msg_init(&handle_);
    msg_srvInit(kIotEndpointManager, &handle_);
}

ManagerEndpoint::~ManagerEndpoint()
{
    if (handle_.fd >= 0)
    {
        close(handle_.fd);
    }
}

std::unique_ptr<IotMsg> ManagerEndpoint::next(std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    auto record = std::make_unique<IotMsg>();
    while (std::chrono::steady_clock::now() < end)
    {
        struct pollfd p = {handle_.fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && msg_recv(&handle_, record.get()) == 0)
        {
            return record;
        }
    }
    return nullptr;
}

std::unique_ptr<IotMsg> makeRequest(std::string_view operation, int32_t seq, std::string_view payload,
                                    std::string_view module)
{
    auto msg = std::make_unique<IotMsg>();
    memset(msg.get(), 0, sizeof(*msg));
    msg->type = kIotMsgTypeOperation;
    msg->sender = kIotEndpointManager;
    msg->body.seqNum = seq;
    ble_setText(msg->body.operation, operation);
    ble_setText(msg->body.category, "light");
    ble_setText(msg->body.module, module);
    ble_setText(msg->body.payload, payload);
    return msg;
}
