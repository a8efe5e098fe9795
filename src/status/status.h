// The daemon's read-only status object on the local bus, "blemeshd", for an administrator and
// the router's web pages: what the mesh is doing, without a request to the IoT manager's
// endpoint and without mesh traffic. It serves on a thread of its own; every fact is copied
// from its owner under the owner's lock, held for the copy only, so that serving it never
// holds up a request.
#pragma once

#include "platform/json.h"

#include <cstdint>

inline constexpr const char *kStatusObject = "blemeshd";

// What only the rooms above this one know, handed over at start-up before the thread starts.
struct StatusSources
{
    bool meshEnabled = false;
    int queueCapacity = 0;
    int (*queuedRequests)() = nullptr; // may be null: reported as 0
};
void ble_statusSetSources(const StatusSources &sources);

// ble_network.@ble[0].ubus_status is '1' (off when absent or unreadable).
bool ble_statusWanted();

// Counted by the request path: a reply the worker sent for a handled request, and a request
// answered at once with result 1 (no handler, too large, queue full or stopped). Counted just
// before the reply is sent, so that a status read the moment the reply arrives sees it; a send
// that fails takes its count back.
void ble_statusCountAnswered();
void ble_statusCountRefused();
void ble_statusUncountAnswered();
void ble_statusUncountRefused();

// The answers of the two methods, as served.
JsonPtr ble_statusReport();
JsonPtr ble_statusDevices();

// Thread body: serves the object until the bus fails. Returns at once when it cannot open.
void *ble_thread_Status(void *unused);
