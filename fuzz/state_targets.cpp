#include "state_targets.h"

#include "history/history.h"
#include "multiunit/multiunit.h"
#include "platform/iot/iot_record.h"
#include "platform/json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace
{
// Repeating an array's elements is what takes a small input to the payload limit; the cap
// keeps one input's work bounded.
constexpr size_t kMaxElements = 4000;

const char *const kOperations[] = {"set",  "getscan", "inquiry",   "act",   "act_QR",  "get",
                                   "getlist", "startscan", "assoc", "unlink", "getscan_all"};
constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

struct Input
{
    uint8_t pick = 0;
    size_t repeat = 1;
    std::string first;
    std::string second;
};

bool split(const uint8_t *data, size_t size, Input *in)
{
    if (size < 2)
    {
        return false;
    }
    in->pick = data[0];
    in->repeat = data[1] < 0x80 ? 1 : 1 + static_cast<size_t>(data[1] & 0x7F) * 8;
    std::string_view rest(reinterpret_cast<const char *>(data + 2), size - 2);
    size_t nul = rest.find('\0');
    in->first = std::string(rest.substr(0, nul));
    in->second = nul == std::string_view::npos ? std::string() : std::string(rest.substr(nul + 1));
    return true;
}

JsonPtr repeated(const std::string &text, size_t times)
{
    JsonPtr value = ble_jsonParse(text);
    size_t n = ble_jsonLength(value.get());
    if (times <= 1 || n == 0)
    {
        return value;
    }
    JsonPtr out = ble_jsonNewArray();
    for (size_t k = 0; k < times && ble_jsonLength(out.get()) + n <= kMaxElements; ++k)
    {
        for (size_t i = 0; i < n; ++i)
        {
            ble_jsonAppend(out.get(), ble_jsonShare(ble_jsonAt(value.get(), i)));
        }
    }
    return out;
}

// A stored text as the daemon would hold it: the repeated array when it fits whole, else the
// input's own bytes as they came (cut to the width, as a received payload is).
void fill(const Input &in, char *buf, size_t width)
{
    JsonPtr value = in.repeat > 1 ? repeated(in.first, in.repeat) : nullptr;
    if (!value || !ble_jsonWriteWhole(value.get(), buf, width))
    {
        ble_textWrite(in.first, buf, width);
    }
}

[[noreturn]] void broken(const char *what)
{
    fprintf(stderr, "state fuzz: %s\n", what);
    abort();
}

std::string textOf(const char *buf, size_t width)
{
    const void *nul = memchr(buf, '\0', width);
    if (nul == nullptr)
    {
        broken("a stored text has no NUL in its width");
    }
    return std::string(buf, static_cast<const char *>(nul) - buf);
}

bool parses(const std::string &text)
{
    return ble_jsonParse(text) != nullptr;
}

std::string cutId(std::string_view id)
{
    return std::string(id.substr(0, kDeviceIdSize - 1));
}

struct Cache
{
    std::vector<char> buf = std::vector<char>(kHistoryCacheSize, '\0');
    char *data() { return buf.data(); }
    std::string text() const { return textOf(buf.data(), buf.size()); }
};

void checkColour(int rgb)
{
    double h = -1;
    double s = -1;
    double v = -1;
    ble_util_rgbToHsv(rgb, &h, &s, &v);
    if (!(h >= 0.0 && h <= 360.0) || !(s >= 0.0) || !(v >= 0.0))
    {
        broken("hue, saturation or value out of range");
    }
}

void historyDetails(const Input &in)
{
    JsonPtr cached = ble_jsonParse(in.first);
    JsonPtr request = ble_jsonParse(in.second);
    int rgb = 0;
    if (ble_jsonGetInt(cached.get(), "rgb", &rgb))
    {
        checkColour(rgb);
    }
    if (ble_jsonIsObject(cached.get()))
    {
        ble_util_updateDetail(request.get(), cached.get());
        ble_jsonString(cached.get());
    }
}
} // namespace

