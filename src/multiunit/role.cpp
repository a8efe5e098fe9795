// Which unit this is: the main unit (AP) answers the IoT manager for the whole network, the
// satellites (RE) only for their own mesh. Decided afresh from the platform's role inputs on
// every call; nothing is kept between calls, so the worker and the polling thread may both ask.
#include "multiunit/multiunit.h"

#include "platform/command.h"
#include "platform/fd.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/uci/uci_store.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
// Taken only inside iotReqLock when both are held, never the other way round.
std::mutex roleLock;
// 1 while this unit is the main unit (AP); starts 1, refreshed by the polling thread.
uint8_t isAP = 1; // guarded by roleLock
} // namespace

int ble_roleIsAP()
{
    std::lock_guard<std::mutex> guard(roleLock);
    return isAP;
}

void ble_setRoleIsAP(int isAPUnit)
{
    std::lock_guard<std::mutex> guard(roleLock);
    isAP = isAPUnit != 0 ? 1 : 0;
}

namespace
{
constexpr const char *kProfilePackage = "profile";
constexpr const char *kProfileSection = "iot";
constexpr const char *kProfileOption = "support";
constexpr const char *kDevIdKey = "DEV_ID";
constexpr const char *kLookupOpPrefix = "0x4042";
constexpr const char *kDeviceTypeCommand = "uci get -p /var/state repacd.repacd.DeviceType";
constexpr size_t kFirmLineChars = 254; // the first line of getfirm's output, at most
constexpr size_t kDevIdChars = 127;    // of which the device id keeps at most
constexpr size_t kDeviceTypeChars = 7;
// Platform JSON files are a few kilobytes; a file past this is not one of them.
constexpr size_t kPlatformFileMax = 1u << 20;

// The whole file, when it exists and is at most kPlatformFileMax bytes.
bool readPlatformFile(const std::string &path, std::string *text)
{
    Fd fd(ble_openCloexec(path.c_str(), O_RDONLY));
    if (!fd.valid())
    {
        return false;
    }
    text->assign(kPlatformFileMax + 1, '\0');
    ssize_t got = ble_readAll(fd.get(), text->data(), text->size());
    if (got < 0 || static_cast<size_t>(got) > kPlatformFileMax)
    {
        return false;
    }
    text->resize(static_cast<size_t>(got));
    return true;
}

// A platform JSON file as one object, as the platform's own loader takes it: anything else
// (missing, too big, not JSON, not an object) is not loaded.
JsonPtr loadJsonObjectFile(const std::string &path)
{
    std::string text;
    if (!readPlatformFile(path, &text))
    {
        return nullptr;
    }
    JsonPtr doc = ble_jsonParse(text);
    return ble_jsonIsObject(doc.get()) ? std::move(doc) : nullptr;
}

// Steps 1 to 3: the profile says this unit may serve IoT for the network.
bool profileSupportsIot()
{
    UciPackage profile;
    if (ble_uciLoad(ble_platformPath(kProfileConfigDir), kProfilePackage, &profile) != UciStatus::Ok)
    {
        return false;
    }
    const UciSection *section = profile.findSection(kProfileSection);
    if (section == nullptr)
    {
        return false;
    }
    const UciOption *support = section->findOption(kProfileOption);
    return support != nullptr && !support->isList && support->value.compare(0, 3, "yes") == 0;
}

// Step 4: this unit's device id from "getfirm DEV_ID". False when the pipe cannot be opened.
bool readFirmDevId(std::string *devId)
{
    char command[64];
    snprintf(command, sizeof command, "getfirm %s", kDevIdKey);
    char line[kFirmLineChars + 1] = {};
    if (ble_readCommand(ble_platformCommand(command), line, kFirmLineChars) < 0)
    {
        return false;
    }
    // The first line, with its line feed; an embedded NUL ends it too.
    size_t len = strnlen(line, kFirmLineChars);
    if (const char *nl = static_cast<const char *>(memchr(line, '\n', len)))
    {
        len = static_cast<size_t>(nl - line) + 1;
    }
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\t'))
    {
        --len;
    }
    devId->assign(line, len < kDevIdChars ? len : kDevIdChars);
    return true;
}

// Step 5: 1 or 0 when lookup_op decides, -1 when it does not (missing, unloadable, no member).
int lookupOpDecides(const std::string &devId)
{
    JsonPtr lookup = loadJsonObjectFile(ble_platformPath(kLookupOpFile));
    if (!lookup)
    {
        return -1;
    }
    json_object_object_foreach(lookup.get(), name, value)
    {
        if (strncmp(name, kLookupOpPrefix, strlen(kLookupOpPrefix)) == 0)
        {
            return ble_jsonString(value).find(devId) != std::string::npos ? 1 : 0;
        }
    }
    return -1;
}

// Step 6: the device type repacd recorded for this unit.
int deviceTypeIsAP()
{
    char type[kDeviceTypeChars + 1] = {};
    if (ble_readCommand(ble_platformCommand(kDeviceTypeCommand), type, kDeviceTypeChars) < 0)
    {
        BLE_LOG_AS("ble_devTypeIsAP", "Failed to get current mode");
        return 0;
    }
    return strncmp(type, "AP", 2) == 0 ? 1 : 0;
}
} // namespace

int ble_devTypeIsAP()
{
    std::string devId;
    if (profileSupportsIot() && readFirmDevId(&devId))
    {
        int decided = lookupOpDecides(devId);
        if (decided >= 0)
        {
            return decided;
        }
    }
    return deviceTypeIsAP();
}

namespace
{
// False when the list cannot be read.
bool onlineSatellites(const std::string &path, int *count)
{
    JsonPtr list = loadJsonObjectFile(path);
    if (!list)
    {
        return false;
    }
    // One member is this unit itself.
    *count = json_object_object_length(list.get()) - 1;
    return true;
}
} // namespace

int ble_util_getOnlineRENum()
{
    std::string path = ble_platformPath(kMeshDevListFile);
    int count = 0;
    if (!onlineSatellites(path, &count))
    {
        BLE_LOG("fail to read %s", path.c_str());
    }
    return count;
}

int ble_onlineSatelliteCount()
{
    int count = 0;
    return onlineSatellites(ble_platformPath(kMeshDevListFile), &count) && count > 0 ? count : 0;
}

int ble_util_hasOnlineRE()
{
    return ble_util_getOnlineRENum() > 0 ? 1 : 0;
}
