#include "status/status.h"

#include "config/config.h"
#include "discovery/discovery.h"
#include "gateway/gateway.h"
#include "history/history.h"
#include "mesh/mesh.h"
#include "multiunit/multiunit.h"
#include "platform/bus/bus.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/uci/uci_store.h"
#include "triggers/triggers.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#ifndef BLEMESHD_VERSION
#define BLEMESHD_VERSION "unknown"
#endif

namespace
{
constexpr const char *kStatusOptionPath = "ble_network.@ble[0].ubus_status";

// Loaded with the process: uptime counts from here, a few microseconds before main().
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

// 64-bit so that a busy router never sees them wrap; under a lock, because a 32-bit MIPS has no
// 8-byte atomics of its own (the compiler would call libatomic, which the package does not ship).
// A leaf lock: nothing else is taken while it is held.
struct RequestCounts
{
    uint64_t answered = 0;
    uint64_t refused = 0;
};
std::mutex countsLock;
RequestCounts counts; // guarded by countsLock

RequestCounts copyCounts()
{
    std::lock_guard<std::mutex> guard(countsLock);
    return counts;
}

std::mutex sourcesLock;
StatusSources sources; // guarded by sourcesLock

StatusSources copySources()
{
    std::lock_guard<std::mutex> guard(sourcesLock);
    return sources;
}

JsonPtr jsonBool(bool value)
{
    return JsonPtr(json_object_new_boolean(value ? 1 : 0));
}

JsonPtr jsonCount(uint64_t value)
{
    return JsonPtr(json_object_new_int64(static_cast<int64_t>(value)));
}

// The cache's device array, or an empty one when the cache holds none (before the first
// polling cycle, or text that does not parse).
JsonPtr cachedDevices()
{
    JsonPtr list = ble_jsonParse(ble_historyCacheCopy());
    if (!ble_jsonIsArray(list.get()))
    {
        return ble_jsonNewArray();
    }
    return list;
}

bool deviceOnline(json_object *device)
{
    json_object *value = ble_jsonMember(ble_jsonMember(device, "detail"), "isOnline");
    return value != nullptr && ble_jsonText(value).substr(0, 6) == "online";
}

// Sections that describe a device (those with a devId, as the device list shows them); a
// section of another kind in iot_ble is no configured device.
int configuredDevices()
{
    const int sections = ble_config_getDevNum();
    if (sections <= 0)
    {
        return 0;
    }
    std::vector<uint16_t> ids(static_cast<size_t>(sections));
    int count = 0;
    return ble_config_getDevIds(ids.data(), ids.size(), &count) == 0 ? count : 0;
}

int answerWith(JsonPtr (*build)(), JsonPtr *answer)
{
    *answer = build();
    return *answer ? kBusOk : kBusUnknownError;
}
} // namespace

void ble_statusSetSources(const StatusSources &given)
{
    std::lock_guard<std::mutex> guard(sourcesLock);
    sources = given;
}

bool ble_statusWanted()
{
    std::string value;
    return ble_uciLookupOption(ble_platformPath(kUciConfigDir), kStatusOptionPath, &value) == UciStatus::Ok &&
           value == "1";
}

void ble_statusCountAnswered()
{
    std::lock_guard<std::mutex> guard(countsLock);
    ++counts.answered;
}

void ble_statusCountRefused()
{
    std::lock_guard<std::mutex> guard(countsLock);
    ++counts.refused;
}

void ble_statusUncountAnswered()
{
    std::lock_guard<std::mutex> guard(countsLock);
    --counts.answered;
}

void ble_statusUncountRefused()
{
    std::lock_guard<std::mutex> guard(countsLock);
    --counts.refused;
}

