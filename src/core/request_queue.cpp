// The request queue between the message loop (insert) and the one worker (take out), and the
// role mark that state-changing requests carry into the handlers.
#include "core/core.h"

#include "core/request_queue.h"

#include "multiunit/multiunit.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/timescale.h"
#include "status/status.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace
{
IotReqQueue queue;
} // namespace

IotReqQueue &ble_iotReqQueue()
{
    return queue;
}

// The semaphore is set up once, whichever comes first: the worker's creator or an insert
// (tests queue without a worker). A failure leaves it unusable for good: nothing is posted,
// and the worker ends as soon as it starts.
bool ble_iotReqSemReady()
{
    static const bool ready = sem_init(&queue.posted, 0, 0) == 0;
    return ready;
}

namespace
{

// The role mark touches element 0 only, yet the whole array must be valid JSON and is written
// back in its compact form. A payload may hold tens of thousands of small elements, and
// json-c spends about 800 bytes on each object it builds: parsed whole, one such payload costs
// tens of megabytes for a moment. So the array is walked one element at a time with json-c's
// own tokener, each element serialised and released before the next is read; the separators
// between elements follow json-c's rules (blanks, tabs, line ends, comments, a trailing
// comma), so the result is the text a whole parse and write would give.
enum class MarkResult
{
    Marked,     // *out holds the marked array
    NotAnArray, // not JSON, not an array, or an empty one
    NoObject,   // element 0 is not an object
    TooLong,    // the marked text would not fit a payload
};

// Skips json-c's white space and comments. False for a comment that never ends.
bool skipBlanks(std::string_view text, size_t *pos)
{
    for (;;)
    {
        while (*pos < text.size() &&
               (text[*pos] == ' ' || text[*pos] == '\t' || text[*pos] == '\n' || text[*pos] == '\r'))
        {
            ++*pos;
        }
        if (text.compare(*pos, 2, "/*") == 0)
        {
            size_t end = text.find("*/", *pos + 2);
            if (end == std::string_view::npos)
            {
                return false;
            }
            *pos = end + 2;
        }
        else if (text.compare(*pos, 2, "//") == 0)
        {
            size_t end = text.find('\n', *pos + 2);
            *pos = end == std::string_view::npos ? text.size() : end + 1;
        }
        else
        {
            return true;
        }
    }
}

struct TokenerDeleter
{
    void operator()(json_tokener *tok) const { json_tokener_free(tok); }
};

// Elements longer than this get a fresh tokener for the next one (see below).
constexpr size_t kTokenerKeepChars = 16 * 1024;

MarkResult markElementZero(std::string_view text, bool mainUnit, std::string *out)
{
    size_t pos = 0;
    if (!skipBlanks(text, &pos) || pos >= text.size() || text[pos] != '[')
    {
        return MarkResult::NotAnArray;
    }
    ++pos;
    // One level less than a whole parse allows, since each element sits inside the array.
    std::unique_ptr<json_tokener, TokenerDeleter> tok(json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH - 1));
    if (tok == nullptr)
    {
        return MarkResult::NotAnArray;
    }
    bool elementZeroIsObject = false;
    bool tooLong = false;
    out->clear();
    out->reserve(text.size() + 32);
    out->push_back('[');
    for (size_t index = 0;; ++index)
    {
        if (!skipBlanks(text, &pos) || pos >= text.size())
        {
            return MarkResult::NotAnArray;
        }
        if (text[pos] == ']' && index > 0)
        {
            break; // after a trailing comma, as json-c allows
        }
        json_tokener_reset(tok.get());
        JsonPtr element(json_tokener_parse_ex(tok.get(), text.data() + pos, static_cast<int>(text.size() - pos)));
        if (json_tokener_get_error(tok.get()) != json_tokener_success)
        {
            return MarkResult::NotAnArray; // "[]" ends here too: an empty array is not markable
        }
        const size_t used = json_tokener_get_parse_end(tok.get());
        pos += used;
        if (used > kTokenerKeepChars)
        {
            // The tokener keeps a buffer as long as the longest string it read; a fresh one
            // lets that go before the element is written out again beside it.
            tok.reset(json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH - 1));
            if (tok == nullptr)
            {
                return MarkResult::NotAnArray;
            }
        }
        if (index == 0)
        {
            elementZeroIsObject = ble_jsonIsObject(element.get());
            if (elementZeroIsObject)
            {
                ble_util_markRole(element.get(), mainUnit);
            }
        }
        else
        {
            out->push_back(',');
        }
        if (elementZeroIsObject && !tooLong)
        {
            out->append(element != nullptr ? ble_jsonView(element.get()) : std::string_view("null"));
            tooLong = out->size() + 1 > kIotPayloadMaxChars;
        }
        if (!skipBlanks(text, &pos) || pos >= text.size())
        {
            return MarkResult::NotAnArray;
        }
        if (text[pos] == ']')
        {
            break;
        }
        if (text[pos] != ',')
        {
            return MarkResult::NotAnArray;
        }
        ++pos;
    }
    if (!elementZeroIsObject)
    {
        return MarkResult::NoObject;
    }
    out->push_back(']');
    return tooLong || out->size() > kIotPayloadMaxChars ? MarkResult::TooLong : MarkResult::Marked;
}

