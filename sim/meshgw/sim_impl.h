// Inside the simulator: the state behind the mutex and the steps that work on it. Private to
// sim/meshgw.
#pragma once

#include "meshgw_sim.h"
#include "platform/fd.h"
#include "platform/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace meshgwsim
{

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Little-endian fields, as every multi-byte field on the gateway link.
inline uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}
void incrementSequence(uint8_t seq[3]);

// Frame layout on the link: length (2), sequence (3), class and body, integrity code (4).
inline constexpr size_t kFrameHeader = 5;
inline constexpr size_t kCodeSize = 4;
inline constexpr size_t kMaxFrameLength = 509;
inline constexpr size_t kMinFrameLength = 3 + 1 + kCodeSize;

inline constexpr uint8_t kClassCore = 0;
inline constexpr uint8_t kClassRegistration = 10;
inline constexpr uint8_t kClassModel = 11;
inline constexpr uint8_t kClassModelStatus = 12;

inline constexpr uint16_t kStatusSuccess = 0;
inline constexpr uint16_t kStatusInvalidNetwork = 6;
inline constexpr uint16_t kStatusInvalidParams = 11;
inline constexpr uint16_t kStatusTimeout = 0x200;
inline constexpr uint16_t kStatusFailure = 0xFFFF;

// A device file or state file record <-> Device.
JsonPtr deviceToJson(const Device &d);
bool deviceFromJson(json_object *obj, Device *d, std::string *error);
// Applies the members present in obj to d (control "set_device").
bool deviceUpdateFromJson(json_object *obj, Device *d, std::string *error);
std::string hexText(const uint8_t *bytes, size_t n);
bool hexBytes(const std::string &text, uint8_t *out, size_t n);

struct Network
{
    bool present = false;
    uint8_t id = 0;
    std::string passPhrase;
    uint16_t localDeviceId = kGatewayAddress;
};

struct Handshake
{
    uint8_t keyPair[72] = {};
    uint8_t random[16] = {};
    uint8_t daemonPublic[48] = {};
    uint8_t daemonChallenge[8] = {};
    uint8_t secret[24] = {};
    bool started = false;   // auth start accepted
    bool confirmed = false; // daemon challenge received
    bool keysReady = false; // encrypt start accepted
};

struct Connection
{
    Fd fd;
    Bytes rx; // bytes read, not yet a whole frame
    uint8_t txSeq[3] = {};
    uint8_t rxSeq[3] = {};
    bool rxEncrypted = false;
    bool txEncrypted = false;
    uint8_t daemonKey[16] = {};
    uint8_t daemonIv[10] = {};
    uint8_t gatewayKey[16] = {};
    uint8_t gatewayIv[10] = {};
    Handshake hs;
    bool inquiry = false;
};

struct ControlClient
{
    Fd fd;
    std::string rx;
};

struct MeshGwSim::Impl
{
    explicit Impl(Config c);

    Config config;
    uint8_t appConstant[8] = {};
    uint8_t challengeConstant[32] = {};
    HandshakeValues fixedHandshake;

    mutable std::mutex mu;
    std::vector<Device> deviceList;
    Network net;
    Counters counts;
    std::vector<Fault> faults;
    std::map<uint16_t, uint32_t> meshSeq; // per source device
    uint64_t connectionGeneration = 0;    // timers of a closed connection do not fire

    Fd listener;
    Fd controlListener;
    Fd wakeRead;
    Fd wakeWrite;
    Connection conn;
    std::vector<ControlClient> controlClients;
    std::multimap<Clock::time_point, std::function<void()>> timers;
    bool running = false;
    bool stopping = false;
    std::thread loop;

    // sim.cpp: the event thread, the link and the timers.
    void run();
    void wake();
    void acceptDaemon();
    void readDaemon();
    void dropConnection();
    void processFrame(uint8_t *frame, size_t n);
    void sendBody(const Bytes &body);
    void sendCore(uint16_t id, uint16_t status, const Bytes &payload);
    void schedule(long scaledMs, std::function<void()> action);
    long deviceDelay(long ms) const;
    void saveState();
    bool loadFiles(std::string *error);
    Device *findByAddress(uint16_t address);
    Device *findByUuid(const std::string &uuid);
    // Answer faults (those without a primitive) for a device address (0 any).
    bool takeFault(FaultKind kind, uint16_t address, Fault *out);
    bool takeCoreFault(FaultKind kind, uint16_t id, bool anyPrimitive, Fault *out);

    // core.cpp: core primitives, one handler each looked up by the request id, and the handshake.
    void handleCore(uint16_t id, const uint8_t *payload, size_t n);
    void handleSetPassPhrase(const uint8_t *p, size_t n);
    void handleNetworkIdList(const uint8_t *p, size_t n);
    void handleStartInquiry(const uint8_t *p, size_t n);
    void handleStopInquiry(const uint8_t *p, size_t n);
    void handleAssociation(const uint8_t *p, size_t n);
    // The unassociated device in range whose hash starts with hash4, or nullptr.
    Device *associationTarget(const uint8_t hash4[4]);
    // The device answers after its latency, unless it left range or the address was taken meanwhile.
    void scheduleAssociation(const Device &target, uint16_t address, uint8_t network);
    void handleResetSignature(const uint8_t *p, size_t n);
    void handleBlacklist(const uint8_t *p, size_t n);
    void handleAuthStart(const uint8_t *p, size_t n);
    void handleAuthConfirm(const uint8_t *p, size_t n);
    void handleAuthEncryptStart(const uint8_t *p, size_t n);
    void handleAuthVerify(const uint8_t *p, size_t n);
    void sendInquiryIndications(const Device &d);
    // A device that comes into range during an inquiry is heard then, as a real one would be.
    void noticeDevice(const Device &d, bool heardBefore);

    // models.cpp: model requests and device answers.
    void handleModel(const uint8_t *body, size_t n);
    Bytes answerFor(const Device &d, uint16_t requestId, uint8_t tid, bool wrongState);
    Bytes modelMessage(const Device &d, uint16_t id, const Bytes &fields);
    void sendReport(const Device &d, ReportKind kind);

    // control.cpp: one command of the control socket each, looked up by its "cmd".
    std::string controlLocked(const std::string &request);
    Device *selectedDevice(json_object *req);
    std::string cmdPing(json_object *req);
    std::string cmdStatus(json_object *req);
    std::string cmdDevices(json_object *req);
    std::string cmdDevice(json_object *req);
    std::string cmdAddDevice(json_object *req);
    std::string cmdSetDevice(json_object *req);
    std::string cmdRemoveDevice(json_object *req);
    std::string cmdReport(json_object *req);
    std::string cmdCounters(json_object *req);
    std::string cmdResetCounters(json_object *req);
    std::string cmdClose(json_object *req);
    std::string cmdClearFaults(json_object *req);
    std::string cmdFault(json_object *req);
    std::string cmdFaults(json_object *req);
    void serviceControl(ControlClient &client);
};

} // namespace meshgwsim
