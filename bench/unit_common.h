// One unit with the mesh up for the benchmarks that watch the daemon work on its own (polls,
// scans): the real binary in a sandbox with N lights configured and in the simulator.
#pragma once

#include "harness.h"

#include "platform/json.h"

#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace unitbench
{
// 32-digit UUID of a numbered device.
inline std::string uuidOf(int n)
{
    char text[33];
    snprintf(text, sizeof(text), "%032x", n);
    return text;
}

// Lights 100, 101, ... in the network and in the configuration; extra simulator records as given.
inline itest::SandboxOptions sandboxWithLights(int lights, const std::string &extra = "")
{
    itest::SandboxOptions sandbox;
    std::string devices = "[";
    std::string config = "config iot_ble 'iot_ble'\n";
    for (int i = 0; i < lights; ++i)
    {
        int address = 100 + i;
        devices += (i ? "," : "") + std::string(R"({"uuid":")") + uuidOf(address) + R"(","address":)" +
                   std::to_string(address) + R"(,"on":1})";
        config += "\nconfig device 'ble_" + std::to_string(address) +
                  "'\n\toption module 'ble'\n\toption category "
                  "'light'\n\toption devId '" +
                  std::to_string(address) + "'\n\toption uniqueId '" + uuidOf(address) + "'\n";
    }
    if (!extra.empty())
    {
        devices += (lights ? "," : "") + extra;
    }
    sandbox.devices = devices + "]";
    sandbox.iotBle = config;
    return sandbox;
}

// The daemon with the mesh up on such a sandbox, registered with the harness's IoT manager.
inline std::unique_ptr<itest::Harness> start(int lights, const std::string &timeScale, const std::string &extra = "")
{
    itest::SandboxOptions sandbox = sandboxWithLights(lights, extra);
    itest::DaemonOptions daemon;
    daemon.timeScale = timeScale;
    auto h = std::make_unique<itest::Harness>(std::vector<std::string>{"-m", "1"}, sandbox, daemon);
    if (!h->daemon.started() || h->manager.waitRegistration() == nullptr)
    {
        return nullptr;
    }
    return h;
}

// VmRSS or VmHWM of a process, in kB; -1 when it is gone.
inline long statusKb(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.rfind(key, 0) == 0)
        {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

// How often the simulator was asked for this model message (for example "0x8a07", a light
// state query: one per poll).
inline long modelCount(const itest::Sandbox &sandbox, const char *messageId)
{
    JsonPtr answer = itest::meshControl(sandbox, R"({"cmd":"counters"})");
    json_object *n = itest::member(answer.get(), {"counters", "models", messageId});
    return n != nullptr ? static_cast<long>(json_object_get_int64(n)) : 0;
}
} // namespace unitbench
