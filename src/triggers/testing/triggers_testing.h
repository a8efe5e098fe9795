// Entry points for tests, benchmarks and fuzz targets only: the daemon never links them.
#pragma once

#include "triggers/registry.h"

#include <vector>

// Back to the state at process start: no trigger kept, no device counted.
void ble_resetTriggersForTests();

// What the registry holds now, copied under its lock.
struct TriggerRegistryCopy
{
    std::vector<TriggerEntry> table;
    std::vector<TriggerDevEntry> devices;
};
TriggerRegistryCopy ble_copyTriggerRegistryForTests();
