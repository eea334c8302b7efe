#pragma once
// The management server's requests, sent through the module's
// ServerCommunicator as documents built on its header: StoreDevice (the
// server's GUID for a device), LogDeviceEvent (one event against that GUID)
// and UlvikEvent (no reply).
//
// Texts go into the documents unescaped; the printer escapes them. Characters
// that XML 1.0 cannot carry at all are replaced by U+FFFD (XmlCarriableText,
// client/xmltext.h), so that no text makes a message ill-formed.
#include "client/deviceaudit.h"
#include "common/utf8string.h"

#include <windows.h>

class TiXmlDocument;

// The reply's status words.
extern const char kXmlStatusSuccess[];         // "XML_STATUS_SUCCESS"
extern const char kXmlStatusError[];           // "XML_STATUS_ERROR"
extern const char kXmlStatusDeviceNotFound[];  // "XML_STATUS_DEVICE_NOT_FOUND"

// Results of SendLogDeviceEvent.
enum LogDeviceEventStatus {
    kLogDeviceEventSuccess = 0,
    kLogDeviceEventFailure = 1,
    kLogDeviceEventDeviceNotFound = 2,
};

// 0 when the server stored the device: the record then holds its GUID and is
// marked stored. 1 otherwise (a failed store of an empty GUID clears both).
int SendStoreDevice(DeviceRecord& record, LONGLONG time, const Utf8String& machineGUID);
// 0 success, 1 failure or no usable reply, 2 the server does not know the
// record's GUID. The record is not changed.
int SendLogDeviceEvent(const Utf8String& source, const Utf8String& type, const Utf8String& message,
                       const Utf8String& userSID, const Utf8String& machineGUID, int eventID,
                       const DeviceRecord& record, LONGLONG time, const Utf8String& user);
// Queues the UlvikEvent document; 0 once it is queued, 1 when it could not be.
int SendUlvikMessage(int scenarioID, int reasonID, const Utf8String& reasonText, const Utf8String& opCode,
                     const Utf8String& classGUID, const Utf8String& friendly, const Utf8String& compatible,
                     const Utf8String& deviceInstanceID, const Utf8String& userSID, const Utf8String& machineGUID);

// The machine GUID and user SID every message carries, with their defaults.
Utf8String MessageMachineGUID();
Utf8String MessageUserSid();
