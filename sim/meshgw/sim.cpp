// The event thread: the gateway socket with its one daemon connection, the control socket,
// and the timers that carry device latencies. Everything runs under Impl::mu.
#include "sim_impl.h"

#include "platform/gwcrypto/gwcrypto.h"
#include "platform/timescale.h"
#include "platform/uci/uci_store.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace meshgwsim
{
namespace
{
// Fallbacks for loadFiles, used when neither the Config nor the UCI files give a value. Their 16
// and 64 hex digits fill the 8 and 32 byte arrays in Impl exactly.
constexpr const char *kDefaultAppConstant = "424c454d45534844";
constexpr const char *kDefaultChallengeConstant = "0088530693c281b7ae9b74580bce365939365cc8990b984d191904b5e94bff76";

// A file that is missing or cannot be opened reads as an empty string, which loadFiles takes as
// "no such file" rather than as an error.
std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates each directory above path, but not the last component: "/a/b/c" makes "/a" and "/a/b".
// The search starts at index 1 so that a leading slash does not yield an empty name. Results of
// mkdir are ignored because existing directories fail too; a real failure shows when the caller
// then binds or opens the file.
void makeParents(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    {
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// app_constant and challenge_constant of the first section of type ble, unless given.
void readUciConstants(const std::string &configDir, std::string *app, std::string *challenge)
{
    if (app->empty())
    {
        ble_uciLookupOption(configDir, "ble_network.@ble[0].app_constant", app);
    }
    if (challenge->empty())
    {
        ble_uciLookupOption(configDir, "ble_network.@ble[0].challenge_constant", challenge);
    }
}

// Returns a non-blocking listening descriptor that the caller must own, or -1 with *error set.
int listenUnix(const std::string &path, std::string *error)
{
    sockaddr_un addr;
    if (!ble_unixAddress(path, &addr))
    {
        *error = "socket path too long: " + path;
        return -1;
    }
    makeParents(path);
    struct stat st;
    // A socket file left by an earlier run would make bind fail, so it is removed first. Only a
    // socket is: lstat does not follow a symbolic link, and a regular file at this path stays and
    // turns into a bind error.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    {
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0)
    {
        *error = "bind " + path + ": " + strerror(errno);
        // The message is built before this call, since close may overwrite errno.
        close(fd);
        return -1;
    }
    return fd;
}
} // namespace

// Adds one to a 24-bit little-endian counter, carrying on only while a byte wraps to zero: FF 00
// 00 becomes 00 01 00, and FF FF FF returns to 00 00 00.
void incrementSequence(uint8_t seq[3])
{
    for (int i = 0; i < 3; ++i)
    {
        if (++seq[i] != 0)
        {
            return;
        }
    }
}

// Paths left empty get their default place below config.root; a path that is given is used as it
// stands, without the root in front.
MeshGwSim::Impl::Impl(Config c) : config(std::move(c))
{
    const std::string &r = config.root;
    if (config.socketPath.empty())
    {
        config.socketPath = r + "/meshgw/GwSbSock";
    }
    if (config.devicesFile.empty())
    {
        config.devicesFile = r + "/etc/meshgw-sim/devices";
    }
    if (config.stateFile.empty())
    {
        config.stateFile = r + "/var/lib/meshgw-sim/state";
    }
    if (config.controlPath.empty())
    {
        config.controlPath = r + "/var/run/meshgw-sim.sock";
    }
}

MeshGwSim::MeshGwSim(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// The thread must be joined before Impl goes away, as destroying a joinable std::thread ends the
// process. Without an earlier start this does nothing.
MeshGwSim::~MeshGwSim()
{
    stop();
}

// Takes no lock: the path is settled in the Impl constructor, before the event thread exists.
const std::string &MeshGwSim::socketPath() const
{
    return impl_->config.socketPath;
}
const std::string &MeshGwSim::controlPath() const
{
    return impl_->config.controlPath;
}

// Called by start() with mu held. For the two constants the Config wins over UCI, and UCI over the
// defaults. Bad constants or a bad device file make it fail; a missing device file just means no
// devices, and a state file that does not parse is passed over.
bool MeshGwSim::Impl::loadFiles(std::string *error)
{
    std::string app = config.appConstantHex;
    std::string challenge = config.challengeConstantHex;
    readUciConstants(config.root + "/etc/config", &app, &challenge);
    if (app.empty())
    {
        app = kDefaultAppConstant;
    }
    if (challenge.empty())
    {
        challenge = kDefaultChallengeConstant;
    }
    if (!hexBytes(app, appConstant, sizeof(appConstant)) ||
        !hexBytes(challenge, challengeConstant, sizeof(challengeConstant)))
    {
        *error = "app_constant needs 16 hex digits and challenge_constant 64";
        return false;
    }

    // A start after a stop loads everything again, so the old list has to go first or its records
    // would appear twice.
    deviceList.clear();
    std::string text = readText(config.devicesFile);
    if (!text.empty())
    {
        JsonPtr doc = ble_jsonParse(text);
        // The file may be a bare array or an object holding the array under "devices".
        json_object *arr = ble_jsonIsArray(doc.get()) ? doc.get() : ble_jsonMember(doc.get(), "devices");
        if (!ble_jsonIsArray(arr))
        {
            *error = config.devicesFile + ": not a JSON array of devices";
            return false;
        }
        for (size_t i = 0; i < ble_jsonLength(arr); ++i)
        {
            Device d;
            std::string why;
            // One bad record fails the whole load; the index in the message counts from 0.
            if (!deviceFromJson(ble_jsonAt(arr, i), &d, &why))
            {
                *error = config.devicesFile + ": device " + std::to_string(i) + ": " + why;
                return false;
            }
            deviceList.push_back(d);
        }
    }

    // The network state of an earlier run wins over the device file's starting values.
    JsonPtr state = ble_jsonParse(readText(config.stateFile));
    if (state)
    {
        json_object *n = ble_jsonMember(state.get(), "network");
        int id = 0;
        if (ble_jsonIsObject(n) && ble_jsonGetInt(n, "id", &id))
        {
            net.present = true;
            net.id = static_cast<uint8_t>(id);
            net.passPhrase = std::string(ble_jsonText(ble_jsonMember(n, "passphrase")));
            int local = kGatewayAddress;
            ble_jsonGetInt(n, "local_device_id", &local);
            net.localDeviceId = static_cast<uint16_t>(local);
        }
        json_object *arr = ble_jsonMember(state.get(), "devices");
        for (size_t i = 0; i < ble_jsonLength(arr); ++i)
        {
            Device d;
            std::string why;
            // Here a bad record is skipped, unlike in the device file, so damaged state does not
            // keep the simulator from starting.
            if (!deviceFromJson(ble_jsonAt(arr, i), &d, &why))
            {
                continue;
            }
            Device *known = findByUuid(d.uuid);
            // A device known only from the state file, for instance one added by putDevice in an
            // earlier run, is taken over whole.
            if (known == nullptr)
            {
                deviceList.push_back(d);
                continue;
            }
            // For a device in both files only what changes in use comes from the state; the rest,
            // such as inRange, keeps the device file's value.
            known->associated = d.associated;
            known->address = d.address;
            known->network = d.network;
            known->state = d.state;
        }
    }
    return true;
}

// Rewrites the complete state from net and deviceList; the caller holds mu. A failure is not
// returned to the caller, and the state in memory stays as it is.
void MeshGwSim::Impl::saveState()
{
    JsonPtr doc = ble_jsonNewObject();
    if (net.present)
    {
        JsonPtr n = ble_jsonNewObject();
        ble_jsonSetInt(n.get(), "id", net.id);
        ble_jsonSetText(n.get(), "passphrase", net.passPhrase);
        ble_jsonSetInt(n.get(), "local_device_id", net.localDeviceId);
        ble_jsonSet(doc.get(), "network", std::move(n));
    }
    JsonPtr arr = ble_jsonNewArray();
    for (const Device &d : deviceList)
    {
        ble_jsonAppend(arr.get(), deviceToJson(d));
    }
    ble_jsonSet(doc.get(), "devices", std::move(arr));
    std::string text = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PRETTY);
    text += "\n";
    makeParents(config.stateFile);
    // The text goes to a neighbouring file that is then renamed over the real one, so a reader
    // finds either the old state or the new one, not half of it. O_NOFOLLOW makes the open fail if
    // the temporary name is a symbolic link.
    std::string tmp = config.stateFile + ".tmp";
    int fd = ble_openCloexec(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0)
    {
        fprintf(stderr, "meshgw-sim: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
        return;
    }
    Fd owner(fd);
    // Rename only after a complete write; a short one leaves the previous state file in place.
    if (ble_writeAll(fd, text.data(), text.size()) == 0)
    {
        rename(tmp.c_str(), config.stateFile.c_str());
    }
}

// Returns 0 on success and also when already running, else -1 with the reason in *error, which may
// be null.
int MeshGwSim::start(std::string *error)
{
    std::string scratch;
    std::string &why = error != nullptr ? *error : scratch;
    Impl &s = *impl_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running)
    {
        return 0;
    }
    if (!s.loadFiles(&why))
    {
        return -1;
    }
    int pipeFds[2];
    // Both ends are non-blocking: wake() writes while mu is held and must not stall on a full
    // pipe, and the drain loop in run() relies on read failing once the pipe is empty.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        why = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    s.wakeRead.reset(pipeFds[0]);
    s.wakeWrite.reset(pipeFds[1]);
    s.listener.reset(listenUnix(s.config.socketPath, &why));
    if (!s.listener.valid())
    {
        return -1;
    }
    if (s.config.controlSocket)
    {
        s.controlListener.reset(listenUnix(s.config.controlPath, &why));
        if (!s.controlListener.valid())
        {
            // Closed here because stop() returns early while running is false.
            s.listener.reset();
            return -1;
        }
    }
    s.running = true;
    s.stopping = false;
    // run() first locks mu, so the new thread waits until start() returns and then finds both
    // flags set.
    s.loop = std::thread([&s] { s.run(); });
    return 0;
}

// Works in three steps: ask the thread to end, join it, then tear down what it used. Calling it
// when not running is harmless.
void MeshGwSim::stop()
{
    Impl &s = *impl_;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.running)
        {
            return;
        }
        s.stopping = true;
        s.wake();
    }
    // Joined without the lock, because run() has to take mu again after poll before it can see
    // stopping; holding it here would deadlock.
    s.loop.join();
    std::lock_guard<std::mutex> lock(s.mu);
    s.dropConnection();
    s.controlClients.clear();
    s.timers.clear();
    s.listener.reset();
    s.controlListener.reset();
    unlink(s.config.socketPath.c_str());
    if (s.config.controlSocket)
    {
        unlink(s.config.controlPath.c_str());
    }
    s.running = false;
}

