#include "platform/bus/bus_internal.h"

#include "platform/timescale.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

const char *ble_busStatusText(int status)
{
    static const char *const kTexts[] = {
        "Success",           "Invalid command",   "Invalid argument",  "Method not found",        "Not found",
        "No response",       "Permission denied", "Request timed out", "Operation not supported", "Unknown error",
        "Connection failed",
    };
    if (status < 0 || static_cast<size_t>(status) >= sizeof(kTexts) / sizeof(kTexts[0]))
    {
        return "Unknown error";
    }
    return kTexts[status];
}

int ble_busDispatch(const BusObjects &objects, std::string_view object, std::string_view method, json_object *data,
                    JsonPtr *answer)
{
    for (const BusObject &obj : objects)
    {
        if (obj.name != object)
        {
            continue;
        }
        for (const BusMethod &m : obj.methods)
        {
            if (m.name == method && m.handler)
            {
                JsonPtr empty;
                if (data == nullptr)
                {
                    empty = ble_jsonNewObject();
                    data = empty.get();
                }
                return m.handler(data, answer);
            }
        }
        return kBusMethodNotFound;
    }
    return kBusNotFound;
}

BusStopPipe::BusStopPipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0)
    {
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }
}

BusStopPipe::Wait BusStopPipe::wait(int fd, int timeoutMs)
{
    for (;;)
    {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {read_.get(), POLLIN, 0}};
        int ready = poll(p, 2, timeoutMs);
        if (ready < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return Wait::Failed;
        }
        if (ready == 0)
        {
            return Wait::TimedOut;
        }
        if (p[1].revents != 0)
        {
            char drain[16];
            while (read(read_.get(), drain, sizeof drain) > 0)
            {
            }
            return Wait::Stopped;
        }
        if (p[0].revents != 0)
        {
            return Wait::Ready;
        }
    }
}

void BusStopPipe::stop()
{
    if (write_.valid())
    {
        char one = 1;
        ssize_t w = write(write_.get(), &one, 1);
        (void)w;
    }
}

namespace
{
// libubus's own auto-reconnect tries every second; a bus that stays away is tried less often,
// but never so seldom that a restarted ubusd goes long without our object.
constexpr long kRetryFirstMs = 1000;
constexpr long kRetryMaxMs = 10000;
} // namespace

int ble_busServeLoop(BusStopPipe &stopper, const BusServeHooks &hooks, bool keepServing, const BusServingFn &notice)
{
    bool serving = hooks.serving();
    long retryMs = kRetryFirstMs;
    for (;;)
    {
        if (!hooks.serving())
        {
            if (!keepServing)
            {
                return -1;
            }
            if (serving)
            {
                serving = false;
                if (notice)
                {
                    notice(false);
                }
            }
            BusStopPipe::Wait waited = stopper.wait(-1, static_cast<int>(ble_scaledMs(retryMs)));
            if (waited == BusStopPipe::Wait::Stopped)
            {
                return 0;
            }
            retryMs = std::min(retryMs * 2, kRetryMaxMs);
            if (hooks.reopen() == 0)
            {
                serving = true;
                retryMs = kRetryFirstMs;
                if (notice)
                {
                    notice(true);
                }
            }
            continue;
        }
        switch (stopper.wait(hooks.fd(), keepServing ? hooks.checkMs : -1))
        {
        case BusStopPipe::Wait::Stopped:
            return 0;
        case BusStopPipe::Wait::Failed:
            return -1;
        case BusStopPipe::Wait::Ready:
            hooks.serveOne();
            break;
        case BusStopPipe::Wait::TimedOut:
            break;
        }
    }
}
