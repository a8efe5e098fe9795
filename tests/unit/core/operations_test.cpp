#include "core/core.h"
#include "discovery/discovery.h"
#include "handlers/handlers.h"
#include "triggers/triggers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
TEST(OperationTable, FifteenRowsInTheirFixedOrder)
{
    struct Row
    {
        const char *name;
        OperationHandler handler;
    };
    const Row expected[kOperationCount] = {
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
    for (size_t i = 0; i < kOperationCount; ++i)
    {
        EXPECT_STREQ(operationTable[i].name, expected[i].name) << i;
        EXPECT_EQ(operationTable[i].handler, expected[i].handler) << i;
        // Names are NUL-padded to their width.
        size_t len = strlen(operationTable[i].name);
        for (size_t j = len; j < kIotNameSize; ++j)
        {
            EXPECT_EQ(operationTable[i].name[j], '\0') << i;
        }
    }
}

TEST(OperationTable, LookupIsExactAndCaseSensitive)
{
    for (const OperationEntry &entry : operationTable)
    {
        EXPECT_EQ(ble_findOperation(entry.name), &entry) << entry.name;
    }
    for (const char *miss : {"", "GET", "Get", "get ", " get", "ge", "gets", "act_qr", "act_QR2", "trig"})
    {
        char field[kIotNameSize] = {};
        strncpy(field, miss, sizeof(field) - 1);
        EXPECT_EQ(ble_findOperation(field), nullptr) << '"' << miss << '"';
    }
    EXPECT_EQ(ble_findOperation(nullptr), nullptr);
}

TEST(OperationTable, NameWithoutNulIsReadOnlyWithinItsWidth)
{
    // 32 bytes of "get..." with no terminator, followed by bytes that would complete a name.
    char fields[2][kIotNameSize];
    memset(fields, 0, sizeof(fields));
    memset(fields[0], 'x', kIotNameSize);
    memcpy(fields[0], "get", 3);
    EXPECT_EQ(ble_findOperation(fields[0]), nullptr);
    // A field of 4 bytes holds 3 characters and its NUL.
    EXPECT_EQ(ble_findOperation("getlist", 4), ble_findOperation("get"));
}
} // namespace
