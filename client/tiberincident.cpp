#include "client/tiberincident.h"

#include "client/module_state.h"
#include "client/vornlogdata.h"
#include "client/xmltext.h"
#include "common/caught_exception.h"
#include "common/codepage.h"
#include "common/moduledebuglog.h"
#include "vornadaptor/guidtostring.h"
#include "vornadaptor/vornadaptor.h"

#include <atlexcept.h>
#include <tinyxml.h>

#include <objbase.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <optional>

namespace {

std::atomic<tiber_test::IncidentSender> incidentSender{nullptr};

void LogIncidentLine(const char* what)
{
    ModuleDebugLog() << "[LOG_TIBER_Incident] " << what << " \n";
}

// Incident field k: the piece after the (k+1)-th separator behind the ';'.
// None when the record does not have it.
std::optional<std::string> IncidentField(const char* fromSemicolon, int k)
{
    unsigned length = 0;
    const char* piece = GetRecordField(fromSemicolon, &length, k);
    // A null piece means the field is absent, while a field that is present but empty gives an
    // empty string; the choice of the action depends on that difference. The copy goes by length
    // because the piece runs on into the fields behind it.
    if (!piece)
        return std::nullopt;
    return std::string(piece, length);
}

std::string Text(const std::optional<std::string>& field)
{
    return field ? *field : std::string();
}

std::string NewIncidentId()
{
    GUID guid;
    if (FAILED(CoCreateGuid(&guid)))
        return kFallbackIncidentId;
    const CString text = GuidToString(guid);
    // 32 digits and 4 hyphens make 36 characters, so only GUID text without braces is accepted.
    // Text of another length gives an empty id; the fallback id is kept for a failed CoCreateGuid.
    if (text.GetLength() != 36)
        return std::string();
    std::string id;
    for (int i = 0; i < text.GetLength(); ++i)
        id.push_back(static_cast<char>(text.GetString()[i]));  // hexadecimal digits and '-'
    return id;
}

// The conversions' failure rule: lack of memory is E_OUTOFMEMORY, anything
// else the system's reason.
[[noreturn]] void ThrowConversionFailure()
{
    if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY)
        AtlThrow(E_OUTOFMEMORY);
    AtlThrowLastWin32();
}

int ConvertedLength(size_t length)
{
    if (length > static_cast<size_t>(INT_MAX))
        AtlThrow(E_OUTOFMEMORY);
    return static_cast<int>(length);
}

// A host text, in the thread's ANSI code page, as the document holds it:
// UTF-8, with every character XML cannot carry replaced.
std::string DocumentText(const std::string& hostText)
{
    std::wstring wide;
    std::string utf8;
    if (!orva::TryWideFromCodePage(CP_THREAD_ACP, 0, hostText.data(), ConvertedLength(hostText.size()), wide) ||
        !orva::TryCodePageFromWide(CP_UTF8, wide.data(), ConvertedLength(wide.size()), utf8))
        ThrowConversionFailure();
    const Utf8String carriable = XmlCarriableText(Utf8String(utf8.data(), utf8.data() + utf8.size()));
    return std::string(carriable.data() ? carriable.data() : "", carriable.size());
}

// Counts consecutive refusals only: a success ends a run of failures, and a
// report that could not be sent because no adaptor is connected (yet) was
// not refused by anyone.
void CountReportResult(HRESULT hr)
{
    if (SUCCEEDED(hr)) {
        incidentFailureCount.store(0);
        return;
    }
    if (hr == kIncidentAdaptorNotConnected) {
        ModuleDebugLog().Printf("[ReportIncident] not connected, error = 0x%lx\n", static_cast<unsigned long>(hr));
        return;
    }
    ModuleDebugLog().Printf("[ReportIncident] FAILED, error = 0x%lx Disable succeeding calls\n",
                            static_cast<unsigned long>(hr));
    // compare_exchange_weak reloads count when it fails, so each pass tests the limit against the
    // current value. Two threads refused at a count of 4 therefore leave it at 5, not 6.
    int count = incidentFailureCount.load();
    while (count < kIncidentFailureLimit && !incidentFailureCount.compare_exchange_weak(count, count + 1)) {
    }
}

