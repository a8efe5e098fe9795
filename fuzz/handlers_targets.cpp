#include "handlers_targets.h"

#include "core/core.h"
#include "history/history.h"
#include "platform/json.h"
#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace
{
constexpr const char *kOperations[] = {"set", "act", "act_QR", "get", "getlist", "trig_reg", "trig_unreg"};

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
    R"("rgb":16711680,"ct":4000,"name":"RGVzaw==","isOnline":"online","briefState":"on","uniqueId":"0102030405060708090a0b0c0d0e0f10"}},)"
    R"({"fixed":{"id":"ble_32771","category":"light","module":"ble"},"detail":{"devId":32771,"on":0,"bri":0,)"
    R"("rgb":0,"isOnline":"offline","briefState":"off"}},)"
    R"({"fixed":{"id":"ble_32772","category":"switch","module":"ble"},"detail":{"devId":32772,"on":0,)"
    R"("isOnline":"online","briefState":"off"}}])";

void require(bool holds, const char *what)
{
    if (!holds)
    {
        fprintf(stderr, "handlers fuzz: %s\n", what);
        abort();
    }
}

// A stored text must end within its buffer and, when not empty, be the JSON it claims to be.
void checkText(const char *text, size_t width, const char *what)
{
    size_t len = strnlen(text, width);
    require(len < width, what);
    if (len != 0)
    {
        require(ble_jsonParse(text, width) != nullptr, what);
    }
}

void setUpOnce()
{
    static const bool done = [] {
        // The mesh waits of commands that find no gateway are scaled down to nothing much.
        setenv("BLEMESHD_TIME_SCALE", "0.001", 0);
        std::ofstream(ble_platformPath(kIotBleConfigFile)) << kConfig;
        return true;
    }();
    (void)done;
}
} // namespace

int handlersFuzzPayload(const uint8_t *data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    setUpOnce();
    {
        HistoryHold().storeText(kCache);
    }
    auto request = std::make_unique<IotMsgBody>();
    auto reply = std::make_unique<IotMsgBody>();
    memset(request.get(), 0, sizeof *request);
    const char *operation = kOperations[data[0] % (sizeof kOperations / sizeof kOperations[0])];
    request->seqNum = 1000001;
    ble_setText(request->operation, operation);
    ble_setText(request->module, "ble");
    // The payload as it may arrive: any bytes, NULs included, up to the field's width.
    memcpy(request->payload, data + 1, std::min(size - 1, sizeof request->payload - 1));
    const std::string sent(request->payload, strnlen(request->payload, sizeof request->payload));
    memcpy(reply.get(), request.get(), sizeof *reply);
    memset(reply->payload, 0, sizeof reply->payload);

    const OperationEntry *entry = ble_findOperation(operation);
    require(entry != nullptr && entry->handler != nullptr, "operation without a handler");
    int result = entry->handler(request.get(), reply.get());
    require(result >= 0 && result <= 2, "handler result outside 0..2");
    checkText(reply->payload, sizeof reply->payload, "reply payload cut or unterminated");
    // A handler that rewrites its request (the act mark) must leave whole JSON behind.
    if (std::string_view(request->payload, strnlen(request->payload, sizeof request->payload)) != sent)
    {
        checkText(request->payload, sizeof request->payload, "request payload rewritten into cut JSON");
    }
    HistoryHold hold;
    checkText(hold.text(), kHistoryCacheSize, "cache cut or unterminated");
    return 0;
}
