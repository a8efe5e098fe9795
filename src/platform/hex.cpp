#include "platform/hex.h"

int ble_hexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

bool ble_hexToBytes(std::string_view text, uint8_t *out, size_t size)
{
    if (text.size() != 2 * size)
    {
        return false;
    }
    for (size_t i = 0; i < size; ++i)
    {
        const int hi = ble_hexDigit(text[2 * i]);
        const int lo = ble_hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
        {
            return false;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}