TiXmlElement* AddElement(TiXmlNode& parent, const char* name)
{
    return parent.LinkEndChild(new TiXmlElement(name))->ToElement();
}

void AddTextElement(TiXmlNode& parent, const char* name, const std::string& text)
{
    AddElement(parent, name)->LinkEndChild(new TiXmlText(DocumentText(text).c_str()));
}

}  // namespace

void BuildTiberDocument(const TiberIncident& incident, TiXmlDocument& document)
{
    document.LinkEndChild(new TiXmlDeclaration("1.0", "utf-8", ""));
    TiXmlElement* root = AddElement(document, "TIBEREvent");
    AddTextElement(*root, "IncidentID", incident.incidentId);
    TiXmlElement* indicator = AddElement(*AddElement(*root, "IndicatorsList"), "Indicator");
    AddTextElement(*indicator, "IndicatorType", incident.fileRecord ? "IndicatorType::File" : "IndicatorType::Plugin");
    AddTextElement(*indicator, "IndicatorData", incident.indicatorData);
    AddTextElement(*root, "Severity", incident.severity);
    AddTextElement(*root, "TriggeredBy", "TriggerType::KAPX");
    AddTextElement(*root, "IncidentTime", incident.incidentTime);
    AddTextElement(*root, "Action", incident.action);
    AddTextElement(*root, "MediaType", incident.mediaType);
    AddTextElement(*root, "MediaDescription", incident.mediaDescription);
    AddTextElement(*root, "MediaManufacturer", incident.mediaManufacturer);
    if (!incident.fileRecord)
        return;
    AddTextElement(*root, "SHA256", incident.sha256);
    AddTextElement(*root, "ProcessName", incident.processName);
    AddTextElement(*root, "ProcessID", incident.processId);
    AddTextElement(*root, "FileSize", incident.fileSize);
    AddTextElement(*root, "SourcePath", incident.sourcePath);
    AddTextElement(*root, "FileOperation", incident.fileOperation);
    AddTextElement(*root, "DataType", incident.dataType);
}

