// What the gateway client tests share: the link over a socket pair, captured standard output,
// and recorders for the core and model callbacks.
#pragma once

#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gwtest
{
using Bytes = std::vector<uint8_t>;

// Standard output into a file for as long as the object lives; text() reads it so far.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    std::string text();

private:
    int saved_ = -1;
    std::string path_;
};

struct CoreEvent
{
    uint16_t id;
    uint16_t status;
    bool hasData;
    Bytes data;
    const uint8_t *pointer;
};

struct ModelEvent
{
    uint16_t code;
    ModelMessageInfo info;
    uint32_t size;
    bool hasMeta;
    ModelMeta meta;
    PowerStateFields power;
    LightStateFields light;
    ConfigInfoFields config;
    Bytes configInfo;
    ModelStatus status;
    std::vector<ModelField> fields;
    std::vector<Bytes> fieldBytes;
};

extern std::vector<CoreEvent> coreEvents;
extern std::vector<ModelEvent> modelEvents;
int recordCore(uint16_t id, uint16_t status, const EventData *data);
int recordModel(uint16_t code, const ModelMessageInfo *info, uint32_t size, int reserved);
// A class-0 confirmation body: class, id, status, payload.
Bytes core(uint16_t id, uint16_t status, const Bytes &payload = {});

// The link over a socket pair: the client end adopted as the gateway socket, the other end
// played by the test. Counters, session and callbacks start as at process start.
class LinkTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Everything the client wrote so far (the peer end is non-blocking).
    Bytes received();
    void sendToClient(const Bytes &bytes);
    // A plain frame from the gateway: length, the given sequence, body, four zero bytes.
    static Bytes frame(uint32_t sequence, const Bytes &body);
    int peer_ = -1;
    int client_ = -1;
};

// A gateway listening at the sandbox's gateway socket path, with the link opened to it the
// daemon's way (MeshGwSockOpen, so with the daemon's time-outs) and accepted with
// acceptFlags. Failures are fatal to the test (check HasFatalFailure after the call).
struct TestGatewayLink
{
    std::string path;
    int listener = -1;
    int peer = -1; // the gateway's end
};
void openTestGatewayLink(TestGatewayLink *link, int acceptFlags);

Bytes hex(const std::string &text);
} // namespace gwtest
