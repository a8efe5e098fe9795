#include "discovery/testing/discovery_testing.h"

#include "discovery/internal.h"

void ble_setRandomSourceForTests(uint32_t (*source)())
{
    randomDevIdSource.store(source);
}
