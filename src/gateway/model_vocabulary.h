// The model message table shared by the decoder and the name lookups; private to the gateway.
#pragma once

#include "gateway/gateway.h"

#include <cstddef>
#include <cstdint>

enum FieldCode : uint8_t
{
    kWireEnd, // no more fields
    kWireU8,
    kWireU16,
    kWireU32,
    kWireEnum8,  // 1 byte on the wire, 32 bits in the record
    kWireEnum16, // sensor and actuator types: 2 bytes on the wire
    kWireBytes1, // a string of count elements, count being the field before it
    kWireBytes2,
    kWireBytes4,
    kWireFixed8, // 8 bytes
};

struct FieldLayout
{
    const char *label;
    FieldCode code;
};

struct MessageLayout
{
    uint16_t id;
    const char *name;
    uint16_t model;
    FieldLayout fields[kModelMaxFields];
};

const MessageLayout *meshGwFindMessage(uint16_t id);
