// sync-sim: the installation's sync service. It serves "sync"/"request" for the main unit,
// delivers each forwarded request to every satellite online as an operation record at that
// unit's endpoint 10, gathers the replies at the unit's endpoint 6 and answers them as one
// document. It keeps the main unit's list of units online, and a control socket lets tests take
// satellites offline, slow them down and spoil the answers. Formats: sim/sync/README.md.
#pragma once

#include "platform/json.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace syncsim
{
struct Unit
{
    std::string name; // "sat1"
    std::string id;   // its key in mesh_dev_list
    std::string root; // its sandbox root (satellites only)
};

struct Config
{
    std::string root;       // the main unit's root (where the list of units is written)
    Unit main;
    std::vector<Unit> satellites;
    long replyTimeoutMs = 6000;        // per satellite, before the time scale
    std::string category = "light";    // the records' category
    std::string controlPath;           // default $ROOT/var/run/sync-sim.sock
    bool controlSocket = true;
};

// Reads the configuration file (JSON, see the README) into config; root stays as given. false
// with a reason when it does not parse or lacks a required member.
bool loadConfig(const std::string &path, Config *config, std::string *error);

// A socket file this process bound. remove() deletes it unless it is no longer the one we
// bound (a newer sync-sim replaced it meanwhile), so a stopped service leaves no stale socket.
class SocketFile
{
public:
    void remember(const std::string &path);
    void remove();

private:
    std::string path_;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

// The operation forwarded under an opcode (0xC410 "getlist" ... 0xC419 "assoc"); empty when
// the opcode has none.
std::string operationOf(int opcode);

struct Counters
{
    uint64_t requests = 0; // calls of sync/request
    uint64_t rejected = 0; // calls that were not a forward request (status 2)
    uint64_t answers = 0;  // documents answered
    std::map<std::string, uint64_t> forwarded;     // satellite -> records delivered
    std::map<std::string, uint64_t> replies;       // satellite -> replies taken in time
    std::map<std::string, uint64_t> late;          // satellite -> replies after their time-out
    std::map<std::string, uint64_t> registrations; // satellite -> registration records
};

class SyncSim
{
public:
    explicit SyncSim(Config config);
    ~SyncSim();
    SyncSim(const SyncSim &) = delete;
    SyncSim &operator=(const SyncSim &) = delete;

    // Opens the satellites' endpoint 6 and the control socket, writes the list of units and
    // starts the thread that serves them. 0, or -1 with a reason.
    int start(std::string *error);
    void stop();

    // One call of sync/request: data is the call's message. Returns the bus status (0, or 2
    // for a message that is not a forward request) and sets *answer to the document.
    int request(json_object *data, JsonPtr *answer);

    // One control request line and its answer line, exactly as on the control socket.
    std::string control(const std::string &line);
    const std::string &controlPath() const;

    Counters counters() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
} // namespace syncsim
