#include "triggers/triggers.h"

#include "triggers/registry.h"

#include "devices/devices.h"
#include "history/history.h"
#include "platform/json.h"
#include "platform/log.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace
{
TriggerRegistry registry;
} // namespace

TriggerRegistry &ble_triggerRegistry()
{
    return registry;
}

int ble_triggerCountKept()
{
    std::lock_guard<std::mutex> guard(registry.triggerLock);
    return registry.count;
}

namespace
{

// A stored text counts as empty by its second and third byte; for a caller's C string that may
// be a single NUL, its length says the same without reading past it.
bool listIsEmpty(const char *text)
{
    return text == nullptr || strnlen(text, kIotPayloadSize) < 2;
}

// "onoff" of a trigger element's detail; a missing one reads 0.
int expectedOnOff(json_object *detail)
{
    int onoff = 0;
    ble_jsonGetInt(detail, "onoff", &onoff);
    return onoff;
}

// Sends one notice: the reduced trigger array under the trigger's seqNum. 0 when sent.
int sendNotice(int32_t seqNum, json_object *notice)
{
    // 140 KB: never on the caller's stack, and from fresh zero pages, of which only those the
    // notice's text reaches are ever written.
    auto record = ble_allocZeroed<IotMsg>();
    if (record == nullptr)
    {
        return 1;
    }
    ble_buildNoticeOver(record.get(), seqNum, ble_jsonView(notice));
    if (ble_sendToManager(record.get()) != 0)
    {
        return 1;
    }
    return 0;
}

// The serialised array when it fits a payload; false (logged) when it does not, so that a
// stored trigger is never a cut, unparsable text.
bool fitsPayload(json_object *arr, std::string *out)
{
    std::string text = ble_jsonString(arr);
    if (text.size() > kIotPayloadMaxChars)
    {
        BLE_LOG("trigger array of %zu characters does not fit the payload", text.size());
        return false;
    }
    *out = std::move(text);
    return true;
}

// ---------------------------------------------------------------------------------------
// Device references (callers hold triggerLock)
// ---------------------------------------------------------------------------------------

// The position of the first device entry in use for address; kTriggerDevCapacity when none.
size_t devSlotOf(uint16_t address)
{
    for (size_t d = 0; d < kTriggerDevCapacity; ++d)
    {
        if (registry.devices[d].used != 0 && registry.devices[d].devId == address)
        {
            return d;
        }
    }
    return kTriggerDevCapacity;
}

// The position of the first free device entry; kTriggerDevCapacity when the table is full.
size_t freeDevSlot()
{
    for (size_t d = 0; d < kTriggerDevCapacity; ++d)
    {
        if (registry.devices[d].used == 0)
        {
            return d;
        }
    }
    return kTriggerDevCapacity;
}

// Counts the devices of a newly kept trigger in the registry's device table, and in the
// trigger's own devRefs what it added to each entry.
void ble_insertTrigDev(TriggerEntry *trigger)
{
    JsonPtr arr = ble_util_requestList(ble_jsonParse(trigger->payload), __func__);
    if (!arr)
    {
        return;
    }
    size_t n = ble_jsonLength(arr.get());
    for (size_t i = 0; i < n; ++i)
    {
        static constexpr JsonField kNeeds[] = {kJsonFixedId, kJsonFixedCategory};
        json_object *values[2] = {};
        if (!ble_jsonRead(ble_jsonAt(arr.get(), i), kNeeds, values))
        {
            BLE_LOG("Wrong json format.");
            return;
        }
        json_object *id = values[0];
        uint16_t address = 0;
        if (!ble_addressFromId(ble_jsonText(id), &address))
        {
            BLE_LOG("Invalid device id (%s)", std::string(ble_jsonText(id)).c_str());
            return;
        }
        // The device's own entry wherever it sits, else the first free one: a device never gets
        // a second entry because an earlier one was freed in front of it.
        size_t slot = devSlotOf(address);
        if (slot == kTriggerDevCapacity)
        {
            slot = freeDevSlot();
        }
        if (slot == kTriggerDevCapacity)
        {
            BLE_LOG("Exceed the max number (%d) of supported ble devices.", static_cast<int>(kTriggerDevCapacity));
            return;
        }
        TriggerDevEntry &entry = registry.devices[slot];
        // A payload may name one device thousands of times; a count that wrapped would free the
        // entry under the triggers still using it.
        if (entry.refCount == UINT16_MAX)
        {
            BLE_LOG("device (%u) is named by too many trigger elements", static_cast<unsigned>(address));
            return;
        }
        entry.used = 1;
        entry.devId = address;
        ++entry.refCount;
        ++trigger->devRefs[slot];
    }
}

// Gives back what the trigger counted; an entry whose last reference goes is freed.
void ble_delTrigDev(TriggerEntry *trigger)
{
    for (size_t d = 0; d < kTriggerDevCapacity; ++d)
    {
        uint16_t refs = trigger->devRefs[d];
        if (refs == 0)
        {
            continue;
        }
        trigger->devRefs[d] = 0;
        TriggerDevEntry &entry = registry.devices[d];
        entry.refCount = entry.refCount > refs ? static_cast<uint16_t>(entry.refCount - refs) : 0;
        if (entry.refCount == 0)
        {
            entry = TriggerDevEntry{};
        }
    }
}

// ---------------------------------------------------------------------------------------
// Re-checks (callers hold triggerLock)
// ---------------------------------------------------------------------------------------

// Copies one listed device's "on" into the entries of its address. 0, or 1 when malformed.
int ble_updateTrigDev(json_object *element)
{
    if (element == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    json_object *detail = ble_jsonMember(element, "detail");
    int devId = 0;
    if (!ble_jsonGetInt(detail, "devId", &devId))
    {
        BLE_LOG("Wrong json format!");
        return 1;
    }
    uint16_t address = static_cast<uint16_t>(devId);
    for (TriggerDevEntry &entry : registry.devices)
    {
        if (entry.used == 0 || entry.devId != address)
        {
            continue;
        }
        json_object *category = ble_jsonRead(element, kJsonFixedCategory);
        if (category == nullptr)
        {
            BLE_LOG("Wrong json format!");
            return 1;
        }
        std::string_view kind = ble_jsonText(category);
        int on = 0;
        if ((kind == "light" || kind == "switch") && ble_jsonGetInt(detail, "on", &on))
        {
            entry.state = on;
            entry.seen = 1;
        }
    }
    return 0;
}

// Re-checks one kept trigger against the registry's device table, remembers each element's
// "triggered" and announces the elements whose condition started or stopped holding.
void ble_checkTrigAndNotice(TriggerEntry *entry)
{
    JsonPtr arr = ble_jsonParse(entry->payload);
    if (!arr)
    {
        BLE_LOG("Wrong input parameter!");
        return;
    }
    if (!ble_jsonIsArray(arr.get()))
    {
        BLE_LOG("Wrong json array! %d", static_cast<int>(json_object_get_type(arr.get())));
        return;
    }
    size_t n = ble_jsonLength(arr.get());
    if (n == 0)
    {
        return;
    }
    JsonPtr notice;
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(arr.get(), i);
        if (element == nullptr)
        {
            continue;
        }
        static constexpr JsonField kNeeds[] = {
            {nullptr, "fixed", JsonKind::Any}, {nullptr, "detail", JsonKind::Object}, kJsonFixedId};
        json_object *values[3] = {};
        ble_jsonRead(element, kNeeds, values);
        json_object *fixed = values[0];
        json_object *detail = values[1];
        if (fixed == nullptr || detail == nullptr)
        {
            BLE_LOG("Wrong json format!");
            continue;
        }
        json_object *id = values[2];
        uint16_t address = 0;
        if (id == nullptr || !ble_addressFromId(ble_jsonText(id), &address))
        {
            // Nothing of this check is kept or announced: the stored text stays as it was.
            BLE_LOG("Invalid device id (%s)", std::string(ble_jsonText(id)).c_str());
            return;
        }
        // A device no list has told the state of is neither on nor off: reading it as off would
        // announce a condition on "off" that nobody saw, and take it back once the state is known.
        const size_t slot = devSlotOf(address);
        if (slot == kTriggerDevCapacity || registry.devices[slot].seen == 0)
        {
            continue;
        }
        int holds = registry.devices[slot].state == expectedOnOff(detail) ? 1 : 0;
        int before = 0;
        bool announce;
        if (!ble_jsonGetInt(detail, "triggered", &before))
        {
            announce = holds == 1;
        }
        else
        {
            announce = before != holds;
        }
        ble_jsonSetInt(detail, "triggered", holds);
        if (!announce)
        {
            continue;
        }
        if (!notice)
        {
            notice = ble_jsonNewArray();
        }
        JsonPtr item = ble_jsonNewObject();
        JsonPtr state = ble_jsonNewObject();
        if (!notice || !item || !state)
        {
            BLE_LOG("Failed to create json struct!");
            continue;
        }
        ble_jsonSetInt(state.get(), "triggered", holds);
        ble_jsonSet(item.get(), "fixed", ble_jsonShare(fixed));
        ble_jsonSet(item.get(), "detail", std::move(state));
        ble_jsonAppend(notice.get(), std::move(item));
    }
    std::string text;
    if (fitsPayload(arr.get(), &text))
    {
        entry->payload = std::move(text);
    }
    if (ble_jsonLength(notice.get()) > 0 && sendNotice(entry->seqNum, notice.get()) != 0)
    {
        BLE_LOG("Send reply to DuR Azidiv failed.");
    }
}

// ---------------------------------------------------------------------------------------
// The first check of a registered trigger (its messages carry ble_checkTrig's name)
// ---------------------------------------------------------------------------------------

// Lends a request the operation name "getlist" for as long as it lives: a device list built
// for the states may ask the satellites for one, and the request goes on under its own name.
class GetlistLent
{
public:
    explicit GetlistLent(IotMsgBody *request) : request_(request)
    {
        memcpy(operation_, request->operation, sizeof operation_);
        ble_setText(request->operation, "getlist");
    }
    ~GetlistLent() { memcpy(request_->operation, operation_, sizeof operation_); }
    GetlistLent(const GetlistLent &) = delete;
    GetlistLent &operator=(const GetlistLent &) = delete;

private:
    IotMsgBody *request_;
    char operation_[kIotNameSize];
};

// The current states: the cache, or a device list built now into reply. *states stays empty
// when there is no list at all. false (logged) when no list could be built or it is no array.
bool currentStates(IotMsgBody *request, IotMsgBody *reply, JsonPtr *states)
{
    {
        GetlistLent lent(request);
        bool cached = false;
        {
            HistoryHold hold;
            cached = !hold.empty();
            if (cached)
            {
                ble_textWrite(hold.view(), reply->payload, sizeof reply->payload);
            }
        }
        // Built with no hold: the lights and the satellites are asked meanwhile.
        if (!cached && ble_getDevInfo(request, reply) != 0)
        {
            BLE_LOG_AS("ble_checkTrig", "Failed to get trigger device info");
            return false;
        }
    }
    if (!ble_textIsEmpty(reply->payload))
    {
        *states = ble_jsonParse(reply->payload, sizeof reply->payload);
        if (!ble_jsonIsArray(states->get()))
        {
            BLE_LOG_AS("ble_checkTrig", "Wrong json fomart!");
            return false;
        }
    }
    return true;
}

// Writes into each trigger element's detail whether its device's "on" in states is the one it
// waits for; a device the states do not list does not hold. Empty elements are skipped. false
// (logged) when a trigger element or a listed state is malformed.
bool markTriggered(json_object *triggers, json_object *states)
{
    const size_t n = ble_jsonLength(triggers);
    const size_t stateCount = ble_jsonLength(states);
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(triggers, i);
        if (element == nullptr || (ble_jsonIsObject(element) && json_object_object_length(element) == 0))
        {
            continue;
        }
        static constexpr JsonField kNeeds[] = {{nullptr, "detail", JsonKind::Object}, kJsonFixedId};
        json_object *values[2] = {};
        if (!ble_jsonRead(element, kNeeds, values))
        {
            BLE_LOG_AS("ble_checkTrig", "Wrong input parameter!");
            return false;
        }
        json_object *detail = values[0];
        json_object *id = values[1];
        int holds = 0;
        for (size_t s = 0; s < stateCount; ++s)
        {
            json_object *state = ble_jsonAt(states, s);
            if (state == nullptr)
            {
                continue;
            }
            json_object *stateId = ble_jsonFixedId(state);
            if (stateId == nullptr)
            {
                BLE_LOG_AS("ble_checkTrig", "Wrong json format!");
                return false;
            }
            if (ble_jsonText(stateId) != ble_jsonText(id))
            {
                continue;
            }
            int on = 0;
            if (!ble_jsonGetInt(ble_jsonMember(state, "detail"), "on", &on))
            {
                BLE_LOG_AS("ble_checkTrig", "Wrong json format!");
                return false;
            }
            holds = on == expectedOnOff(detail) ? 1 : 0;
            break;
        }
        ble_jsonSetInt(detail, "triggered", holds);
    }
    return true;
}

