#include "manager_endpoint.h"

#include "platform/paths.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>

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
    // The stand-in keeps its listening socket when the handle's descriptor is closed; without
    // the path nobody can reach it, which is what the next test expects of a closed endpoint.
    unlink((ble_platformPath(kIotMsgDir) + "/" + std::to_string(kIotEndpointManager) + ".sock").c_str());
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

std::vector<std::unique_ptr<IotMsg>> ManagerEndpoint::takeUntilSentinel(int32_t sentinelSeq)
{
    auto sentinel = makeRequest("click", sentinelSeq);
    EXPECT_EQ(ble_sendReply(&sentinel->body, 0), 0);
    std::vector<std::unique_ptr<IotMsg>> out;
    for (;;)
    {
        auto record = next();
        if (record == nullptr || record->body.seqNum == sentinelSeq)
        {
            EXPECT_NE(record, nullptr) << "the sentinel never arrived";
            return out;
        }
        out.push_back(std::move(record));
    }
}

std::unique_ptr<IotMsg> makeRequest(std::string_view operation, int32_t seq, std::string_view payload,
                                    std::string_view module)
{
    auto msg = std::make_unique<IotMsg>();
    ble_buildOperation(msg.get(), seq, operation, "light", module, payload);
    return msg;
}
