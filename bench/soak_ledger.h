// The soak's book of requests and its IoT-manager endpoint: every request sent, what came
// back for it (matched by seqNum), and the findings (second answers, answers to requests that
// are never answered, replies to seqNums nobody sent).
#pragma once

#include "harness.h"

#include "platform/fd.h"
#include "platform/iot/iot_record.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace soak
{
using Clock = std::chrono::steady_clock;

// add() fills op, expectAnswer and sent before the request goes out. The first reply sets result
// and latencyMs, and later replies raise answers alone, so until answers is above 0 the -1 and the
// 0 ms mean nothing has come back.
struct Entry
{
    std::string op;
    bool expectAnswer = true;
    int answers = 0;
    int result = -1;
    Clock::time_point sent;
    double latencyMs = 0;
};

// Senders book requests here while the Collector's reader threads pass replies to onRecord(), so
// every public method takes lock_. A failed send must be taken back with unsent() or
// unsentUnreg(), or the request would be waited for and reported as never answered.
class Ledger
{
public:
    // Before the send: a reply may arrive before the send call returns.
    void add(int32_t seq, const std::string &op, bool expectAnswer)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Each seq has to be new: booking one again would overwrite op and sent but keep the old
        // answers and result.
        Entry &e = entries_[seq];
        e.op = op;
        e.expectAnswer = expectAnswer;
        e.sent = Clock::now();
    }
    void unsent(int32_t seq)
    {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.erase(seq);
        ++sendFailures_;
    }
    // trig_unreg reuses its trigger's seqNum, so it is booked on its own. The worker never
    // answers it; only the message loop does, with result 1, when the queue is full.
    void addUnreg(int32_t seq)
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++unregs_;
        unregAnswers_[seq] = 0;
    }
    void unsentUnreg(int32_t seq)
    {
        std::lock_guard<std::mutex> guard(lock_);
        --unregs_;
        unregAnswers_.erase(seq);
        ++sendFailures_;
    }

    void onRecord(const IotMsg &m)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A registration is counted before the body is looked at, as it belongs to no request.
        if (m.type == kIotMsgTypeRegister)
        {
            ++registrations_;
            return;
        }
        const std::string op(fieldText(m.body.operation));
        if (m.type != kIotMsgTypeOperation)
        {
            note("record of type " + std::to_string(m.type));
            return;
        }
        auto it = entries_.find(m.body.seqNum);
        // One trig_reg may bring many notices, so they are counted apart and leave the entry's
        // answers alone; otherwise a second notice would look like a double reply.
        if (op == "trig_notice" && fieldText(m.body.module) == "automation")
        {
            ++notices_;
            if (it == entries_.end() || it->second.op != "trig_reg")
            {
                note("notice for seqNum " + std::to_string(m.body.seqNum) + " that no trig_reg carried");
            }
            return;
        }
        // Handled before the entries_ lookup is used, because the seqNum found there is that of
        // the trigger's own request, which would otherwise be charged with a second answer.
        if (op == "trig_unreg")
        {
            auto unreg = unregAnswers_.find(m.body.seqNum);
            // The order of the tests matters: the count is raised only once the seqNum is known to
            // be booked. A first answer with result 1 passes as a refusal; a second one brings the
            // count to 2 and is noted with " again", whatever its result.
            if (unreg == unregAnswers_.end() || ++unreg->second > 1 || m.body.result != 1)
            {
                note("trig_unreg seqNum " + std::to_string(m.body.seqNum) + " answered with result " +
                     std::to_string(m.body.result) +
                     (unreg != unregAnswers_.end() && unreg->second > 1 ? " again" : ""));
            }
            else
            {
                ++unregsRefused_;
            }
            return;
        }
        if (it == entries_.end())
        {
            note(op + " reply for seqNum " + std::to_string(m.body.seqNum) + " that was never sent");
            return;
        }
        Entry &e = it->second;
        // The first answer alone fixes result and latency. A second one leaves both as they are
        // and adds a finding, "answered 2 times".
        if (++e.answers == 1)
        {
            e.result = m.body.result;
            e.latencyMs = std::chrono::duration<double, std::milli>(Clock::now() - e.sent).count();
            // Waiters for different seqNums share this condition variable, so all are woken and
            // each checks its own predicate.
            changed_.notify_all();
        }
        else
        {
            note(e.op + " seqNum " + std::to_string(m.body.seqNum) + " answered " + std::to_string(e.answers) +
                 " times");
        }
        // Tested apart from the count above, so a second answer to such a request yields two
        // findings.
        if (!e.expectAnswer)
        {
            note(e.op + " seqNum " + std::to_string(m.body.seqNum) + " answered though it never should be");
        }
    }

    // Waits for the first answer to seq; false at the deadline.
    bool waitAnswer(int32_t seq, Clock::duration deadline)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, deadline,
                                 [&]
                                 {
                                     auto it = entries_.find(seq);
                                     // A seq without an entry, such as one taken back by unsent(),
                                     // ends the wait with true. True therefore does not prove an
                                     // answer; result() gives -1 for such a seq.
                                     return it == entries_.end() || it->second.answers > 0;
                                 });
    }
    int result(int32_t seq) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = entries_.find(seq);
        return it == entries_.end() ? -1 : it->second.result;
    }
    // Waits until every request that expects an answer has one.
    bool waitAll(Clock::duration deadline)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, deadline,
                                 [&]
                                 {
                                     // The whole book is scanned again at each wake-up, so
                                     // requests added during the wait are waited for too. An empty
                                     // book is done at once.
                                     for (const auto &[seq, e] : entries_)
                                     {
                                         if (e.expectAnswer && e.answers == 0)
                                         {
                                             return false;
                                         }
                                     }
                                     return true;
                                 });
    }

    // The report's figures; true when every request was answered as it should be.
    bool report(double runSeconds) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        struct PerOp
        {
            long sent = 0, answered = 0, never = 0;
            std::map<int, long> results;
            std::vector<double> ms;
        };
        std::map<std::string, PerOp> ops;
        long sent = 0, answered = 0, expected = 0, never = 0;
        std::vector<std::string> neverList;
        for (const auto &[seq, e] : entries_)
        {
            PerOp &p = ops[e.op];
            ++p.sent;
            ++sent;
            // Requests that expect no answer count as sent and nothing more; a reply to one shows
            // up among the findings instead.
            if (!e.expectAnswer)
            {
                continue;
            }
            ++expected;
            if (e.answers == 0)
            {
                ++p.never;
                ++never;
                // Ten examples at most, in the hash map's order and so not the oldest ten; the
                // never counts stay complete.
                if (neverList.size() < 10)
                {
                    neverList.push_back(e.op + " seqNum " + std::to_string(seq));
                }
                continue;
            }
            ++p.answered;
            ++answered;
            ++p.results[e.result];
            p.ms.push_back(e.latencyMs);
        }
        // trig_unreg requests are not in entries_, so they are added to the total here.
        printf("requests sent: %ld (%ld expecting an answer), trig_unreg sent: %ld (answered only when refused "
               "at a full queue: %ld), send failures: %ld\n",
               sent + unregs_, expected, unregs_, unregsRefused_, sendFailures_);
        printf("answered: %ld, never answered: %ld, other findings: %zu\n", answered, never, findings_.size());
        printf("replies per second: %.1f over %.0f s\n", runSeconds > 0 ? answered / runSeconds : 0.0, runSeconds);
        printf("trigger notices: %ld, registrations: %ld\n", notices_, registrations_);
        printf("%-11s %7s %8s %6s  %-26s %8s %8s %8s\n", "operation", "sent", "answered", "never", "results", "p50 ms",
               "p99 ms", "max ms");
        for (auto &[op, p] : ops)
        {
            std::string results;
            for (const auto &[r, n] : p.results)
            {
                // Builds result:count pairs in rising order of result, for example "0:12 1:3".
                results += (results.empty() ? "" : " ") + std::to_string(r) + ":" + std::to_string(n);
            }
            std::sort(p.ms.begin(), p.ms.end());
            auto at = [&](double q) {
                // Needs the sorted vector. The index is q * (n - 1) rounded down: with 100 samples
                // p50 is element 49, p99 element 98 and the maximum element 99. With 10 samples
                // p99 is element 8, the second largest. No samples give 0.0.
                return p.ms.empty() ? 0.0 : p.ms[std::min(p.ms.size() - 1, static_cast<size_t>(q * (p.ms.size() - 1)))];
            };
            printf("%-11s %7ld %8ld %6ld  %-26s %8.1f %8.1f %8.1f\n", op.c_str(), p.sent, p.answered, p.never,
                   results.c_str(), at(0.5), at(0.99), at(1.0));
        }
        for (const auto &n : neverList)
        {
            printf("  never answered: %s\n", n.c_str());
        }
        for (const auto &f : findings_)
        {
            printf("  finding: %s\n", f.c_str());
        }
        // Exactly one registration is required, so none or a repeated one fails the run. Send
        // failures are printed but do not change the verdict.
        return never == 0 && findings_.empty() && registrations_ == 1;
    }

