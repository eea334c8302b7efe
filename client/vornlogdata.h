#pragma once
// Audit-log records: the record text, the byte array that carries it, and
// CVornLogData, the client of the framework's audit-log queue on MainServer.
#include "common/srwlock.h"
#include "common/unique_handle.h"
#include "interfaces/vornframework.h"

#include <atlbase.h>

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <string_view>

// Bytes of the record text.
constexpr char kRecordSeparator = '\x1E';   // in front of every field after the first
constexpr char kEmptyHeaderField = '\x1A';  // an empty header field
// Written in place of a separator or empty-field byte inside a caller's text,
// so that no text can forge a field.
constexpr char kForgedByteReplacement = '?';
// Longest text a caller may hand in for one field; longer ones are refused.
constexpr size_t kMaxRecordFieldBytes = 0xFFFF;

// Fields as bytes: each field after the first gets its separator in front.
class VORN_attribute_stream {
public:
    VORN_attribute_stream() = default;
    virtual ~VORN_attribute_stream() = default;

    // A body field as given (empty: zero length); separator and empty-field
    // bytes inside it are replaced, so the text stays one field.
    void AppendField(std::string_view text);
    // The caller's own body fields: its separators are kept, since they split
    // fields the caller made (an audit event's text carries its incident
    // fields so). Nothing before the body can be reached from here.
    void AppendBodyFields(std::string_view text);
    // A header field; an empty one is the single empty-field byte.
    void AppendHeaderField(std::string_view text);
    // A header field holding the empty-field byte.
    void AppendEmptyHeaderField();

    const std::string& str() const { return m_text; }

protected:
    void AppendSeparator();
    void AppendText(std::string_view text);

    std::string m_text;
};

// A record: field 0, the record type id in decimal, written at construction.
class VORN_logrecord_stream : public VORN_attribute_stream {
public:
    explicit VORN_logrecord_stream(unsigned long typeId);
};

// A one-dimensional VT_UI1 array, lower bound 0, with exactly the text's bytes.
// Throws CAtlException when the array cannot be made or filled.
class comarray_T {
public:
    explicit comarray_T(std::string_view bytes);
    virtual ~comarray_T() = default;
    comarray_T(const comarray_T&) = delete;
    comarray_T& operator=(const comarray_T&) = delete;

    SAFEARRAY* get() const { return m_array.get(); }

private:
    orva::unique_safearray m_array;
};

// The text of a severity index: "1", "2" or "3" for 0, 1 and 2; empty for
// another index. The record's field 12 and the incident report's Severity.
const char* SeverityText(int severityIndex);

// Header fields 1 to 20: source, severity (SeverityText; empty gives an empty
// field), time (0: empty). Returns 1.
int WriteVornRecordHeader(VORN_attribute_stream& stream, const char* source, int severityIndex, LONGLONG time);

// The field after the (n+1)-th separator of a record text and its length (up
// to the next separator; a last field of more than 65 bytes reports 0). Null
// for a null text, too few separators or an empty last field.
const char* GetRecordField(const char* text, unsigned* length, int n);

// 2 for a text starting "ERROR", 3 for "ALARM", else 1.
int SeverityFromText(const char* text);

// UTF-8 in COM task memory (two bytes per character plus the terminator);
// *out is null when that is not enough or the conversion fails. Returns 0.
int WideToUtf8CoTaskMem(const wchar_t* text, char** out);

class CVornLogData {
public:
    // Longest machine GUID and user SID texts accepted.
    static constexpr size_t kMaxIdentityChars = 256;

    CVornLogData() = default;
    virtual ~CVornLogData() = default;
    CVornLogData(const CVornLogData&) = delete;
    CVornLogData& operator=(const CVornLogData&) = delete;

    // Opens the audit-log queue on MainServer unless one is open; the queue id
    // (0: none could be opened).
    DWORD Init();
    // Forgets the open queue: it belongs to the server object it was opened
    // on. Call before MainServer is given a new object and when it is
    // released, so that the next record opens a queue on the new one.
    void ForgetQueue();
    bool IsQueueOpen();

    // Writes and commits one record: the pending count after it (0 once
    // committed), or -1 when no queue is open, there is no server object or
    // the framework refused the record or its commit. *result (may be null)
    // gets the framework's failure, or E_FAIL when there was nothing to call.
    int CreateLogRecord(const comarray_T& record, HRESULT* result = nullptr);
    // 1 when a queue is open and a server object exists, else 0.
    int Commit();

    // 1 when stored; 0 for null or over-long texts (the old value stays).
    int SetMachineGUID(const char* text);
    // 1 when a non-empty UTF-8 SID was stored; 0 otherwise: a null or
    // over-long text keeps the old SID, an empty or unconvertible one clears it.
    int SetUserSid(const wchar_t* text);

    // Copies of the values, or the defaults while they are not set; safe
    // against a concurrent set.
    std::string MachineGUID();
    std::string UserSid();

private:
    // The open queue and the server object it is written through, taken
    // together under the lock so that a record never meets a queue id of
    // another server object.
    struct Queue {
        DWORD id = 0;
        CComPtr<IVORNServer> server;
        unsigned generation = 0;
    };
    Queue Snapshot();

    orva::SrwMutex m_lock;  // everything below
    orva::SrwConditionVariable m_opened;
    std::string m_userSid;      // UTF-8; empty: not set
    std::string m_machineGUID;  // empty: not set
    bool m_machineGUIDSet = false;
    DWORD m_queueId = 0;
    bool m_initialised = false;
    int m_pending = 0;
    bool m_opening = false;     // one thread is opening the queue
    unsigned m_generation = 0;  // counts ForgetQueue calls
};
