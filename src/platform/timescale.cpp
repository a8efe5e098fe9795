#include "platform/timescale.h"

#include "platform/log.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

double ble_timeScale()
{
    static const double scale = [] {
        const char *env = getenv("BLEMESHD_TIME_SCALE");
        if (env == nullptr || *env == '\0')
        {
            return 1.0;
        }
        char *end = nullptr;
        errno = 0;
        double value = strtod(env, &end);
        if (errno != 0 || end == env || *end != '\0' || !(value > 0.0) || value > 1.0)
        {
            // Inside the lambda __func__ would say "operator()".
            BLE_LOG_AS("ble_timeScale", "BLEMESHD_TIME_SCALE (%s) is not a number in (0, 1], using 1", env);
            return 1.0;
        }
        return value;
    }();
    return scale;
}

long ble_scaledMs(long ms)
{
    long scaled = std::lround(static_cast<double>(ms) * ble_timeScale());
    return scaled < 1 ? 1 : scaled;
}

void ble_sleepMs(long ms)
{
    long scaled = ble_scaledMs(ms);
    struct timespec left = {scaled / 1000, (scaled % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
    {
    }
}

struct timeval ble_scaledTimeval(long ms)
{
    long scaled = ble_scaledMs(ms);
    struct timeval tv;
    tv.tv_sec = scaled / 1000;
    tv.tv_usec = (scaled % 1000) * 1000;
    return tv;
}