// Makes poll in run() return, so that the loop looks again at stopping, the timers and the
// descriptors. A failed write can be ignored: a full pipe already holds a wake-up.
void MeshGwSim::Impl::wake()
{
    if (wakeWrite.valid())
    {
        char c = 1;
        ssize_t ignored = write(wakeWrite.get(), &c, 1);
        (void)ignored;
    }
}

// Body of the event thread. It holds mu for the whole loop except while it sleeps in poll, so
// handlers and timer actions run with the lock held and must not take it again.
void MeshGwSim::Impl::run()
{
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping)
    {
        // Due timers first; one may close the connection or schedule more.
        auto now = Clock::now();
        // The time is read once per pass, so an action that schedules a later timer does not keep
        // this loop going.
        while (!timers.empty() && timers.begin()->first <= now)
        {
            // The action is moved out and its entry erased before the call, because the action may
            // itself add to timers.
            std::function<void()> action = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            action();
        }
        int timeoutMs = -1;
        if (!timers.empty())
        {
            // The cast cuts off fractions, so one is added to sleep past the due time: with 2.7 ms
            // left poll gets 3. Without it the last fraction of a millisecond would be spent
            // spinning with a timeout of 0. With no timers the -1 waits for an event alone.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timers.begin()->first - now).count();
            timeoutMs = static_cast<int>(wait < 0 ? 0 : wait + 1);
        }
        std::vector<pollfd> fds;
        // The order is fixed, as the code below uses the indexes: 0 wake pipe, 1 gateway listener,
        // 2 daemon, 3 control listener, and control clients from 4 on.
        fds.push_back({wakeRead.get(), POLLIN, 0});
        fds.push_back({listener.get(), POLLIN, 0});
        fds.push_back({conn.fd.get(), POLLIN, 0});
        fds.push_back({controlListener.get(), POLLIN, 0});
        for (ControlClient &c : controlClients)
        {
            fds.push_back({c.fd.get(), POLLIN, 0});
        }
        // Public methods get their turn while the thread sleeps. They may close the connection or
        // change devices meanwhile, so descriptors are compared with current state before use.
        lock.unlock();
        int ready = poll(fds.data(), fds.size(), timeoutMs);
        lock.lock();
        // A timeout or an interrupted poll has nothing to read; the next pass runs the timers that
        // came due.
        if (ready <= 0 || stopping)
        {
            continue;
        }
        if (fds[0].revents != 0)
        {
            char drain[64];
            // Emptied completely, else poll would return at once on every pass.
            while (read(wakeRead.get(), drain, sizeof(drain)) > 0)
            {
            }
        }
        // The daemon's connection may have been closed while the lock was free. It is read before
        // the listener is served, so when it hangs up, a daemon waiting in the backlog can be
        // accepted in the same pass.
        if (fds[2].revents != 0 && conn.fd.valid() && conn.fd.get() == fds[2].fd)
        {
            readDaemon();
        }
        if (fds[1].revents != 0)
        {
            acceptDaemon();
        }
        if (fds[3].revents != 0 && controlListener.valid())
        {
            int fd = accept4(controlListener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0)
            {
                controlClients.push_back(ControlClient{Fd(fd), {}});
            }
        }
        // Control clients may have been added above; only the polled ones are looked at.
        size_t polled = fds.size() - 4;
        for (size_t i = 0; i < polled && i < controlClients.size(); ++i)
        {
            if (fds[4 + i].revents != 0 && controlClients[i].fd.get() == fds[4 + i].fd)
            {
                serviceControl(controlClients[i]);
            }
        }
        // Closed clients are removed only now, so that client i still matched fds[4 + i] in the
        // loop above. Going backwards keeps an erase from shifting entries not yet visited.
        for (size_t i = controlClients.size(); i-- > 0;)
        {
            if (!controlClients[i].fd.valid())
            {
                controlClients.erase(controlClients.begin() + static_cast<long>(i));
            }
        }
    }
}

