// The libuci backend, private to platform/uci; present only when the build found libuci.
#pragma once

#include "platform/uci/uci_store.h"

UciStatus ble_uciLibLoad(const std::string &configDir, std::string_view package, UciPackage *out, std::string *detail);
UciStatus ble_uciLibLookupOption(const std::string &configDir, std::string_view path, std::string *value);
