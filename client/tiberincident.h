#pragma once
// Tiber incident reports: KA audit records of file operations on protected
// media and of blocked plug-ins, turned into TIBEREvent documents for the
// suite's forensic component and handed to the framework.
#include <atlbase.h>

#include <windows.h>

#include <string>
#include <string_view>

class TiXmlDocument;

constexpr DWORD kTiberFileRecordType = 0x40007;    // a file operation on protected media
constexpr DWORD kTiberPluginRecordType = 0x4000a;  // a device plug-in
// Consecutive failed reports after which no incident is made any more.
constexpr int kIncidentFailureLimit = 5;
// The adaptor's "not connected" code (E_VORN_NOT_CONNECTED).
constexpr HRESULT kIncidentAdaptorNotConnected = static_cast<HRESULT>(0x80580004UL);
// IncidentID when no GUID can be made.
constexpr char kFallbackIncidentId[] = "{E1CD3712-2975-4BEE-91C6-7BB9936A8301}";

// What one incident carries, as texts in the host's code page.
struct TiberIncident {
    bool fileRecord = false;  // false: a plug-in record
    std::string incidentId;
    std::string indicatorData;
    std::string severity;
    std::string incidentTime;
    std::string action;
    std::string mediaType;
    std::string mediaDescription;
    std::string mediaManufacturer;
    // File records only.
    std::string sha256;
    std::string processName;
    std::string processId;
    std::string fileSize;
    std::string sourcePath;
    std::string fileOperation;
    std::string dataType;
};

// The TIBEREvent document of an incident: every element with a text gets a
// text child, an empty one too; plug-in records lack the file elements. The
// texts are converted from the thread's ANSI code page to UTF-8, every
// character XML cannot carry replaced by U+FFFD (client/xmltext.h). Throws
// CAtlException(E_OUTOFMEMORY) when a text cannot be converted for lack of
// memory.
void BuildTiberDocument(const TiberIncident& incident, TiXmlDocument& document);

// Turns a KA record into an incident when it qualifies, and reports it.
// text is the host's text of the record as it handed it in: its incident
// fields follow its first ';', each behind a 0x1E. source is not used.
// Returns 0; a failure inside is logged, never passed on to the record.
int LOG_TIBER_Incident(DWORD type, const char* source, std::string_view text, int severityIndex, DWORD value);

// Prints the document (a tab per level, a line feed after each line; its
// texts in UTF-8, as BuildTiberDocument makes them) and hands it to the
// framework; updates the count of failed reports. Returns the hand-over's
// result. Throws CAtlException(E_OUTOFMEMORY) when the text cannot be
// converted for lack of memory.
HRESULT KA_COM_Forensic_Report(TiXmlDocument* document);

// The hand-over of a printed incident to the framework: a success code when
// it was taken, kIncidentAdaptorNotConnected while there is no connected
// adaptor, another failure when the framework refused it.
HRESULT SendIncidentToFramework(const CComBSTR& xml);

namespace tiber_test {
// Test-only: a hand-over that replaces SendIncidentToFramework; null puts the
// real one back.
using IncidentSender = HRESULT (*)(const CComBSTR& xml);
void SetIncidentSender(IncidentSender sender);
}  // namespace tiber_test