// The notice keeps of each element's detail only "triggered". false (logged) when an object
// cannot be made.
bool reduceToTriggered(json_object *triggers)
{
    const size_t n = ble_jsonLength(triggers);
    for (size_t i = 0; i < n; ++i)
    {
        json_object *detail = ble_jsonMember(ble_jsonAt(triggers, i), "detail");
        if (!ble_jsonIsObject(detail))
        {
            continue;
        }
        JsonPtr reduced = ble_jsonNewObject();
        json_object *triggered = ble_jsonMember(detail, "triggered");
        if (!reduced)
        {
            BLE_LOG_AS("ble_checkTrig", "Failed to create json struct!");
            return false;
        }
        if (triggered != nullptr)
        {
            ble_jsonSet(reduced.get(), "triggered", ble_jsonShare(triggered));
        }
        ble_jsonSet(ble_jsonAt(triggers, i), "detail", std::move(reduced));
    }
    return true;
}
} // namespace

// ---------------------------------------------------------------------------------------
// Registration and removal
// ---------------------------------------------------------------------------------------

int ble_checkTrigType(const IotMsgBody *request, int *type)
{
    JsonPtr arr = ble_jsonParse(request->payload, sizeof request->payload);
    if (!arr || !ble_jsonIsArray(arr.get()))
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    json_object *detail = ble_jsonMember(ble_jsonAt(arr.get(), 0), "detail");
    if (detail == nullptr)
    {
        return 1;
    }
    *type = 2;
    ble_jsonGetInt(detail, "triggerType", type);
    return 0;
}

