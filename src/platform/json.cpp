#include "platform/json.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace
{
constexpr int kJsonFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
}

JsonPtr ble_jsonParse(std::string_view text)
{
    if (text.empty())
    {
        return nullptr;
    }
    // One tokener per thread, reset for each text: making one costs three allocations, more
    // than parsing a short request. Its string buffer grows to the longest string it has read,
    // so after a long text it is let go rather than kept at that size.
    struct TokenerDeleter
    {
        void operator()(json_tokener *tok) const { json_tokener_free(tok); }
    };
    constexpr size_t kKeepTokenerUpTo = 4096;
    thread_local std::unique_ptr<json_tokener, TokenerDeleter> kept;
    std::unique_ptr<json_tokener, TokenerDeleter> tok = std::move(kept);
    if (tok == nullptr)
    {
        tok.reset(json_tokener_new());
        if (tok == nullptr)
        {
            return nullptr;
        }
    }
    else
    {
        json_tokener_reset(tok.get());
    }
    json_object *obj = json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size()));
    if (obj == nullptr && json_tokener_get_error(tok.get()) == json_tokener_continue)
    {
        // A number or literal at the very end of the text is only complete once the tokener
        // sees the end: give it the terminator it would see in a C string.
        obj = json_tokener_parse_ex(tok.get(), "", 1);
    }
    if (text.size() <= kKeepTokenerUpTo)
    {
        kept = std::move(tok);
    }
    return JsonPtr(obj);
}

namespace
{
thread_local JsonPtr heldForRelease;
} // namespace

void ble_jsonReleaseLater(JsonPtr value) { heldForRelease = std::move(value); }

void ble_jsonReleaseHeld() { heldForRelease.reset(); }

JsonPtr ble_jsonParse(const char *text, size_t width)
{
    if (text == nullptr)
    {
        return nullptr;
    }
    // A buffer of width bytes holds width - 1 characters; its last byte is never text.
    return ble_jsonParse(std::string_view(text, width == 0 ? 0 : strnlen(text, width - 1)));
}

json_object *ble_jsonMember(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    if (obj == nullptr || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &value))
    {
        return nullptr;
    }
    return value;
}

json_object *ble_jsonAt(json_object *arr, size_t idx)
{
    if (!ble_jsonIsArray(arr) || idx >= json_object_array_length(arr))
    {
        return nullptr;
    }
    return json_object_array_get_idx(arr, idx);
}

size_t ble_jsonLength(json_object *arr) { return ble_jsonIsArray(arr) ? json_object_array_length(arr) : 0; }

bool ble_jsonIsArray(json_object *obj) { return obj != nullptr && json_object_is_type(obj, json_type_array); }

bool ble_jsonIsObject(json_object *obj) { return obj != nullptr && json_object_is_type(obj, json_type_object); }

bool ble_jsonGetInt(json_object *obj, const char *key, int *out)
{
    json_object *value = ble_jsonMember(obj, key);
    if (value == nullptr)
    {
        return false;
    }
    *out = ble_jsonToInt(value);
    return true;
}

int ble_jsonToInt(json_object *value)
{
    constexpr int kMin = std::numeric_limits<int>::min();
    constexpr int kMax = std::numeric_limits<int>::max();
    if (json_object_is_type(value, json_type_double))
    {
        double d = json_object_get_double(value);
        if (std::isnan(d) || d <= kMin)
        {
            return kMin;
        }
        return d >= kMax ? kMax : static_cast<int>(d);
    }
    int64_t v = json_object_get_int64(value);
    return v < kMin ? kMin : (v > kMax ? kMax : static_cast<int>(v));
}

std::string_view ble_jsonText(json_object *obj)
{
    if (obj == nullptr)
    {
        return {};
    }
    const char *s = json_object_get_string(obj);
    if (s == nullptr)
    {
        return {};
    }
    if (json_object_is_type(obj, json_type_string))
    {
        return std::string_view(s, static_cast<size_t>(json_object_get_string_len(obj)));
    }
    return std::string_view(s);
}

void ble_jsonSet(json_object *obj, const char *key, JsonPtr value)
{
    if (obj == nullptr)
    {
        return;
    }
    // json_object_object_add replaces an existing member in its place and takes the reference.
    json_object_object_add(obj, key, value.release());
}

void ble_jsonSetText(json_object *obj, const char *key, std::string_view text)
{
    ble_jsonSet(obj, key, JsonPtr(json_object_new_string_len(text.data(), static_cast<int>(text.size()))));
}

bool ble_jsonSetTextIfOther(json_object *obj, const char *key, std::string_view text)
{
    if (!ble_jsonIsObject(obj))
    {
        return false;
    }
    json_object *old = ble_jsonMember(obj, key);
    if (old != nullptr && json_object_is_type(old, json_type_string) && ble_jsonText(old) == text)
    {
        return false;
    }
    ble_jsonSetText(obj, key, text);
    return true;
}

