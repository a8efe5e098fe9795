#include "platform/log.h"

#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/timescale.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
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
// The lines that wait for the log service. Its socket queues only a few datagrams (10 by
// default), and a start-up logs thousands of lines in a burst; here they wait instead of being
// lost. 128 KiB holds some 600 lines of an ordinary length and 60 of the longest, and is all
// the memory the system log ever takes.
constexpr size_t kSyslogQueueBytes = 128 * 1024;
// How long an exiting process waits for its last lines to reach the log service.
constexpr long kSyslogExitFlushMs = 2000;
constexpr size_t kSenderStackSize = 256 * 1024;

std::atomic<bool> syslogOn{false};
thread_local std::vector<std::string> *capturedLines = nullptr;

// Each queued line: its length, the time it was logged, then its text.
struct QueuedHeader
{
    uint16_t len;
    int64_t when;
};
static_assert(kLogBufferSize <= UINT16_MAX, "a queued line's length must fit its field");

// The one thread that waits on the log service's socket. Logging threads only copy their line
// into the queue under a short lock; when the queue is full the line is counted and left out,
// and once the queue has drained one line says how many the system log missed. The console
// has every line either way.
class SyslogSender
{
public:
    SyslogSender() : ring_(new char[kSyslogQueueBytes]) {}

    // False if the sender thread could not be started.
    bool start()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_)
        {
            return true;
        }
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
        {
            return false;
        }
        pthread_attr_setstacksize(&attr, kSenderStackSize);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // The process's signals are for the threads that act on them, never for this one.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t thread;
        started_ = pthread_create(&thread, &attr, &SyslogSender::body, this) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
        return started_;
    }

    void push(const char *text, size_t len, time_t when)
    {
        QueuedHeader header{static_cast<uint16_t>(len), static_cast<int64_t>(when)};
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || kSyslogQueueBytes - used_ < sizeof header + len)
        {
            ++dropped_;
            return;
        }
        size_t tail = (head_ + used_) % kSyslogQueueBytes;
        put(tail, &header, sizeof header);
        put((tail + sizeof header) % kSyslogQueueBytes, text, len);
        used_ += sizeof header + len;
        ready_.notify_one();
    }

    // Waits at most ms (scaled) until every queued line has been handed to the log service.
    bool flush(long ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ble_scaledMs(ms));
        std::unique_lock<std::mutex> lock(mutex_);
        return idle_.wait_until(lock, deadline, [this] { return !started_ || (used_ == 0 && !busy_); });
    }

private:
    static void *body(void *self)
    {
        static_cast<SyslogSender *>(self)->sendQueuedLines();
        return nullptr;
    }

    void sendQueuedLines()
    {
        char text[kLogBufferSize];
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;)
        {
            if (used_ == 0)
            {
                if (dropped_ != 0)
                {
                    unsigned long lost = dropped_;
                    dropped_ = 0;
                    lock.unlock();
                    BLE_LOG("%lu lines did not reach the system log: its service did not keep up", lost);
                    lock.lock();
                    continue;
                }
                busy_ = false;
                idle_.notify_all();
                ready_.wait(lock, [this] { return used_ != 0; });
                continue;
            }
            busy_ = true;
            QueuedHeader header;
            take(&header, sizeof header);
            take(text, header.len);
            lock.unlock();
            sendToSyslog(text, header.len, static_cast<time_t>(header.when));
            lock.lock();
        }
    }

    void put(size_t at, const void *from, size_t len)
    {
        size_t first = std::min(len, kSyslogQueueBytes - at);
        memcpy(ring_ + at, from, first);
        memcpy(ring_, static_cast<const char *>(from) + first, len - first);
    }

    void take(void *to, size_t len)
    {
        size_t first = std::min(len, kSyslogQueueBytes - head_);
        memcpy(to, ring_ + head_, first);
        memcpy(static_cast<char *>(to) + first, ring_, len - first);
        head_ = (head_ + len) % kSyslogQueueBytes;
        used_ -= len;
    }

    // syslog(3) itself always talks to the machine's own /dev/log; ours honours the sandbox
    // root. The socket is unconnected: each datagram names the log service, so one that
    // restarts is found again with no state kept here. A service that is not there loses the
    // line; a busy one makes this thread wait, and only this one.
    static void sendToSyslog(const char *text, size_t len, time_t when)
    {
        static const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        static const std::string *const path = new std::string(ble_platformPath(kSyslogSocketPath));
        struct sockaddr_un address;
        if (fd < 0 || !ble_unixAddress(*path, &address))
        {
            return;
        }

        char datagram[kSyslogHeaderSize + kLogBufferSize];
        struct tm local;
        localtime_r(&when, &local);
        size_t n = static_cast<size_t>(snprintf(datagram, kSyslogHeaderSize, "<%d>", kSyslogPriority));
        n += strftime(datagram + n, kSyslogHeaderSize - n, "%b %e %H:%M:%S ", &local);
        int tail = snprintf(datagram + n, kSyslogHeaderSize - n, "%s[%d]: ", kSyslogIdentity, static_cast<int>(getpid()));
        if (tail < 0 || n + static_cast<size_t>(tail) >= kSyslogHeaderSize)
        {
            return;
        }
        n += static_cast<size_t>(tail);
        memcpy(datagram + n, text, len);
        ssize_t sent;
        do
        {
            sent = sendto(fd, datagram, n + len, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&address),
                          sizeof(address));
        } while (sent < 0 && errno == EINTR);
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    char *const ring_;
    size_t head_ = 0;
    size_t used_ = 0;
    bool busy_ = false;
    bool started_ = false;
    unsigned long dropped_ = 0;
};

