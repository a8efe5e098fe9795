// get and getlist: answered from the history cache whenever it agrees with the configuration,
// otherwise built from the configuration, the lights' own answers and, on the main unit, the
// satellites' view of the devices this unit could not reach.
#include "handlers/handlers.h"

#include "config/config.h"
#include "devices/devices.h"
#include "history/history.h"
#include "mesh/mesh.h"
#include "multiunit/multiunit.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace
{
constexpr size_t kIdChars = kDeviceIdSize - 1;
constexpr size_t kCategoryChars = kIotNameSize - 1;
constexpr int kErrNotConfigured = -3001;
constexpr size_t kKeptGetPayload = 1024;
constexpr size_t kKeptGetReply = 16 * 1024;

// ---------------------------------------------------------------------------------------
// The answer from the cache
// ---------------------------------------------------------------------------------------

// A get or getlist from the cache is a function of the cache (its generation), the parse of the
// configuration and, for get, the request's payload alone. While all three stand, the answer
// given last is given again and the lines its work logged (a device without "bindStatus" logs
// on every getlist, a get on every call the sections its element lacks) are written again in
// their order, without parsing, merging and serialising once more. The key is written once, by
// keep, beside the answer; anything else an answer came to depend on would have to join it.
class RememberedAnswer
{
public:
    bool holds(uint64_t generation, const std::shared_ptr<const UciPackage> &config, std::string_view payload) const
    {
        return config_ != nullptr && config_ == config && generation_ == generation && payload_ == payload;
    }
    // Forgets the answer and starts keeping what the calling thread logs, until the capture ends.
    class Capture
    {
    public:
        explicit Capture(RememberedAnswer *answer)
        {
            answer->config_.reset();
            answer->lines_.clear();
            ble_logCaptureInto(&answer->lines_);
        }
        ~Capture() { ble_logCaptureInto(nullptr); }
        Capture(const Capture &) = delete;
        Capture &operator=(const Capture &) = delete;
    };
    void keep(uint64_t generation, std::shared_ptr<const UciPackage> config, std::string_view payload, int answered,
              std::string_view reply)
    {
        generation_ = generation;
        config_ = std::move(config);
        payload_.assign(payload);
        answered_ = answered;
        reply_.assign(reply);
    }
    // The lines logged again; what was answered (1: reply() is the payload).
    int replay() const
    {
        ble_logReplay(lines_);
        return answered_;
    }
    const std::string &reply() const { return reply_; }

private:
    std::shared_ptr<const UciPackage> config_; // null: nothing kept
    uint64_t generation_ = 0;
    std::string payload_;
    int answered_ = 0;
    std::string reply_;
    std::vector<std::string> lines_;
};

// Guarded by historyLock (a HistoryHold). Never destroyed: a poll may run while exit() runs the
// destructors.
RememberedAnswer &lastGetlist()
{
    static auto *const last = new RememberedAnswer();
    return *last;
}
RememberedAnswer &lastGet()
{
    static auto *const last = new RememberedAnswer();
    return *last;
}

// The id of the request's element 0 (15 characters). 1 (logged) when there is none.
int ble_util_getIdFromMsg(const IotMsgBody *request, std::string *id)
{
    JsonPtr payload = ble_jsonParse(request->payload, sizeof request->payload);
    if (ble_util_isEmptyArray(payload.get()))
    {
        BLE_LOG("wrong param type");
        return 1;
    }
    json_object *element = ble_jsonAt(payload.get(), 0);
    if (element == nullptr)
    {
        BLE_LOG("wrong param");
        return 1;
    }
    if (!ble_deviceElementId(element, id))
    {
        BLE_LOG("fail to find id");
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// get
// ---------------------------------------------------------------------------------------

// The answer for a device the configuration does not know: the request's element with
// "err" -3001 in place of its "detail".
void replyNotConfigured(json_object *requestElement, IotMsgBody *reply)
{
    JsonPtr marked = ble_jsonDeepCopy(requestElement);
    JsonPtr arr = ble_jsonNewArray();
    if (!marked || !arr)
    {
        BLE_LOG_AS("ble_handleGet", "Fail to create json array"); // a step of get's handler
        ble_clearPayload(reply);
        return;
    }
    json_object_object_del(marked.get(), "detail");
    ble_jsonSetInt(marked.get(), "err", kErrNotConfigured);
    ble_jsonAppend(arr.get(), std::move(marked));
    if (!ble_replyPutPayload(arr.get(), reply))
    {
        ble_clearPayload(reply);
    }
}
} // namespace

int ble_util_useCacheToReplyGet(const char *cache, IotMsgBody *request, IotMsgBody *reply)
{
    if (cache == nullptr || request == nullptr || reply == nullptr)
    {
        BLE_LOG("wrong params input");
        return 0;
    }
    std::string wanted;
    if (ble_util_getIdFromMsg(request, &wanted) != 0)
    {
        BLE_LOG("fail to get id from msg");
        return 0;
    }
    JsonPtr list = ble_jsonParse(cache, kHistoryCacheSize);
    if (ble_util_isEmptyArray(list.get()))
    {
        BLE_LOG("wrong data type of seaching history");
        return 0;
    }
    size_t n = ble_jsonLength(list.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(list.get(), i);
        if (element == nullptr)
        {
            BLE_LOG("fail to find idx(%d)", static_cast<int>(i));
            continue;
        }
        std::string id;
        if (!ble_deviceElementId(element, &id))
        {
            BLE_LOG("fail to find id in element(%s)", ble_jsonString(element).c_str());
            continue;
        }
        if (id != wanted)
        {
            continue;
        }
        JsonPtr arr = ble_jsonNewArray();
        JsonPtr copy = ble_jsonDeepCopy(element);
        if (!arr || !copy)
        {
            BLE_LOG("fail to new json array");
            return 0;
        }
        ble_jsonAppend(arr.get(), std::move(copy));
        if (ble_config_mergeCache(arr.get()) != 0)
        {
            BLE_LOG("fail to mergr config and cache for id(%s)", id.c_str());
            return 0;
        }
        if (!ble_replyPutPayload(arr.get(), reply))
        {
            return 0;
        }
        ble_replySetNames(reply, "get");
        return 1;
    }
    return 0;
}

void ble_util_useCacheToReplyGetlist(IotMsgBody *reply, const char *cache)
{
    if (reply == nullptr || cache == nullptr)
    {
        BLE_LOG("wrong params input");
        return;
    }
    ble_replySetNames(reply, "getlist");
    ble_textRewrite(fieldText(cache, kHistoryCacheSize), reply->payload, sizeof reply->payload);
}

int ble_handleGet(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    {
        HistoryHold hold;
        RememberedAnswer &last = lastGet();
        const std::string_view payload = fieldText(request->payload, sizeof request->payload);
        std::shared_ptr<const UciPackage> config = ble_config_snapshot();
        if (last.holds(hold.generation(), config, payload))
        {
            if (last.replay() == 1)
            {
                ble_textRewrite(last.reply(), reply->payload, sizeof reply->payload);
                ble_replySetNames(reply, "get");
                return 0;
            }
        }
        else
        {
            int answered;
            {
                RememberedAnswer::Capture capture(&last);
                answered = ble_util_useCacheToReplyGet(hold.text(), request, reply);
            }
            // Kept only when the configuration it merged is the one seen before it ran, and only
            // for ordinary requests: a long payload is not held on to for good.
            const std::string_view answer = fieldText(reply->payload, sizeof reply->payload);
            if (config != nullptr && ble_config_snapshot() == config && payload.size() <= kKeptGetPayload &&
                answer.size() <= kKeptGetReply)
            {
                last.keep(hold.generation(), std::move(config), payload, answered,
                          answered == 1 ? answer : std::string_view());
            }
            if (answered == 1)
            {
                return 0;
            }
        }
    }

    // Decided once: only an exchange placed here may be waited for and merged below, whatever
    // the role says by then.
    const bool forwarded = ble_devTypeIsAP() != 0;
    if (forwarded)
    {
        ble_handleBtWifiTransfer(request);
    }

    JsonPtr payload = ble_util_requestList(ble_jsonParse(request->payload, sizeof request->payload), __func__);
    if (!payload)
    {
        return 1;
    }
    json_object *element = ble_jsonAt(payload.get(), 0);
    static constexpr JsonField kNeeds[] = {kJsonFixedId, kJsonFixedCategory};
    json_object *values[2] = {};
    if (!ble_jsonRead(element, kNeeds, values))
    {
        BLE_LOG("Wrong json format.");
        return 1;
    }
    const std::string id(ble_jsonText(values[0]).substr(0, kIdChars));
    const std::string category(ble_jsonText(values[1]).substr(0, kCategoryChars));
    uint16_t address = 0;
    if (!ble_addressFromId(id, &address))
    {
        BLE_LOG("Invalid device id (%s)", id.c_str());
        return 1;
    }

    JsonPtr list = ble_jsonNewArray();
    if (!list || ble_config_get(id.c_str(), list.get()) != 0)
    {
        BLE_LOG("Failed to get config from %s", kIotBleConfigFile);
        replyNotConfigured(element, reply);
        return 1;
    }
    json_object *record = ble_jsonAt(list.get(), 0);
    if (address == kNoDeviceId)
    {
        BLE_LOG("Remote Device ID (0x%x) is not Set\n", kNoDeviceId);
        return 1;
    }

    MergeResult merged;
    {
        std::lock_guard<std::mutex> lock(meshOpLock);
        if (ble_getDevState(address, category) != 0)
        {
            BLE_LOG("Failed to get device info for devId(%d), category(%s)", address, category.c_str());
            return 1;
        }
        merged = ble_mergeCfgAndReply(record, category, address);
        if (merged == MergeResult::Failed)
        {
            BLE_LOG("Failed to merge config and reply.");
            return 1;
        }
    }

    if (merged == MergeResult::AnsweredLocally || !forwarded)
    {
        return ble_replyPutPayload(list.get(), reply) ? 0 : 1;
    }
    ble_getTransferReply(reply);
    if (!ble_textIsEmpty(reply->payload))
    {
        ble_mergeREReply(list.get(), reply);
        return 0;
    }
    return ble_replyPutPayload(list.get(), reply) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// getlist
// ---------------------------------------------------------------------------------------

int ble_handleGetlist(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    RememberedAnswer &last = lastGetlist();
    {
        // Held for the whole answer from the cache: the text that is merged is the one stored
        // back, with no poll's newer list overwritten in between.
        HistoryHold hold;
        if (last.holds(hold.generation(), ble_config_snapshot(), {}))
        {
            last.replay();
            ble_util_useCacheToReplyGetlist(reply, hold.text());
            return 0;
        }
        RememberedAnswer::Capture capture(&last);
        const uint64_t before = hold.generation();
        std::shared_ptr<const UciPackage> config;
        JsonPtr list = ble_jsonParse(hold.text(), kHistoryCacheSize);
        bool merged = false;
        if (ble_cacheStandsForConfig(list.get(), &config, &merged))
        {
            // The stored bindStatus and spaceId reach the cache; a text too long for it leaves
            // the previous one, which is then the answer. When the cache held them all already,
            // the list is the parse of the cache's own text, and the text is what writing it
            // out again would give: every store writes it with json-c (a satellite's list that
            // failed its merge is kept as the satellite wrote it, with the same daemon).
            if (merged && !hold.storeList(list.get()))
            {
                BLE_LOG("device list of %zu characters does not fit the history cache",
                        ble_jsonString(list.get()).size());
            }
            // Only an answer that left the cache as it found it is given again as it is.
            if (hold.generation() == before)
            {
                last.keep(before, std::move(config), {}, 1, {});
            }
            ble_util_useCacheToReplyGetlist(reply, hold.text());
            ble_jsonReleaseLater(std::move(list));
            return 0;
        }
    }
    // Rebuilt with no hold: the lights and the satellites are asked meanwhile. What a poll stored
    // in between is merged as a poll's own store merges (HistoryHold::storeBuilt).
    HistorySnapshot seen;
    int result = ble_getDevInfo(request, reply, &seen);
    if (result == 0)
    {
        HistoryHold hold;
        hold.storeBuilt(reply->payload, seen);
    }
    return result;
}
