// Our own reader of UCI files, private to platform/uci. It is the backend when libuci is not
// built in, and it stays reachable here so that the syntax tests can hold it against libuci.
#pragma once

#include "platform/uci/uci_store.h"

#include <cstdio>

UciStatus ble_uciHostLoad(const std::string &configDir, std::string_view package, UciPackage *out,
                          std::string *detail = nullptr);
// The same reader over an open stream (the file's bytes as they come), for the fuzz target.
UciStatus ble_uciHostParse(FILE *file, std::string_view package, UciPackage *out, std::string *detail = nullptr);
UciStatus ble_uciHostLookupOption(const std::string &configDir, std::string_view path, std::string *value);

// A lookup path split the way libuci splits it. Invalid for a malformed path.
struct UciPath
{
    std::string package;
    std::string section; // a plain name, or "@type[index]" when extended
    std::string option;
    bool extended = false;
    std::string type; // extended: the type (may be empty: any type)
    int index = 0;    // extended: the index (negative from the end)
};
UciStatus ble_uciParsePath(std::string_view path, UciPath *out);

// Resolves a parsed option path in a loaded package, as both backends answer it.
UciStatus ble_uciResolveOption(const UciPackage &pkg, const UciPath &path, std::string *value);

bool ble_uciValidName(std::string_view text);    // [A-Za-z0-9_]+
bool ble_uciValidType(std::string_view text);    // printable ASCII 33..126, non-empty
bool ble_uciValidPackage(std::string_view text); // [A-Za-z0-9_-]+
