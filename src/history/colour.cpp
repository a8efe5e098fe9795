// The colour arithmetic of the cache: a brightness change folded into the stored colour.
#include "history/history.h"

#include "platform/json.h"
#include "platform/log.h"

#include <cmath>
#include <cstdint>

namespace
{
// Colour values travel as 32-bit JSON ints; a value out of range wraps as the router's
// 32-bit arithmetic would, without overflowing here.
int toInt32(uint64_t value)
{
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// A channel truncated toward zero, kept only modulo 2^32: that is all the 32-bit colour keeps
// of it, and a brightness far above 100 on a colour far out of range gives channels no integer
// type holds (fmod is exact, so nothing that matters is lost).
uint64_t channel(double fraction)
{
    double x = std::fmod(std::trunc(fraction * 255.0), 4294967296.0);
    return std::isfinite(x) ? static_cast<uint64_t>(static_cast<int64_t>(x)) : 0;
}
} // namespace

void ble_util_rgbToHsv(int rgb, double *hue, double *saturation, double *value)
{
    // The red channel is not masked: bits above 23 count as more red, as they always have.
    double r = static_cast<double>(rgb >> 16) / 255.0;
    double g = static_cast<double>((rgb >> 8) & 255) / 255.0;
    double b = static_cast<double>(rgb & 255) / 255.0;
    double max = std::fmax(r, std::fmax(g, b));
    double min = std::fmin(r, std::fmin(g, b));
    double h = 0.0;
    if (r == max && g >= b)
    {
        h = (max == min) ? 0.0 : 60.0 * (g - b) / (max - min);
    }
    else if (r == max && g < b)
    {
        h = 60.0 * (g - b) / (max - min) + 360.0;
    }
    else if (g == max)
    {
        h = 60.0 * (b - r) / (max - min) + 120.0;
    }
    else if (b == max)
    {
        h = 60.0 * (r - g) / (max - min) + 240.0;
    }
    if (hue != nullptr)
    {
        *hue = h;
    }
    if (saturation != nullptr)
    {
        *saturation = (max == 0.0) ? 0.0 : (1.0 - min / max) * 100.0;
    }
    if (value != nullptr)
    {
        *value = max * 100.0;
    }
}

void ble_util_mergeBriToRgb(json_object *reqDetail, json_object *cachedDetail)
{
    int bri = 0;
    int cachedBri = 0;
    if (!ble_jsonGetInt(reqDetail, "bri", &bri) || !ble_jsonGetInt(cachedDetail, "bri", &cachedBri))
    {
        BLE_LOG("fail to find bri");
        return;
    }
    int preRgb = 0;
    if (!ble_jsonGetInt(cachedDetail, "rgb", &preRgb))
    {
        BLE_LOG("fail to find preRgb");
        return;
    }
    double hue = 0.0;
    double sat = 0.0;
    ble_util_rgbToHsv(preRgb, &hue, &sat, nullptr);
    double v = static_cast<double>(bri) / 100.0;
    double s = sat / 100.0;
    double red = v;
    double green = v;
    double blue = v;
    if (s != 0.0)
    {
        double h = hue / 60.0;
        double i = std::floor(h);
        double f = h - i;
        double p = v * (1.0 - s);
        double q = v * (1.0 - s * f);
        double t = v * (1.0 - s * (1.0 - f));
        switch (static_cast<int>(i))
        {
        case 0:
            red = v, green = t, blue = p;
            break;
        case 1:
            red = q, green = v, blue = p;
            break;
        case 2:
            red = p, green = v, blue = t;
            break;
        case 3:
            red = p, green = q, blue = v;
            break;
        case 4:
            red = t, green = p, blue = v;
            break;
        case 5:
            red = v, green = p, blue = q;
            break;
        default:
            red = green = blue = 0.0;
            break;
        }
    }
    // No clamping: a channel above 255 spills into the next one up.
    uint64_t rgb = channel(red) * 65536 + channel(green) * 256 + channel(blue); // wraps, never overflows
    ble_jsonSetInt(cachedDetail, "rgb", toInt32(rgb));
}
