#include "platform/iot/unit_id.h"

char unitDevId[kUnitDevIdSize];
