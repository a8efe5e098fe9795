#include "status_view.h"

#include "platform/bus/bus.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timescale.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
constexpr const char *kObject = "blemeshd";
constexpr long kDefaultTimeoutMs = 5000;

struct Answer
{
    bool got = false;
    std::string text;
};

void keepAnswer(void *ctx, const char *json)
{
    auto *answer = static_cast<Answer *>(ctx);
    answer->got = true;
    answer->text = json != nullptr ? json : "{}";
}

// 0 with the answer's text, else the bus status (reported on stderr).
int callObject(const char *method, long timeoutMs, std::string *out)
{
    BusConnectionPtr conn = ble_busConnectForObject(kObject);
    if (!conn)
    {
        fprintf(stderr, "blemesh-ctl: object %s is not served (is ubus_status '1' and the daemon running?)\n",
                kObject);
        return kBusConnectionFailed;
    }
    Answer answer;
    int status = ble_busInvoke(conn.get(), kObject, method, nullptr, keepAnswer, &answer, timeoutMs);
    if (status != kBusOk)
    {
        fprintf(stderr, "blemesh-ctl: %s %s: %s\n", kObject, method, ble_busStatusText(status));
        return status;
    }
    *out = answer.got ? answer.text : "{}";
    return kBusOk;
}

std::string textOf(json_object *value)
{
    if (value == nullptr)
    {
        return "-";
    }
    if (json_object_is_type(value, json_type_string))
    {
        return std::string(ble_jsonText(value));
    }
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

json_object *at(json_object *obj, const char *a, const char *b = nullptr)
{
    json_object *v = ble_jsonMember(obj, a);
    return b != nullptr ? ble_jsonMember(v, b) : v;
}

std::string yesNo(json_object *value)
{
    return value != nullptr && json_object_get_boolean(value) ? "yes" : "no";
}

std::string uptimeText(json_object *value)
{
    long long s = value != nullptr ? json_object_get_int64(value) : 0;
    char out[48];
    snprintf(out, sizeof out, "%lldd %02lld:%02lld:%02lld", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
    return out;
}

// A light's colour as a person reads it: "white 2700K" for white light at a temperature (the
// cache keeps rgb white then), "#rrggbb" for a colour, "-" for a device without either.
std::string colourText(json_object *detail)
{
    json_object *rgb = ble_jsonMember(detail, "rgb");
    json_object *ct = ble_jsonMember(detail, "ct");
    const unsigned colour = rgb != nullptr ? static_cast<unsigned>(ble_jsonToInt(rgb)) & 0xFFFFFFu : 0xFFFFFFu;
    if (ct != nullptr && colour == 0xFFFFFFu)
    {
        return "white " + std::to_string(ble_jsonToInt(ct)) + "K";
    }
    if (rgb != nullptr)
    {
        char out[16];
        snprintf(out, sizeof out, "#%06x", colour);
        return out;
    }
    return "-";
}

void printStatus(json_object *s)
{
    printf("blemeshd %s, up %s\n", textOf(at(s, "version")).c_str(), uptimeText(at(s, "uptime")).c_str());
    printf("  mesh       enabled %s, up %s\n", yesNo(at(s, "mesh", "enabled")).c_str(),
           yesNo(at(s, "mesh", "up")).c_str());
    std::string network = at(s, "gateway", "network_id") != nullptr ? textOf(at(s, "gateway", "network_id")) : "none";
    printf("  gateway    %s, %s, network %s\n", textOf(at(s, "gateway", "link")).c_str(),
           yesNo(at(s, "gateway", "encrypted")) == "yes" ? "encrypted" : "plain", network.c_str());
    printf("  role       %s, %s satellite(s) online\n", textOf(at(s, "role")).c_str(),
           textOf(at(s, "satellites_online")).c_str());
    printf("  devices    %s configured, %s online, %s offline\n", textOf(at(s, "devices", "configured")).c_str(),
           textOf(at(s, "devices", "online")).c_str(), textOf(at(s, "devices", "offline")).c_str());
    printf("  requests   %s of %s queued, %s answered, %s refused\n", textOf(at(s, "requests", "queued")).c_str(),
           textOf(at(s, "requests", "capacity")).c_str(), textOf(at(s, "requests", "answered")).c_str(),
           textOf(at(s, "requests", "refused")).c_str());
    printf("  triggers   %s\n", textOf(at(s, "triggers")).c_str());
    printf("  scan       %s\n", textOf(at(s, "scan")).c_str());
}

void printDevices(json_object *list)
{
    printf("\n%-12s %-20s %-8s %-4s %-10s %s\n", "ID", "NAME", "ONLINE", "ON", "BRIGHTNESS", "COLOUR");
    const size_t n = ble_jsonLength(list);
    for (size_t i = 0; i < n; ++i)
    {
        json_object *device = ble_jsonAt(list, i);
        json_object *detail = ble_jsonMember(device, "detail");
        json_object *name = ble_jsonMember(detail, "name");
        std::string shown = name != nullptr ? ble_ctlBase64Decode(std::string(ble_jsonText(name))) : "";
        if (shown.empty())
        {
            shown = name != nullptr ? std::string(ble_jsonText(name)) : "-";
        }
        json_object *online = ble_jsonMember(detail, "isOnline");
        json_object *on = ble_jsonMember(detail, "on");
        std::string onText = on == nullptr ? "-" : ble_jsonToInt(on) != 0 ? "on" : "off";
        json_object *bri = ble_jsonMember(detail, "bri");
        // Names and ids are whatever the configuration holds: a control character in them must
        // not reach the terminal, which would act on an escape sequence.
        printf("%-12s %-20s %-8s %-4s %-10s %s\n", ble_logEscaped(textOf(at(device, "fixed", "id"))).c_str(),
               ble_logEscaped(shown).c_str(), online != nullptr ? ble_logEscaped(textOf(online)).c_str() : "-",
               onText.c_str(), bri != nullptr ? ble_logEscaped(textOf(bri) + "%").c_str() : "-",
               ble_logEscaped(colourText(detail)).c_str());
    }
    if (n == 0)
    {
        printf("(no devices in the cache yet)\n");
    }
}
} // namespace

std::string ble_ctlBase64Decode(const std::string &text)
{
    auto value = [](char c) -> int
    {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int held = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i)
    {
        int v = value(text[i]);
        if (v < 0)
        {
            return "";
        }
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        if (held >= 8)
        {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFFu);
        }
    }
    for (; i < text.size(); ++i)
    {
        if (text[i] != '=')
        {
            return "";
        }
    }
    return out;
}

int ble_ctlStatus(const std::vector<std::string> &args)
{
    bool json = false;
    long timeoutMs = kDefaultTimeoutMs;
    for (size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--json")
        {
            json = true;
        }
        else if (args[i] == "--timeout" && i + 1 < args.size() && atof(args[i + 1].c_str()) > 0)
        {
            timeoutMs = static_cast<long>(atof(args[++i].c_str()) * 1000);
        }
        else
        {
            fprintf(stderr, "blemesh-ctl: status takes --json and --timeout S: %s\n", args[i].c_str());
            return 2;
        }
    }
    std::string status;
    if (callObject("status", timeoutMs, &status) != kBusOk)
    {
        return 1;
    }
    if (json)
    {
        printf("%s\n", status.c_str());
        return 0;
    }
    std::string devices;
    if (callObject("devices", timeoutMs, &devices) != kBusOk)
    {
        return 1;
    }
    JsonPtr s = ble_jsonParse(status);
    JsonPtr d = ble_jsonParse(devices);
    printStatus(s.get());
    printDevices(ble_jsonMember(d.get(), "devices"));
    return 0;
}
