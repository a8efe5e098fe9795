// Device records as the device file, the state file and the control socket spell them.
#include "sim_impl.h"

#include <cctype>
#include <cstdio>

namespace meshgwsim
{
namespace
{
// False means the key is missing, and *out then keeps its value; that lets a caller tell a missing
// member from one that is false. Numbers work as well, so the 1 or 0 that deviceToJson writes for
// "on" reads back correctly.
bool getBool(json_object *obj, const char *key, bool *out)
{
    json_object *v = ble_jsonMember(obj, key);
    if (v == nullptr)
    {
        return false;
    }
    *out = json_object_get_boolean(v) != 0;
    return true;
}

// A missing key is no error: the result is true and *out stays as it was. False always comes with
// *error set.
template <typename T> bool getNumber(json_object *obj, const char *key, long lo, long hi, T *out, std::string *error)
{
    json_object *v = ble_jsonMember(obj, key);
    if (v == nullptr)
    {
        return true;
    }
    // Booleans pass and become 1 or 0. Fractions and strings are refused, even 12.0.
    if (!json_object_is_type(v, json_type_int) && !json_object_is_type(v, json_type_boolean))
    {
        *error = std::string(key) + " must be a number";
        return false;
    }
    int64_t n = json_object_get_int64(v);
    // The range is checked on the wide value before the cast. Otherwise a level of 300 would turn
    // into 44 in a uint8_t.
    if (n < lo || n > hi)
    {
        *error = std::string(key) + " out of range";
        return false;
    }
    *out = static_cast<T>(n);
    return true;
}

// Both lookups below use this one table. A new fault kind needs a row here, or its name is not
// recognised and faultKindName returns "?" for it.
const struct
{
    FaultKind kind;
    const char *name;
} kFaultNames[] = {
    {FaultKind::LoseAnswer, "lose"},
    {FaultKind::LateAnswer, "late"},
    {FaultKind::OtherFirst, "other_first"},
    {FaultKind::WrongState, "wrong_state"},
    {FaultKind::SequenceGap, "sequence_gap"},
    {FaultKind::CloseConnection, "close"},
    {FaultKind::WrongChallenge, "wrong_challenge"},
    {FaultKind::WrongStatus, "wrong_status"},
    {FaultKind::BadIntegrityCode, "bad_code"},
    {FaultKind::TamperedBody, "tamper"},
    {FaultKind::RefuseAssoc, "refuse_assoc"},
    {FaultKind::StallAssoc, "stall_assoc"},
};
} // namespace

bool faultKindFromName(const std::string &name, FaultKind *kind)
{
    for (const auto &f : kFaultNames)
    {
        if (name == f.name)
        {
            *kind = f.kind;
            return true;
        }
    }
    return false;
}

const char *faultKindName(FaultKind kind)
{
    for (const auto &f : kFaultNames)
    {
        if (f.kind == kind)
        {
            return f.name;
        }
    }
    return "?";
}

std::string hexText(const uint8_t *bytes, size_t n)
{
    std::string text;
    // Room for two digits and the terminator that snprintf writes.
    char two[3];
    for (size_t i = 0; i < n; ++i)
    {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// The text must have exactly 2 * n digits, in either case. A wrong length leaves out untouched,
// but a bad digit further on returns false after earlier bytes were written.
bool hexBytes(const std::string &text, uint8_t *out, size_t n)
{
    if (text.size() != 2 * n)
    {
        return false;
    }
    for (size_t i = 0; i < n; ++i)
    {
        unsigned value = 0;
        for (size_t k = 0; k < 2; ++k)
        {
            char c = text[2 * i + k];
            // The cast matters: passing a negative char to the ctype functions is undefined.
            if (!isxdigit(static_cast<unsigned char>(c)))
            {
                return false;
            }
            // Each digit shifts the value up by 16, so "3f" gives 3 * 16 + 15 = 63.
            value = value * 16 +
                    static_cast<unsigned>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
        }
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

JsonPtr deviceToJson(const Device &d)
{
    JsonPtr o = ble_jsonNewObject();
    ble_jsonSetText(o.get(), "uuid", d.uuid);
    ble_jsonSetText(o.get(), "name", d.name);
    JsonPtr models = ble_jsonNewArray();
    // The bit mask is spelled out as a list of numbers, so the default mask with bits 19 and 20
    // becomes [19, 20].
    for (int m = 0; m < 64; ++m)
    {
        if (((d.models >> m) & 1) != 0)
        {
            ble_jsonAppend(models.get(), JsonPtr(json_object_new_int(m)));
        }
    }
    ble_jsonSet(o.get(), "models", std::move(models));
    ble_jsonSetInt(o.get(), "on", d.state.on ? 1 : 0);
    ble_jsonSetInt(o.get(), "level", d.state.level);
    JsonPtr rgb = ble_jsonNewArray();
    for (uint8_t c : {d.state.red, d.state.green, d.state.blue})
    {
        ble_jsonAppend(rgb.get(), JsonPtr(json_object_new_int(c)));
    }
    ble_jsonSet(o.get(), "rgb", std::move(rgb));
    ble_jsonSetInt(o.get(), "ct", d.state.ct);
    ble_jsonSetInt(o.get(), "latency_ms", static_cast<int>(d.latencyMs));
    ble_jsonSet(o.get(), "in_range", JsonPtr(json_object_new_boolean(d.inRange)));
    ble_jsonSet(o.get(), "associated", JsonPtr(json_object_new_boolean(d.associated)));
    // An unassociated device must be written without an address. Its kNoAddress (0xFFFF) lies
    // outside the range the reader accepts, and an address on its own would be read as membership.
    if (d.associated)
    {
        ble_jsonSetInt(o.get(), "address", d.address);
        ble_jsonSetInt(o.get(), "network", d.network);
    }
    ble_jsonSetInt(o.get(), "appearance_org", d.appearanceOrg);
    ble_jsonSetInt(o.get(), "appearance_value", d.appearanceValue);
    ble_jsonSet(o.get(), "appears", JsonPtr(json_object_new_boolean(d.appears)));
    ble_jsonSet(o.get(), "meta", JsonPtr(json_object_new_boolean(d.meta)));
    ble_jsonSetInt(o.get(), "ttl", d.ttl);
    ble_jsonSetInt(o.get(), "rssi", d.rssi);
    return o;
}

// Members that are absent keep their values, so the same code serves full records and partial
// updates. Values are stored as they are read, so on false d may already hold some of the new
// ones. The UUID is not read here, so an update cannot change a device's identity.
bool deviceUpdateFromJson(json_object *obj, Device *d, std::string *error)
{
    if (!ble_jsonIsObject(obj))
    {
        *error = "a device is a JSON object";
        return false;
    }
    json_object *name = ble_jsonMember(obj, "name");
    if (name != nullptr)
    {
        d->name = std::string(ble_jsonText(name));
    }
    json_object *models = ble_jsonMember(obj, "models");
    if (models != nullptr)
    {
        if (!ble_jsonIsArray(models))
        {
            *error = "models must be an array of model numbers";
            return false;
        }
        // The list replaces the old mask and does not add to it, so an empty array leaves no
        // models.
        d->models = 0;
        for (size_t i = 0; i < ble_jsonLength(models); ++i)
        {
            int m = json_object_get_int(ble_jsonAt(models, i));
            // The limit keeps the shift below valid, since shifting a 64-bit value by 64 or more,
            // or by a negative count, is undefined.
            if (m < 0 || m > 63)
            {
                *error = "model numbers run from 0 to 63";
                return false;
            }
            d->models |= 1ull << m;
        }
    }
    getBool(obj, "on", &d->state.on);
    json_object *rgb = ble_jsonMember(obj, "rgb");
    // An array of any other length matches neither this branch nor the number branch and ends in
    // the error below.
    if (ble_jsonIsArray(rgb) && ble_jsonLength(rgb) == 3)
    {
        d->state.red = static_cast<uint8_t>(json_object_get_int(ble_jsonAt(rgb, 0)));
        d->state.green = static_cast<uint8_t>(json_object_get_int(ble_jsonAt(rgb, 1)));
        d->state.blue = static_cast<uint8_t>(json_object_get_int(ble_jsonAt(rgb, 2)));
    }
    else if (rgb != nullptr && json_object_is_type(rgb, json_type_int))
    {
        // As one number, 0xFF8000 (16744448) gives red 255, green 128 and blue 0; the casts drop
        // the higher bits.
        int v = json_object_get_int(rgb);
        d->state.red = static_cast<uint8_t>(v >> 16);
        d->state.green = static_cast<uint8_t>(v >> 8);
        d->state.blue = static_cast<uint8_t>(v);
    }
    else if (rgb != nullptr)
    {
        *error = "rgb is [r, g, b] or 0xRRGGBB as a number";
        return false;
    }
    // Membership and address go into local copies first, so a combination refused further down
    // leaves the device's own pair unchanged.
    bool associated = d->associated;
    bool hadAssociated = getBool(obj, "associated", &associated);
    uint16_t address = d->address;
    // The chain stops at the first bad member, so *error names that one.
    bool ok = getNumber(obj, "level", 0, 255, &d->state.level, error) &&
              getNumber(obj, "ct", 0, 65535, &d->state.ct, error) &&
              getNumber(obj, "latency_ms", 0, 3600000, &d->latencyMs, error) &&
              getNumber(obj, "address", 1, 0xFFFE, &address, error) &&
              getNumber(obj, "network", 0, 255, &d->network, error) &&
              getNumber(obj, "appearance_org", 0, 255, &d->appearanceOrg, error) &&
              getNumber(obj, "appearance_value", 0, 65535, &d->appearanceValue, error) &&
              getNumber(obj, "ttl", 0, 255, &d->ttl, error) && getNumber(obj, "rssi", -128, 127, &d->rssi, error);
    if (!ok)
    {
        return false;
    }
    getBool(obj, "in_range", &d->inRange);
    getBool(obj, "appears", &d->appears);
    getBool(obj, "meta", &d->meta);
    // An address alone means the device is in the network under it.
    if (!hadAssociated && ble_jsonMember(obj, "address") != nullptr)
    {
        associated = true;
    }
    // The address may come from this object or from the record, so an associated device can be
    // updated without repeating it.
    if (associated && address == kNoAddress)
    {
        *error = "an associated device needs an address";
        return false;
    }
    d->associated = associated;
    // Keeps the pair consistent: without membership the address is dropped, even if the object
    // supplied one.
    d->address = associated ? address : kNoAddress;
    return true;
}

bool deviceFromJson(json_object *obj, Device *d, std::string *error)
{
    *d = Device();
    std::string uuid(ble_jsonText(ble_jsonMember(obj, "uuid")));
    uint8_t bytes[16];
    if (!hexBytes(uuid, bytes, sizeof(bytes)))
    {
        *error = "uuid must be 32 hex digits";
        return false;
    }
    // Writing the parsed bytes back as text gives lower case whatever the input used, so UUIDs can
    // be compared as plain strings.
    d->uuid = hexText(bytes, sizeof(bytes));
    return deviceUpdateFromJson(obj, d, error);
}

} // namespace meshgwsim
