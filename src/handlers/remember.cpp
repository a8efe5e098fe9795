#include "handlers/internal.h"

#include "triggers/triggers.h"

void ble_rememberAndCheck(HistoryHold &hold, json_object *element)
{
    if (hold.updateElement(element) == 1)
    {
        ble_checkAllTrig(hold.text());
    }
}
