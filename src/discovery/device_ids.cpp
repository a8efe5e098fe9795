// Device ids for new devices: the draw, the ids handed out since the last clear, and the
// main unit's assignment of ids to what every unit heard.
#include "discovery/discovery.h"
#include "discovery/internal.h"

#include "config/config.h"
#include "mesh/mesh.h"
#include "platform/iot/unit_id.h"
#include "platform/json.h"
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace
{
// Random draws before the walk over every id: with at most a few hundred ids taken the draw
// ends long before this; the walk only proves that none is left.
constexpr int kRandomDraws = 4096;
constexpr uint16_t kLastDeviceId = 65534;

struct Candidate
{
    char uuid[kScanUuidSize];
    char name[kScanNameSize];
    char unit[kUnitDevIdSize];
    uint16_t deviceId;
    bool hasId;
};

bool inAssignedCache(uint16_t id)
{
    for (size_t i = 0; i < assignedIdCount && i < kAssignedIdCapacity; ++i)
    {
        if (assignedIdCache[i] == id)
        {
            return true;
        }
    }
    return false;
}

// An id that no earlier candidate of this call got, not handed out since the last clear, not
// configured and not the gateway's own. false when every id is taken.
bool drawFreeId(const Candidate *earlier, size_t count, const uint16_t *configured, int configuredCount,
                uint16_t *out)
{
    auto taken = [&](uint16_t id) {
        for (size_t i = 0; i < count; ++i)
        {
            if (earlier[i].hasId && earlier[i].deviceId == id)
            {
                return true;
            }
        }
        std::lock_guard<std::mutex> hold(scanLock);
        return inAssignedCache(id) || ble_devIdReserved(id, configured, configuredCount) == 1;
    };
    for (int draw = 0; draw < kRandomDraws; ++draw)
    {
        uint16_t id = ble_randomDevId();
        if (!taken(id))
        {
            *out = id;
            return true;
        }
    }
    uint16_t start = ble_randomDevId();
    for (uint32_t step = 0; step < kLastDeviceId; ++step)
    {
        uint16_t id = static_cast<uint16_t>((start - 1 + step) % kLastDeviceId + 1);
        if (!taken(id))
        {
            *out = id;
            return true;
        }
    }
    return false;
}
} // namespace

std::atomic<uint32_t (*)()> randomDevIdSource{nullptr};

uint16_t ble_randomDevId()
{
    uint32_t v = 0;
    if (uint32_t (*source)() = randomDevIdSource.load())
    {
        return static_cast<uint16_t>(source() % kLastDeviceId + 1);
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool got = false;
    if (fd >= 0)
    {
        got = read(fd, &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v));
        close(fd);
    }
    if (!got)
    {
        static bool seeded = false;
        if (!seeded)
        {
            srand(static_cast<unsigned>(time(nullptr)));
            seeded = true;
        }
        v = static_cast<uint32_t>(rand());
    }
    return static_cast<uint16_t>(v % kLastDeviceId + 1);
}

int ble_devIdReserved(uint16_t id, const uint16_t *ids, int n)
{
    for (int i = 0; ids != nullptr && i < n; ++i)
    {
        if (ids[i] == id)
        {
            return 1;
        }
    }
    return id == kGatewayDeviceId ? 1 : 0;
}

namespace
{
// The steps of ble_assignDevToAssociate log under its name: that is the name a peer reading
// the console knows these lines by.
constexpr const char *kAssignName = "ble_assignDevToAssociate";

// This unit's own inquiry first, then each device the satellites heard, every uuid once (a
// later sighting only fills a name the first one lacked); past the capacity the rest wait for
// a later scan. false when there is nothing at all: no own device and no list heard.
bool collectCandidates(const IotMsgBody *body, const InquiryRecord *own, Candidate *candidates, size_t *count)
{
    if (!ble_scanUuidMissing(fieldText(own->uuid)))
    {
        Candidate &c = candidates[(*count)++];
        ble_setText(c.uuid, fieldText(own->uuid));
        ble_setText(c.name, fieldText(own->name));
        ble_setText(c.unit, ble_unitDevId());
    }

    JsonPtr heard = ble_jsonParse(body->payload, sizeof(body->payload));
    if (!ble_jsonIsArray(heard.get()) && *count == 0)
    {
        return false;
    }
    size_t n = ble_jsonLength(heard.get());
    size_t dropped = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const HeardDevice device = ble_scanHeardDevice(ble_jsonAt(heard.get(), i));
        if (device.detail == nullptr)
        {
            BLE_LOG_AS(kAssignName, "error");
            continue;
        }
        const char *uuid = device.uuid;
        if (uuid == nullptr)
        {
            BLE_LOG_AS(kAssignName, "parse uuid fail");
            continue;
        }
        const char *unit = device.unit;
        if (unit == nullptr)
        {
            BLE_LOG_AS(kAssignName, "parse deviceid fail");
            continue;
        }
        const char *name = device.name;
        std::string_view uuidText = std::string_view(uuid).substr(0, kScanUuidSize - 1);
        if (ble_scanUuidMissing(uuidText))
        {
            continue;
        }
        Candidate *same = nullptr;
        for (size_t c = 0; c < *count; ++c)
        {
            if (fieldText(candidates[c].uuid) == uuidText)
            {
                same = &candidates[c];
                break;
            }
        }
        if (same != nullptr)
        {
            if (same->name[0] == '\0' && name != nullptr && name[0] != '\0')
            {
                ble_setText(same->name, name);
                ble_setText(same->unit, unit);
            }
            continue;
        }
        if (*count == kAssignCandidateCapacity)
        {
            ++dropped;
            continue;
        }
        Candidate &c = candidates[(*count)++];
        ble_setText(c.uuid, uuidText);
        ble_setText(c.name, name != nullptr ? name : "");
        ble_setText(c.unit, unit);
    }
    if (dropped != 0)
    {
        // A later scan hears them again; they get no id in this one.
        BLE_LOG_AS(kAssignName, "%zu devices beyond the first %zu left for a later scan", dropped,
                   kAssignCandidateCapacity);
    }
    return true;
}

