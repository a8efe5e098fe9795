// json-c in one place: owning pointers, bounded parsing of fixed text buffers, bounded
// serialising into them. Handlers never call json_object_put themselves.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct JsonDeleter
{
    void operator()(json_object *obj) const { json_object_put(obj); }
};
// Owns one reference.
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

inline JsonPtr ble_jsonNewObject() { return JsonPtr(json_object_new_object()); }
inline JsonPtr ble_jsonNewArray() { return JsonPtr(json_object_new_array()); }
// A second owner for a borrowed object (json_object_get).
inline JsonPtr ble_jsonShare(json_object *borrowed) { return JsonPtr(json_object_get(borrowed)); }

// Keeps value until ble_jsonReleaseHeld on the same thread: a parsed list of a few hundred
// devices is thousands of frees, which the answer it went into need not wait for. One per
// thread; holding a new one releases the one held before.
void ble_jsonReleaseLater(JsonPtr value);
void ble_jsonReleaseHeld();
// A copy of the whole tree; null when json-c cannot allocate it or value is null.
JsonPtr ble_jsonDeepCopy(json_object *value);

// Parses the text held in a fixed buffer of the given width (up to its first NUL, at most
// width - 1 characters). Null for text that is not JSON, for the text "null" and for an empty buffer.
// Like json_tokener_parse, text after a complete value is ignored.
JsonPtr ble_jsonParse(const char *text, size_t width);
JsonPtr ble_jsonParse(std::string_view text);

// Borrowed member of an object; null when obj is not an object or lacks the key.
json_object *ble_jsonMember(json_object *obj, const char *key);
// Borrowed element; null when arr is not an array or idx is out of range.
json_object *ble_jsonAt(json_object *arr, size_t idx);
// Number of elements; 0 when arr is not an array.
size_t ble_jsonLength(json_object *arr);
bool ble_jsonIsArray(json_object *obj);
bool ble_jsonIsObject(json_object *obj);

// The member's value read as an int (json-c's rules: "12abc" gives 12). false when missing.
bool ble_jsonGetInt(json_object *obj, const char *key, int *out);
// A value read as an int the way json-c 0.16 reads it, on every json-c version: a fraction
// is truncated toward zero, anything beyond the int range (2^53, 1e308, Infinity, a 64-bit
// integer) gives INT_MAX or INT_MIN, NaN gives INT_MIN, containers 0. Older json-c
// versions cast a double straight to int, which is undefined out of range.
int ble_jsonToInt(json_object *value);
// The value's text (json_object_get_string); empty for null.
std::string_view ble_jsonText(json_object *obj);

// One way to read what a step needs from an element: a table of its keys, each with the kind
// of value it must hold, read in one call. A key is a member of the element itself (object
// null) or of one of its object members ("fixed"."id" is {"fixed", "id", ...}).
enum class JsonKind
{
    Any,    // present, whatever it holds (its text is json-c's text of it)
    Text,   // a string
    Int,    // an integer
    Object,
    Array
};
struct JsonField
{
    const char *object; // null: a member of the element itself
    const char *key;
    JsonKind kind;
};
// Fills values[i] with the borrowed value of table[i], or null where it is missing or of
// another kind. True when every entry was found with its kind.
bool ble_jsonRead(json_object *element, const JsonField *table, size_t count, json_object **values);
template <size_t N> bool ble_jsonRead(json_object *element, const JsonField (&table)[N], json_object *(&values)[N])
{
    return ble_jsonRead(element, table, N, values);
}
// A table of one entry: its borrowed value, or null.
json_object *ble_jsonRead(json_object *element, const JsonField &field);
// The entries every device step reads: "fixed"."id" and "fixed"."category", present.
inline constexpr JsonField kJsonFixedId = {"fixed", "id", JsonKind::Any};
inline constexpr JsonField kJsonFixedCategory = {"fixed", "category", JsonKind::Any};
// The borrowed "fixed"."id" of an element; null without one.
inline json_object *ble_jsonFixedId(json_object *element) { return ble_jsonRead(element, kJsonFixedId); }

// Sets key on obj, taking ownership of value (replaces an existing member in place).
void ble_jsonSet(json_object *obj, const char *key, JsonPtr value);
void ble_jsonSetText(json_object *obj, const char *key, std::string_view text);
// ble_jsonSetText unless key already holds that very string; true when obj changed.
bool ble_jsonSetTextIfOther(json_object *obj, const char *key, std::string_view text);
void ble_jsonSetInt(json_object *obj, const char *key, int value);
// Appends, taking ownership.
void ble_jsonAppend(json_object *arr, JsonPtr value);

// The compact text of a value (the one serialisation the daemon uses).
std::string ble_jsonString(json_object *obj);
// The same text without a copy: it lives in obj and stays valid until obj is changed or freed.
// For a long text the copy would be one more buffer of its size at once.
std::string_view ble_jsonView(json_object *obj);
// Serialises into a fixed buffer of outSize bytes, cut to outSize - 1 characters and
// zero-filled behind. For payloads and the history cache outSize is 143200, so the text is
// cut to 143199 characters. Returns the number of characters stored.
size_t ble_jsonWrite(json_object *obj, char *out, size_t outSize);
// The same for a text already serialised.
size_t ble_textWrite(std::string_view text, char *out, size_t outSize);
// ble_textWrite into a buffer that is zero behind its text, as every writer above leaves one
// and as a record made zero stays: only as far as the text it replaces reached is cleared,
// not the whole buffer. The bytes come out as ble_textWrite's.
size_t ble_textRewrite(std::string_view text, char *out, size_t outSize);
// Serialises into a fixed buffer only when the whole text fits (outSize - 1 characters at
// most; for payloads and the cache 143199): a cut would leave invalid JSON. Otherwise out is
// left exactly as it was and the result is false, so the caller keeps its previous content.
bool ble_jsonWriteWhole(json_object *obj, char *out, size_t outSize);
// The same for a text already serialised: stored whole (true) or not at all (false).
bool ble_textWriteWhole(std::string_view text, char *out, size_t outSize);
// ble_jsonWriteWhole into a buffer that is zero behind its text, cleared as ble_textRewrite
// clears it: a 140 KB reply or cache text that holds a short list keeps the pages behind it
// untouched.
bool ble_jsonRewriteWhole(json_object *obj, char *out, size_t outSize);

// An upper bound on what parsing text would build, found without building anything: every
// container opens with '{' or '[', and every value but the first follows '[', ',' or ':'.
// The characters are counted wherever they stand, inside strings and comments too, so no
// quoting or comment that json-c accepts can hide structure from the count; text that carries
// many of them inside strings is counted high, never low.
struct JsonShapeBound
{
    size_t containers;
    size_t values;
};
JsonShapeBound ble_jsonShapeBound(std::string_view text);

// A stored JSON text counts as empty when its second and third bytes are both zero.
inline bool ble_textIsEmpty(const char *text) { return text[1] == '\0' && text[2] == '\0'; }