void MeshGwSim::Impl::acceptDaemon()
{
    // One daemon at a time: a second one waits in the backlog until the first closes.
    if (conn.fd.valid())
    {
        return;
    }
    int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
    {
        return;
    }
    // A new daemon starts from nothing: both sequence counters at zero, no encryption, an empty
    // handshake and no inquiry.
    conn = Connection();
    conn.fd.reset(fd);
    ++connectionGeneration;
    ++counts.connections;
}

// Can be called from the event thread or, with mu held, from a public method. The new generation
// turns timers still pending for this connection into no-ops, and wake() makes the thread poll
// again without the closed descriptor. Keys and sequence counters stay until the next accept, so
// session() can still show them.
void MeshGwSim::Impl::dropConnection()
{
    conn.fd.reset();
    conn.rx.clear();
    conn.inquiry = false;
    ++connectionGeneration;
    wake();
}

// Does one read, then handles each whole frame collected in conn.rx. A partial frame stays there
// for the next call, and poll reports again if more than 4096 bytes were waiting.
void MeshGwSim::Impl::readDaemon()
{
    uint8_t buf[4096];
    ssize_t r = recv(conn.fd.get(), buf, sizeof(buf), 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK))
    {
        dropConnection();
        return;
    }
    if (r < 0)
    {
        return;
    }
    conn.rx.insert(conn.rx.end(), buf, buf + r);
    size_t pos = 0;
    // A handler may drop the connection, which empties conn.rx. Testing the descriptor first keeps
    // size() - pos from going below zero in that case.
    while (conn.fd.valid() && conn.rx.size() - pos >= 2)
    {
        size_t len = le16(&conn.rx[pos]);
        // The length field does not count its own two bytes: a length of 12 needs 14 bytes in the
        // buffer.
        if (conn.rx.size() - pos < 2 + len)
        {
            break;
        }
        ++counts.framesReceived;
        // A length outside 8 to 509 is counted and its bytes are skipped, so the next frame is
        // still found at the right place. The sequence counter does not move for it.
        if (len < kMinFrameLength || len > kMaxFrameLength)
        {
            ++counts.badFrames;
        }
        else
        {
            // A copy: an answer that fails to write drops the connection and its buffer.
            uint8_t frame[2 + kMaxFrameLength];
            memcpy(frame, &conn.rx[pos], len + 2);
            processFrame(frame, len + 2);
        }
        pos += 2 + len;
    }
    // After a drop the buffer is already empty and pos no longer fits it.
    if (conn.fd.valid())
    {
        conn.rx.erase(conn.rx.begin(), conn.rx.begin() + static_cast<long>(pos));
    }
}