bool isRoleMarked(std::string_view operation)
{
    return operation == "set" || operation == "act" || operation == "act_QR";
}

// Behind what a body holds (ble_bodyHeldBytes) a slot, and the worker's copy, is all zero, so
// a request costs what its text is long, not the body's 140 KB.
size_t heldBytes(const IotMsgBody &body)
{
    return ble_bodyHeldBytes(body);
}

// Above this a record's pages are handed back as they are cleared: after a burst of long
// payloads the ring would otherwise keep up to 2.2 MB resident for good. Ordinary requests
// are far below it and just have their bytes zeroed.
constexpr size_t kReleaseAbove = 64 * 1024;

// Zeroes what body held (all of it behind the returned extent is zero already).
void clearHeld(IotMsgBody *body, size_t held)
{
    if (held > kReleaseAbove)
    {
        ble_memoryZeroAndRelease(body, held);
    }
    else
    {
        memset(body, 0, held);
    }
}

// Copies what src holds into dst, which is all zero: dst ends up equal to src with its
// payload's bytes behind the terminator zero, the text every reader of a payload sees.
void copyHeld(IotMsgBody *dst, const IotMsgBody &src)
{
    memcpy(dst, &src, heldBytes(src));
}

// How long the calling thread's last reply was, for the heap's trim after it.
thread_local size_t lastReplyText = 0;

void clearSlot(int slot)
{
    queue.slots[slot].used = 0;
    clearHeld(&queue.slots[slot].body, heldBytes(queue.slots[slot].body));
}

// Caller holds iotReqLock.
void delIotReqLocked(int slot)
{
    clearSlot(slot);
    int next = (slot + 1) % kIotReqQueueSize;
    queue.head = queue.slots[next].used ? next : -1;
}
} // namespace

int ble_insertIotReq(IotMsgBody *request)
{
    if (request == nullptr)
    {
        return 1;
    }
    // Posted once the lock is free: a worker woken while the lock is still held would only
    // block on it again at once, two more futex calls and a switch on every request.
    {
        std::lock_guard<std::mutex> queueGuard(queue.iotReqLock);
        if (queue.stopped)
        {
            return 1; // the message loop answers it at once
        }
        int ap = ble_roleIsAP(); // takes roleLock: inside iotReqLock, never the reverse
        if (!ap)
        {
            // A satellite answers only the newest request; the ones dropped here get no reply.
            // Free slots are already zero (they are cleared when freed), so only used ones need it.
            for (int slot = 0; slot < kIotReqQueueSize; ++slot)
            {
                if (queue.slots[slot].used)
                {
                    clearSlot(slot);
                }
            }
            queue.head = -1;
        }
        ble_util_addApRoleToMsg(request, ap);

        // Waiting requests are consecutive from head, so the first free slot after head is the
        // tail; the walk is bounded by the ring so that no state can make it spin.
        int slot = queue.head < 0 ? 0 : (queue.head + 1) % kIotReqQueueSize;
        int steps = 0;
        while (queue.slots[slot].used)
        {
            slot = (slot + 1) % kIotReqQueueSize;
            if (slot == queue.head || ++steps >= kIotReqQueueSize)
            {
                BLE_LOG("Exceed the max count (%d) of iot request for ble.", kIotReqQueueSize);
                return 1;
            }
        }
        queue.slots[slot].used = 1;
        copyHeld(&queue.slots[slot].body, *request);
        if (queue.head < 0)
        {
            queue.head = slot;
        }
    }
    if (ble_iotReqSemReady())
    {
        sem_post(&queue.posted);
    }
    return 0;
}

int ble_delIotReq(int slot)
{
    if (slot < 0 || slot >= kIotReqQueueSize)
    {
        BLE_LOG("Wrong position (%d)", slot);
        return 1;
    }
    std::lock_guard<std::mutex> guard(queue.iotReqLock);
    delIotReqLocked(slot);
    return 0;
}

namespace
{
// A pause in the requests this long lets the worker give the heap back.
constexpr long kTrimPauseMs = 20;

// Takes a post of the semaphore within ms (scaled); false when none came.
bool iotReqPostedWithin(long ms)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    const long long ns = deadline.tv_nsec + ble_scaledMs(ms) * 1000000LL;
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
    for (;;)
    {
        if (sem_timedwait(&queue.posted, &deadline) == 0)
        {
            return true;
        }
        if (errno != EINTR)
        {
            return false;
        }
    }
}
} // namespace

