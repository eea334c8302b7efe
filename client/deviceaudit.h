#pragma once
// The road of a device event: portable-device echoes of devices already seen
// are dropped, only device events (ids 11 and 20) pass, and the server
// version picks the route: the Lurn text, or (version 3) the management
// server's StoreDevice and LogDeviceEvent, with every reported device
// remembered so that repeats within 60 seconds are not sent again.
//
// The device list and the record set never shrink; they live until unload.
// One lock of this file guards both and the records' fields. It is held for
// look-ups and updates only, never while a request waits for the server, so
// host threads reporting at once do not wait for each other's round trips,
// with one exception: a device is stored by one StoreDevice at a time. Its
// store is marked in flight before it is sent, and another event of the same
// device waits (without the lock, at most the requests' reply wait) for its
// outcome, then follows the 60-second rule against the record it left.
#include "client/exports.h"
#include "common/blystr.h"
#include "common/utf8string.h"

#include <boost/unordered_set.hpp>

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

// One device as the management server knows it. The first ten fields are its
// identity; the last three are the server's state.
struct DeviceRecord {
    bool removal = false;
    Utf8String Enumerator;
    Utf8String classGUID;
    Utf8String description;
    Utf8String Manufacturer;
    Utf8String Friendly;
    Utf8String compatible;
    Utf8String InstanceID;
    Utf8String MBRState;
    Utf8String InternalState;
    bool stored = false;
    Utf8String deviceGUID;  // empty while not stored
    LONGLONG lastTime = 0;  // the device's latest event, in the caller's seconds
};

// The standard CRC-32 (reflected 0xEDB88320); 0 for a length below 1.
std::uint32_t Crc32(const void* bytes, int length);
// High half: XOR of the CRCs of Enumerator, description, Friendly, InstanceID
// and InternalState, each shifted right by one keeping its sign bit; low
// half: XOR of the CRCs of classGUID, Manufacturer, compatible and MBRState.
// The removal flag does not enter it.
std::uint64_t DeviceFieldsHash(bool removal, const Utf8String& Enumerator, const Utf8String& classGUID,
                               const Utf8String& description, const Utf8String& Manufacturer,
                               const Utf8String& Friendly, const Utf8String& compatible, const Utf8String& InstanceID,
                               const Utf8String& MBRState, const Utf8String& InternalState);
std::uint64_t DeviceRecordHash(const DeviceRecord& record);
// Same device: equal removal flags and nine texts equal byte for byte.
bool SameDevice(const DeviceRecord& a, const DeviceRecord& b);

void FillDeviceRecord(bool removal, const Utf8String& Enumerator, const Utf8String& classGUID,
                      const Utf8String& description, const Utf8String& Manufacturer, const Utf8String& Friendly,
                      const Utf8String& compatible, const Utf8String& InstanceID, const Utf8String& MBRState,
                      const Utf8String& InternalState, DeviceRecord& record, LONGLONG time);

// The set of devices reported on the version-3 route. Owns its records; none
// is ever removed.
class DeviceRecordSet {
public:
    struct Hash {
        // The 64-bit hash folded: high half XOR low half.
        std::size_t operator()(const DeviceRecord* record) const;
    };
    struct Equal {
        bool operator()(const DeviceRecord* a, const DeviceRecord* b) const { return SameDevice(*a, *b); }
    };
    using Set = boost::unordered_set<DeviceRecord*, Hash, Equal>;

    DeviceRecordSet();
    ~DeviceRecordSet();
    DeviceRecordSet(const DeviceRecordSet&) = delete;
    DeviceRecordSet& operator=(const DeviceRecordSet&) = delete;

    // The record of the same device, or null.
    DeviceRecord* Find(const DeviceRecord& record) const;
    // Takes the record, or, when the set holds the same device already, drops
    // it; returns the record the set holds.
    DeviceRecord* Insert(std::unique_ptr<DeviceRecord> record);
    const Set& Records() const { return m_set; }

private:
    Set m_set;
};

// The instance ids of devices seen under enumerators other than
// "WpdBusEnumRoot", in arrival order. An id already listed is not listed again:
// the substring test finds the same entries either way.
class WpdDeviceList {
public:
    void Add(const wchar_t* instanceID);
    // True when an entry holds text as a substring (case-sensitive; the empty
    // text is in every entry).
    bool AnyContains(const wchar_t* text) const;
    size_t Count() const { return m_ids.size(); }

private:
    std::vector<BlyWStr> m_ids;
    std::unordered_set<std::wstring> m_listed;  // the same ids, for the duplicate test
};

extern WpdDeviceList wpdDeviceList;      // module object row 8
extern DeviceRecordSet deviceRecordSet;  // module object row 10

// True when the event is an echo to drop: a "WpdBusEnumRoot" event whose
// instance id occurs inside an id seen earlier under another enumerator.
// Events under other enumerators are remembered. A null InstanceID: kept,
// nothing remembered.
bool WpdDeviceFilter(const wchar_t* Enumerator, const wchar_t* InstanceID);

// The version-3 route of one device event: S_OK, or E_FAIL when the server
// could not take it (the debug log says why). Null texts count as empty.
HRESULT COM_SequenceID_RecordDeviceToLurn(const wchar_t* type, const wchar_t* message, DWORD eventID, int time,
                                          bool removal, const wchar_t* Enumerator, const wchar_t* user,
                                          const wchar_t* classGUID, const wchar_t* description,
                                          const wchar_t* Manufacturer, const wchar_t* Friendly,
                                          const wchar_t* compatible, const wchar_t* InstanceID, const wchar_t* MBRState,
                                          const wchar_t* InternalState);
