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
bool faultFromRequest(json_object *req, Fault *f, std::string *why)
{
    std::string kind(ble_jsonText(ble_jsonMember(req, "kind")));
    if (!faultKindFromName(kind, &f->kind))
    {
        *why = "unknown fault kind: " + kind;
        return false;
    }
    int v = 0;
    if (getNumber(req, "count", &v))
    {
        f->count = v;
    }
    if (getNumber(req, "address", &v))
    {
        f->address = static_cast<uint16_t>(v);
    }
    if (getNumber(req, "delay_ms", &v))
    {
        f->delayMs = v;
    }
    if (getNumber(req, "from", &v))
    {
        f->from = static_cast<uint16_t>(v);
    }
    if (getNumber(req, "primitive", &v))
    {
        f->primitive = static_cast<uint16_t>(v);
    }
    if (getNumber(req, "status", &v))
    {
        f->status = static_cast<uint16_t>(v);
    }
    if (f->count < 1)
    {
        *why = "count must be at least 1";
        return false;
    }
    return true;
}
} // namespace

std::string MeshGwSim::Impl::controlLocked(const std::string &request)
{
    using Command = std::string (Impl::*)(json_object *);
    struct Row
    {
        const char *name;
        Command run;
    };
    static constexpr Row kCommands[] = {
        {"ping", &Impl::cmdPing},
        {"status", &Impl::cmdStatus},
        {"devices", &Impl::cmdDevices},
        {"device", &Impl::cmdDevice},
        {"add_device", &Impl::cmdAddDevice},
        {"set_device", &Impl::cmdSetDevice},
        {"remove_device", &Impl::cmdRemoveDevice},
        {"report", &Impl::cmdReport},
        {"counters", &Impl::cmdCounters},
        {"reset_counters", &Impl::cmdResetCounters},
        {"close", &Impl::cmdClose},
        {"clear_faults", &Impl::cmdClearFaults},
        {"fault", &Impl::cmdFault},
        {"faults", &Impl::cmdFaults},
    };

    JsonPtr req = ble_jsonParse(request);
    if (!ble_jsonIsObject(req.get()))
    {
        return failure("a request is one JSON object");
    }
    std::string cmd(ble_jsonText(ble_jsonMember(req.get(), "cmd")));
    for (const Row &row : kCommands)
    {
        if (cmd == row.name)
        {
            return (this->*row.run)(req.get());
        }
    }
    return failure("unknown cmd: " + cmd);
}

// Devices are named by "address" (associated) or "uuid".
Device *MeshGwSim::Impl::selectedDevice(json_object *req)
{
    int address = 0;
    if (getNumber(req, "address", &address))
    {
        return findByAddress(static_cast<uint16_t>(address));
    }
    std::string uuid(ble_jsonText(ble_jsonMember(req, "uuid")));
    for (char &c : uuid)
    {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return findByUuid(uuid);
}

std::string MeshGwSim::Impl::cmdPing(json_object *)
{
    return ok();
}

std::string MeshGwSim::Impl::cmdStatus(json_object *)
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

std::string MeshGwSim::Impl::cmdDevices(json_object *)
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

std::string MeshGwSim::Impl::cmdDevice(json_object *req)
{
    Device *d = selectedDevice(req);
    if (d == nullptr)
    {
        return failure("no such device");
    }
    JsonPtr o = ble_jsonNewObject();
    ble_jsonSet(o.get(), "device", deviceToJson(*d));
    return answer(std::move(o));
}

std::string MeshGwSim::Impl::cmdAddDevice(json_object *req)
{
    Device d;
    std::string why;
    if (!deviceFromJson(ble_jsonMember(req, "device"), &d, &why))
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

std::string MeshGwSim::Impl::cmdSetDevice(json_object *req)
{
    Device *d = selectedDevice(req);
    if (d == nullptr)
    {
        return failure("no such device");
    }
    Device changed = *d;
    std::string why;
    if (!deviceUpdateFromJson(ble_jsonMember(req, "set"), &changed, &why))
    {
        return failure(why);
    }
    bool heard = d->inRange && !d->associated;
    *d = changed;
    saveState();
    noticeDevice(*d, heard);
    return ok();
}

std::string MeshGwSim::Impl::cmdRemoveDevice(json_object *req)
{
    Device *d = selectedDevice(req);
    if (d == nullptr)
    {
        return failure("no such device");
    }
    deviceList.erase(deviceList.begin() + (d - deviceList.data()));
    saveState();
    return ok();
}

std::string MeshGwSim::Impl::cmdReport(json_object *req)
{
    Device *d = selectedDevice(req);
    if (d == nullptr)
    {
        return failure("no such device");
    }
    std::string kind(ble_jsonText(ble_jsonMember(req, "kind")));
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

std::string MeshGwSim::Impl::cmdCounters(json_object *)
{
    JsonPtr o = ble_jsonNewObject();
    ble_jsonSet(o.get(), "counters", countersJson(counts));
    return answer(std::move(o));
}

std::string MeshGwSim::Impl::cmdResetCounters(json_object *)
{
    counts = Counters();
    return ok();
}

std::string MeshGwSim::Impl::cmdClose(json_object *)
{
    dropConnection();
    return ok();
}

std::string MeshGwSim::Impl::cmdClearFaults(json_object *)
{
    faults.clear();
    return ok();
}

std::string MeshGwSim::Impl::cmdFault(json_object *req)
{
    Fault f;
    std::string why;
    if (!faultFromRequest(req, &f, &why))
    {
        return failure(why);
    }
    // Closing is a fault that happens now, not one that waits for a frame.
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

std::string MeshGwSim::Impl::cmdFaults(json_object *)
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
