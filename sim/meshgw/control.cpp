// The control socket: one JSON object per line in, one JSON object per line out.
#include "sim_impl.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace meshgwsim
{
namespace
{
constexpr size_t kMaxControlLine = 65536;

std::string answer(JsonPtr obj)
{
    if (ble_jsonMember(obj.get(), "ok") == nullptr)
    {
        ble_jsonSet(obj.get(), "ok", JsonPtr(json_object_new_boolean(1)));
    }
    return ble_jsonString(obj.get());
}

std::string failure(const std::string &why)
{
    JsonPtr o = ble_jsonNewObject();
    ble_jsonSet(o.get(), "ok", JsonPtr(json_object_new_boolean(0)));
    ble_jsonSetText(o.get(), "error", why);
    return ble_jsonString(o.get());
}

std::string ok()
{
    return answer(ble_jsonNewObject());
}

// A number, or a text in C notation ("0x8024"), so ids can be written the way they are read.
bool getNumber(json_object *obj, const char *key, int *out)
{
    json_object *v = ble_jsonMember(obj, key);
    if (v == nullptr)
    {
        return false;
    }
    if (!json_object_is_type(v, json_type_string))
    {
        *out = json_object_get_int(v);
        return true;
    }
    const char *text = json_object_get_string(v);
    char *end = nullptr;
    long n = strtol(text, &end, 0);
    if (end == text || *end != '\0')
    {
        return false;
    }
    *out = static_cast<int>(n);
    return true;
}

std::string hexKey(uint16_t id)
{
    char key[8];
    snprintf(key, sizeof(key), "0x%04x", id);
    return key;
}

JsonPtr countersJson(const Counters &c)
{
    JsonPtr o = ble_jsonNewObject();
    auto set = [&o](const char *key, uint64_t v)
    { ble_jsonSet(o.get(), key, JsonPtr(json_object_new_int64(static_cast<int64_t>(v)))); };
    set("connections", c.connections);
    set("frames_received", c.framesReceived);
    set("frames_sent", c.framesSent);
    set("sequence_errors", c.sequenceErrors);
    set("integrity_errors", c.integrityErrors);
    set("bad_frames", c.badFrames);
    set("handshakes", c.handshakes);
    set("auth_failures", c.authFailures);
    JsonPtr prim = ble_jsonNewObject();
    for (const auto &[id, n] : c.primitives)
    {
        ble_jsonSet(prim.get(), hexKey(id).c_str(), JsonPtr(json_object_new_int64(static_cast<int64_t>(n))));
    }
    ble_jsonSet(o.get(), "primitives", std::move(prim));
    JsonPtr models = ble_jsonNewObject();
    for (const auto &[id, n] : c.modelMessages)
    {
        ble_jsonSet(models.get(), hexKey(id).c_str(), JsonPtr(json_object_new_int64(static_cast<int64_t>(n))));
    }
    ble_jsonSet(o.get(), "models", std::move(models));
    JsonPtr regs = ble_jsonNewArray();
    for (uint16_t m : c.registrations)
    {
        ble_jsonAppend(regs.get(), JsonPtr(json_object_new_int(m)));
    }
    ble_jsonSet(o.get(), "registrations", std::move(regs));
    return o;
}
} // namespace

std::string MeshGwSim::Impl::controlLocked(const std::string &request)
{
    JsonPtr req = ble_jsonParse(request);
    if (!ble_jsonIsObject(req.get()))
    {
        return failure("a request is one JSON object");
    }
    std::string cmd(ble_jsonText(ble_jsonMember(req.get(), "cmd")));

    // Devices are named by "address" (associated) or "uuid".
    auto selected = [&]() -> Device *
    {
        int address = 0;
        if (getNumber(req.get(), "address", &address))
        {
            return findByAddress(static_cast<uint16_t>(address));
        }
        std::string uuid(ble_jsonText(ble_jsonMember(req.get(), "uuid")));
        for (char &c : uuid)
        {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        return findByUuid(uuid);
    };

    if (cmd == "ping")
    {
        return ok();
    }
    if (cmd == "status")
    {
        JsonPtr o = ble_jsonNewObject();
        ble_jsonSet(o.get(), "connected", JsonPtr(json_object_new_boolean(conn.fd.valid())));
        ble_jsonSet(o.get(), "encrypted", JsonPtr(json_object_new_boolean(conn.rxEncrypted && conn.txEncrypted)));
        ble_jsonSet(o.get(), "inquiry", JsonPtr(json_object_new_boolean(conn.inquiry)));
        if (net.present)
        {
            JsonPtr n = ble_jsonNewObject();
            ble_jsonSetInt(n.get(), "id", net.id);
            ble_jsonSetText(n.get(), "passphrase", net.passPhrase);
            ble_jsonSetInt(n.get(), "local_device_id", net.localDeviceId);
            ble_jsonSet(o.get(), "network", std::move(n));
        }
        return answer(std::move(o));
    }
    if (cmd == "devices")
    {
        JsonPtr arr = ble_jsonNewArray();
        for (const Device &d : deviceList)
        {
            ble_jsonAppend(arr.get(), deviceToJson(d));
        }
        JsonPtr o = ble_jsonNewObject();
        ble_jsonSet(o.get(), "devices", std::move(arr));
        return answer(std::move(o));
    }
    if (cmd == "device")
    {
        Device *d = selected();
        if (d == nullptr)
        {
            return failure("no such device");
        }
        JsonPtr o = ble_jsonNewObject();
        ble_jsonSet(o.get(), "device", deviceToJson(*d));
        return answer(std::move(o));
    }
    if (cmd == "add_device")
    {
        Device d;
        std::string why;
        if (!deviceFromJson(ble_jsonMember(req.get(), "device"), &d, &why))
        {
            return failure(why);
        }
        Device *known = findByUuid(d.uuid);
        bool heard = known != nullptr && known->inRange && !known->associated;
        if (known != nullptr)
        {
            *known = d;
        }
        else
        {
            deviceList.push_back(d);
        }
        saveState();
        noticeDevice(d, heard);
        return ok();
    }
    if (cmd == "set_device")
    {
        Device *d = selected();
        if (d == nullptr)
        {
            return failure("no such device");
        }
        Device changed = *d;
        std::string why;
        if (!deviceUpdateFromJson(ble_jsonMember(req.get(), "set"), &changed, &why))
        {
            return failure(why);
        }
        bool heard = d->inRange && !d->associated;
        *d = changed;
        saveState();
        noticeDevice(*d, heard);
        return ok();
    }
    if (cmd == "remove_device")
    {
        Device *d = selected();
        if (d == nullptr)
        {
            return failure("no such device");
        }
        deviceList.erase(deviceList.begin() + (d - deviceList.data()));
        saveState();
        return ok();
    }
    if (cmd == "report")
    {
        Device *d = selected();
        if (d == nullptr)
        {
            return failure("no such device");
        }
        std::string kind(ble_jsonText(ble_jsonMember(req.get(), "kind")));
        if (kind.empty())
        {
            kind = ((d->models >> 20) & 1) != 0 ? "light" : "power";
        }
        ReportKind k = kind == "power" ? ReportKind::Power : kind == "light" ? ReportKind::Light : ReportKind::Info;
        if (kind != "power" && kind != "light" && kind != "info")
        {
            return failure("kind is power, light or info");
        }
        if (!conn.fd.valid())
        {
            return failure("no daemon connected");
        }
        sendReport(*d, k);
        return ok();
    }
    if (cmd == "counters")
    {
        JsonPtr o = ble_jsonNewObject();
        ble_jsonSet(o.get(), "counters", countersJson(counts));
        return answer(std::move(o));
    }
    if (cmd == "reset_counters")
    {
        counts = Counters();
        return ok();
    }
    if (cmd == "close")
    {
        dropConnection();
        return ok();
    }
    if (cmd == "clear_faults")
    {
        faults.clear();
        return ok();
    }
    if (cmd == "fault")
    {
        Fault f;
        std::string kind(ble_jsonText(ble_jsonMember(req.get(), "kind")));
        if (!faultKindFromName(kind, &f.kind))
        {
            return failure("unknown fault kind: " + kind);
        }
        int v = 0;
        if (getNumber(req.get(), "count", &v))
        {
            f.count = v;
        }
        if (getNumber(req.get(), "address", &v))
        {
            f.address = static_cast<uint16_t>(v);
        }
        if (getNumber(req.get(), "delay_ms", &v))
        {
            f.delayMs = v;
        }
        if (getNumber(req.get(), "from", &v))
        {
            f.from = static_cast<uint16_t>(v);
        }
        if (getNumber(req.get(), "primitive", &v))
        {
            f.primitive = static_cast<uint16_t>(v);
        }
        if (getNumber(req.get(), "status", &v))
        {
            f.status = static_cast<uint16_t>(v);
        }
        if (f.count < 1)
        {
            return failure("count must be at least 1");
        }
        if (f.kind == FaultKind::CloseConnection)
        {
            dropConnection();
        }
        else
        {
            faults.push_back(f);
        }
        return ok();
    }
    if (cmd == "faults")
    {
        JsonPtr arr = ble_jsonNewArray();
        for (const Fault &f : faults)
        {
            JsonPtr o = ble_jsonNewObject();
            ble_jsonSetText(o.get(), "kind", faultKindName(f.kind));
            ble_jsonSetInt(o.get(), "count", f.count);
            ble_jsonAppend(arr.get(), std::move(o));
        }
        JsonPtr o = ble_jsonNewObject();
        ble_jsonSet(o.get(), "faults", std::move(arr));
        return answer(std::move(o));
    }
    return failure("unknown cmd: " + cmd);
}

void MeshGwSim::Impl::serviceControl(ControlClient &client)
{
    char buf[4096];
    ssize_t r = recv(client.fd.get(), buf, sizeof(buf), 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
    {
        client.fd.reset();
        return;
    }
    if (r < 0)
    {
        return;
    }
    client.rx.append(buf, static_cast<size_t>(r));
    size_t nl;
    while ((nl = client.rx.find('\n')) != std::string::npos)
    {
        std::string line = client.rx.substr(0, nl);
        client.rx.erase(0, nl + 1);
        std::string reply = controlLocked(line) + "\n";
        if (ble_writeAll(client.fd.get(), reply.data(), reply.size()) != 0)
        {
            client.fd.reset();
            return;
        }
    }
    if (client.rx.size() > kMaxControlLine)
    {
        client.fd.reset();
    }
}

} // namespace meshgwsim
