// Model requests routed to the virtual devices, their answers, and the gateway's status events
// for acknowledged requests.
#include "sim_impl.h"

#include "gateway/gateway.h"

#include <algorithm>
#include <cstring>

namespace meshgwsim
{
namespace
{
constexpr uint16_t kConfigGetInfo = 0x000B;
constexpr uint16_t kPowerSetNoAck = 0x8900;
constexpr uint16_t kPowerSet = 0x8901;
constexpr uint16_t kPowerToggleNoAck = 0x8902;
constexpr uint16_t kPowerToggle = 0x8903;
constexpr uint16_t kPowerGet = 0x8904;
constexpr uint16_t kLightSetLevelNoAck = 0x8A00;
constexpr uint16_t kLightSetLevel = 0x8A01;
constexpr uint16_t kLightSetRgbNoAck = 0x8A02;
constexpr uint16_t kLightSetRgb = 0x8A03;
constexpr uint16_t kLightSetPowerLevelNoAck = 0x8A04;
constexpr uint16_t kLightSetPowerLevel = 0x8A05;
constexpr uint16_t kLightSetColorTemp = 0x8A06;
constexpr uint16_t kLightGetState = 0x8A07;

constexpr uint8_t kLightSupports = 0x07; // level, colour, colour temperature

constexpr uint8_t kInfoModelsLow = 2;
constexpr uint8_t kInfoModelsHigh = 3;
constexpr uint8_t kInfoUuid = 0;

// Requests the gateway reports on with a class-12 status event: the acknowledged ones that
// have a model slot on the daemon's side.
bool acknowledged(uint16_t id)
{
    // Not the same as having a reply in kShapes: kLightSetColorTemp is answered with a light state
    // but gets no status event.
    switch (id)
    {
    case kConfigGetInfo:
    case kPowerSet:
    case kPowerToggle:
    case kPowerGet:
    case kLightSetLevel:
    case kLightSetRgb:
    case kLightSetPowerLevel:
    case kLightGetState:
        return true;
    default:
        return false;
    }
}

// One row per request, giving handleModel what it needs to check and answer it. tidAt must stay
// below fields, since the length check against fields is all that protects the read of the tid.
struct RequestShape
{
    uint16_t id;
    int model;      // the model a device needs to act on it
    size_t fields;  // field bytes after the repeat count
    size_t tidAt;   // offset of the tid among them
    uint16_t reply; // 0: none
};

// For kLightSetRgb the 8 field bytes follow the 7-byte header, so the body needs at least 15 bytes
// and the tid is at body[13].
constexpr RequestShape kShapes[] = {
    {kConfigGetInfo, kModelConfig, 2, 1, kMsgConfigInfo},
    {kPowerSetNoAck, kModelPower, 3, 1, 0},
    {kPowerSet, kModelPower, 3, 1, kMsgPowerState},
    {kPowerToggleNoAck, kModelPower, 2, 0, 0},
    {kPowerToggle, kModelPower, 2, 0, kMsgPowerState},
    {kPowerGet, kModelPower, 1, 0, kMsgPowerState},
    {kLightSetLevelNoAck, kModelLight, 3, 1, 0},
    {kLightSetLevel, kModelLight, 3, 1, kMsgLightState},
    {kLightSetRgbNoAck, kModelLight, 8, 6, 0},
    {kLightSetRgb, kModelLight, 8, 6, kMsgLightState},
    {kLightSetPowerLevelNoAck, kModelLight, 4, 2, 0},
    {kLightSetPowerLevel, kModelLight, 4, 2, kMsgLightState},
    {kLightSetColorTemp, kModelLight, 5, 4, kMsgLightState},
    {kLightGetState, kModelLight, 1, 0, kMsgLightState},
};

const RequestShape *shapeOf(uint16_t id)
{
    for (const RequestShape &s : kShapes)
    {
        if (s.id == id)
        {
            return &s;
        }
    }
    return nullptr;
}

// The configuration model is taken as present on any device. For the others the number is a bit
// position, so the default mask answers for 19 and 20; numbers must stay below 64 for the shift to
// be valid.
bool hasModel(const Device &d, int model)
{
    return model == kModelConfig || ((d.models >> model) & 1) != 0;
}

// Reads f without a length check and relies on handleModel having compared the length with the
// request's shape. Setting a level or colour leaves the on flag alone; only the power and
// power-level requests touch it. The get requests reach the default and change nothing.
void applyRequest(Device &d, uint16_t id, const uint8_t *f)
{
    DeviceState &s = d.state;
    switch (id)
    {
    case kPowerSet:
    case kPowerSetNoAck:
        s.on = f[0] != 0;
        break;
    case kPowerToggle:
    case kPowerToggleNoAck:
        s.on = !s.on;
        break;
    case kLightSetLevel:
    case kLightSetLevelNoAck:
        s.level = f[0];
        break;
    case kLightSetRgb:
    case kLightSetRgbNoAck:
        s.level = f[0];
        s.red = f[1];
        s.green = f[2];
        s.blue = f[3];
        break;
    case kLightSetPowerLevel:
    case kLightSetPowerLevelNoAck:
        s.on = f[0] != 0;
        s.level = f[1];
        break;
    case kLightSetColorTemp:
        s.ct = le16(f);
        break;
    default:
        break;
    }
}
} // namespace

// Puts the common header before the fields: 13 bytes, or 15 when TTL and RSSI are included.
Bytes MeshGwSim::Impl::modelMessage(const Device &d, uint16_t id, const Bytes &fields)
{
    Bytes body{kClassModel};
    put16(body, id);
    body.push_back(d.network);
    put16(body, d.address);
    // Addressed to the local id that came with the pass phrase, or to the fixed gateway address
    // while no network is set.
    put16(body, net.present ? net.localDeviceId : kGatewayAddress);
    // Each source address has its own sequence, advanced when the message is built rather than
    // when it is sent. A delayed answer keeps the number it got here.
    put32(body, ++meshSeq[d.address]);
    body.push_back(d.meta ? 1 : 0);
    if (d.meta)
    {
        body.push_back(d.ttl);
        // The cast keeps the two's complement byte, so -60 goes out as 0xC4.
        body.push_back(static_cast<uint8_t>(d.rssi));
    }
    body.insert(body.end(), fields.begin(), fields.end());
    return body;
}

// The POWER_STATE or LIGHT_STATE a device sends; a wrong state differs in every field.
Bytes MeshGwSim::Impl::answerFor(const Device &d, uint16_t reply, uint8_t tid, bool wrongState)
{
    // Works on a copy, so a wrong answer does not disturb the device. From the defaults, level 255
    // is reported as 170, red 255 as 0 and ct 4000 as 4100.
    DeviceState s = d.state;
    if (wrongState)
    {
        s.on = !s.on;
        s.level = static_cast<uint8_t>(s.level ^ 0x55);
        s.red = static_cast<uint8_t>(~s.red);
        s.green = static_cast<uint8_t>(~s.green);
        s.blue = static_cast<uint8_t>(~s.blue);
        s.ct = static_cast<uint16_t>(s.ct + 100);
    }
    Bytes f;
    // Any reply other than the power state gets the light layout, so callers must handle
    // kMsgConfigInfo themselves. The tid comes last in both.
    if (reply == kMsgPowerState)
    {
        f = {static_cast<uint8_t>(s.on ? 1 : 0), tid};
    }
    else
    {
        f = {static_cast<uint8_t>(s.on ? 1 : 0), s.level, s.red, s.green, s.blue};
        put16(f, s.ct);
        f.push_back(kLightSupports);
        f.push_back(tid);
    }
    return modelMessage(d, reply, f);
}

namespace
{
// Builds the type, a length byte, the data and the tid. An unknown type gives length 0 and 3 bytes
// in total. A wrong state inverts the model bits only, so a UUID answer is the same either way.
Bytes configInfoFields(const Device &d, uint8_t infoType, uint8_t tid, bool wrongState)
{
    Bytes info;
    uint64_t models = wrongState ? ~d.models : d.models;
    if (infoType == kInfoModelsLow)
    {
        // The 64-bit mask goes out in two halves. The default bits 19 and 20 give 0x00180000 here
        // and zero in the high half.
        put32(info, static_cast<uint32_t>(models));
    }
    else if (infoType == kInfoModelsHigh)
    {
        put32(info, static_cast<uint32_t>(models >> 32));
    }
    else if (infoType == kInfoUuid)
    {
        info.resize(16);
        hexBytes(d.uuid, info.data(), 16);
    }
    // Sized once and filled in place: GCC 12 misreads an insert into the two-byte vector this
    // used to start from as a write past its end (-Warray-bounds, a known false positive).
    Bytes f(2 + info.size() + 1);
    f[0] = infoType;
    f[1] = static_cast<uint8_t>(info.size());
    std::copy(info.begin(), info.end(), f.begin() + 2);
    f.back() = tid;
    return f;
}
} // namespace

void MeshGwSim::Impl::handleModel(const uint8_t *body, size_t n)
{
    // class (1), id (2), network (1), destination (2), repeat count (1), fields
    if (n < 7)
    {
        ++counts.badFrames;
        return;
    }
    uint16_t id = le16(body + 1);
    uint8_t network = body[3];
    uint16_t dst = le16(body + 4);
    const uint8_t *fields = body + 7;
    size_t fieldLen = n - 7;
    // Counted before the shape is looked up, so ids without a row are counted although they get no
    // answer.
    ++counts.modelMessages[id];
    const RequestShape *shape = shapeOf(id);
    if (shape == nullptr)
    {
        return;
    }
    if (fieldLen < shape->fields)
    {
        ++counts.badFrames;
        return;
    }
    uint8_t tid = fields[shape->tidAt];

    // Pointers into deviceList, good only because nothing in this function adds or removes
    // devices. They must not be captured by the scheduled callbacks.
    std::vector<Device *> targets;
    for (Device &d : deviceList)
    {
        // Destination 0 addresses all devices of the network. Those out of range or lacking the
        // model are left out and neither change nor answer.
        if (d.associated && d.network == network && (dst == 0 || d.address == dst) && d.inRange &&
            hasModel(d, shape->model))
        {
            targets.push_back(&d);
        }
    }
    // Largest delay among the answers queued; -1 means none was, and turns the status event into a
    // timeout.
    long lastAnswer = -1;
    bool stateChanged = false;
    for (Device *d : targets)
    {
        // Applied before the faults are considered, so a lost answer still leaves the device
        // changed, as when only the reply goes missing.
        applyRequest(*d, id, fields);
        stateChanged = stateChanged || (id != kPowerGet && id != kLightGetState && id != kConfigGetInfo);
        if (shape->reply == 0)
        {
            continue;
        }
        uint16_t address = d->address;
        // Checked first: a lost answer skips the remaining faults, which stay armed for a later
        // one.
        if (takeFault(FaultKind::LoseAnswer, address, nullptr))
        {
            continue;
        }
        Fault late;
        long delay = deviceDelay(d->latencyMs);
        if (takeFault(FaultKind::LateAnswer, address, &late))
        {
            delay += deviceDelay(late.delayMs);
        }
        bool wrong = takeFault(FaultKind::WrongState, address, nullptr);
        Fault other;
        if (takeFault(FaultKind::OtherFirst, address, &other))
        {
            Device *first = other.from != 0 ? findByAddress(other.from) : nullptr;
            // Runs only when no device was named or the named one was not found, and takes the
            // first other associated device in the list.
            for (size_t i = 0; first == nullptr && i < deviceList.size(); ++i)
            {
                if (deviceList[i].associated && deviceList[i].address != address)
                {
                    first = &deviceList[i];
                }
            }
            Device stranger;
            if (first == nullptr)
            {
                // With no other device to answer, a copy under a neighbouring address stands in:
                // 0x0010 becomes 0x0011. It lives only in this block, which is enough because the
                // message is built from it before the block ends.
                stranger = *d;
                stranger.address = static_cast<uint16_t>(address ^ 0x0001);
                first = &stranger;
            }
            Bytes early = shape->reply == kMsgConfigInfo
                              ? modelMessage(*first, kMsgConfigInfo, configInfoFields(*first, fields[0], tid, false))
                              : answerFor(*first, shape->reply, tid, false);
            // Queued with the same delay as the real answer but before it, so coming first depends
            // on this order of the two calls.
            schedule(delay, [this, early] { sendBody(early); });
        }
        Bytes answer = shape->reply == kMsgConfigInfo
                           ? modelMessage(*d, kMsgConfigInfo, configInfoFields(*d, fields[0], tid, wrong))
                           : answerFor(*d, shape->reply, tid, wrong);
        schedule(delay, [this, answer] { sendBody(answer); });
        lastAnswer = std::max(lastAnswer, delay);
    }
    if (stateChanged)
    {
        saveState();
    }
    if (!acknowledged(id))
    {
        return;
    }
    // model message id (4), status (2), destination (2), network (1), tid (1)
    Bytes status{kClassModelStatus, 0};
    put32(status, id);
    // Success needs just one queued answer, so a request to several devices succeeds even if some
    // stayed silent.
    put16(status, lastAnswer >= 0 ? kStatusSuccess : kStatusTimeout);
    put16(status, dst);
    status.push_back(network);
    status.push_back(tid);
    // Queued after the answers and with the longest of their delays, so that the status does not
    // overtake them. Without an answer it follows after a nominal 1000 ms.
    schedule(lastAnswer >= 0 ? lastAnswer : deviceDelay(1000), [this, status] { sendBody(status); });
}

// Unrequested state goes out at once with tid 0, without the device's latency or the answer faults
// handleModel applies. An Info report carries only the low half of the model bits.
void MeshGwSim::Impl::sendReport(const Device &d, ReportKind kind)
{
    if (kind == ReportKind::Info)
    {
        sendBody(modelMessage(d, kMsgConfigInfo, configInfoFields(d, kInfoModelsLow, 0, false)));
        return;
    }
    sendBody(answerFor(d, kind == ReportKind::Power ? kMsgPowerState : kMsgLightState, 0, false));
}

} // namespace meshgwsim
