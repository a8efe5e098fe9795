// The status object's answer as built in this process, where the mesh never comes up: the
// satellite count from the sync service's list, and what a unit without a mesh leaves out.
#include "multiunit/multiunit.h"
#include "platform/paths.h"
#include "status/status.h"
#include "support/json_paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

namespace
{
// The list holds this unit too, so a list of nothing or of only this unit is no satellite,
// never a count below 0; a list that cannot be read counts none.
TEST(StatusReport, SatellitesOnlineCountsTheOtherUnitsAndIsNeverNegative)
{
    ble_setRoleIsAP(1);
    const std::string list = ble_platformPath(kMeshDevListFile);
    struct Case
    {
        const char *name;
        std::optional<std::string> file;
        int satellites;
    } cases[] = {
        {"empty list", std::string("{}"), 0},
        {"this unit alone", std::string(R"({"AP1":{}})"), 0},
        {"one satellite", std::string(R"({"AP1":{},"RE1":{}})"), 1},
        {"missing", std::nullopt, 0},
    };
    for (const Case &c : cases)
    {
        unlink(list.c_str());
        if (c.file)
        {
            testsupport::writeFile(list, *c.file);
        }
        JsonPtr report = ble_statusReport();
        ASSERT_NE(report, nullptr) << c.name;
        EXPECT_EQ(testsupport::intAt(report.get(), {"satellites_online"}), c.satellites) << c.name;
    }
    unlink(list.c_str());
}

// Without the mesh there is no network to name: the gateway part tells the link only.
TEST(StatusReport, WithTheMeshOffCarriesNoNetworkId)
{
    StatusSources off;
    off.meshEnabled = false;
    ble_statusSetSources(off);
    JsonPtr report = ble_statusReport();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(testsupport::textAt(report.get(), {"gateway", "link"}), "none") << ble_jsonString(report.get());
    EXPECT_EQ(testsupport::jsonAt(report.get(), {"gateway", "network_id"}), nullptr) << ble_jsonString(report.get());
}
} // namespace