// n covers the whole frame with its length field. readDaemon lets through only n of 10 or more, so
// bodyLen is at least 1 and body[0] exists. The checks go from sequence to integrity to class, and
// the body is decrypted in place.
void MeshGwSim::Impl::processFrame(uint8_t *frame, size_t n)
{
    // A gap is counted and the counter follows the daemon, so one slip does not cost every
    // later frame; the slipped frame itself is dropped.
    if (memcmp(frame + 2, conn.rxSeq, 3) != 0)
    {
        // With 5 expected and 7 received, 7 is dropped and 8 is expected next.
        ++counts.sequenceErrors;
        memcpy(conn.rxSeq, frame + 2, 3);
        incrementSequence(conn.rxSeq);
        return;
    }
    uint8_t seq[3];
    // Decryption needs this frame's own number, while the counter moves on even if the integrity
    // check then fails, as the daemon has used the number up.
    memcpy(seq, conn.rxSeq, 3);
    incrementSequence(conn.rxSeq);
    size_t bodyLen = n - kFrameHeader - kCodeSize;
    uint8_t *body = frame + kFrameHeader;
    if (conn.rxEncrypted)
    {
        Bytes plain(bodyLen + 1);
        if (gwDecryptData(body, bodyLen, conn.daemonKey, conn.daemonIv, seq, plain.data()) == 0)
        {
            ++counts.integrityErrors;
            return;
        }
        memcpy(body, plain.data(), bodyLen);
    }
    else
    {
        static const uint8_t zero[kCodeSize] = {};
        // Before encryption starts the integrity code must be four zero bytes.
        if (memcmp(body + bodyLen, zero, kCodeSize) != 0)
        {
            ++counts.integrityErrors;
            return;
        }
    }
    switch (body[0])
    {
    case kClassCore:
        // Class and id take three bytes; a body of exactly three is valid and has an empty
        // payload.
        if (bodyLen < 3)
        {
            ++counts.badFrames;
            return;
        }
        handleCore(le16(body + 1), body + 3, bodyLen - 3);
        break;
    case kClassRegistration:
        if (bodyLen < 3)
        {
            ++counts.badFrames;
            return;
        }
        // Registrations are only recorded for the counters; no answer goes out.
        counts.registrations.push_back(le16(body + 1));
        break;
    case kClassModel:
        handleModel(body, bodyLen);
        break;
    default:
        ++counts.badFrames;
        break;
    }
}

