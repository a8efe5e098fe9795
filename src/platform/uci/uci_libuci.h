// The libuci backend, private to platform/uci; present only when the build found libuci.
#pragma once

#include "platform/uci/uci_store.h"

UciStatus ble_uciLibLoad(const std::string &configDir, std::string_view package, UciPackage *out, std::string *detail);
UciStatus ble_uciLibLookupOption(const std::string &configDir, std::string_view path, std::string *value);

// The directories, besides the configuration directory, whose file named after the package a
// load also reads (saved changes; outside a sandbox also the runtime overrides), so that the
// shared load can watch them. Fills at most capacity entries and returns how many.
size_t ble_uciLibDeltaDirs(const char **dirs, size_t capacity);
