#include "client/deviceaudit.h"

#include "client/lurnmessages.h"
#include "client/module_state.h"
#include "client/servercommunicator.h"
#include "client/servermessages.h"
#include "common/caught_exception.h"
#include "common/module_order.h"
#include "common/moduledebuglog.h"
#include "common/srwlock.h"

#include <array>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr LONGLONG kRepeatWindowSeconds = 60;
constexpr DWORD kDeviceArrival = 11;
constexpr DWORD kDeviceChange = 20;
const wchar_t kWpdEnumerator[] = L"WpdBusEnumRoot";
// The length without the terminator, so the comparison is by prefix: "WpdBusEnumRootX" counts as
// this enumerator too.
constexpr size_t kWpdEnumeratorChars = 14;
const char kRouteFunction[] = "COM_SequenceID_RecordDeviceToLurn";

// Guards the device list, the record set, the records' fields and the stores
// in flight. Held only for look-ups and updates, never while a request waits
// for the server.
orva::SrwMutex deviceLock;
// Woken whenever a store in flight ends.
orva::SrwConditionVariable storeEnded;

// A StoreDevice on its way, with the thread that sends it: an event of the
// same device waits for its outcome instead of sending one of its own.
struct StoreInFlight {
    const DeviceRecord* device;  // the sender's copy: the device's identity
    DWORD thread;
};
// Under deviceLock; one entry at most per reporting thread.
ORVA_MODULE_OBJECT(orva::module_order::DeviceRecordSet) std::vector<StoreInFlight> storesInFlight;

void Log(const char* text)
{
    ModuleDebugLog() << text;
}

void LogRoute(const char* rest)
{
    ModuleDebugLog() << "[" << kRouteFunction << rest;
}

// For use inside a catch block: the classifier takes no argument and works on the exception being
// handled.
void LogCaught(const char* function)
{
    const orva::CaughtException caught = orva::ClassifyCaughtException();
    ModuleDebugLog().Printf("[%s] exception, hr = 0x%lx\n", function, static_cast<unsigned long>(caught.hr));
}

const wchar_t* OrEmpty(const wchar_t* text)
{
    return text ? text : L"";
}

Utf8String Utf8Of(const wchar_t* text)
{
    return Utf8FromWide(OrEmpty(text));
}

// Entry n is the byte n after eight one-bit steps, which lets Crc32 take a whole byte at a time.
// Entry 128 shows it: seven shifts bring it to 1, and the eighth step turns that 1 into
// 0xEDB88320.
std::array<std::uint32_t, 256> MakeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

std::uint32_t CrcOf(const Utf8String& text)
{
    // Crc32 takes an int, and a larger size could turn negative and hash to 0. Beyond the cap the
    // remaining bytes do not enter the hash, but SameDevice still compares them.
    return Crc32(text.data(), text.size() > 0x7fffffff ? 0x7fffffff : static_cast<int>(text.size()));
}

// The signed shift keeps the sign bit.
std::uint32_t Shifted(std::uint32_t crc)
{
    // 0x80000002 becomes 0xC0000001 here; an unsigned shift would give 0x40000001 and so another
    // hash.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(crc) >> 1);
}

// What the version-3 route needs of a record while the lock is not held.
struct Pending {
    DeviceRecord* record = nullptr;  // in the set (stable: records are never removed), or null
    DeviceRecord copy;               // the texts and server state to send
};

using DeviceHold = std::unique_lock<orva::SrwMutex>;

const StoreInFlight* FindStoreInFlight(const DeviceRecord& device)
{
    for (const StoreInFlight& store : storesInFlight)
        if (SameDevice(*store.device, device))
            return &store;
    return nullptr;
}