void ble_jsonSetInt(json_object *obj, const char *key, int value)
{
    ble_jsonSet(obj, key, JsonPtr(json_object_new_int(value)));
}

void ble_jsonAppend(json_object *arr, JsonPtr value)
{
    if (!ble_jsonIsArray(arr))
    {
        return;
    }
    if (json_object_array_add(arr, value.get()) == 0)
    {
        value.release();
    }
}

std::string ble_jsonString(json_object *obj)
{
    return std::string(ble_jsonView(obj));
}

std::string_view ble_jsonView(json_object *obj)
{
    size_t len = 0;
    const char *s = json_object_to_json_string_length(obj, kJsonFlags, &len);
    return s != nullptr ? std::string_view(s, len) : std::string_view();
}

size_t ble_textWrite(std::string_view text, char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
    {
        return 0;
    }
    size_t n = text.size() < outSize - 1 ? text.size() : outSize - 1;
    if (n != 0) // an empty view may carry no pointer at all
    {
        memcpy(out, text.data(), n);
    }
    memset(out + n, 0, outSize - n);
    return n;
}

size_t ble_textRewrite(std::string_view text, char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
    {
        return 0;
    }
    const size_t held = strnlen(out, outSize);
    size_t n = text.size() < outSize - 1 ? text.size() : outSize - 1;
    if (n != 0)
    {
        memcpy(out, text.data(), n);
    }
    if (held > n)
    {
        memset(out + n, 0, held - n);
    }
    else
    {
        out[n] = '\0'; // n < outSize; zero already unless the buffer was full to its end
    }
    return n;
}

size_t ble_jsonWrite(json_object *obj, char *out, size_t outSize)
{
    size_t len = 0;
    const char *s = obj != nullptr ? json_object_to_json_string_length(obj, kJsonFlags, &len) : nullptr;
    return ble_textWrite(s != nullptr ? std::string_view(s, len) : std::string_view(), out, outSize);
}

bool ble_textWriteWhole(std::string_view text, char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0 || text.size() > outSize - 1)
    {
        return false;
    }
    ble_textWrite(text, out, outSize);
    return true;
}

bool ble_jsonWriteWhole(json_object *obj, char *out, size_t outSize)
{
    size_t len = 0;
    const char *s = obj != nullptr ? json_object_to_json_string_length(obj, kJsonFlags, &len) : nullptr;
    return s != nullptr && ble_textWriteWhole(std::string_view(s, len), out, outSize);
}

bool ble_jsonRewriteWhole(json_object *obj, char *out, size_t outSize)
{
    size_t len = 0;
    const char *s = obj != nullptr ? json_object_to_json_string_length(obj, kJsonFlags, &len) : nullptr;
    if (s == nullptr || out == nullptr || outSize == 0 || len > outSize - 1)
    {
        return false;
    }
    ble_textRewrite(std::string_view(s, len), out, outSize);
    return true;
}

JsonPtr ble_jsonDeepCopy(json_object *value)
{
    json_object *copy = nullptr;
    if (value == nullptr || json_object_deep_copy(value, &copy, nullptr) != 0)
    {
        return nullptr;
    }
    return JsonPtr(copy);
}

JsonShapeBound ble_jsonShapeBound(std::string_view text)
{
    JsonShapeBound bound{0, text.empty() ? 0u : 1u};
    for (char c : text)
    {
        switch (c)
        {
        case '[':
            ++bound.containers;
            ++bound.values;
            break;
        case '{':
            ++bound.containers;
            break;
        case ',':
        case ':':
            ++bound.values;
            break;
        default:
            break;
        }
    }
    return bound;
}

namespace
{
bool holds(json_object *value, JsonKind kind)
{
    switch (kind)
    {
    case JsonKind::Any:
        return true;
    case JsonKind::Text:
        return json_object_is_type(value, json_type_string);
    case JsonKind::Int:
        return json_object_is_type(value, json_type_int);
    case JsonKind::Object:
        return json_object_is_type(value, json_type_object);
    case JsonKind::Array:
        return json_object_is_type(value, json_type_array);
    }
    return false;
}
} // namespace

bool ble_jsonRead(json_object *element, const JsonField *table, size_t count, json_object **values)
{
    bool all = true;
    const char *ownerName = nullptr;
    json_object *owner = element;
    for (size_t i = 0; i < count; ++i)
    {
        // Entries of one object member look it up once.
        if (table[i].object == nullptr)
        {
            owner = element;
        }
        else if (ownerName == nullptr || strcmp(ownerName, table[i].object) != 0)
        {
            owner = ble_jsonMember(element, table[i].object);
        }
        ownerName = table[i].object;
        json_object *value = ble_jsonMember(owner, table[i].key);
        if (value == nullptr || !holds(value, table[i].kind))
        {
            value = nullptr;
            all = false;
        }
        values[i] = value;
    }
    return all;
}

json_object *ble_jsonRead(json_object *element, const JsonField &field)
{
    json_object *value = nullptr;
    ble_jsonRead(element, &field, 1, &value);
    return value;
}
