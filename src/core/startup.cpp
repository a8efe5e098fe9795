// Start-up on the main thread, in the fixed order: options, banner, device id, the three
// threads, bring-up, endpoint 10, registration, the polling thread, then the message loop.
#include "core/core.h"

#include "config/config.h"
#include "discovery/discovery.h"
#include "mesh/mesh.h"
#include "multiunit/multiunit.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/timescale.h"
#include "platform/uci/uci_store.h"
#include "polling/polling.h"
#include "status/status.h"

#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#ifndef BLEMESHD_BUILD_DATE
#define BLEMESHD_BUILD_DATE __DATE__
#endif
#ifndef BLEMESHD_BUILD_TIME
#define BLEMESHD_BUILD_TIME __TIME__
#endif

namespace
{
// The -m option. Written only by start-up on the main thread before any other thread exists;
// read without locks afterwards.
int meshEnabled = 1;

constexpr size_t kUnitDevIdRead = kUnitDevIdSize - 1;
constexpr const char *kSyslogOptionPath = "ble_network.@ble[0].syslog";

// Handlers run on the worker and may parse a whole payload into json-c objects; the router's
// default thread stack is small and differs between C libraries, so every thread gets a size
// of our own choosing. Nothing of record size lives on these stacks.
constexpr size_t kWorkerStackSize = 1024 * 1024;
constexpr size_t kThreadStackSize = 512 * 1024;

void printUsage(const char *program)
{
    if (program != nullptr)
    {
        printf("Usage: %s [OPTION]\n\n  -h, --help\n  -m, --mesh        Eable BLE Mesh(enable by default))\n", program);
    }
}

// 0 to go on; 1 when -h asked to end (with status 0).
int parseOptions(int argc, char **argv)
{
    static const struct option kLongOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"mesh", required_argument, nullptr, 'm'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "hm:", kLongOptions, nullptr)) != -1)
    {
        switch (opt)
        {
        case 'h':
            printUsage(argv[0]);
            fflush(stdout);
            return 1;
        case 'm':
            meshEnabled = atoi(optarg) != 0 ? 1 : 0;
            break;
        default:
            // getopt has already reported it; start-up goes on.
            break;
        }
    }
    return 0;
}

// Before the banner, so that the whole run is in the system log. A ble_network that cannot be
// read leaves the console alone, as the daemon always logged.
void ble_readLogSettings()
{
    std::string value;
    ble_logSetSyslog(ble_uciLookupOption(ble_platformPath(kUciConfigDir), kSyslogOptionPath, &value) == UciStatus::Ok &&
                     value == "1");
}

void process_options()
{
    BLE_LOG("%s %s BLE Mesh supported? %s!", BLEMESHD_BUILD_DATE, BLEMESHD_BUILD_TIME, meshEnabled ? "YES" : "NO");
}

int startThread(void *(*body)(void *), size_t stackSize)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        return 1;
    }
    pthread_attr_setstacksize(&attr, stackSize);
    // Never joined: detached so an ended thread leaves nothing behind.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : 1;
}
} // namespace

int ble_getDevid()
{
    char id[kUnitDevIdSize] = {};
    ble_runCommand(ble_platformCommand("rm /tmp/getfirm-* > /dev/null 2>&1"));
    long got = ble_readCommand(ble_platformCommand("getfirm DEV_ID | tr -d '\\n'"), id, kUnitDevIdRead);
    ble_setUnitDevId(fieldText(id));
    if (got < 0)
    {
        BLE_LOG("get deviceid fail");
        return 1;
    }
    return 0;
}

int ble_regModule()
{
    // 140 KB: kept off the stack like every record.
    auto reg = std::make_unique<IotRegisterMsg>();
    ble_buildRegistration(reg.get());
    if (ble_sendToManager(reg.get()) != 0)
    {
        BLE_LOG("Send register message to DuR Azidiv failed.");
        return 1;
    }
    return 0;
}

int ble_createScanThread()
{
    if (startThread(ble_thread_Scan, kThreadStackSize) != 0)
    {
        BLE_LOG("created scan thread failed");
        return 1;
    }
    return 0;
}

int ble_createBtWifiTransferThread()
{
    if (startThread(ble_thread_BtWifiHandler, kThreadStackSize) != 0)
    {
        BLE_LOG("created BT Wifi handler thread failed");
        return 1;
    }
    return 0;
}

int ble_createIotReqHandlerThread()
{
    if (startThread(ble_thread_iotReqHandler, kWorkerStackSize) != 0)
    {
        BLE_LOG("created iot request handler thread failed");
        return 1;
    }
    return 0;
}

int ble_createStatusThread()
{
    StatusSources sources;
    sources.meshEnabled = meshEnabled != 0;
    sources.queueCapacity = kIotReqQueueSize;
    sources.queuedRequests = ble_iotReqQueued;
    ble_statusSetSources(sources);
    return startThread(ble_thread_Status, kThreadStackSize);
}

int ble_createPollingThread()
{
    return startThread(ble_thread_Polling, kThreadStackSize);
}

void ble_registerUpwardCalls()
{
    ble_config_registerHandedOutQuery(ble_checkDevIdExistInCache);
}

int ble_main(int argc, char **argv)
{
    // Gateway traces go to standard output, which may be a pipe whose reader went away (the
    // log service under procd, a shell pipeline); a write there must fail, not end the
    // daemon. Sockets already send with MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);
    ble_memoryLimitArenas();
    meshEnabled = 1;
    if (parseOptions(argc, argv) != 0)
    {
        return 0;
    }
    ble_readLogSettings();
    process_options();
    if (const char *refused = ble_timeScaleRefused())
    {
        BLE_LOG_AS("ble_timeScale", "BLEMESHD_TIME_SCALE (%s) is not a number in (0, 1], using 1", refused);
    }
    // Before bring-up restarts the gateway services that a daemon already serving here uses.
    ble_exitWhenIotEndpointTaken();
    if (ble_getDevid() != 0)
    {
        return 1;
    }
    ble_registerUpwardCalls();
    if (ble_createScanThread() != 0)
    {
        BLE_LOG_AS("main", "Failed to create scan thread!");
        return 1;
    }
    if (ble_createBtWifiTransferThread() != 0)
    {
        BLE_LOG_AS("main", "Failed to create BT WiFi transfer thread!");
        return 1;
    }
    if (ble_createIotReqHandlerThread() != 0)
    {
        BLE_LOG_AS("main", "Failed to create iot request handler thread!");
        return 1;
    }
    // Before bring-up, so that an administrator sees the mesh come up. Not fatal: the IoT
    // manager is served without it.
    if (ble_statusWanted() && ble_createStatusThread() != 0)
    {
        BLE_LOG_AS("main", "Failed to create status thread!");
    }
    // A gateway lost later ends the daemon through the message loop, which answers every
    // request in hand first.
    ble_setGatewayLossExit(ble_requestDrain);
    if (meshEnabled && ble_initMesh() != 0)
    {
        BLE_LOG_AS("main", "BLE mesh init failed!");
        return 1;
    }
    // Open before registering: the IoT manager may send its first request the moment it has
    // our registration. The handle lives as long as the loop, that is, as long as the process.
    static MsgHandle endpoint;
    ble_openIotEndpoint(&endpoint);
    if (ble_regModule() != 0)
    {
        BLE_LOG_AS("main", "BLE module init failed!");
        return 1;
    }
    if (ble_createPollingThread() != 0)
    {
        BLE_LOG_AS("main", "Failed to create iot polling thread!");
        return 1;
    }
    ble_messageLoop(&endpoint);
}