int ble_checkTrig(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    JsonPtr triggers = ble_jsonParse(request->payload, sizeof request->payload);
    if (!ble_jsonIsArray(triggers.get()))
    {
        BLE_LOG("Wrong request format!");
        return 1;
    }
    JsonPtr states;
    if (!currentStates(request, reply, &states) || !markTriggered(triggers.get(), states.get()))
    {
        return 1;
    }
    const size_t n = ble_jsonLength(triggers.get());
    if (n == 0)
    {
        return 0;
    }
    if (!ble_jsonWriteWhole(triggers.get(), request->payload, sizeof request->payload))
    {
        BLE_LOG("trigger array of %zu characters does not fit the payload", ble_jsonString(triggers.get()).size());
        return 1;
    }
    if (!reduceToTriggered(triggers.get()))
    {
        return 1;
    }
    if (sendNotice(request->seqNum, triggers.get()) != 0)
    {
        BLE_LOG("Send reply to DuR Azidiv failed.");
        return 1;
    }
    return 0;
}

int ble_insertTrig(const IotMsgBody *request)
{
    std::string payload(fieldText(request->payload));
    std::lock_guard<std::mutex> lock(registry.triggerLock);
    for (TriggerEntry &entry : registry.table)
    {
        if (entry.used != 0 && entry.seqNum == request->seqNum)
        {
            // Counted afresh: devices the new payload no longer names must not stay held by it,
            // nor the ones it now names be released by another trigger's removal.
            ble_delTrigDev(&entry);
            entry.payload = std::move(payload);
            ble_insertTrigDev(&entry);
            return 0;
        }
    }
    for (TriggerEntry &entry : registry.table)
    {
        if (entry.used != 0)
        {
            continue;
        }
        entry.used = 1;
        entry.seqNum = request->seqNum;
        entry.payload = std::move(payload);
        ++registry.count;
        ble_insertTrigDev(&entry);
        return 0;
    }
    BLE_LOG("Exceed the max number(%d) of triggers.", static_cast<int>(kTriggerCapacity));
    return 1;
}

