#include "gateway_fixture.h"

#include "gateway/testing/gateway_testing.h"
#include "platform/fd.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace gwtest
{
std::vector<CoreEvent> coreEvents;
std::vector<ModelEvent> modelEvents;

StdoutCapture::StdoutCapture()
{
    static int serial = 0;
    path_ = testsupport::root() + "/tmp/stdout-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture()
{
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    unlink(path_.c_str());
}

std::string StdoutCapture::text()
{
    fflush(stdout);
    return testsupport::readFile(path_);
}

int recordCore(uint16_t id, uint16_t status, const EventData *data)
{
    CoreEvent e{id, status, false, {}, nullptr};
    if (data != nullptr && data->data != nullptr)
    {
        e.hasData = true;
        e.data.assign(data->data, data->data + data->length);
        e.pointer = data->data;
    }
    coreEvents.push_back(e);
    return 0;
}

int recordModel(uint16_t code, const ModelMessageInfo *info, uint32_t size, int)
{
    ModelEvent e{};
    e.code = code;
    e.info = *info;
    e.size = size;
    if (info->meta != nullptr)
    {
        e.hasMeta = true;
        e.meta = *info->meta;
    }
    switch (code)
    {
    case kMsgPowerState:
    case kMsgPowerStateNoAck:
        e.power = *static_cast<const PowerStateFields *>(info->fields);
        break;
    case kMsgLightState:
    case kMsgLightStateNoAck:
        e.light = *static_cast<const LightStateFields *>(info->fields);
        break;
    case kMsgConfigInfo:
        e.config = *static_cast<const ConfigInfoFields *>(info->fields);
        if (e.config.length > 0)
        {
            e.configInfo.assign(e.config.info, e.config.info + e.config.length);
        }
        break;
    case kModelStatusEvent:
        e.status = MeshGwReadModelStatus(info->fields);
        break;
    default:
    {
        const auto *g = static_cast<const ModelGenericFields *>(info->fields);
        for (size_t i = 0; i < g->count; ++i)
        {
            e.fields.push_back(g->field[i]);
            const ModelField &f = g->field[i];
            e.fieldBytes.emplace_back(f.bytes, f.bytes + (f.bytes != nullptr ? f.byteCount : 0));
        }
        break;
    }
    }
    e.info.fields = nullptr;
    e.info.meta = nullptr;
    modelEvents.push_back(e);
    return 0;
}

Bytes core(uint16_t id, uint16_t status, const Bytes &payload)
{
    Bytes b(5 + payload.size());
    b[0] = 0;
    b[1] = static_cast<uint8_t>(id);
    b[2] = static_cast<uint8_t>(id >> 8);
    b[3] = static_cast<uint8_t>(status);
    b[4] = static_cast<uint8_t>(status >> 8);
    if (!payload.empty())
    {
        memcpy(b.data() + 5, payload.data(), payload.size());
    }
    return b;
}

void LinkTest::SetUp()
{
    MeshGwResetForTests();
    coreEvents.clear();
    modelEvents.clear();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    peer_ = fds[1];
    fcntl(peer_, F_SETFL, O_NONBLOCK);
    MeshGwSockAdopt(client_);
}

void LinkTest::TearDown()
{
    MeshGwSockAdopt(-1);
    close(client_);
    close(peer_);
    MeshGwResetForTests();
}

Bytes LinkTest::received()
{
    Bytes out;
    uint8_t buf[4096];
    for (;;)
    {
        ssize_t n = read(peer_, buf, sizeof(buf));
        if (n <= 0)
        {
            return out;
        }
        out.insert(out.end(), buf, buf + n);
    }
}

void LinkTest::sendToClient(const Bytes &bytes)
{
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Bytes LinkTest::frame(uint32_t sequence, const Bytes &body)
{
    Bytes f;
    const size_t l = 3 + body.size() + 4;
    f.push_back(static_cast<uint8_t>(l));
    f.push_back(static_cast<uint8_t>(l >> 8));
    f.push_back(static_cast<uint8_t>(sequence));
    f.push_back(static_cast<uint8_t>(sequence >> 8));
    f.push_back(static_cast<uint8_t>(sequence >> 16));
    f.insert(f.end(), body.begin(), body.end());
    f.insert(f.end(), 4, 0);
    return f;
}

Bytes hex(const std::string &text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
    {
        if (isxdigit(static_cast<unsigned char>(c)))
        {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
    {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}
void openTestGatewayLink(TestGatewayLink *link, int acceptFlags)
{
    link->path = testsupport::root() + "/meshgw/GwSbSock";
    unlink(link->path.c_str());
    link->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(link->listener, 0);
    sockaddr_un address;
    ASSERT_TRUE(ble_unixAddress(link->path, &address)) << "socket path too long: " << link->path;
    ASSERT_EQ(bind(link->listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(link->listener, 1), 0);
    const char *error = nullptr;
    ASSERT_GE(MeshGwSockOpen(&error), 0) << error;
    link->peer = accept4(link->listener, nullptr, nullptr, SOCK_CLOEXEC | acceptFlags);
    ASSERT_GE(link->peer, 0);
}
} // namespace gwtest
