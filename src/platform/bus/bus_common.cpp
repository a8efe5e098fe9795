#include "platform/bus/bus_internal.h"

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
