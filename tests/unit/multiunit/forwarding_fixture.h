// A stand-in for the sync service on the test's bus: records what it is sent and answers as the
// case says.
#pragma once

#include "multiunit/multiunit.h"
#include "platform/bus/bus.h"
#include "support/test_support.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace forwardtest
{
class FakeSync
{
public:
    FakeSync();
    ~FakeSync();

    // What "sync"/"request" answers from now on: a bus status and the answer's data (a JSON
    // text; empty for an answer without data).
    void answer(int status, const std::string &data);
    // The same, with the data made from the message received.
    void answerWith(std::function<std::string(json_object *message)> make);
    // While closed, a call is held at the server until open() (or the caller's time-out).
    void close();
    void open();

    std::vector<std::string> messages(); // the messages received, in order
    size_t count();
    bool waitCount(size_t n);

private:
    std::mutex lock_;
    std::condition_variable cv_;
    int status_ = kBusOk;
    std::string data_;
    std::function<std::string(json_object *)> make_;
    bool closed_ = false;
    std::vector<std::string> messages_;
    testsupport::BusDaemon bus_;
    std::unique_ptr<BusServer> server_;
    std::thread thread_;
};

// Starts the forwarding thread (once per process) and waits until it takes requests: until then
// a placed request is skipped, so getlists are placed until one reaches sync. False when none did.
bool startForwarding(FakeSync &sync);

// The test root becomes a main unit's sandbox: the stand-in commands first on PATH (they make
// this unit the main unit) and a sync device list with this unit and that many satellites.
bool makeMainUnit(int satellites);

// A record for a request or a reply, off the stack.
std::unique_ptr<IotMsgBody> body(const char *op, int result, const std::string &payload, const char *module = "ble");
std::string payload(const IotMsgBody &b);
} // namespace forwardtest
