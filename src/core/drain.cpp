// The end of a daemon whose gateway link went (restart_on_gateway_loss): before the process
// ends, every request it holds is answered, so the IoT manager does not wait out its own
// time-outs for requests that will never be served. The mesh sends fail at once on a dead
// link, so the worker's request usually ends by itself; a fixed wait it had begun is not
// waited out for long.
#include "core/core.h"

#include "platform/iotmsg/iotmsg.h"
#include "platform/log.h"
#include "platform/timescale.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

namespace
{
// How often the endpoint is looked at while the worker's request runs on.
constexpr long kReceiveSliceMs = 20;

struct DrainPipe
{
    int fds[2] = {-1, -1};
    DrainPipe()
    {
        if (pipe(fds) == 0)
        {
            for (int fd : fds)
            {
                fcntl(fd, F_SETFD, FD_CLOEXEC);
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            }
        }
    }
};

DrainPipe &drainPipe()
{
    static DrainPipe pipe;
    return pipe;
}

// Result 1 and an empty payload, as the message loop answers a request it cannot queue.
void answerFailed(const IotMsgBody &request, IotMsg *reply)
{
    ble_buildReply(reply, &request);
    reply->body.result = 1;
    if (ble_sendToManager(reply) != 0)
    {
        BLE_LOG("Send reply to DuR Azidiv failed.");
    }
}

// The trigger removal is never answered, not even when it fails.
bool expectsAnswer(const IotMsgBody &request) { return fieldText(request.operation) != "trig_unreg"; }

// Records that arrived at the endpoint are answered as the waiting requests are: result 1,
// a trig_unreg not at all, what the message loop would not keep not at all. Waits up to waitMs
// for the first; 0 looks only. The number answered.
int answerArrivals(MsgHandle *endpoint, long waitMs, IotMsg *received, IotMsg *reply)
{
    if (endpoint == nullptr || endpoint->fd < 0 || endpoint->fd >= FD_SETSIZE)
    {
        return 0;
    }
    int answered = 0;
    for (;;)
    {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(endpoint->fd, &readable);
        struct timeval timeout = {waitMs / 1000, (waitMs % 1000) * 1000};
        if (select(endpoint->fd + 1, &readable, nullptr, nullptr, &timeout) <= 0)
        {
            return answered;
        }
        waitMs = 0;
        if (msg_recv(endpoint, received) == 0 && received->type == kIotMsgTypeOperation &&
            fieldText(received->body.module) == "ble" && expectsAnswer(received->body))
        {
            answerFailed(received->body, reply);
            ++answered;
        }
    }
}
} // namespace

int ble_drainFd() { return drainPipe().fds[0]; }

void ble_requestDrain()
{
    if (drainPipe().fds[1] < 0)
    {
        // No way to reach the loop: end at once, as the daemon did before it drained.
        fflush(stdout);
        _exit(1);
    }
    const char byte = 1;
    // A full pipe already holds the request.
    ssize_t written = write(drainPipe().fds[1], &byte, 1);
    (void)written;
}

int ble_drainIotRequests(MsgHandle *endpoint, long runningWaitMs)
{
    ble_stopIotReqQueue();
    auto request = std::make_unique<IotMsgBody>();
    auto received = std::make_unique<IotMsg>();
    auto reply = std::make_unique<IotMsg>();
    int answered = 0;
    while (ble_takeWaitingIotReq(request.get()) == 0)
    {
        if (expectsAnswer(*request))
        {
            answerFailed(*request, reply.get());
            ++answered;
        }
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ble_scaledMs(runningWaitMs));
    while (!ble_replyGateWaitIdle(0))
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            break;
        }
        if (endpoint != nullptr)
        {
            answered +=
                answerArrivals(endpoint, std::min<long>(kReceiveSliceMs, left.count()), received.get(), reply.get());
        }
        else
        {
            ble_replyGateWaitIdle(std::min<long>(kReceiveSliceMs, left.count()));
        }
    }
    // From here the worker answers nothing more: what it still holds is answered here.
    if (ble_replyGateClose(request.get()) && expectsAnswer(*request))
    {
        BLE_LOG("The request in progress (seqNum %d) is answered without waiting for it.",
                static_cast<int>(request->seqNum));
        answerFailed(*request, reply.get());
        ++answered;
    }
    answered += answerArrivals(endpoint, 0, received.get(), reply.get());
    return answered;
}

void ble_drainAndExit(MsgHandle *endpoint)
{
    int answered = ble_drainIotRequests(endpoint);
    BLE_LOG("%d requests in hand answered with result 1; exiting.", answered);
    // _exit, not exit: the other threads keep running and must not meet destroyed statics.
    fflush(stdout);
    _exit(1);
}
