#include "platform/log.h"

#include "platform/fd.h"
#include "platform/paths.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
bool isControl(unsigned char c);

// Messages carry outside text (payloads, names, ids): a CR or LF in it would end our line and
// start one of the sender's choosing on the console. Control bytes are written as escapes
// instead, within the same 2047-character bound; an escape that would not fit whole is left
// out rather than cut. Returns the length written to out.
size_t escapeControls(const char *text, size_t len, char *out, size_t room)
{
    static const char kHex[] = "0123456789abcdef";
    size_t n = 0;
    for (size_t i = 0; i < len; ++i)
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char escape[4];
        size_t width = 0;
        if (!isControl(c))
        {
            escape[width++] = static_cast<char>(c);
        }
        else
        {
            escape[width++] = '\\';
            switch (c)
            {
            case '\r':
                escape[width++] = 'r';
                break;
            case '\n':
                escape[width++] = 'n';
                break;
            case '\t':
                escape[width++] = 't';
                break;
            default:
                escape[width++] = 'x';
                escape[width++] = kHex[c >> 4];
                escape[width++] = kHex[c & 0xf];
                break;
            }
        }
        if (n + width > room)
        {
            break;
        }
        memcpy(out + n, escape, width);
        n += width;
    }
    return n;
}
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The run of control characters a format ends with.
size_t controlTail(const char *fmt)
{
    size_t len = strlen(fmt);
    size_t tail = 0;
    while (tail < len && isControl(static_cast<unsigned char>(fmt[len - 1 - tail])))
    {
        ++tail;
    }
    return tail;
}
} // namespace

void ble_log(const char *fmt, ...)
{
    // The message, then " \r\n": room for the tail is kept beside the 2048-byte buffer so a
    // cut message still ends its line.
    char text[kLogBufferSize];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, kLogBufferSize, fmt, ap);
    va_end(ap);
    if (n < 0)
    {
        return;
    }
    bool cut = static_cast<size_t>(n) >= kLogBufferSize;
    size_t textLen = cut ? kLogBufferSize - 1 : static_cast<size_t>(n);
    // A few of our own formats end in a line feed; those bytes are the format's, not outside
    // text, and stay as they are. Everything before them is escaped.
    size_t own = cut ? 0 : controlTail(fmt);
    own = own < textLen ? own : textLen;
    char line[kLogBufferSize + 3];
    size_t len = escapeControls(text, textLen - own, line, kLogBufferSize - 1 - own);
    memcpy(line + len, text + textLen - own, own);
    len += own;
    memcpy(line + len, " \r\n", 3);
    len += 3;

    // Never destroyed, like the root: a thread may log while exit() runs the static destructors.
    static const std::string *const console = new std::string(ble_platformPath(kConsolePath));
    Fd fd(ble_openCloexec(console->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, 0644));
    if (!fd.valid())
    {
        return;
    }
    (void)ble_writeAll(fd.get(), line, len);
}
