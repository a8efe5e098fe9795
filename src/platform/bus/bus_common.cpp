#include "platform/bus/bus_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

BusStopPipe::Wait BusStopPipe::wait(int fd)
{
    for (;;)
    {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {read_.get(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return Wait::Failed;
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
