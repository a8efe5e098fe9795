#include "triggers/testing/triggers_testing.h"

#include <iterator>

void ble_resetTriggersForTests()
{
    TriggerRegistry &registry = ble_triggerRegistry();
    std::lock_guard<std::mutex> lock(registry.triggerLock);
    for (TriggerEntry &entry : registry.table)
    {
        entry = TriggerEntry{};
    }
    for (TriggerDevEntry &device : registry.devices)
    {
        device = TriggerDevEntry{};
    }
    registry.count = 0;
}

TriggerRegistryCopy ble_copyTriggerRegistryForTests()
{
    TriggerRegistry &registry = ble_triggerRegistry();
    std::lock_guard<std::mutex> lock(registry.triggerLock);
    return TriggerRegistryCopy{std::vector<TriggerEntry>(std::begin(registry.table), std::end(registry.table)),
                               std::vector<TriggerDevEntry>(std::begin(registry.devices), std::end(registry.devices))};
}