// A free id for each candidate, against the configured ids as they are read once here.
void drawIds(Candidate *candidates, size_t count)
{
    auto configured = std::make_unique<uint16_t[]>(kMaxConfiguredIds);
    int configuredCount = 0;
    if (ble_config_getDevIds(configured.get(), kMaxConfiguredIds, &configuredCount) != 0)
    {
        configuredCount = 0;
    }
    for (size_t c = 0; c < count; ++c)
    {
        candidates[c].hasId = drawFreeId(candidates, c, configured.get(), configuredCount, &candidates[c].deviceId);
        if (!candidates[c].hasId)
        {
            BLE_LOG_AS(kAssignName, "no free device id left for %s", candidates[c].uuid);
        }
    }
}

// The payload the satellites associate from: every candidate with an id but this unit's own.
// An empty list leaves the payload empty. false when the list cannot be made.
bool writeAssignments(const Candidate *candidates, size_t count, std::string_view self, IotMsgBody *body)
{
    JsonPtr list = ble_jsonNewArray();
    if (list == nullptr)
    {
        BLE_LOG_AS(kAssignName, "Failed to create json array");
        return false;
    }
    for (size_t c = 0; c < count; ++c)
    {
        if (!candidates[c].hasId || fieldText(candidates[c].unit) == self)
        {
            continue;
        }
        JsonPtr element = ble_jsonNewObject();
        JsonPtr detail = ble_jsonNewObject();
        ble_jsonSetText(detail.get(), "uniqueId", fieldText(candidates[c].uuid));
        ble_jsonSetText(detail.get(), "name", fieldText(candidates[c].name));
        ble_jsonSetInt(detail.get(), "id", candidates[c].deviceId);
        ble_jsonSetText(detail.get(), "deviceid", fieldText(candidates[c].unit));
        ble_jsonSet(element.get(), "detail", std::move(detail));
        ble_jsonAppend(list.get(), std::move(element));
    }
    // 32 elements of bounded texts always fit a payload.
    if (ble_jsonLength(list.get()) > 0)
    {
        ble_jsonWrite(list.get(), body->payload, sizeof(body->payload));
    }
    else
    {
        memset(body->payload, 0, sizeof(body->payload));
    }
    return true;
}

// The ids handed out, so that no later draw before the next clear gives them again.
void rememberHandedOut(const Candidate *candidates, size_t count)
{
    std::lock_guard<std::mutex> hold(scanLock);
    for (size_t c = 0; c < count; ++c)
    {
        if (!candidates[c].hasId)
        {
            continue;
        }
        if (assignedIdCount >= kAssignedIdCapacity)
        {
            BLE_LOG_AS(kAssignName, "cached device num is full, can't record again");
            break;
        }
        assignedIdCache[assignedIdCount++] = candidates[c].deviceId;
    }
}
} // namespace

int ble_assignDevToAssociate(IotMsgBody *body, InquiryRecord *own, int *assigned)
{
    if (body == nullptr || own == nullptr || assigned == nullptr)
    {
        return 1;
    }
    *assigned = 0;
    Candidate candidates[kAssignCandidateCapacity] = {};
    size_t count = 0;
    if (!collectCandidates(body, own, candidates, &count))
    {
        return 0;
    }
    drawIds(candidates, count);

    std::string_view self = ble_unitDevId();
    if (count > 0 && candidates[0].hasId && fieldText(candidates[0].unit) == self)
    {
        *assigned = 1;
        own->deviceId = candidates[0].deviceId;
    }

    if (!writeAssignments(candidates, count, self, body))
    {
        return 1;
    }
    rememberHandedOut(candidates, count);
    return 0;
}

int ble_checkDevIdExistInCache(const char *id)
{
    uint16_t address = 0;
    if (id == nullptr || !ble_addressFromId(std::string_view(id, strnlen(id, kDeviceIdSize)), &address))
    {
        BLE_LOG("invalid format device id");
        return 1;
    }
    std::lock_guard<std::mutex> hold(scanLock);
    return inAssignedCache(address) ? 0 : 1;
}
