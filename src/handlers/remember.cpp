#include "handlers/internal.h"

#include "history/history.h"
#include "triggers/triggers.h"

void ble_rememberAndCheck(json_object *element)
{
    if (ble_updateElementInHistroy(element, HistoryCache) == 1)
    {
        ble_checkAllTrig(HistoryCache);
    }
}