// Waits, with the lock released, until no store of the device is in flight.
// The wait ends at the requests' reply wait, so that it never closes a cycle
// with whatever holds the store up; a store of this very thread (a call from
// inside it) is not waited for. False when the store is still in flight.
bool WaitForStoreInFlight(DeviceHold& held, const DeviceRecord& device)
{
    const StoreInFlight* store = FindStoreInFlight(device);
    if (!store)
        return true;
    if (store->thread != GetCurrentThreadId()) {
        LogRoute("] Device store in progress, waiting for it.\n");
        if (storeEnded.wait_for(held, ServerCommunicatorReplyWait(), [&] { return !FindStoreInFlight(device); }))
            return true;
    }
    LogRoute("] Device store still in progress, event not sent.\n");
    return false;
}

// Sends StoreDevice for the copy, marked in flight from before the request
// until what the server said is in the set: a new device enters it, a known
// one takes the GUID. held is released for the request only. False when the
// store failed; a new device then stays unknown.
bool StoreInFlightOf(DeviceHold& held, Pending& pending, LONGLONG time, const Utf8String& machineGUID)
{
    storesInFlight.push_back({&pending.copy, GetCurrentThreadId()});
    struct Unmark {
        DeviceHold& held;
        const DeviceRecord* device;
        ~Unmark()
        {
            if (!held.owns_lock())
                held.lock();
            for (auto it = storesInFlight.begin(); it != storesInFlight.end(); ++it) {
                if (it->device == device) {
                    storesInFlight.erase(it);
                    break;
                }
            }
            storeEnded.notify_all();
        }
    } unmark{held, &pending.copy};
    held.unlock();
    const bool stored = SendStoreDevice(pending.copy, time, machineGUID) == 0;
    held.lock();
    if (!stored)
        return false;
    if (!pending.record)
        pending.record = deviceRecordSet.Insert(std::make_unique<DeviceRecord>(pending.copy));
    pending.record->stored = true;
    pending.record->deviceGUID = pending.copy.deviceGUID;
    return true;
}

// The server forgot the GUID the copy carries. When another event had the
// device stored again meanwhile, its GUID is taken; otherwise the record
// loses the forgotten one and is stored anew. False when no GUID came.
bool StoreForgotten(DeviceHold& held, Pending& pending, LONGLONG time, const Utf8String& machineGUID)
{
    const Utf8String forgotten = pending.copy.deviceGUID;
    pending.copy.stored = false;
    pending.copy.deviceGUID = Utf8String();
    if (!WaitForStoreInFlight(held, pending.copy))
        return false;
    DeviceRecord& record = *pending.record;
    if (record.stored && !(record.deviceGUID == forgotten)) {
        pending.copy.stored = true;
        pending.copy.deviceGUID = record.deviceGUID;
        return true;
    }
    record.stored = false;
    record.deviceGUID = Utf8String();
    return StoreInFlightOf(held, pending, time, machineGUID);
}

// The server forgot the GUID once more: the record loses it (unless a newer
// one came meanwhile) and is stored anew by the device's next event.
void ForgetServerState(Pending& pending)
{
    std::lock_guard<orva::SrwMutex> hold(deviceLock);
    if (pending.record->deviceGUID == pending.copy.deviceGUID) {
        pending.record->stored = false;
        pending.record->deviceGUID = Utf8String();
    }
}

}  // namespace

ORVA_MODULE_OBJECT(orva::module_order::WpdDeviceList) WpdDeviceList wpdDeviceList;
ORVA_MODULE_OBJECT(orva::module_order::DeviceRecordSet) DeviceRecordSet deviceRecordSet;