// Never destroyed: threads log, and the sender sends, while exit() runs the static destructors.
SyslogSender &syslogSender()
{
    static SyslogSender *const sender = new SyslogSender;
    return *sender;
}

void flushSyslogAtExit() { ble_logFlush(); }
} // namespace

void ble_logSetSyslog(bool on)
{
    static std::once_flag atExit;
    if (on)
    {
        if (!syslogSender().start())
        {
            return;
        }
        std::call_once(atExit, [] { atexit(flushSyslogAtExit); });
    }
    syslogOn.store(on);
}

void ble_logFlush()
{
    (void)syslogSender().flush(kSyslogExitFlushMs);
}

namespace
{
// How often a kept console is checked against the file its path names now.
constexpr long kConsoleCheckMs = 1000;

// The console, kept open: a line costs one write. A write that fails (a terminal that hung
// up, a pipe whose reader left) closes it and the line is tried once more on a fresh open. A
// console that was removed or replaced under its path writes on without an error, so at most
// once a second the path is looked at again, and a different file (or none: it is created
// again) is opened in its place. While the console cannot be opened, each line tries again.
class Console
{
public:
    void write(const char *line, size_t len)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_.valid() && replaced())
        {
            fd_.reset();
        }
        if (!fd_.valid() && !open())
        {
            return;
        }
        if (writeWhole(line, len))
        {
            return;
        }
        fd_.reset();
        if (open())
        {
            (void)writeWhole(line, len);
        }
    }

private:
    bool open()
    {
        // Non-blocking only for the open: a pipe without a reader must not hold the logging
        // thread.
        fd_.reset(ble_openCloexec(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK, 0644));
        struct stat st;
        if (!fd_.valid() || fstat(fd_.get(), &st) != 0)
        {
            fd_.reset();
            return false;
        }
        int flags = fcntl(fd_.get(), F_GETFL);
        if (flags >= 0)
        {
            (void)fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
        }
        device_ = st.st_dev;
        inode_ = st.st_ino;
        nextCheck_ = now() + kConsoleCheckMs;
        return true;
    }

    // Once a second: does the path still name the file that is open?
    bool replaced()
    {
        const long at = now();
        if (at < nextCheck_)
        {
            return false;
        }
        nextCheck_ = at + kConsoleCheckMs;
        struct stat st;
        return stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_;
    }

    // The console is a file, a terminal or a pipe (open(2) gives no sockets): plain writes, one
    // for a whole line unless the device takes less.
    bool writeWhole(const char *line, size_t len)
    {
        while (len > 0)
        {
            ssize_t w = ::write(fd_.get(), line, len);
            if (w < 0 && errno == EINTR)
            {
                continue;
            }
            if (w <= 0)
            {
                return false;
            }
            line += w;
            len -= static_cast<size_t>(w);
        }
        return true;
    }

    // A coarse clock in milliseconds: read without a system call.
    static long now()
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    const std::string path_ = ble_platformPath(kConsolePath);
    std::mutex mutex_; // one line at a time, in the order they were logged
    Fd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    long nextCheck_ = 0;
};

// Never destroyed: threads log while exit() runs the static destructors.
Console &console()
{
    static Console *const instance = new Console;
    return *instance;
}

// One escaped line (room for 3 more bytes behind it) to the system log and the console.
void writeLine(char *line, size_t len)
{
    if (syslogOn.load())
    {
        syslogSender().push(line, len, time(nullptr));
    }
    memcpy(line + len, " \r\n", 3);
    console().write(line, len + 3);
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
    if (capturedLines != nullptr)
    {
        capturedLines->emplace_back(line, len);
    }
    writeLine(line, len);
}

void ble_logCaptureInto(std::vector<std::string> *lines)
{
    capturedLines = lines;
}

void ble_logReplay(const std::vector<std::string> &lines)
{
    // The console gets the lines together, in as few writes as the buffer allows: the same
    // bytes in the same order as line by line, at a fraction of the system calls.
    char batch[2 * (kLogBufferSize + 3)];
    size_t used = 0;
    for (const std::string &text : lines)
    {
        size_t len = text.size() < kLogBufferSize ? text.size() : kLogBufferSize - 1;
        if (capturedLines != nullptr)
        {
            capturedLines->emplace_back(text.data(), len);
        }
        if (syslogOn.load())
        {
            syslogSender().push(text.data(), len, time(nullptr));
        }
        if (used + len + 3 > sizeof batch)
        {
            console().write(batch, used);
            used = 0;
        }
        memcpy(batch + used, text.data(), len);
        memcpy(batch + used + len, " \r\n", 3);
        used += len + 3;
    }
    if (used != 0)
    {
        console().write(batch, used);
    }
}

std::string ble_logEscaped(std::string_view text)
{
    std::string out(4 * text.size(), '\0');
    out.resize(escapeControls(text.data(), text.size(), out.data(), out.size()));
    return out;
}
