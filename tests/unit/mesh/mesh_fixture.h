// Feeds the mesh handlers through the gateway's own dispatcher: frames are built as the gateway
// service sends them (plain session) and handed to MeshGwProcessFrame, so the views and field
// records the handlers get are the real ones.
#pragma once

#include "gateway/testing/gateway_testing.h"
#include "mesh/mesh.h"
#include "mesh/testing/mesh_testing.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace meshtest
{
using Bytes = std::vector<uint8_t>;

inline void putU16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void putU32(Bytes &b, uint32_t v)
{
    putU16(b, static_cast<uint16_t>(v));
    putU16(b, static_cast<uint16_t>(v >> 16));
}

// Resets the gateway's counters and callbacks and every piece of mesh event state.
class MeshEventTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MeshGwResetForTests();
        MeshGwRegisterCoreCallback(CoreEventHandler);
        if (MeshGwSockFd() < 0)
        {
            // The registrations need somewhere to go; the other end only collects them.
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            MeshGwSockAdopt(pair[0]);
        }
        for (uint16_t model : {kModelWatchdog, kModelConfig, kModelPower, kModelLight, kModelSensor})
        {
            MeshGwRegisterModel(model, ModelEventHandler);
        }
        ble_meshResetForTests();
        sequence_ = 0;
    }

    // One frame from the gateway: length, sequence, the class byte and body, a zero code.
    int deliver(uint8_t cls, const Bytes &body)
    {
        Bytes frame;
        putU16(frame, static_cast<uint16_t>(3 + 1 + body.size() + 4));
        frame.push_back(static_cast<uint8_t>(sequence_));
        frame.push_back(static_cast<uint8_t>(sequence_ >> 8));
        frame.push_back(static_cast<uint8_t>(sequence_ >> 16));
        ++sequence_;
        frame.push_back(cls);
        frame.insert(frame.end(), body.begin(), body.end());
        frame.insert(frame.end(), 4, 0);
        uint8_t buffer[kGwReadBufferSize] = {};
        memcpy(buffer, frame.data(), frame.size());
        return MeshGwProcessFrame(buffer, frame.size());
    }

    // A core confirmation or indication; its standard output is returned.
    std::string core(uint16_t id, uint16_t status, const Bytes &payload = {})
    {
        Bytes body;
        putU16(body, id);
        putU16(body, status);
        body.insert(body.end(), payload.begin(), payload.end());
        ::testing::internal::CaptureStdout();
        deliver(kClassCore, body);
        return ::testing::internal::GetCapturedStdout();
    }

    // A received model message with or without meta data; its standard output is returned.
    std::string model(uint16_t id, uint16_t source, const Bytes &fields, bool meta = false, uint32_t seq = 0x10)
    {
        Bytes body;
        putU16(body, id);
        body.push_back(0); // network id
        putU16(body, source);
        putU16(body, kGatewayDeviceId);
        putU32(body, seq);
        body.push_back(meta ? 1 : 0);
        if (meta)
        {
            body.push_back(7);    // TTL
            body.push_back(0xC4); // RSSI -60
        }
        body.insert(body.end(), fields.begin(), fields.end());
        ::testing::internal::CaptureStdout();
        deliver(kClassModelMessage, body);
        return ::testing::internal::GetCapturedStdout();
    }

    std::string powerState(uint16_t source, uint8_t state) { return model(kMsgPowerState, source, {state, 0x21}); }
    std::string lightState(uint16_t source, uint8_t level, uint8_t r = 1, uint8_t g = 2, uint8_t b = 3)
    {
        return model(kMsgLightState, source, {1, level, r, g, b, 0xA0, 0x0F, 0, 0x22});
    }

    uint32_t sequence_ = 0;
};
} // namespace meshtest
