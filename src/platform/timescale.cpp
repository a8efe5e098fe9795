#include "platform/timescale.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

namespace
{
// The refused text, kept for whoever reports it: the log itself waits through the time scale,
// so the scale cannot log.
std::string refusedText;
bool refused = false;
} // namespace

double ble_timeScale()
{
    // The first call (a static's initialisation, so once and thread-safe) writes refusedText.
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
            refusedText = env;
            refused = true;
            return 1.0;
        }
        return value;
    }();
    return scale;
}

const char *ble_timeScaleRefused()
{
    ble_timeScale();
    return refused ? refusedText.c_str() : nullptr;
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
