// sync-sim [--root DIR] [--config FILE] [--control PATH]
// sync-sim --control-send PATH 'JSON'
#include "sync_sim.h"

#include "control_client.h"

#include "platform/bus/bus.h"
#include "platform/paths.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>


namespace
{
void usage(FILE *to = stderr)
{
    fprintf(to, "usage: sync-sim [--root DIR] [--config FILE] [--control PATH]\n"
                    "       sync-sim --control-send PATH 'JSON'\n");
}

BusServer *server = nullptr;

void onStop(int) { server->stop(); }
} // namespace

int main(int argc, char **argv)
{
    std::string root;
    std::string configFile;
    std::string controlPath;
    bool haveRoot = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            usage(stdout);
            return 0;
        }
        if (arg == "--control-send")
        {
            if (i + 2 >= argc)
            {
                usage();
                return 2;
            }
            return simctl::controlSend("sync-sim", argv[i + 1], argv[i + 2]);
        }
        if (i + 1 >= argc)
        {
            usage();
            return 2;
        }
        std::string value = argv[++i];
        if (arg == "--root")
        {
            root = value;
            haveRoot = true;
        }
        else if (arg == "--config")
        {
            configFile = value;
        }
        else if (arg == "--control")
        {
            controlPath = value;
        }
        else
        {
            usage();
            return 2;
        }
    }
    // The bus socket is the main unit's: every platform path goes through its root.
    if (haveRoot)
    {
        setenv("BLEMESHD_ROOT", root.c_str(), 1);
    }
    root = ble_sandboxRoot();
    if (root.empty())
    {
        fprintf(stderr, "sync-sim: no root: give --root DIR or set BLEMESHD_ROOT\n");
        return 2;
    }

    syncsim::Config config;
    config.root = root;
    config.controlPath = controlPath;
    std::string error;
    if (!syncsim::loadConfig(configFile.empty() ? root + "/etc/sync-sim/config.json" : configFile, &config, &error))
    {
        fprintf(stderr, "sync-sim: %s\n", error.c_str());
        return 1;
    }

    signal(SIGPIPE, SIG_IGN);
    syncsim::SyncSim sim(config);
    if (sim.start(&error) != 0)
    {
        fprintf(stderr, "sync-sim: %s\n", error.c_str());
        return 1;
    }
    BusServer bus;
    bus.addObject("sync", {{"request", [&sim](json_object *data, JsonPtr *answer)
                            { return sim.request(data, answer); }}});
    if (bus.open() != 0)
    {
        fprintf(stderr, "sync-sim: cannot serve the bus at %s\n", ble_platformPath(kUbusSocketPath).c_str());
        return 1;
    }
    // With the host bus the socket is ours and goes with us; with libubus it is ubusd's.
    syncsim::SocketFile busFile;
    if (std::string(ble_busBackendName()) == "host")
    {
        busFile.remember(ble_platformPath(kUbusSocketPath));
    }
    server = &bus;
    struct sigaction sa = {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    fprintf(stderr, "sync-sim: serving sync/request on %s (%s bus) for %zu satellites, control on %s\n",
            ble_platformPath(kUbusSocketPath).c_str(), ble_busBackendName(), config.satellites.size(),
            sim.controlPath().c_str());
    int rc = bus.run();
    sim.stop();
    busFile.remove();
    return rc == 0 ? 0 : 1;
}
