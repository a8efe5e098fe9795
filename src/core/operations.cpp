/*
 * Maps an operation name to the handler that serves it. The message loop looks a name up to choose
 * between queueing and an immediate reply with result 1, and the worker looks it up again to run
 * the handler; the table is constant, so neither needs a lock.
 */
#include "core/core.h"

#include "discovery/discovery.h"
#include "handlers/handlers.h"
#include "triggers/triggers.h"

#include <cstring>

// Row order is part of the contract: lookup takes the first match.
const OperationEntry operationTable[kOperationCount] = {
    {"get", ble_handleGet},
    {"getlist", ble_handleGetlist},
    {"set", ble_handleSet},
    {"link", ble_handleLink},
    {"unlink", ble_handleUnlink},
    {"startscan", ble_handleStartScan},
    {"getscan", ble_handleGetScanResult},
    {"click", nullptr},
    {"trig_reg", ble_handleTrigReg},
    {"trig_unreg", ble_handleTrigUnreg},
    {"trig_notice", nullptr},
    {"act", ble_handleAct},
    {"act_QR", ble_handleActExecQr},
    {"inquiry", ble_handleGetInquiryResult},
    {"assoc", ble_handleAssoc},
};

const OperationEntry *ble_findOperation(const char *operation, size_t width)
{
    if (operation == nullptr)
    {
        return nullptr;
    }
    std::string_view wanted = fieldText(operation, width);
    for (const OperationEntry &entry : operationTable)
    {
        // Whole texts are compared, so "getlist" is not caught by the "get" row above it.
        if (fieldText(entry.name) == wanted)
        {
            return &entry;
        }
    }
    return nullptr;
}
