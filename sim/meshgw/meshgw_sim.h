// meshgw-sim: the gateway service and a small virtual mesh behind it, as the daemon sees them
// over the gateway socket. It answers core primitives, runs the responder side of the session
// handshake, routes model requests to virtual devices and lets tests and the demo steer it
// through a control socket (or the same operations as direct calls).
//
// Threads: start() runs one event thread that owns both sockets and the timers. Every public
// call may come from any thread; all state sits behind one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace meshgwsim
{

inline constexpr uint16_t kGatewayAddress = 0x8001;
inline constexpr uint16_t kNoAddress = 0xFFFF;

struct DeviceState
{
    bool on = false;
    uint8_t level = 255;
    uint8_t red = 255;
    uint8_t green = 255;
    uint8_t blue = 255;
    uint16_t ct = 4000;
};

struct Device
{
    std::string uuid;                              // 32 lower-case hex digits, as the daemon's configuration holds it
    std::string name = "Light";                    // the first 9 characters go out in the appearance indication
    uint64_t models = (1ull << 19) | (1ull << 20); // bit n = mesh model number n
    DeviceState state;
    long latencyMs = 0; // before BLEMESHD_TIME_SCALE
    bool inRange = true;
    bool associated = false;
    uint16_t address = kNoAddress; // mesh device id while associated
    uint8_t network = 0;
    uint8_t appearanceOrg = 0;
    uint16_t appearanceValue = 0;
    bool appears = true; // false: an inquiry hears only its UUID, no appearance (no name)
    bool meta = false; // answers carry TTL and RSSI
    uint8_t ttl = 5;
    int8_t rssi = -60;
};

// What the simulator received, over all connections since start or the last reset.
struct Counters
{
    uint64_t connections = 0;
    uint64_t framesReceived = 0; // every length-delimited frame read
    uint64_t framesSent = 0;
    uint64_t sequenceErrors = 0;                // frames whose sequence number was not the expected one
    uint64_t integrityErrors = 0;               // frames that did not decrypt, or plain frames with a non-zero code
    uint64_t badFrames = 0;                     // length out of range, or a body too short for its class
    uint64_t handshakes = 0;                    // verify requests answered
    uint64_t authFailures = 0;                  // wrong application constant or daemon challenge
    std::map<uint16_t, uint64_t> primitives;    // class-0 request id -> count
    std::map<uint16_t, uint64_t> modelMessages; // class-11 message id -> count
    std::vector<uint16_t> registrations;        // class-10 model numbers, in arrival order
};

enum class FaultKind
{
    LoseAnswer,       // "lose": the next answers of a device are not sent
    LateAnswer,       // "late": they come delayMs later
    OtherFirst,       // "other_first": another device's answer of the same kind comes first
    WrongState,       // "wrong_state": the answer reports a state the device does not have
    SequenceGap,      // "sequence_gap": the next frame sent skips one sequence number
    CloseConnection,  // "close": the daemon connection is closed at once
    WrongChallenge,   // "wrong_challenge": the gateway challenge in MESH_AUTH_CFM_IND is wrong
    WrongStatus,      // "wrong_status": the next indication (of primitive, 0 any) carries status
    BadIntegrityCode, // "bad_code": the next frame sent has a corrupted integrity code
    TamperedBody,     // "tamper": the next frame sent has one body byte flipped
    RefuseAssoc,      // "refuse_assoc": the next association request is refused (status 11)
    StallAssoc,       // "stall_assoc": the next association is accepted and never completes
};

struct Fault
{
    FaultKind kind = FaultKind::LoseAnswer;
    int count = 1;          // how many times it fires
    uint16_t address = 0;   // answer faults: only answers of this device (0 any)
    long delayMs = 0;       // LateAnswer, before scaling
    uint16_t from = 0;      // OtherFirst: the device that answers first (0: any other one)
    uint16_t primitive = 0; // WrongStatus: confirmation id (0 any); LoseAnswer, LateAnswer: this
                            // confirmation id instead of a device's answer
    uint16_t status = 11;   // WrongStatus
};

// The responder's handshake inputs; empty members are drawn fresh for every handshake.
struct HandshakeValues
{
    std::vector<uint8_t> keyPair;     // 72: private scalar, then public X||Y
    std::vector<uint8_t> random;      // 16
    std::vector<uint8_t> diversifier; // 8
    std::vector<uint8_t> initVector;  // 10
};

struct SessionInfo
{
    bool connected = false;
    bool encrypted = false;
    uint8_t daemonKey[16] = {};  // decrypts what the daemon sends
    uint8_t gatewayKey[16] = {}; // encrypts what the simulator sends
    uint8_t rxSequence[3] = {};  // next expected from the daemon
    uint8_t txSequence[3] = {};  // next sent
};

struct Config
{
    std::string root;        // sandbox root; the defaults below live under it
    std::string socketPath;  // default $ROOT/meshgw/GwSbSock
    std::string devicesFile; // default $ROOT/etc/meshgw-sim/devices (missing file: no devices)
    std::string stateFile;   // default $ROOT/var/lib/meshgw-sim/state
    std::string controlPath; // default $ROOT/var/run/meshgw-sim.sock
    bool controlSocket = true;
    // Handshake constants as hex; empty: $ROOT/etc/config/ble_network, then the defaults.
    std::string appConstantHex;
    std::string challengeConstantHex;
};

enum class ReportKind
{
    Power, // POWER_STATE
    Light, // LIGHT_STATE
    Info,  // CONFIG_INFO with the model bits
};

class MeshGwSim
{
public:
    explicit MeshGwSim(Config config);
    ~MeshGwSim(); // stops
    MeshGwSim(const MeshGwSim &) = delete;
    MeshGwSim &operator=(const MeshGwSim &) = delete;

    // Loads the files, binds the sockets and starts the event thread. 0, or -1 with *error set.
    int start(std::string *error = nullptr);
    // Closes everything; the state file already holds the last network state.
    void stop();

    const std::string &socketPath() const;
    const std::string &controlPath() const;

    // One control request line (JSON) and its answer line, exactly as on the control socket.
    std::string control(const std::string &request);

    // The same operations as direct calls. A device is named by its mesh address when
    // associated, or by its UUID.
    std::vector<Device> devices() const;
    bool device(uint16_t address, Device *out) const;
    void putDevice(const Device &device); // adds, or replaces the one with its UUID
    bool setInRange(uint16_t address, bool inRange);
    bool setInRange(const std::string &uuid, bool inRange); // also for devices outside the network
    bool setState(uint16_t address, const DeviceState &state);
    // The device sends its state on its own; false without a daemon connection.
    bool report(uint16_t address, ReportKind kind);
    void injectFault(const Fault &fault);
    void clearFaults();
    void closeConnection();
    Counters counters() const;
    void resetCounters();
    SessionInfo session() const;
    // The network set by a pass phrase: true with its id, false when none.
    bool network(uint8_t *id, std::string *passPhrase = nullptr) const;
    void setHandshakeValues(const HandshakeValues &values);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The 8-byte device hash of a UUID text as the association and reset requests carry it.
bool deviceHash(const std::string &uuidText, uint8_t hash[8]);
// Fault kinds by their control names ("lose", "late", ...).
bool faultKindFromName(const std::string &name, FaultKind *kind);
const char *faultKindName(FaultKind kind);

} // namespace meshgwsim
