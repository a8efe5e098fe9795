#include "support/json_paths.h"

#include "platform/json.h"

namespace testsupport
{
json_object *jsonAt(json_object *obj, std::initializer_list<const char *> keys)
{
    for (const char *key : keys)
    {
        obj = ble_jsonMember(obj, key);
    }
    return obj;
}

std::string textAt(json_object *obj, std::initializer_list<const char *> keys)
{
    return std::string(ble_jsonText(jsonAt(obj, keys)));
}

int intAt(json_object *obj, std::initializer_list<const char *> keys, int missing)
{
    json_object *v = jsonAt(obj, keys);
    return v != nullptr ? json_object_get_int(v) : missing;
}
} // namespace testsupport