int LOG_TIBER_Incident(DWORD type, const char* /*source*/, std::string_view text, int severityIndex, DWORD value)
{
    try {
        LogIncidentLine("Start");
        // Once five refusals in a row are counted, records end here with only the Start line
        // logged. New records then no longer reach the report whose success would reset the count.
        if (incidentFailureCount.load() >= kIncidentFailureLimit)
            return 0;
        const bool fileRecord = type == kTiberFileRecordType;
        if (!fileRecord && type != kTiberPluginRecordType) {
            LogIncidentLine("End");
            return 0;
        }
        // Only the host's own text is searched for the ';': a ';' in the
        // source would count the fields from inside the record's header.
        const std::string held(text.substr(0, text.find('\0')));
        const size_t semicolon = held.find(';');
        if (semicolon == std::string::npos)
            return 0;
        // fields points into held, which must stay alive and unchanged until the last
        // IncidentField call. For "x;" followed by 0x1E, "Keyboard", 0x1E, "Acme", field 0 is
        // "Keyboard" and field 1 is "Acme".
        const char* fields = held.c_str() + semicolon;

        const std::optional<std::string> mediaType = IncidentField(fields, 0);
        // Plug-ins are reported for these two media types only, compared exactly and with case; a
        // record without a media type field passes and gets an empty MediaType.
        if (!fileRecord && mediaType && *mediaType != "Keyboard" && *mediaType != "Removable Media Devices")
            return 0;
        LogIncidentLine("Processing");

        TiberIncident incident;
        incident.fileRecord = fileRecord;
        incident.incidentId = NewIncidentId();
        incident.severity = SeverityText(severityIndex);
        incident.incidentTime = std::to_string(static_cast<long long>(_time64(nullptr)));

        // detectOnly matters for file records only, where it drops operations other than Copy
        // further down. Without field 9 the action text stays empty and the record counts as
        // detection. A code other than 43 means Prevent; 43 means Detect, unless a plug-in record
        // has "Block" in field 7.
        bool detectOnly = false;
        const std::optional<std::string> actionCode = IncidentField(fields, 9);
        if (!actionCode) {
            detectOnly = true;
        } else if (*actionCode != "43") {
            incident.action = "Prevent";
        } else if (!fileRecord && IncidentField(fields, 7) == std::optional<std::string>("Block")) {
            incident.action = "Prevent";
        } else {
            incident.action = "Detect";
            detectOnly = true;
        }

        incident.mediaType = Text(mediaType);
        incident.mediaManufacturer = Text(IncidentField(fields, 1));
        incident.mediaDescription = Text(IncidentField(fields, 2));
        if (!fileRecord) {
            incident.indicatorData = incident.mediaDescription;
        } else {
            const std::optional<std::string> operation = IncidentField(fields, 18);
            // A Copy is reported either way, another operation only when it was prevented. With
            // code "43" a "Move" ends here and a "Copy" goes on as Detect; with another code in
            // field 9 both go on as Prevent.
            if (!operation || (*operation != "Copy" && detectOnly))
                return 0;
            // A blocked operation is reported as what it was, not as a copy.
            incident.fileOperation = *operation;
            incident.sha256 = Text(IncidentField(fields, 20));
            incident.dataType = Text(IncidentField(fields, 19));
            incident.sourcePath = Text(IncidentField(fields, 12));
            incident.indicatorData = Text(IncidentField(fields, 13));
            incident.fileSize = Text(IncidentField(fields, 14));
            incident.processName = Text(IncidentField(fields, 10));
            incident.processId = std::to_string(static_cast<unsigned long>(value));
        }

        TiXmlDocument document;
        BuildTiberDocument(incident, document);
        KA_COM_Forensic_Report(&document);
        LogIncidentLine("End");
    } catch (...) {
        const orva::CaughtException caught = orva::ClassifyCaughtException();
        ModuleDebugLog().Printf("[LOG_TIBER_Incident] exception, hr = 0x%lx\n", static_cast<unsigned long>(caught.hr));
    }
    return 0;
}

HRESULT KA_COM_Forensic_Report(TiXmlDocument* document)
{
    if (!document)
        return E_POINTER;
    TiXmlPrinter printer;
    printer.SetIndent("\t");
    printer.SetLineBreak("\n");
    document->Accept(&printer);
    std::wstring wide;
    if (!orva::TryWideFromCodePage(CP_UTF8, 0, printer.CStr(), ConvertedLength(printer.Size()), wide))
        ThrowConversionFailure();
    const CComBSTR xml(static_cast<int>(wide.size()), wide.data());
    ModuleDebugLog() << "[KA_COM_Forensic_Report] TIBER Incident:\n";
    ModuleDebugLog().Write(printer.CStr(), static_cast<int>(printer.Size()), true);

    const tiber_test::IncidentSender sender = incidentSender.load();
    const HRESULT hr = sender ? sender(xml) : SendIncidentToFramework(xml);
    CountReportResult(hr);
    return hr;
}

HRESULT SendIncidentToFramework(const CComBSTR& xml)
{
    // Held across the report: COM_StopVornAdaptor cannot free the adaptor
    // under it. The framework's answer does not need this lock.
    CBlyCritSectionLock hold(adaptorLock);
    VornAdaptor* adaptor = vornAdaptorOwner.get();
    // CountReportResult leaves this one failure code uncounted, so records arriving before an
    // adaptor is connected do not use up the five refusals.
    if (!adaptor)
        return kIncidentAdaptorNotConnected;
    return adaptor->ReportIncident(nullptr, 0, nullptr, nullptr, nullptr, 0, 0, 0, xml);
}

void tiber_test::SetIncidentSender(IncidentSender sender)
{
    incidentSender.store(sender);
}
