#include "discovery/testing/discovery_testing.h"

#include "discovery/discovery.h"

void ble_setRandomSourceForTests(uint32_t (*source)())
{
    randomDevIdSource.store(source);
}