// Takes the first match in the order of injection and uses up one of its count. An address of 0 on
// either side matches any device. As the count is lowered before the test, both 0 and 1 give a
// single use.
bool MeshGwSim::Impl::takeFault(FaultKind kind, uint16_t address, Fault *out)
{
    for (size_t i = 0; i < faults.size(); ++i)
    {
        Fault &f = faults[i];
        if (f.kind != kind || f.primitive != 0 || (f.address != 0 && address != 0 && f.address != address))
        {
            continue;
        }
        if (out != nullptr)
        {
            *out = f;
        }
        if (--f.count <= 0)
        {
            faults.erase(faults.begin() + static_cast<long>(i));
        }
        return true;
    }
    return false;
}

// Puts header, sequence number and integrity code around a body and sends it. A body of 5 bytes
// gives a length of 12 and a frame of 14. Without a connection it returns before any fault is used
// up.
void MeshGwSim::Impl::sendBody(const Bytes &body)
{
    if (!conn.fd.valid())
    {
        return;
    }
    if (takeFault(FaultKind::SequenceGap, 0, nullptr))
    {
        // Skips one number before it is written into the frame, so the daemon sees a gap although
        // the frame is otherwise sound.
        incrementSequence(conn.txSeq);
    }
    size_t len = 3 + body.size() + kCodeSize;
    Bytes frame(2 + len, 0);
    frame[0] = static_cast<uint8_t>(len);
    frame[1] = static_cast<uint8_t>(len >> 8);
    memcpy(&frame[2], conn.txSeq, 3);
    memcpy(&frame[kFrameHeader], body.data(), body.size());
    // Encryption replaces the plain body copied above. Without it that copy goes out with the code
    // left at zero, as processFrame also expects of the daemon.
    if (conn.txEncrypted &&
        gwEncryptData(body.data(), body.size(), conn.gatewayKey, conn.gatewayIv, conn.txSeq, &frame[kFrameHeader]) == 0)
    {
        fprintf(stderr, "meshgw-sim: could not encrypt a frame\n");
        return;
    }
    // Advanced only once the frame is built, so a failed encryption leaves no gap.
    incrementSequence(conn.txSeq);
    if (takeFault(FaultKind::BadIntegrityCode, 0, nullptr))
    {
        // Damage is done after encryption, so the code no longer fits the frame; an XOR with a
        // nonzero value is sure to change the byte.
        frame[frame.size() - 1] ^= 0x5A;
    }
    if (takeFault(FaultKind::TamperedBody, 0, nullptr))
    {
        frame[kFrameHeader + body.size() - 1] ^= 0x01;
    }
    if (ble_writeAll(conn.fd.get(), frame.data(), frame.size()) != 0)
    {
        dropConnection();
        return;
    }
    ++counts.framesSent;
}

