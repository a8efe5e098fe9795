#include "platform/log.h"

#include "platform/fd.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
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
constexpr const char *kSyslogIdentity = "blemeshd";
constexpr int kSyslogPriority = 3 * 8 + 6; // LOG_DAEMON | LOG_INFO
// "<30>Mmm dd hh:mm:ss " and the identity with a pid fit well in this.
constexpr size_t kSyslogHeaderSize = 64;

std::atomic<bool> syslogOn{false};
thread_local unsigned long messagesLogged = 0;

// syslog(3) itself always talks to the machine's own /dev/log; ours honours the sandbox root.
// The socket is unconnected: each datagram names the log service, so one that restarts is
// found again with no state kept here. Never closed, like the console's path.
void sendToSyslog(const char *text, size_t len)
{
    static const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    static const std::string *const path = new std::string(ble_platformPath(kSyslogSocketPath));
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (fd < 0 || path->size() >= sizeof(address.sun_path))
    {
        return;
    }
    memcpy(address.sun_path, path->c_str(), path->size());

    char header[kSyslogHeaderSize];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    size_t n = static_cast<size_t>(snprintf(header, sizeof header, "<%d>", kSyslogPriority));
    n += strftime(header + n, sizeof header - n, "%b %e %H:%M:%S ", &local);
    int tail = snprintf(header + n, sizeof header - n, "%s[%d]: ", kSyslogIdentity, static_cast<int>(getpid()));
    if (tail < 0 || n + static_cast<size_t>(tail) >= sizeof header)
    {
        return;
    }
    n += static_cast<size_t>(tail);

    char datagram[kSyslogHeaderSize + kLogBufferSize];
    memcpy(datagram, header, n);
    memcpy(datagram + n, text, len);
    // A log service that does not keep up loses the line rather than stall the thread that
    // logs it.
    ssize_t sent;
    do
    {
        sent = sendto(fd, datagram, n + len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&address),
                      sizeof(address));
    } while (sent < 0 && errno == EINTR);
}
} // namespace

void ble_logSetSyslog(bool on)
{
    syslogOn.store(on);
}

unsigned long ble_logCount()
{
    return messagesLogged;
}

void ble_log(const char *fmt, ...)
{
    ++messagesLogged;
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
    if (syslogOn.load())
    {
        sendToSyslog(line, len);
    }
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
