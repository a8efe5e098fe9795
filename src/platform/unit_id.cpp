#include "platform/unit_id.h"

char unitDevId[kUnitDevIdSize];
