// The local message bus: call an object's method with a JSON message and take its answer, or
// serve objects of our own. Two backends behind this one surface, picked by the build: libubus
// when it is found, else the host bus (one UNIX stream connection per call to
// $ROOT/var/run/ubus.sock, one JSON line each way).
#pragma once

#include "platform/json.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Call outcomes, numbered as ubus numbers them so that a status reads the same on either backend.
inline constexpr int kBusOk = 0;
inline constexpr int kBusInvalidCommand = 1;
inline constexpr int kBusInvalidArgument = 2; // a request line that is not a well-formed call
inline constexpr int kBusMethodNotFound = 3;
inline constexpr int kBusNotFound = 4; // no such object
inline constexpr int kBusNoData = 5;
inline constexpr int kBusPermissionDenied = 6;
inline constexpr int kBusTimeout = 7;
inline constexpr int kBusNotSupported = 8;
inline constexpr int kBusUnknownError = 9;      // an answer that is not a well-formed answer
inline constexpr int kBusConnectionFailed = 10; // no bus, or the peer went away without answering

// The longest line either side of the host bus reads. Two or three satellites' full payloads
// fit with room to spare; anything longer is refused rather than buffered without end.
inline constexpr size_t kBusMaxLine = 4u << 20;

// ubus's text for a status ("Success", "Not found", "Request timed out", ...).
const char *ble_busStatusText(int status);
// "libubus" or "host", for traces and tests.
const char *ble_busBackendName();

// ---- client side

class BusConnection;
struct BusConnectionDeleter
{
    void operator()(BusConnection *conn) const;
};
using BusConnectionPtr = std::unique_ptr<BusConnection, BusConnectionDeleter>;

// Receives the answer's data as JSON text, or null for an answer that carries no data. Runs on
// the calling thread inside ble_busInvoke, at most once per call.
using BusAnswerFn = void (*)(void *ctx, const char *json);

// Connects to the bus at the platform's socket. Null when nobody serves it (or the server is
// neither root nor our own user).
BusConnectionPtr ble_busConnect();
// The same for the bus at socketPath, as it stands (not moved under the sandbox root): for a
// tool or test that drives another root's bus.
BusConnectionPtr ble_busConnectTo(const std::string &socketPath);
// The host bus has no broker: "sync" is served at ubus.sock and every other object at a socket
// of its own, $ROOT/var/run/ubus/<object>.sock. This is that socket's platform path (with
// libubus, where every object is on the one ubusd, the ubusd socket).
std::string ble_busObjectSocketPath(const std::string &object);
// Connects to the bus where object is served (ble_busConnect for "sync" and on libubus).
BusConnectionPtr ble_busConnectForObject(const std::string &object);

// Calls object.method with message (a JSON object, or null for none) and waits at most
// timeoutMs for the answer; the caller scales its fixed waits before passing them. onAnswer
// (may be null) sees the answer's data. Returns the bus status: kBusOk, kBusNotFound,
// kBusMethodNotFound, the server's own status, kBusTimeout, kBusConnectionFailed for a peer
// that closed without answering, kBusUnknownError for an answer that does not parse.
int ble_busInvoke(BusConnection *conn, const char *object, const char *method, json_object *message,
                  BusAnswerFn onAnswer, void *ctx, long timeoutMs);

// ---- server side

// Serves one call: data is the call's message (an empty object when it carried none). The
// handler may set *answer (left null: an answer without data) and returns the call's status.
using BusMethodHandler = std::function<int(json_object *data, JsonPtr *answer)>;

struct BusMethod
{
    std::string name;
    BusMethodHandler handler;
};

// open() when another process listens at the socket it would serve (left alone).
inline constexpr int kBusOpenInUse = -2;

// Told false when a kept-up server lost its bus and true when it serves again.
using BusServingFn = std::function<void(bool serving)>;

// Serves registered objects, one call at a time, on the thread that drives it: either run()
// until stop(), or poll fd() in a loop of one's own and call serveOne() when it is readable.
class BusServer
{
public:
    BusServer();
    ~BusServer();
    BusServer(const BusServer &) = delete;
    BusServer &operator=(const BusServer &) = delete;

    // Before open().
    void addObject(const std::string &object, std::vector<BusMethod> methods);
    // Before run(): a bus that goes away (ubusd ends, the host bus's socket file is removed or
    // replaced) or was not there at open() does not end run(); it connects and registers again,
    // first after 1 s, then after waits doubling up to 10 s (all scaled), and tells notice
    // (may be empty) once when the bus is lost and once when it serves again.
    void keepServing(BusServingFn notice);
    // Starts serving at the platform's socket (a stale socket file there is replaced). 0,
    // kBusOpenInUse when another process serves that socket file, or -1.
    int open();
    // The same, except that on the host bus the server listens at the socket of its first
    // object (ble_busObjectSocketPath), so that it serves beside the "sync" object.
    int openForObjects();
    // Readable when a call may be waiting; -1 before open().
    int fd() const;
    // Answers one waiting call, if there is one; returns at once otherwise. A caller that stays
    // silent is given up after a bounded wait.
    void serveOne();
    // Serves until stop(). 0, or -1 when not open or the bus went away (unless kept serving).
    int run();
    // Makes run() return; safe from any thread and from a signal handler.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
