// What both bus backends share: the objects a server serves and how a call finds its handler.
#pragma once

#include "platform/bus/bus.h"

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
