#include "platform/log.h"

#include "platform/fd.h"
#include "platform/paths.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

void ble_log(const char *fmt, ...)
{
    // The message, then " \r\n": room for the tail is kept beside the 2048-byte buffer so a
    // cut message still ends its line.
    char line[kLogBufferSize + 3];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, kLogBufferSize, fmt, ap);
    va_end(ap);
    if (n < 0)
    {
        return;
    }
    size_t len = static_cast<size_t>(n) < kLogBufferSize ? static_cast<size_t>(n) : kLogBufferSize - 1;
    memcpy(line + len, " \r\n", 3);
    len += 3;

    static const std::string console = ble_platformPath(kConsolePath);
    Fd fd(ble_openCloexec(console.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, 0644));
    if (!fd.valid())
    {
        return;
    }
    (void)ble_writeAll(fd.get(), line, len);
}
