// The daemon's one log sink: the console device, one whole line per message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// printf-style. The text is formatted into 2048 bytes (cut to 2047 characters) and written
// with " \r\n" behind it by a single write to the console; a console that cannot be opened
// or written is ignored. Control characters in the text (CR, LF, tab, the others below 0x20
// and DEL) are written as \r, \n, \t or \xHH, so outside text cannot start a line of its
// own; only control characters that end the format itself are written as they are. The
// escaped text is bounded to 2047 characters as well.
void ble_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Outside text with its control characters escaped as ble_log writes them (no bound), for a
// tool that shows such text on a terminal.
std::string ble_logEscaped(std::string_view text);

// A step that would log the same lines again each time it ran over the same inputs may be
// skipped when the lines it logged are written again in its place. While lines is set, every
// message the calling thread logs is also kept there (its text as written, without " \r\n");
// nullptr stops it. ble_logReplay writes kept lines as ble_log wrote them.
void ble_logCaptureInto(std::vector<std::string> *lines);
void ble_logReplay(const std::vector<std::string> &lines);

// With this on, every console line also goes, unchanged and without its " \r\n" ending, to
// the system log as syslog(3) would send it: one datagram to the sandboxed "/dev/log",
// "<30>Mmm dd hh:mm:ss blemeshd[pid]: " and the text (facility daemon, severity info: the
// messages carry no weight of their own). No logging thread waits for the log service: the
// lines queue (128 KiB, a few hundred lines) for a sender thread of their own, the only one
// that waits on the socket. A full queue leaves lines out of the system log and counts them;
// once it has drained, one line says how many were missed. A log service that is missing
// loses the message. Off at process start; turned on, the sender starts and an exit waits a
// bounded time for the queue (ble_logFlush).
void ble_logSetSyslog(bool on);

// Waits, at most 2 s (scaled), until the queued system log lines have been sent: for a process
// that ends with _exit, or a test.
void ble_logFlush();

// Every message of the daemon carries the reporting function and line in the same prefix.
#define BLE_LOG(fmt, ...) ble_log("BLE[ERROR][%s:%d]: " fmt, __func__, __LINE__, ##__VA_ARGS__)
// For the few messages that must carry another function's name than the C++ one.
#define BLE_LOG_AS(func, fmt, ...) ble_log("BLE[ERROR][%s:%d]: " fmt, func, __LINE__, ##__VA_ARGS__)

constexpr size_t kLogBufferSize = 2048;
