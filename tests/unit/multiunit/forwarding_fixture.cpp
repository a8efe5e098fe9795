// The stand-in sync service of forwarding_fixture.h.
#include "forwarding_fixture.h"

#include "platform/paths.h"

#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace forwardtest
{
FakeSync::FakeSync() : bus_(ble_platformPath(kUbusSocketPath)), server_(std::make_unique<BusServer>())
{
    server_->addObject("sync", {{"request", [this](json_object *data, JsonPtr *reply)
                                 {
                                     std::unique_lock<std::mutex> hold(lock_);
                                     messages_.push_back(ble_jsonString(data));
                                     cv_.notify_all();
                                     cv_.wait(hold, [this] { return !closed_; });
                                     std::string text = make_ ? make_(data) : data_;
                                     if (!text.empty())
                                     {
                                         *reply = ble_jsonParse(text);
                                     }
                                     return status_;
                                 }}});
    if (bus_.ok() && server_->open() == 0)
    {
        thread_ = std::thread([this] { server_->run(); });
    }
}

FakeSync::~FakeSync()
{
    open();
    server_->stop();
    if (thread_.joinable())
    {
        thread_.join();
    }
    unlink(ble_platformPath(kUbusSocketPath).c_str());
}

void FakeSync::answer(int status, const std::string &data)
{
    std::lock_guard<std::mutex> hold(lock_);
    status_ = status;
    data_ = data;
    make_ = nullptr;
}

void FakeSync::answerWith(std::function<std::string(json_object *message)> make)
{
    std::lock_guard<std::mutex> hold(lock_);
    status_ = kBusOk;
    make_ = std::move(make);
}

void FakeSync::close()
{
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
}

void FakeSync::open()
{
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = false;
    cv_.notify_all();
}

std::vector<std::string> FakeSync::messages()
{
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
}

size_t FakeSync::count()
{
    std::lock_guard<std::mutex> hold(lock_);
    return messages_.size();
}

bool FakeSync::waitCount(size_t n)
{
    return testsupport::waitFor([this, n] { return count() >= n; });
}

bool startForwarding(FakeSync &sync)
{
    static const bool started = []
    {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, ble_thread_BtWifiHandler, nullptr) != 0)
        {
            return false;
        }
        pthread_detach(thread);
        return true;
    }();
    return started && testsupport::waitFor(
                          [&sync]
                          {
                              auto request = body("getlist", 0, "");
                              ble_handleBtWifiTransfer(request.get());
                              auto reply = body("getlist", 0, "");
                              ble_getTransferReply(reply.get());
                              return sync.count() > 0;
                          });
}

bool makeMainUnit(int satellites)
{
    const char *env = getenv("BLEMESHD_SOURCE_DIR");
    const std::string src = env != nullptr ? env : BLEMESHD_TEST_DATA_DIR "/../..";
    const std::string root = testsupport::root();
    testsupport::writeFile(root + "/.blemesh-root", "");
    const std::string cmd = "sh '" + src + "/sim/sandbox/blemesh-mkroot' '" + root + "' >/dev/null";
    if (system(cmd.c_str()) != 0)
    {
        return false;
    }
    const std::string bin = root + "/bin:";
    const char *path = getenv("PATH");
    if (path == nullptr || std::string(path).rfind(bin, 0) != 0)
    {
        setenv("PATH", (bin + (path != nullptr ? path : "")).c_str(), 1);
    }
    std::string units = R"({"AP1":{})";
    for (int i = 1; i <= satellites; ++i)
    {
        units += ",\"RE" + std::to_string(i) + "\":{}";
    }
    testsupport::writeFile(ble_platformPath(kMeshDevListFile), units + "}");
    return ble_devTypeIsAP() == 1 && ble_util_getOnlineRENum() == satellites;
}

std::unique_ptr<IotMsgBody> body(const char *op, int result, const std::string &text, const char *module)
{
    auto b = std::make_unique<IotMsgBody>();
    memset(b.get(), 0, sizeof *b);
    ble_setText(b->operation, op);
    ble_setText(b->module, module);
    b->result = result;
    ble_setText(b->payload, sizeof b->payload, text);
    return b;
}

std::string payload(const IotMsgBody &b)
{
    return std::string(fieldText(b.payload));
}
} // namespace forwardtest
