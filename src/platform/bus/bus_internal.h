// What both bus backends share: the objects a server serves and how a call finds its handler.
#pragma once

#include "platform/bus/bus.h"
#include "platform/fd.h"

#include <functional>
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
        Failed,  // poll failed
        TimedOut
    };
    BusStopPipe();
    // Waits until fd is readable or stop() is called, at most timeoutMs (-1: no limit). A
    // negative fd waits for stop() alone.
    Wait wait(int fd, int timeoutMs = -1);
    void stop();

private:
    Fd read_;
    Fd write_;
};

// What a backend's run() drives: the shared serving loop, with the reconnection a kept-up
// server does.
struct BusServeHooks
{
    std::function<bool()> serving;  // open, and the bus still there
    std::function<int()> fd;        // what to wait on while serving
    std::function<void()> serveOne; // fd is readable
    std::function<int()> reopen;    // drops what is left of the old bus, opens again: 0 or not
    int checkMs = -1;               // how often serving() is looked at without a wake-up
};
int ble_busServeLoop(BusStopPipe &stopper, const BusServeHooks &hooks, bool keepServing, const BusServingFn &notice);