// Takes the first armed fault of a kind aimed at one confirmation id (primitive 0: any, when
// anyPrimitive).
bool MeshGwSim::Impl::takeCoreFault(FaultKind kind, uint16_t id, bool anyPrimitive, Fault *out)
{
    for (size_t i = 0; i < faults.size(); ++i)
    {
        Fault &f = faults[i];
        // Unlike takeFault this ignores the address. Without anyPrimitive a fault with primitive 0
        // is left for takeFault, which handles only those.
        if (f.kind == kind && (f.primitive == id || (anyPrimitive && f.primitive == 0)))
        {
            *out = f;
            if (--f.count <= 0)
            {
                faults.erase(faults.begin() + static_cast<long>(i));
            }
            return true;
        }
    }
    return false;
}

// Builds a core answer from class, id, status and payload, the first two numbers little-endian,
// and applies the faults aimed at it. A lost answer returns at once, leaving other faults armed; a
// wrong status is set before the delay, so one answer can be both wrong and late.
void MeshGwSim::Impl::sendCore(uint16_t id, uint16_t status, const Bytes &payload)
{
    Fault f;
    if (takeCoreFault(FaultKind::LoseAnswer, id, false, &f))
    {
        return;
    }
    if (takeCoreFault(FaultKind::WrongStatus, id, true, &f))
    {
        status = f.status;
    }
    Bytes body{kClassCore};
    put16(body, id);
    put16(body, status);
    body.insert(body.end(), payload.begin(), payload.end());
    if (takeCoreFault(FaultKind::LateAnswer, id, false, &f))
    {
        // The body is captured by value because it outlives this call. Sequence number and
        // encryption are applied when sendBody runs, so a late answer fits in behind frames sent
        // in between.
        schedule(deviceDelay(f.delayMs), [this, body] { sendBody(body); });
        return;
    }
    sendBody(body);
}

// Runs action after scaledMs, which is already scaled, provided the same connection is still open
// by then. With zero or less it runs before schedule returns, on the caller's thread. The caller
// holds mu in both cases.
void MeshGwSim::Impl::schedule(long scaledMs, std::function<void()> action)
{
    uint64_t generation = connectionGeneration;
    auto guarded = [this, generation, action = std::move(action)]
    {
        if (generation == connectionGeneration && conn.fd.valid())
        {
            action();
        }
    };
    if (scaledMs <= 0)
    {
        guarded();
        return;
    }
    timers.emplace(Clock::now() + std::chrono::milliseconds(scaledMs), std::move(guarded));
    // The thread may be asleep with a timeout computed before this timer existed.
    wake();
}

// Zero and negative latencies become 0, which makes schedule act at once.
long MeshGwSim::Impl::deviceDelay(long ms) const
{
    return ms > 0 ? ble_scaledMs(ms) : 0;
}

// An unassociated device is not found even if its address field matches. The pointer goes into
// deviceList and must not be kept past a change to that vector.
Device *MeshGwSim::Impl::findByAddress(uint16_t address)
{
    for (Device &d : deviceList)
    {
        if (d.associated && d.address == address)
        {
            return &d;
        }
    }
    return nullptr;
}

// Finds a device whether or not it is associated; the pointer has the same short life as that of
// findByAddress.
Device *MeshGwSim::Impl::findByUuid(const std::string &uuid)
{
    for (Device &d : deviceList)
    {
        if (d.uuid == uuid)
        {
            return &d;
        }
    }
    return nullptr;
}

