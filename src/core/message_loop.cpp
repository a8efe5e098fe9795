// The main thread's life after start-up: receive records at endpoint 10, keep those for
// module "ble", queue the ones with a handler and answer the rest at once.
#include "core/core.h"

#include "platform/fd.h"
#include "platform/iotmsg/iotmsg.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/timescale.h"
#include "status/status.h"

#include <sys/select.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

void ble_dispatchIotMsg(IotMsg *received, IotMsg *reply)
{
    if (received->type != kIotMsgTypeOperation || fieldText(received->body.module) != "ble")
    {
        return;
    }
    const OperationEntry *entry = ble_findOperation(received->body.operation);
    if (entry != nullptr && entry->handler != nullptr && !ble_payloadWithinBudget(received->body))
    {
        // Refused before any JSON is built: no handler reads a payload this large, and
        // parsing it would cost the worker tens of megabytes that the heap keeps afterwards.
        std::string_view operation = fieldText(received->body.operation);
        BLE_LOG_AS("main", "Request %.*s refused: its payload exceeds %zu objects and arrays or %zu values.",
                   static_cast<int>(operation.size()), operation.data(), kRequestMaxContainers, kRequestMaxValues);
    }
    else if (entry != nullptr && entry->handler != nullptr)
    {
        // The queue marks the role in this record (in the payload only), then takes a copy.
        if (ble_insertIotReq(&received->body) == 0)
        {
            return;
        }
    }
    // Built only when it is sent: bytes 8 to 147 are the same before and after the queue's
    // role mark, and a queued request needs no immediate reply.
    ble_buildReplyOver(reply, &received->body);
    reply->body.result = 1;
    reply->body.payload[0] = '\0';
    ble_statusCountRefused();
    if (ble_sendToManager(reply) != 0)
    {
        ble_statusUncountRefused();
        BLE_LOG_AS("main", "Send reply to DuR Azidiv failed.");
    }
}

bool ble_payloadWithinBudget(const IotMsgBody &request)
{
    JsonShapeBound bound = ble_jsonShapeBound(fieldText(request.payload));
    return bound.containers <= kRequestMaxContainers && bound.values <= kRequestMaxValues;
}

namespace
{
// A second daemon (started by hand beside procd's, or twice in one sandbox) must not take the
// endpoint over: the first one would run on where nobody can reach it.
[[noreturn]] void exitEndpointTaken()
{
    BLE_LOG_AS("main", "Endpoint %d is served by another process (another blemeshd?), exiting.", kIotEndpointDaemon);
    fflush(stdout);
    ble_logFlush();
    _exit(1);
}
} // namespace

void ble_exitWhenIotEndpointTaken()
{
    sockaddr_un addr;
    std::string path = ble_platformPath(kIotMsgDir) + "/" + std::to_string(kIotEndpointDaemon) + ".sock";
    if (ble_unixAddress(path, &addr) && !ble_clearStaleSocket(addr))
    {
        exitEndpointTaken();
    }
}

void ble_openIotEndpoint(MsgHandle *endpoint)
{
    msg_init(endpoint);
    errno = 0;
    if (msg_srvInit(kIotEndpointDaemon, endpoint) != 0 && errno == EADDRINUSE)
    {
        exitEndpointTaken();
    }
}

void ble_messageLoop(MsgHandle *endpoint)
{
    // Both records live for the whole loop; 280 KB has no business on a stack. The reply is
    // made zero and keeps every byte behind its header zero.
    auto received = ble_allocZeroed<IotMsg>();
    auto reply = ble_allocZeroed<IotMsg>();
    while (received == nullptr || reply == nullptr)
    {
        ble_sleepSec(1); // no memory at all yet: nothing could be answered anyway
        if (received == nullptr)
        {
            received = ble_allocZeroed<IotMsg>();
        }
        if (reply == nullptr)
        {
            reply = ble_allocZeroed<IotMsg>();
        }
    }
    MsgHandle &handle = *endpoint;
    for (;;)
    {
        fd_set readable;
        FD_ZERO(&readable);
        if (handle.fd < 0 || handle.fd >= FD_SETSIZE)
        {
            // Without a listening endpoint select would fail at once, forever: try to open it
            // again after a pause instead of spinning.
            ble_sleepSec(1);
            ble_openIotEndpoint(&handle);
            continue;
        }
        FD_SET(handle.fd, &readable);
        int drainFd = ble_drainFd();
        if (drainFd >= 0 && drainFd < FD_SETSIZE)
        {
            FD_SET(drainFd, &readable);
        }
        if (select(std::max(handle.fd, drainFd) + 1, &readable, nullptr, nullptr, nullptr) <= 0)
        {
            continue;
        }
        if (drainFd >= 0 && drainFd < FD_SETSIZE && FD_ISSET(drainFd, &readable))
        {
            ble_drainAndExit(&handle);
        }
        if (!FD_ISSET(handle.fd, &readable))
        {
            continue;
        }
        // A failed receive leaves the buffer unusable (and possibly holding the previous
        // record): skip it rather than run the last request again.
        if (msg_recv(&handle, received.get()) != 0)
        {
            continue;
        }
        ble_dispatchIotMsg(received.get(), reply.get());
    }
}