private:
    // Must not lock for itself, since std::mutex is not recursive. The cap of 50 bounds the list,
    // so the printed number of findings stops there, but the verdict needs just an empty or
    // non-empty list.
    void note(const std::string &text) // lock_ held
    {
        if (findings_.size() < 50)
        {
            findings_.push_back(text);
        }
    }

    // Mutable so that the const result() and report() can lock it.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::unordered_map<int32_t, Entry> entries_;    // guarded by lock_
    std::vector<std::string> findings_;             // guarded by lock_
    std::unordered_map<int32_t, int> unregAnswers_; // guarded by lock_
    // These counters are guarded by lock_ as well.
    long notices_ = 0, registrations_ = 0, unregs_ = 0, unregsRefused_ = 0, sendFailures_ = 0;
};

// ---------------------------------------------------------------------------------------
// Endpoint 6: the IoT manager's side, which keeps counts, not records (a record is 140 kB)
// ---------------------------------------------------------------------------------------

inline bool readWhole(int fd, void *buf, size_t n, std::chrono::milliseconds deadline)
{
    return ble_recvAllBy(fd, buf, n, ble_deadlineIn(static_cast<long>(deadline.count())));
}


// Each connection carries one record: a reader accepts it, reads sizeof(IotMsg) bytes and hands
// them to the ledger. Records from different connections may reach the ledger in either order. The
// ledger must outlive the Collector, whose threads use it until they are joined. If setup fails no
// thread starts and listening() is false.
class Collector
{
public:
    Collector(const itest::Sandbox &sandbox, Ledger &ledger) : ledger_(ledger)
    {
        sockaddr_un addr;
        std::string dir = sandbox.path("/var/run/iotmsg");
        mkdir(dir.c_str(), 0700);
        if (!ble_unixAddress(dir + "/6.sock", &addr))
        {
            return;
        }
        // A socket file left at this path would make bind fail with EADDRINUSE.
        unlink(addr.sun_path);
        // Non-blocking because one connection can wake several readers from poll; those that lose
        // the race must get an error from accept4, not block there and miss stop_.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0)
        {
            perror("endpoint 6");
            if (fd >= 0)
            {
                close(fd);
            }
            return;
        }
        // Set before the threads start, as serve() reads it without a lock.
        listenFd_ = fd;
        // Several readers, so that the daemon's threads that send at once (worker, message
        // loop, trigger checks of the polling thread) never wait on us past their write time-out.
        for (int i = 0; i < 3; ++i)
        {
            readers_.emplace_back([this] { serve(); });
        }
    }
    ~Collector()
    {
        // Stop, join, then close: closing first would leave readers polling a descriptor number
        // that may already be reused. The join can take as long as a read in progress, up to its
        // 20 s limit.
        stop_ = true;
        for (auto &t : readers_)
        {
            t.join();
        }
        if (listenFd_ >= 0)
        {
            close(listenFd_);
        }
    }
    bool listening() const { return listenFd_ >= 0; }
    long partialRecords() const { return partial_; }

private:
    void serve()
    {
        // One buffer per reader, on the heap because of its size, and reused for each record;
        // onRecord() copies the text it keeps.
        auto record = std::make_unique<IotMsg>();
        while (!stop_)
        {
            struct pollfd pfd = {listenFd_, POLLIN, 0};
            // The 100 ms limit lets an idle reader notice stop_; a time-out and an interrupted
            // poll both just go round again.
            if (poll(&pfd, 1, 100) <= 0)
            {
                continue;
            }
            // On Linux the accepted socket does not inherit the listener's non-blocking mode.
            int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
            {
                continue;
            }
            bool whole = readWhole(conn, record.get(), sizeof(IotMsg), std::chrono::seconds(20));
            // Closed before the ledger is called, so the connection is not held open while waiting
            // for lock_.
            close(conn);
            if (whole)
            {
                ledger_.onRecord(*record);
            }
            else
            {
                // A record cut short or too slow never reaches the ledger, so its request stays
                // unanswered there; this count helps tell the two cases apart.
                ++partial_;
            }
        }
    }

    Ledger &ledger_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> partial_{0};
    std::vector<std::thread> readers_;
};
} // namespace soak