// Direct calls -------------------------------------------------------------------------------

std::string MeshGwSim::control(const std::string &request)
{
    // The command runs on the calling thread. The mutex is not recursive, so code below
    // controlLocked must not call these public methods.
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->controlLocked(request);
}

std::vector<Device> MeshGwSim::devices() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->deviceList;
}

// With a null out this only tests whether the address is in use; on false, *out is left untouched.
bool MeshGwSim::device(uint16_t address, Device *out) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    Device *d = impl_->findByAddress(address);
    if (d != nullptr && out != nullptr)
    {
        *out = *d;
    }
    return d != nullptr;
}

void MeshGwSim::putDevice(const Device &device)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    Device *known = impl_->findByUuid(device.uuid);
    // Worked out before the record is overwritten: noticeDevice needs to know whether the device
    // could already be heard, that is, was in range and unassociated.
    bool heard = known != nullptr && known->inRange && !known->associated;
    if (known != nullptr)
    {
        *known = device;
    }
    else
    {
        impl_->deviceList.push_back(device);
    }
    impl_->saveState();
    impl_->noticeDevice(device, heard);
}

// The change is not saved here, but a device that becomes audible is passed to noticeDevice.
bool MeshGwSim::setInRange(const std::string &uuid, bool inRange)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    Device *d = impl_->findByUuid(uuid);
    if (d == nullptr)
    {
        return false;
    }
    bool heard = d->inRange && !d->associated;
    d->inRange = inRange;
    impl_->noticeDevice(*d, heard);
    return true;
}

bool MeshGwSim::setInRange(uint16_t address, bool inRange)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    Device *d = impl_->findByAddress(address);
    if (d == nullptr)
    {
        return false;
    }
    // No noticeDevice here: findByAddress yields only associated devices, which do not count as
    // heard in an inquiry.
    d->inRange = inRange;
    return true;
}

bool MeshGwSim::setState(uint16_t address, const DeviceState &state)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    Device *d = impl_->findByAddress(address);
    if (d == nullptr)
    {
        return false;
    }
    // Changes and saves the state without telling the daemon; report() sends a message.
    d->state = state;
    impl_->saveState();
    return true;
}

bool MeshGwSim::report(uint16_t address, ReportKind kind)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    Device *d = impl_->findByAddress(address);
    // False means an unknown address or no connected daemon.
    if (d == nullptr || !impl_->conn.fd.valid())
    {
        return false;
    }
    impl_->sendReport(*d, kind);
    return true;
}

void MeshGwSim::injectFault(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Closing takes effect at once and is not queued. Other faults wait in the list until a
    // matching answer takes them.
    if (fault.kind == FaultKind::CloseConnection)
    {
        impl_->dropConnection();
        return;
    }
    impl_->faults.push_back(fault);
}

void MeshGwSim::clearFaults()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.clear();
}

void MeshGwSim::closeConnection()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->dropConnection();
}

Counters MeshGwSim::counters() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->counts;
}

void MeshGwSim::resetCounters()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // This also empties the list of registrations, which is part of the counters.
    impl_->counts = Counters();
}

SessionInfo MeshGwSim::session() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Connection &c = impl_->conn;
    SessionInfo info;
    info.connected = c.fd.valid();
    // True only once both directions are encrypted; each has its own flag.
    info.encrypted = c.rxEncrypted && c.txEncrypted;
    memcpy(info.daemonKey, c.daemonKey, sizeof(info.daemonKey));
    memcpy(info.gatewayKey, c.gatewayKey, sizeof(info.gatewayKey));
    memcpy(info.rxSequence, c.rxSeq, 3);
    memcpy(info.txSequence, c.txSeq, 3);
    return info;
}

// Either pointer may be null; without a network both outputs are left untouched.
bool MeshGwSim::network(uint8_t *id, std::string *passPhrase) const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->net.present)
    {
        return false;
    }
    if (id != nullptr)
    {
        *id = impl_->net.id;
    }
    if (passPhrase != nullptr)
    {
        *passPhrase = impl_->net.passPhrase;
    }
    return true;
}

void MeshGwSim::setHandshakeValues(const HandshakeValues &values)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fixedHandshake = values;
}

} // namespace meshgwsim
