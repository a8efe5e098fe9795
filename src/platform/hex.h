// Hexadecimal text to bytes: configured constants, UUID texts, test and fuzz inputs. A digit
// that is not hexadecimal is refused, never read as some value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The value of one hexadecimal digit (either case), or -1.
int ble_hexDigit(char c);

// Exactly 2 * size digits, first pair into out[0]. false for any other length or a digit that
// is not hexadecimal; out may then be partly written.
bool ble_hexToBytes(std::string_view text, uint8_t *out, size_t size);
