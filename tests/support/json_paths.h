// Reading a value out of nested JSON objects by its key path, for checks on replies, caches
// and payloads.
#pragma once

#include <initializer_list>
#include <string>

struct json_object;

namespace testsupport
{
// The member reached by following keys from obj; null as soon as one is missing.
json_object *jsonAt(json_object *obj, std::initializer_list<const char *> keys);
// Its text; empty when missing.
std::string textAt(json_object *obj, std::initializer_list<const char *> keys);
// Its value as an int; missing when it is not there.
int intAt(json_object *obj, std::initializer_list<const char *> keys, int missing = -12345);
} // namespace testsupport
