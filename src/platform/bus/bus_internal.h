// What both bus backends share: the objects a server serves and how a call finds its handler.
#pragma once

#include "platform/bus/bus.h"
#include "platform/fd.h"

#include <string>
#include <string_view>
#include <vector>

struct BusObject
{
    std::string name;
    std::vector<BusMethod> methods;
};
using BusObjects = std::vector<BusObject>;

// Runs the handler of object.method: kBusNotFound for an unknown object, kBusMethodNotFound
// for an unknown method, else the handler's status. data may be null (an empty object is
// handed on).
int ble_busDispatch(const BusObjects &objects, std::string_view object, std::string_view method, json_object *data,
                    JsonPtr *answer);

// How a serving loop is stopped from another thread: a self-pipe the loop polls beside the
// descriptor it serves.
class BusStopPipe
{
public:
    enum class Wait
    {
        Ready,   // fd has something to read
        Stopped, // stop() was called (the pipe is drained)
        Failed   // poll failed
    };
    BusStopPipe();
    // Waits, without a time limit, until fd is readable or stop() is called.
    Wait wait(int fd);
    void stop();

private:
    Fd read_;
    Fd write_;
};