void stateFuzzQuietConsole()
{
    if (getenv("BLEMESHD_ROOT") != nullptr)
    {
        return;
    }
    char root[] = "/tmp/blemeshd-fuzz-XXXXXX";
    if (mkdtemp(root) == nullptr)
    {
        return;
    }
    std::string dev = std::string(root) + "/dev";
    if (mkdir(dev.c_str(), 0755) == 0 && symlink("/dev/null", (dev + "/console").c_str()) == 0)
    {
        setenv("BLEMESHD_ROOT", root, 1);
    }
}

int stateFuzzMerge(const uint8_t *data, size_t size)
{
    Input in;
    if (!split(data, size, &in))
    {
        return 0;
    }
    auto reply = std::make_unique<IotMsgBody>();
    memset(reply.get(), 0, sizeof *reply);
    ble_setText(reply->operation, kOperations[in.pick % kOperationCount]);
    reply->result = (in.pick / 16) % 4;
    fill(in, reply->payload, sizeof reply->payload);
    JsonPtr second = repeated(in.second, in.repeat);

    const std::string before = textOf(reply->payload, sizeof reply->payload);
    int rc = ble_mergeREReply(second.get(), reply.get());
    const std::string after = textOf(reply->payload, sizeof reply->payload);
    if (after != before && !after.empty() && !parses(after))
    {
        broken("a merge stored a text that is not JSON");
    }
    // act and act_QR store the merged results and still report 1 for a device that failed on
    // both sides; every other rule that fails keeps the payload or empties it.
    const std::string_view op = fieldText(reply->operation);
    if (rc != 0 && after != before && !after.empty() && op != "act" && op != "act_QR")
    {
        broken("a failed merge changed the payload");
    }

    // The same second text read as satellite answers.
    IotMsgBody *body = reply.get();
    ble_getREReplyResult(second.get(), static_cast<int>(ble_jsonLength(second.get())) + (in.pick & 3), body);
    ble_util_checkGetscanResult(body, body->result, in.pick & 3);
    return 0;
}

int stateFuzzHistory(const uint8_t *data, size_t size)
{
    Input in;
    if (!split(data, size, &in))
    {
        return 0;
    }
    Cache cache;
    fill(in, cache.data(), kHistoryCacheSize);
    const std::string before = cache.text();
    JsonPtr parsed = ble_jsonParse(before);
    const bool good = parsed != nullptr;

    switch (in.pick % 6)
    {
    case 0:
    {
        JsonPtr request = ble_jsonParse(in.second);
        int rc = ble_updateElementInHistroy(request.get(), cache.data());
        if (rc == 0 && cache.text() != before)
        {
            broken("an update that reported no change rewrote the text");
        }
        if (rc == 1 && ble_jsonLength(ble_jsonParse(cache.text()).get()) != ble_jsonLength(parsed.get()))
        {
            broken("an update changed the number of devices");
        }
        break;
    }
    case 1:
        ble_util_deleteElementInHistory(in.second.c_str(), cache.data());
        break;
    case 2:
        ble_util_checkOfflineStateFromId(in.second.c_str(), cache.data());
        if (cache.text() != before)
        {
            broken("a read changed the text");
        }
        break;
    case 3:
    {
        const std::string source(in.second.c_str()); // up to its first NUL, as a C string
        int rc = ble_util_updateHistoryData(source.c_str(), cache.data());
        if ((rc == 0) != (source.size() < kHistoryCacheSize) || cache.text() != (rc == 0 ? source : before))
        {
            broken("a store did not keep the whole text or the previous one");
        }
        return 0;
    }
    case 4:
    {
        json_object *hit = ble_util_findElementInArray(parsed.get(), in.second.c_str());
        char id[kDeviceIdSize];
        if (hit != nullptr && (ble_util_findIdInElement(hit, id) != 0 || cutId(id) != cutId(in.second.c_str())))
        {
            broken("the element found has another id");
        }
        return 0;
    }
    default:
        historyDetails(in);
        return 0;
    }
    if (good && !parses(cache.text()))
    {
        broken("a cache text that parsed no longer does");
    }
    return 0;
}