std::uint32_t Crc32(const void* bytes, int length)
{
    // An empty text gets the same 0 that the loop would give (the inverse of 0xFFFFFFFF), so in
    // DeviceFieldsHash it leaves the other CRCs unchanged.
    if (length < 1 || !bytes)
        return 0;
    // Built once, by whichever call comes first.
    static const std::array<std::uint32_t, 256> table = MakeCrcTable();
    const auto* p = static_cast<const unsigned char*>(bytes);
    // The start value and the final inversion belong to the standard CRC-32: the text "123456789"
    // gives 0xCBF43926.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < length; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint64_t DeviceFieldsHash(bool, const Utf8String& Enumerator, const Utf8String& classGUID,
                               const Utf8String& description, const Utf8String& Manufacturer,
                               const Utf8String& Friendly, const Utf8String& compatible, const Utf8String& InstanceID,
                               const Utf8String& MBRState, const Utf8String& InternalState)
{
    // XOR ignores order and cancels equal values, so swapped or equal texts within one half can
    // collide. That costs only a comparison, since SameDevice decides. Arrival and removal of one
    // device also share a hash but remain two records.
    const std::uint32_t low = CrcOf(classGUID) ^ CrcOf(Manufacturer) ^ CrcOf(compatible) ^ CrcOf(MBRState);
    const std::uint32_t high = Shifted(CrcOf(Enumerator)) ^ Shifted(CrcOf(description)) ^ Shifted(CrcOf(Friendly)) ^
                               Shifted(CrcOf(InstanceID)) ^ Shifted(CrcOf(InternalState));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::uint64_t DeviceRecordHash(const DeviceRecord& r)
{
    return DeviceFieldsHash(r.removal, r.Enumerator, r.classGUID, r.description, r.Manufacturer, r.Friendly,
                            r.compatible, r.InstanceID, r.MBRState, r.InternalState);
}

// Compares every text that enters the hash, so equal records have equal hashes, as the set
// requires. The fields stored, deviceGUID and lastTime must stay out of both, because they change
// while the record is in the set.
bool SameDevice(const DeviceRecord& a, const DeviceRecord& b)
{
    // The texts that differ most often first.
    return a.InstanceID == b.InstanceID && a.compatible == b.compatible && a.Enumerator == b.Enumerator &&
           a.classGUID == b.classGUID && a.description == b.description && a.Manufacturer == b.Manufacturer &&
           a.Friendly == b.Friendly && a.MBRState == b.MBRState && a.removal == b.removal &&
           a.InternalState == b.InternalState;
}

void FillDeviceRecord(bool removal, const Utf8String& Enumerator, const Utf8String& classGUID,
                      const Utf8String& description, const Utf8String& Manufacturer, const Utf8String& Friendly,
                      const Utf8String& compatible, const Utf8String& InstanceID, const Utf8String& MBRState,
                      const Utf8String& InternalState, DeviceRecord& record, LONGLONG time)
{
    record.removal = removal;
    record.Enumerator = Enumerator;
    record.classGUID = classGUID;
    record.description = description;
    record.Manufacturer = Manufacturer;
    record.Friendly = Friendly;
    record.compatible = compatible;
    record.InstanceID = InstanceID;
    record.MBRState = MBRState;
    record.InternalState = InternalState;
    // A filled record starts without server state, even when the object was used before; the
    // caller copies the state of a known record in afterwards.
    record.stored = false;
    record.deviceGUID = Utf8String();
    record.lastTime = time;
}

std::size_t DeviceRecordSet::Hash::operator()(const DeviceRecord* record) const
{
    const std::uint64_t hash = DeviceRecordHash(*record);
    // Folding lets both halves count where size_t has 32 bits; a plain cast would lose the five
    // texts of the high half. High 5 and low 3 give 6.
    return static_cast<std::size_t>(static_cast<std::uint32_t>(hash >> 32) ^ static_cast<std::uint32_t>(hash));
}

DeviceRecordSet::DeviceRecordSet() : m_set(11)
{
    // The table grows once it would hold more than one record per bucket on average. Growing moves
    // only pointers, so a DeviceRecord address held in Pending stays valid.
    m_set.max_load_factor(1.0f);
}

DeviceRecordSet::~DeviceRecordSet()
{
    // The set holds plain pointers and would not free the records itself.
    for (DeviceRecord* record : m_set)
        delete record;
}

DeviceRecord* DeviceRecordSet::Find(const DeviceRecord& record) const
{
    // The cast only fits the set's key type. The look-up hashes and compares the contents, so a
    // caller's temporary record finds the set's own one and is not changed.
    const auto found = m_set.find(const_cast<DeviceRecord*>(&record));
    return found == m_set.end() ? nullptr : *found;
}

DeviceRecord* DeviceRecordSet::Insert(std::unique_ptr<DeviceRecord> record)
{
    // The unique_ptr lets go only after the set has taken the pointer; if the insertion throws or
    // finds a duplicate, it still frees the new record.
    const auto placed = m_set.insert(record.get());
    if (placed.second)
        return record.release();
    return *placed.first;  // the set's own record of the device; the new one goes
}

void WpdDeviceList::Add(const wchar_t* instanceID)
{
    const wchar_t* id = OrEmpty(instanceID);
    // This one insertion is both the duplicate test and the entry.
    if (!m_listed.insert(id).second)
        return;
    try {
        m_ids.emplace_back(id);
    } catch (...) {
        // Without this step an id whose append failed would count as listed from then on, yet
        // AnyContains would never find it.
        m_listed.erase(id);
        throw;
    }
}

bool WpdDeviceList::AnyContains(const wchar_t* text) const
{
    // A null text counts as empty and so matches as soon as one id is listed; with an empty list
    // the answer is false.
    const wchar_t* needle = OrEmpty(text);
    for (const BlyWStr& known : m_ids)
        if (std::wcsstr(known.c_str(), needle))
            return true;
    return false;
}

bool WpdDeviceFilter(const wchar_t* Enumerator, const wchar_t* InstanceID)
{
    if (!InstanceID)
        return false;
    if (std::wcsncmp(OrEmpty(Enumerator), kWpdEnumerator, kWpdEnumeratorChars) != 0) {
        wpdDeviceList.Add(InstanceID);
        return false;
    }
    // The new id is searched for inside the older ones, not the other way round: with "USB#ABC#1"
    // listed, the id "ABC" is an echo, while "USB#ABC#1#X" is not.
    return wpdDeviceList.AnyContains(InstanceID);
}

HRESULT COM_SequenceID_RecordDeviceToLurn(const wchar_t* type, const wchar_t* message, DWORD eventID, int time,
                                          bool removal, const wchar_t* Enumerator, const wchar_t* user,
                                          const wchar_t* classGUID, const wchar_t* description,
                                          const wchar_t* Manufacturer, const wchar_t* Friendly,
                                          const wchar_t* compatible, const wchar_t* InstanceID, const wchar_t* MBRState,
                                          const wchar_t* InternalState)
{
    try {
        const LONGLONG now = time;
        Pending pending;
        FillDeviceRecord(removal, Utf8Of(Enumerator), Utf8Of(classGUID), Utf8Of(description), Utf8Of(Manufacturer),
                         Utf8Of(Friendly), Utf8Of(compatible), Utf8Of(InstanceID), Utf8Of(MBRState),
                         Utf8Of(InternalState), pending.copy, now);
        const Utf8String machineGUID = MessageMachineGUID();
        DeviceHold held(deviceLock);
        // An event of a device being stored follows the rule below only once
        // that store has ended, so that it sees the record the store left.
        if (!WaitForStoreInFlight(held, pending.copy))
            return E_FAIL;
        if (DeviceRecord* known = deviceRecordSet.Find(pending.copy)) {
            // The window slides: every event of the device moves it, sent or not.
            const bool repeat = now <= known->lastTime + kRepeatWindowSeconds;
            known->lastTime = now;
            if (repeat) {
                LogRoute("] Skip duplicate device plugin to lurn.\n");
                return S_OK;
            }
            pending.record = known;
            pending.copy.stored = known->stored;
            pending.copy.deviceGUID = known->deviceGUID;
        }
        if (!pending.copy.stored && !StoreInFlightOf(held, pending, now, machineGUID))
            return E_FAIL;
        held.unlock();

        const Utf8String source("DEVICEMANAGER");
        const Utf8String typeText = Utf8Of(type);
        const Utf8String messageText = Utf8Of(message);
        const Utf8String userText = Utf8Of(user);
        const Utf8String userSid = MessageUserSid();
        const auto logEvent = [&] {
            return SendLogDeviceEvent(source, typeText, messageText, userSid, machineGUID, static_cast<int>(eventID),
                                      pending.copy, now, userText);
        };
        int status = logEvent();
        if (status == kLogDeviceEventDeviceNotFound) {
            LogRoute("] Server did not recognize device GUID. Resetting device.\n");
            // Stored anew and sent once more, so that the event is not lost.
            held.lock();
            if (!StoreForgotten(held, pending, now, machineGUID))
                return E_FAIL;
            held.unlock();
            status = logEvent();
            if (status == kLogDeviceEventDeviceNotFound) {
                LogRoute("] Server did not recognize device GUID. Resetting device.\n");
                ForgetServerState(pending);
                return E_FAIL;
            }
        }
        if (status == kLogDeviceEventFailure) {
            LogRoute("] Server failure LogDeviceEvent payload\n");
            return E_FAIL;
        }
        return S_OK;
    } catch (...) {
        LogCaught(kRouteFunction);
        return E_FAIL;
    }
}

// Returns 0 in every case: a route's result is not passed on, and an exception ends in the log.
// The unnamed text after Enumerator is ignored.
int LOG_VornAuditDevice(int time, DWORD eventID, const wchar_t* type, const wchar_t* message, int removalCode,
                        const wchar_t* Enumerator, const wchar_t*, const wchar_t* classGUID, const wchar_t* description,
                        const wchar_t* Manufacturer, const wchar_t* Friendly, const wchar_t* compatible,
                        const wchar_t* InstanceID, const wchar_t* MBRState, const wchar_t* InternalState)
{
    try {
        Log("* LOG_VornAuditDevice *\n");
        {
            // The lock must be gone before a route is taken, because the version-3 route locks
            // deviceLock again and an SRW lock is not recursive. The filter runs before the event
            // id is tested, so events with other ids also add to the device list.
            std::lock_guard<orva::SrwMutex> hold(deviceLock);
            if (WpdDeviceFilter(Enumerator, InstanceID))
                return 0;
        }
        if (eventID != kDeviceArrival && eventID != kDeviceChange)
            return 0;
        // Only the code 1 marks a removal; any other value is recorded as none.
        const bool removal = removalCode == 1;
        // Nulls are replaced only after the filter, which tells them apart: a null InstanceID is
        // kept, while an empty one under the portable-device enumerator is dropped once an id is
        // listed.
        type = OrEmpty(type);
        message = OrEmpty(message);
        Enumerator = OrEmpty(Enumerator);
        classGUID = OrEmpty(classGUID);
        description = OrEmpty(description);
        Manufacturer = OrEmpty(Manufacturer);
        Friendly = OrEmpty(Friendly);
        compatible = OrEmpty(compatible);
        InstanceID = OrEmpty(InstanceID);
        MBRState = OrEmpty(MBRState);
        InternalState = OrEmpty(InternalState);
        switch (serverVersion.load()) {
        case 1:
        case 2:
            COM_RecordDeviceToLurn(type, message, eventID, time, removal, Enumerator, L"", classGUID, description,
                                   Manufacturer, Friendly, compatible, InstanceID, MBRState, InternalState, L"4");
            break;
        case 3:
            COM_SequenceID_RecordDeviceToLurn(type, message, eventID, time, removal, Enumerator, L"", classGUID,
                                              description, Manufacturer, Friendly, compatible, InstanceID, MBRState,
                                              InternalState);
            break;
        default:
            // The server of header version 3 reads each field one place on.
            COM_RecordDeviceToLurn(type, message, eventID, time, removal, Enumerator, classGUID, description,
                                   Manufacturer, Friendly, compatible, L"", InstanceID, nullptr, nullptr, L"3");
            break;
        }
    } catch (...) {
        LogCaught("LOG_VornAuditDevice");
    }
    return 0;
}
