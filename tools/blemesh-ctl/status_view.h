// `blemesh-ctl status`: the daemon's status object read off the bus and shown to a person.
#pragma once

#include <string>
#include <vector>

// args: what follows "status" ("--json", "--timeout S"). Returns the tool's exit status.
int ble_ctlStatus(const std::vector<std::string> &args);

// For the table: standard Base64 (padding optional) decoded; "" for text that is not Base64.
std::string ble_ctlBase64Decode(const std::string &text);
