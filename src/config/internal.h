// What the device file's functions share beyond the public header.
#pragma once

#include "platform/uci/uci_store.h"

// The answer of ble_config_getDevNum for one load of the device file, each failure logged in
// its words: the number of sections of pkg, or 0. A load that reports success yet hands back
// no package comes from neither backend today; split out so that every outcome is checked.
int ble_config_devNumOf(UciStatus status, const UciPackage *pkg);
