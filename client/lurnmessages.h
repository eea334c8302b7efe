#pragma once
// The Lurn event texts: device events and user-interaction (Ulvik) events as
// hand-written XML in the accumulator lurnMessage (under lurnLock), closed by
// a take and queued on the global KA_VORN_Communicator for the host.
//
// Every text written into the XML goes through the escaping below. Beyond the
// five entities, characters that XML 1.0 does not allow (client/xmltext.h:
// controls other than tab, line feed and carriage return, U+FFFE, U+FFFF,
// unpaired surrogates, NUL, and in UTF-8 every ill-formed sequence) are
// replaced by U+FFFD, so that no caller's text can make a message ill-formed.
#include "client/module_state.h"
#include "client/xmltext.h"
#include "common/blystr.h"
#include "common/utf8string.h"

#include <windows.h>
#include <oleauto.h>

#include <string>

// Escapes in place.
void XmlEscapeW(BlyWStr& text);
void XmlEscape(Utf8String& text);
// Appends text (length characters; null: nothing) escaped.
void AppendXmlEscaped(std::wstring& out, const wchar_t* text, size_t length);
void AppendXmlEscaped(std::wstring& out, const wchar_t* text);
// Replaces every occurrence of from, searching on after each inserted
// replacement; an empty from replaces nothing.
void ReplaceAll(Utf8String& text, const Utf8String& from, const Utf8String& to);
// Turns every ';' into a line feed in place; how many it turned.
int SemicolonsToNewlines(char* text);

// The machine GUID and user SID every message carries, widened and not yet
// escaped. Read before lurnLock is taken: CVornLogData has a lock of its own.
struct LurnIdentity {
    std::wstring machineGUID;
    std::wstring userSid;
};
LurnIdentity ReadLurnIdentity();

// Holds lurnLock for a scope; the lock must exist (CreateLurnLockIfPending).
class LurnLockHold {
public:
    LurnLockHold() { EnterCriticalSection(&lurnLock); }
    ~LurnLockHold() { LeaveCriticalSection(&lurnLock); }
    LurnLockHold(const LurnLockHold&) = delete;
    LurnLockHold& operator=(const LurnLockHold&) = delete;
};

// The caller holds lurnLock for the functions below.

// Appends one event (with the header first when the accumulator is empty).
// The event is built whole before it is appended: when it cannot be, it is
// left out and the accumulator stays as it was. Only the low 32 bits of time
// are written. Returns eventID.
DWORD ComposeMesageToLurn(const LurnIdentity& identity, const wchar_t* source, const wchar_t* type,
                          const wchar_t* message, DWORD eventID, LONGLONG time, DWORD removal,
                          const wchar_t* Enumerator, const wchar_t* user, const wchar_t* classGUID,
                          const wchar_t* description, const wchar_t* Manufacturer, const wchar_t* Friendly,
                          const wchar_t* compatible, const wchar_t* InstanceID, const wchar_t* MBRState,
                          const wchar_t* InternalState, const wchar_t* version);
// Replaces the accumulator by one Ulvik message; the texts come escaped. A
// caller that must keep a pending text sets it aside first. Throws on
// failure to allocate (E_OUTOFMEMORY). Returns 1.
int ComposeUlvikMesageToLurn(const LurnIdentity& identity, int scenarioID, int reasonID, const BlyWStr& reasonText,
                             const BlyWStr& opCode, const BlyWStr& classGUID, const BlyWStr& friendly,
                             const BlyWStr& compatible, const BlyWStr& deviceInstanceID);
// Close and take the accumulated message. The length (characters; bytes of
// UTF-8 for a BlyStr), 0 when there is none or it could not be taken: then
// out and the accumulator stay as they were. A null BSTR* drops the message.
unsigned int TakeLurnMessage(BSTR* out);
unsigned int TakeLurnMessage(BlyStr& out);

// The route of server version 3 (texts already resolved from resource ids).
HRESULT COM_SequenceID_RecordUlvikEventToLurn(int scenarioID, int reasonID, const wchar_t* reasonText,
                                              const wchar_t* opCode, const wchar_t* classGUID, const wchar_t* friendly,
                                              const wchar_t* compatible, const wchar_t* deviceInstanceID);
