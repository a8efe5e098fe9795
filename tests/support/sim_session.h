// The gateway client against the gateway simulator in the test process, for a whole suite: for
// the tests that link the simulator and the mesh library.
#pragma once

#include "gateway/gateway.h"
#include "gateway/testing/gateway_testing.h"
#include "mesh/mesh.h"

#include "meshgw_sim.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testsupport
{
class SimSession
{
public:
    // Starts the simulator (in the sandbox root, no control socket), lets addDevices put its
    // devices in before the client connects, opens the link the daemon's way with a 1 s
    // receive time-out, runs the reader, secures the session and registers the 23 model
    // callbacks. Failures are fatal to the suite.
    void start(const std::function<void(meshgwsim::MeshGwSim &)> &addDevices = {})
    {
        MeshGwResetForTests();
        meshgwsim::Config config;
        config.root = root();
        config.controlSocket = false;
        sim = new meshgwsim::MeshGwSim(config);
        std::string error;
        ASSERT_EQ(sim->start(&error), 0) << error;
        if (addDevices)
        {
            addDevices(*sim);
        }

        const char *openError = nullptr;
        ASSERT_GE(MeshGwSockOpen(&openError), 0) << (openError != nullptr ? openError : "");
        ASSERT_EQ(MeshGwSockSetTimeout(1), 0);
        MeshGwRegisterCoreCallback(CoreEventHandler);
        stopReader_.store(false); // an earlier run of the suite (--gtest_repeat) stopped it
        reader_ = new std::thread([this] {
            uint8_t buffer[kGwReadBufferSize];
            while (!stopReader_.load())
            {
                MeshGwReaderStep(buffer);
            }
        });
        MeshGwSetSessionReadyForTests(0);
        ASSERT_EQ(MeshGwAuthBegin(), 0);
        ASSERT_TRUE(waitFor([] { return MeshGwSessionReady() == 1; })) << "handshake did not finish";
        MeshGwRegisterModels(ModelEventHandler);
        ASSERT_TRUE(waitFor([this] { return sim->counters().registrations.size() == 23; }));
    }

    void stop()
    {
        stopReader_.store(true);
        if (sim != nullptr)
        {
            sim->stop();
        }
        if (reader_ != nullptr)
        {
            reader_->join();
        }
        MeshGwSockClose();
        delete reader_;
        delete sim;
        reader_ = nullptr;
        sim = nullptr;
    }

    meshgwsim::MeshGwSim *sim = nullptr;

private:
    std::thread *reader_ = nullptr;
    std::atomic<bool> stopReader_{false};
};
} // namespace testsupport