int ble_delTrig(int32_t seqNum)
{
    if (seqNum < kTriggerSeqMin || seqNum > kTriggerSeqMax)
    {
        BLE_LOG("Invalid seqNum(%d) for automation trigger.", seqNum);
        return 1;
    }
    std::lock_guard<std::mutex> lock(registry.triggerLock);
    for (TriggerEntry &entry : registry.table)
    {
        if (entry.used == 0 || entry.seqNum != seqNum)
        {
            continue;
        }
        entry.used = 0;
        entry.seqNum = 0;
        ble_delTrigDev(&entry);
        entry.payload.clear();
        entry.payload.shrink_to_fit();
        --registry.count;
        return 0;
    }
    BLE_LOG("Exceed the max number(%d) of triggers.", static_cast<int>(kTriggerCapacity));
    return 1;
}

int ble_handleTrigReg(IotMsgBody *request, IotMsgBody *reply)
{
    if (request == nullptr || reply == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    int type = 2;
    if (ble_checkTrigType(request, &type) != 0)
    {
        BLE_LOG("Wrong input parameter!");
        ble_sendReply(request, 1);
        return 1;
    }
    if (type != 0 && type != 1)
    {
        BLE_LOG("Unknown trigger type.");
        ble_sendReply(request, 1);
        return 1;
    }
    ble_sendReply(request, 0);
    ble_checkTrig(request, reply);
    if (type == 0)
    {
        ble_insertTrig(request);
    }
    return 0;
}

int ble_handleTrigUnreg(IotMsgBody *request, IotMsgBody *)
{
    if (request == nullptr)
    {
        BLE_LOG("Wrong input parameter!");
        return 1;
    }
    return ble_delTrig(request->seqNum);
}

void ble_checkAllTrig(const char *deviceList)
{
    std::lock_guard<std::mutex> lock(registry.triggerLock);
    if (registry.count == 0)
    {
        return;
    }
    if (listIsEmpty(deviceList))
    {
        BLE_LOG("empty history data");
        return;
    }
    JsonPtr list = ble_jsonParse(deviceList, kIotPayloadSize);
    if (!ble_jsonIsArray(list.get()))
    {
        BLE_LOG("wrong json type %s", std::string(deviceList, strnlen(deviceList, kIotPayloadMaxChars)).c_str());
        return;
    }
    size_t n = ble_jsonLength(list.get());
    for (size_t i = 0; i < n; ++i)
    {
        json_object *element = ble_jsonAt(list.get(), i);
        if (element != nullptr)
        {
            ble_updateTrigDev(element);
        }
    }
    for (TriggerEntry &entry : registry.table)
    {
        if (entry.used != 0)
        {
            ble_checkTrigAndNotice(&entry);
        }
    }
}