JsonPtr ble_statusReport()
{
    const StatusSources given = copySources();
    JsonPtr doc = ble_jsonNewObject();
    ble_jsonSetText(doc.get(), "version", BLEMESHD_VERSION);

    JsonPtr mesh = ble_jsonNewObject();
    ble_jsonSet(mesh.get(), "enabled", jsonBool(given.meshEnabled));
    ble_jsonSet(mesh.get(), "up", jsonBool(ble_meshIsUp()));
    ble_jsonSet(doc.get(), "mesh", std::move(mesh));

    // "none" until bring-up has opened the link (and for good with the mesh off); the link is
    // never reopened within a process, so "lost" stays.
    JsonPtr gateway = ble_jsonNewObject();
    const char *link = ble_gatewayLinkIsLost() ? "lost" : MeshGwSockFd() >= 0 ? "connected" : "none";
    ble_jsonSetText(gateway.get(), "link", link);
    ble_jsonSet(gateway.get(), "encrypted", jsonBool(MeshGwSessionEncrypted()));
    // The network every mesh request addresses (0 until an association reports another).
    if (ble_meshIsUp())
    {
        ble_jsonSetInt(gateway.get(), "network_id", ble_meshNetId());
    }
    ble_jsonSet(doc.get(), "gateway", std::move(gateway));

    const bool main = ble_roleIsAP() != 0;
    ble_jsonSetText(doc.get(), "role", main ? "main" : "satellite");
    // The sync service's list is the main unit's; a satellite has none of its own.
    ble_jsonSetInt(doc.get(), "satellites_online", main ? ble_onlineSatelliteCount() : 0);

    JsonPtr list = cachedDevices();
    int online = 0;
    const size_t cached = ble_jsonLength(list.get());
    for (size_t i = 0; i < cached; ++i)
    {
        online += deviceOnline(ble_jsonAt(list.get(), i)) ? 1 : 0;
    }
    JsonPtr devices = ble_jsonNewObject();
    ble_jsonSetInt(devices.get(), "configured", configuredDevices());
    ble_jsonSetInt(devices.get(), "online", online);
    ble_jsonSetInt(devices.get(), "offline", static_cast<int>(cached) - online);
    ble_jsonSet(doc.get(), "devices", std::move(devices));

    JsonPtr requests = ble_jsonNewObject();
    ble_jsonSetInt(requests.get(), "queued", given.queuedRequests != nullptr ? given.queuedRequests() : 0);
    ble_jsonSetInt(requests.get(), "capacity", given.queueCapacity);
    const RequestCounts served = copyCounts();
    ble_jsonSet(requests.get(), "answered", jsonCount(served.answered));
    ble_jsonSet(requests.get(), "refused", jsonCount(served.refused));
    ble_jsonSet(doc.get(), "requests", std::move(requests));

    ble_jsonSetInt(doc.get(), "triggers", ble_triggerCountKept());
    ble_jsonSetText(doc.get(), "scan", ble_getScanStatus() == kScanIdle ? "idle" : "busy");
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - processStart);
    ble_jsonSet(doc.get(), "uptime", jsonCount(static_cast<uint64_t>(up.count())));
    return doc;
}

JsonPtr ble_statusDevices()
{
    JsonPtr doc = ble_jsonNewObject();
    ble_jsonSet(doc.get(), "devices", cachedDevices());
    return doc;
}

void *ble_thread_Status(void *)
{
    BusServer server;
    server.addObject(kStatusObject,
                     {
                         {"status", [](json_object *, JsonPtr *answer) { return answerWith(ble_statusReport, answer); }},
                         {"devices", [](json_object *, JsonPtr *answer) { return answerWith(ble_statusDevices, answer); }},
                     });
    server.keepServing(
        [](bool serving)
        {
            // Told from inside the serving loop; the lines carry the thread's name as the first does.
            if (serving)
            {
                BLE_LOG_AS("ble_thread_Status", "Status object %s served on the %s bus.", kStatusObject,
                           ble_busBackendName());
            }
            else
            {
                BLE_LOG_AS("ble_thread_Status",
                           "Status object %s lost: the %s bus went away, registering again when it is back.",
                           kStatusObject, ble_busBackendName());
            }
        });
    int opened = server.openForObjects();
    if (opened == kBusOpenInUse)
    {
        // Another daemon in this root serves the object; replacing its socket would cut it off.
        BLE_LOG("Status object %s is served by another process at %s, exiting.", kStatusObject,
                ble_platformPath(ble_busObjectSocketPath(kStatusObject).c_str()).c_str());
        fflush(stdout);
        ble_logFlush();
        _exit(1);
    }
    if (opened != 0)
    {
        BLE_LOG("Status object %s not served yet: the %s bus cannot be opened, trying again.", kStatusObject,
                ble_busBackendName());
    }
    else
    {
        BLE_LOG("Status object %s served on the %s bus.", kStatusObject, ble_busBackendName());
    }
    server.run();
    return nullptr;
}
