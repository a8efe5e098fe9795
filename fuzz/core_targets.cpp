#include "core_targets.h"

#include "core/core.h"
#include "core/testing/core_testing.h"
#include "history/history.h"
#include "multiunit/multiunit.h"
#include "platform/iotmsg/iotmsg.h"
#include "platform/json.h"
#include "platform/paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
// Two lights and a switch, all configured and cached; one of the lights offline.
constexpr const char *kConfig = "config device 'ble_32770'\n\toption module 'ble'\n\toption category 'light'\n"
                                "\toption devId '32770'\n\toption uniqueId '0102030405060708090a0b0c0d0e0f10'\n"
                                "\toption name 'RGVzaw=='\n\toption bindStatus '1'\n\toption spaceId '2'\n"
                                "config device 'ble_32771'\n\toption module 'ble'\n\toption category 'light'\n"
                                "\toption devId '32771'\n"
                                "config device 'ble_32772'\n\toption module 'ble'\n\toption category 'switch'\n"
                                "\toption devId '32772'\n";
constexpr const char *kCache =
    R"([{"fixed":{"id":"ble_32770","category":"light","module":"ble"},"detail":{"devId":32770,"on":1,"bri":40,)"
    R"("rgb":16711680,"ct":4000,"name":"RGVzaw==","isOnline":"online","briefState":"on"}},)"
    R"({"fixed":{"id":"ble_32771","category":"light","module":"ble"},"detail":{"devId":32771,"on":0,"bri":0,)"
    R"("rgb":0,"isOnline":"offline","briefState":"off"}},)"
    R"({"fixed":{"id":"ble_32772","category":"switch","module":"ble"},"detail":{"devId":32772,"on":0,)"
    R"("isOnline":"online","briefState":"off"}}])";

void require(bool holds, const char *what)
{
    if (!holds)
    {
        fprintf(stderr, "core fuzz: %s\n", what);
        abort();
    }
}

// Every record the daemon sends (immediate replies, the worker's replies, the trigger
// handlers' answers and notices) lands at the IoT manager's endpoint, where it is checked.
void checkSent(const IotMsg &sent)
{
    require(sent.type == kIotMsgTypeOperation, "sent record is not an operation record");
    require(sent.sender == kIotEndpointDaemon, "sent record does not come from endpoint 10");
    size_t len = strnlen(sent.body.payload, sizeof sent.body.payload);
    require(len < sizeof sent.body.payload, "sent payload unterminated");
    require(len == 0 || ble_jsonParse(sent.body.payload, sizeof sent.body.payload) != nullptr,
            "sent payload cut into invalid JSON");
}

void serveManager()
{
    MsgHandle handle;
    msg_init(&handle);
    require(msg_srvInit(kIotEndpointManager, &handle) == 0, "no endpoint 6 for the daemon's records");
    auto record = std::make_unique<IotMsg>();
    for (;;)
    {
        if (msg_recv(&handle, record.get()) == 0)
        {
            checkSent(*record);
        }
    }
}

void setUpOnce()
{
    static const bool done = []
    {
        // The mesh waits of commands that find no gateway are scaled down to nothing much.
        setenv("BLEMESHD_TIME_SCALE", "0.001", 0);
        std::ofstream(ble_platformPath(kIotBleConfigFile)) << kConfig;
        std::thread(serveManager).detach();
        return true;
    }();
    (void)done;
}
} // namespace

int coreFuzzRecord(const uint8_t *data, size_t size)
{
    setUpOnce();
    {
        HistoryHold().storeText(kCache);
    }
    // The message loop's own buffers live as long as it does; so do the worker's.
    static const auto received = std::make_unique<IotMsg>();
    static const auto reply = std::make_unique<IotMsg>();
    static const auto scratch = std::make_unique<IotMsgBody>();
    memset(received.get(), 0, sizeof *received);
    memcpy(received.get(), data, std::min(size, sizeof *received));
    ble_setRoleIsAP((received->body.seqReserved & 1) == 0);

    ble_dispatchIotMsg(received.get(), reply.get());
    // The worker's steps, one per request the loop queued; the posts are taken as it would.
    while (ble_serveIotReq(scratch.get()) == 0)
    {
    }
    require(ble_iotReqHeadForTests() == -1, "queue not empty after the worker drained it");
    require(ble_iotReqQueued() == 0, "slot left in use after the worker drained the queue");
    // The posts the worker would have taken.
    ble_resetIotReqQueueForTests();
    return 0;
}
