/*
 * Turns the host's calls into log records and hands them to the shared vornLogData. Both record
 * functions take one path: bound the texts, make sure the queue is open, build a
 * VORN_logrecord_stream, write it, then copy it to the debug log. A text over the limit is refused
 * before the queue is touched, so nothing is half written. The record functions and the two
 * setters turn an exception into an HRESULT or a 0, so that it does not leave through the exported
 * function.
 */
#include "client/exports.h"

#include "client/module_state.h"
#include "client/tiberincident.h"
#include "client/vornlogdata.h"
#include "common/caught_exception.h"
#include "common/moduledebuglog.h"

#include <cstring>
#include <initializer_list>
#include <string>

namespace {

constexpr DWORD kTolvRecordType = 0x40002;

void LogRecord(const std::string& record)
{
    ModuleDebugLog().Write(record.data(), static_cast<int>(record.size()), true);
}

// A caller's text as a field, null as empty; false when it is too long to be
// one (only the allowed bytes are read, so an unterminated text is safe).
bool ReadField(const char* text, std::string_view& field)
{
    if (!text) {
        field = std::string_view();
        return true;
    }
    // Reading one byte past the limit tells a text of exactly kMaxRecordFieldBytes, which passes,
    // from a longer one, which gives kMaxRecordFieldBytes + 1 and is refused.
    const size_t length = strnlen(text, kMaxRecordFieldBytes + 1);
    if (length > kMaxRecordFieldBytes)
        return false;
    field = std::string_view(text, length);
    return true;
}

// Stops at the first text that is too long and leaves the later fields unset, so on false the
// caller must use none of them.
bool ReadFields(std::initializer_list<std::pair<const char*, std::string_view*>> fields)
{
    for (auto& f : fields) {
        if (!ReadField(f.first, *f.second))
            return false;
    }
    return true;
}

// The queue, opened on first need; false when none can be opened.
bool QueueReady()
{
    // Init runs only when the queue is not open yet, so an open queue costs just the first test.
    return vornLogData.IsQueueOpen() || vornLogData.Init() != 0;
}

// The incident report reads the host's text as handed in: the record has its
// separator bytes replaced, and those separate the incident's fields.
void ForwardToIncidentReport(DWORD type, const char* source, std::string_view text, int severityIndex, DWORD value)
{
    LOG_TIBER_Incident(type, source, text, severityIndex, value);
}

// Writes a built record; S_OK, or the failure of the framework (E_FAIL when
// there was no queue or server object to write to).
HRESULT WriteRecord(const VORN_logrecord_stream& record)
{
    comarray_T bytes(record.str());
    // Preset, so that a negative result that leaves hr untouched still comes out as a failure.
    HRESULT hr = E_FAIL;
    return vornLogData.CreateLogRecord(bytes, &hr) < 0 ? hr : S_OK;
}

// Call it only inside a catch handler, because it classifies the exception in flight.
HRESULT LogCaught(const char* function)
{
    const orva::CaughtException caught = orva::ClassifyCaughtException();
    ModuleDebugLog().Printf("[%s] exception, hr = 0x%lx\n", function, static_cast<unsigned long>(caught.hr));
    return caught.hr;
}

}  // namespace

HRESULT LOG_VornAuditTOLVEvent(const char* text0, const char* text1, DWORD, const char* text3, const char* text4,
                               LONGLONG time)
{
    try {
        ModuleDebugLog() << "* LOG_VornAuditTOLVEvent *\n";
        std::string_view f0, f1, f3, f4;
        if (!ReadFields({{text0, &f0}, {text1, &f1}, {text3, &f3}, {text4, &f4}})) {
            ModuleDebugLog() << "[LOG_VornAuditTOLVEvent] a text is too long, record refused\n";
            return E_INVALIDARG;
        }
        if (!QueueReady()) {
            ModuleDebugLog() << " Init FAILED\n";
            return E_FAIL;
        }
        VORN_logrecord_stream record(kTolvRecordType);
        WriteVornRecordHeader(record, "TOLV Audit", 1, time);
        // The record's order is not the parameters' order: text3 leads, then text0, text1 and
        // text4. The unnamed DWORD is not recorded.
        for (std::string_view field : {f3, f0, f1, f4})
            record.AppendField(field);
        const HRESULT hr = WriteRecord(record);
        LogRecord(record.str());
        if (FAILED(hr)) {
            ModuleDebugLog().Printf("\n[LOG_VornAuditTOLVEvent] record not accepted, error = 0x%lx\n",
                                    static_cast<unsigned long>(hr));
            return hr;
        }
        ModuleDebugLog() << "\nOK\n";
        return S_OK;
    } catch (...) {
        return LogCaught("LOG_VornAuditTOLVEvent");
    }
}

HRESULT LOG_VornRecordKAEvent(DWORD type, const char* source, const char* text, int severityIndex, DWORD value)
{
    try {
        std::string_view sourceField, textField;
        if (!ReadFields({{source, &sourceField}, {text, &textField}})) {
            ModuleDebugLog() << "[LOG_VornRecordKAEvent] a text is too long, record refused\n";
            return E_INVALIDARG;
        }
        if (!QueueReady()) {
            ModuleDebugLog() << "\tInit failed\n";
            return E_FAIL;
        }
        // An owned copy, because the header and the incident report take a C string; a null source
        // arrives there as an empty text.
        const std::string sourceText(sourceField);
        VORN_logrecord_stream record(type);
        WriteVornRecordHeader(record, sourceText.c_str(), severityIndex, 0);
        record.AppendBodyFields(textField);
        // A failure is kept and returned only at the end, so that the incident report and the
        // debug log still get an event that the queue did not accept.
        const HRESULT hr = WriteRecord(record);
        ForwardToIncidentReport(type, sourceText.c_str(), textField, severityIndex, value);
        LogRecord(record.str());
        ModuleDebugLog() << "\n";
        if (FAILED(hr)) {
            ModuleDebugLog().Printf("[LOG_VornRecordKAEvent] record not accepted, error = 0x%lx\n",
                                    static_cast<unsigned long>(hr));
            return hr;
        }
        return S_OK;
    } catch (...) {
        return LogCaught("LOG_VornRecordKAEvent");
    }
}

HRESULT LOG_VornRecordGenericEvent()
{
    return S_OK;
}

int LOG_SetMachineGUID(const char* machineGuid)
{
    try {
        return vornLogData.SetMachineGUID(machineGuid);
    } catch (...) {
        LogCaught("LOG_SetMachineGUID");
        return 0;
    }
}

int LOG_SetUserSid(const wchar_t* userSid)
{
    try {
        return vornLogData.SetUserSid(userSid);
    } catch (...) {
        LogCaught("LOG_SetUserSid");
        return 0;
    }
}

int LOG_commitLog()
{
    // Without an open queue this call commits nothing: it tries to open one for later records and
    // returns 0, whatever Init answers.
    if (vornLogData.IsQueueOpen())
        return vornLogData.Commit();
    vornLogData.Init();
    return 0;
}