void *ble_thread_iotReqHandler(void *)
{
    if (!ble_iotReqSemReady())
    {
        BLE_LOG("semaphore initialization failed.");
        return nullptr;
    }
    // The worker's own copy of the request it runs: 140 KB, so not on the thread's stack, and
    // resident only as far as requests' texts reach.
    auto request = ble_allocZeroed<IotMsgBody>();
    while (request == nullptr)
    {
        ble_sleepSec(1); // no memory at all yet: nothing could be served anyway
        request = ble_allocZeroed<IotMsgBody>();
    }
    for (;;)
    {
        // The heap a request left is given back once requests pause, not between two of a run:
        // the next one would only fault it in again.
        if (ble_memoryTrimDue())
        {
            if (!iotReqPostedWithin(kTrimPauseMs))
            {
                ble_memoryTrimIdle();
                continue;
            }
        }
        else
        {
            while (sem_wait(&queue.posted) != 0)
            {
            }
        }
        // An empty queue here means a satellite emptied it after this post.
        ble_serveIotReq(request.get());
    }
}

int ble_serveIotReq(IotMsgBody *scratch)
{
    {
        std::lock_guard<std::mutex> guard(queue.iotReqLock);
        if (queue.head < 0 || queue.stopped)
        {
            return 1;
        }
        int slot = queue.head;
        // The scratch may still hold the previous request (a handler may have rewritten it).
        clearHeld(scratch, heldBytes(*scratch));
        copyHeld(scratch, queue.slots[slot].body);
        delIotReqLocked(slot);
        // In the same critical section: a request is always either waiting or being served.
        ble_replyGateBegin(scratch);
    }
    const size_t requestText = heldBytes(*scratch);
    ble_handleIotReq(scratch);
    ble_replyGateEnd();
    // A handler may have built and dropped a megabyte of JSON (the payload, the cache, a
    // satellite's answer); the heap gives it back at the next pause when the texts were long or
    // there is that much to give.
    ble_memoryTrimAfter(requestText + lastReplyText);
    return 0;
}

void ble_stopIotReqQueue()
{
    std::lock_guard<std::mutex> guard(queue.iotReqLock);
    queue.stopped = true;
}

int ble_iotReqQueued()
{
    std::lock_guard<std::mutex> guard(queue.iotReqLock);
    int queued = 0;
    for (const IotReqSlot &slot : queue.slots)
    {
        queued += slot.used ? 1 : 0;
    }
    return queued;
}

int ble_takeWaitingIotReq(IotMsgBody *out)
{
    std::lock_guard<std::mutex> guard(queue.iotReqLock);
    if (queue.head < 0)
    {
        return 1;
    }
    memcpy(out, &queue.slots[queue.head].body, sizeof(*out));
    delIotReqLocked(queue.head);
    return 0;
}

int ble_handleIotReq(IotMsgBody *request)
{
    if (request == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    const OperationEntry *entry = ble_findOperation(request->operation);
    ble_runIotReqHandler(request, entry != nullptr ? entry->handler : nullptr);
    return 0;
}

void ble_runIotReqHandler(IotMsgBody *request, OperationHandler handler)
{
    // 140 KB, reused for every request of the calling thread (in the daemon: the worker); made
    // zero, then cleared only as far as each reply wrote it.
    thread_local const ZeroedPtr<IotMsg> reply = ble_allocZeroed<IotMsg>();
    // What the handler left to free once its answer is out goes when this call ends.
    struct ReleaseOnReturn
    {
        ~ReleaseOnReturn() { ble_jsonReleaseHeld(); }
    } releaseOnReturn;
    if (reply == nullptr)
    {
        BLE_LOG_AS("ble_handleIotReq", "Send reply to DuR Azidiv failed.");
        return;
    }
    ble_buildReplyOver(reply.get(), request);
    lastReplyText = 0;

    int result = handler != nullptr ? handler(request, &reply->body) : 1;

    std::string_view operation = fieldText(request->operation);
    if (operation == "trig_reg" || operation == "trig_unreg")
    {
        // Those handlers answer the IoT manager themselves.
        return;
    }
    if (result == 0 || result == 1 || result == 2)
    {
        reply->body.result = result;
    }
    lastReplyText = heldBytes(reply->body);
    ble_statusCountAnswered();
    if (ble_replyGateSend(reply.get()) != 0)
    {
        ble_statusUncountAnswered();
        // Readers of the console know this line by the function that answers queued requests.
        BLE_LOG_AS("ble_handleIotReq", "Send reply to DuR Azidiv failed.");
    }
}

void ble_util_addApRoleToMsg(IotMsgBody *request, int isAPUnit)
{
    if (request == nullptr || !isRoleMarked(fieldText(request->operation)))
    {
        return;
    }
    std::string_view payload = fieldText(request->payload);
    std::string marked;
    switch (markElementZero(payload, isAPUnit != 0, &marked))
    {
    case MarkResult::Marked:
        ble_textWrite(marked, request->payload, sizeof(request->payload));
        return;
    case MarkResult::NoObject:
        BLE_LOG("fail to find element");
        return;
    case MarkResult::NotAnArray:
    case MarkResult::TooLong:
        // A marked text that would not fit is never cut into invalid JSON: the request keeps
        // its own payload, as one that cannot be read at all does.
        BLE_LOG("wrong array format %.*s", static_cast<int>(payload.size()), payload.data());
        return;
    }
}
