// The framework services the adaptor offers a module: policies, compliance,
// activations, downloads, operation status, triggers, incidents and the
// registration information. Each is a few lines on the one wrapper shape
// (servicewrapper.h): what it converts, which call, which texts.
//
// A failure of the wrapper's own after a call that succeeded (an answer that
// does not parse, empty content, an operation without a GUID) is collected
// apart and reported once the shape has returned, with the wrapper's code.
#include "vornadaptor/vornadaptor.h"

#include "vornadaptor/guidtostring.h"
#include "vornadaptor/vornlog.h"

#include <atlconv.h>
#include <atlexcept.h>
#include <atlsafe.h>

#include <string>

namespace {

constexpr const char kQueryPolicyInfo[] = "VornAdaptor::QueryPolicyInfo";
constexpr const char kQueryPolicyContent[] = "VornAdaptor::QueryPolicyContent";
constexpr const char kQueryPolicyContentWithUser[] = "VornAdaptor::QueryPolicyContentWithUser";
constexpr const char kQueryCompliance[] = "VornAdaptor::QueryCompliance";
constexpr const char kQueryActivations[] = "VornAdaptor::QueryActivations";
constexpr const char kDownLoadFile[] = "VornAdaptor::DownLoadFile";
constexpr const char kDownLoadFileEx[] = "VornAdaptor::DownLoadFileEx";
constexpr const char kDownLoadPolicy[] = "VornAdaptor::DownLoadPolicy";
constexpr const char kSetOperationStatus[] = "VornAdaptor::SetOperationStatus";
constexpr const char kTriggerSync[] = "VornAdaptor::TriggerSync";
constexpr const char kReportIncident[] = "VornAdaptor::ReportIncident";
constexpr const char kGetRegistrationInfo[] = "VornAdaptor::GetRegistrationInfo";
constexpr const char kGetCaCertFingerPrint[] = "VornAdaptor::GetCaCertFingerPrint";

// A BSTR for the framework; a failed allocation throws instead of passing null.
CComBSTR Bstr(const wchar_t* text)
{
    // Null text becomes an empty but allocated BSTR, so a null result here means a failed
    // allocation and not missing text.
    CComBSTR made(text ? text : L"");
    if (!made)
        AtlThrow(E_OUTOFMEMORY);
    return made;
}

// In/out BSTRs are passed as &b.m_str: CComBSTR's operator& frees the
// placeholder first.

// Up to the first NUL; a null BSTR is empty.
CString Text(BSTR text)
{
    return CString(text ? static_cast<const wchar_t*>(text) : L"");
}

// The received byte array as text: its count of bytes from index 0 (both ends
// bound-checked, so another lower bound is E_INVALIDARG), read as UTF-8 up to
// the first zero byte.
CString Utf8Content(const CComSafeArray<BYTE>& bytes, ULONG count)
{
    // The count must be at least 1; zero would make the last index -1. QueryPolicyContent handles
    // the empty case before it calls this. An array with bounds 1 to 3 has a count of 3 but fails
    // at index 0.
    const LONG last = static_cast<LONG>(count - 1);
    const BYTE* first = &bytes.GetAt(0);
    bytes.GetAt(last);
    // The received bytes carry no terminator, and the copy supplies the one that CA2W needs. The
    // bytes 61 62 00 63 give a string of length 4 but the text "ab".
    const std::string narrow(reinterpret_cast<const char*>(first), count);
    // The converted buffer lives until the end of this statement, so the CString has to copy it
    // here.
    return CString(static_cast<const wchar_t*>(CA2W(narrow.c_str(), CP_UTF8)));
}

}  // namespace

// ---- policy, compliance, activations ----

HRESULT VornAdaptor::QueryPolicyInfo(PolicyInfo& info)
{
    // The wrapper's failure line is switched off because the lambda logs its own.
    ServiceCallTexts texts{kQueryPolicyInfo, L"GetPolicyInfo"};
    texts.logFailure = false;
    PeerNotices parse;
    const HRESULT hr = Wrap(texts, [&](IVORNServer& server) -> HRESULT {
        CComBSTR xml;
        // The type and pac in info choose the policy, and the parser then works on that same
        // object, so the caller must set both before the call.
        const HRESULT called = server.GetPolicyInfo(info.type, info.pac, &xml);
        if (FAILED(called)) {
            VORN_LOG(LogError, kQueryPolicyInfo, L"GetPolicyInfo Call failed, hr: 0x%08x",
                     static_cast<unsigned>(called));
            return called;
        }
        const CString text = Text(xml);
        if (!info.Parse(text)) {
            VORN_LOG(LogError, kQueryPolicyInfo, L"Can not parse PolicyInfo xml (%s)", text);
            parse.Error(E_VORN_POLICY_INFO_PARSE, L"Cant parse PolicyInfo xml");
        }
        // A parse error still returns S_OK to the wrapper, since the call itself succeeded. The
        // notice collected in parse is what turns it into a failure further down, so the wrapper
        // does not report it as a failed call.
        return S_OK;
    });
    // A failure from the wrapper comes first. A notice in parse means that the call went through
    // but its answer could not be used.
    if (FAILED(hr) || parse.Empty())
        return hr;
    Deliver(parse);
    return E_VORN_POLICY_INFO_PARSE;
}

// Asks by id when info has one, otherwise by type and pac. The caller's content is assigned after
// the bytes have been converted, so a failed call or an empty array leaves it as it was.
HRESULT VornAdaptor::QueryPolicyContent(const PolicyInfo& info, CString& content)
{
    const bool byId = !IsEqualGUID(info.id, GUID_NULL);
    PeerNotices empty;
    const HRESULT hr = Wrap({kQueryPolicyContent, byId ? L"GetPolicyContentById" : L"GetPolicyContent"},
                            [&](IVORNServer& server) -> HRESULT {
                                // Receives the array and owns it from then on, so it is freed on
                                // each way out, exceptions included.
                                CComSafeArray<BYTE> bytes;
                                const HRESULT called = byId ? server.GetPolicyContentById(info.id,
                                                                                          bytes.GetSafeArrayPtr())
                                                            : server.GetPolicyContent(info.type, info.pac,
                                                                                      bytes.GetSafeArrayPtr());
                                if (FAILED(called))
                                    return called;
                                // A missing array fails here with the bound query's HRESULT.
                                const LONG lower = bytes.GetLowerBound();
                                // Bounds are inclusive: 0 to 9 is a count of 10, and an empty
                                // vector reports 0 to -1, which gives 0.
                                const ULONG count = static_cast<ULONG>(bytes.GetUpperBound() - lower + 1);
                                if (count == 0) {
                                    VORN_LOG(LogError, kQueryPolicyContent, L"Problem with the policy content(empty)");
                                    empty.Error(E_VORN_POLICY_CONTENT_EMPTY, L"Problem with the policy content(empty)");
                                    return S_OK;
                                }
                                content = Utf8Content(bytes, count);
                                return S_OK;
                            });
    if (FAILED(hr) || empty.Empty())
        return hr;
    Deliver(empty);
    return E_VORN_POLICY_CONTENT_EMPTY;
}

// Makes two separate framework calls. If the first succeeds and the second fails, content has
// already been replaced while user is unchanged, so the caller should not take a failure to mean
// that both are untouched.
HRESULT VornAdaptor::QueryPolicyContentWithUser(const PolicyInfo& info, CString& content, CString& user)
{
    VORN_LOG(LogDebug, kQueryPolicyContentWithUser, L"Called");
    const HRESULT hr = QueryPolicyContent(info, content);
    if (FAILED(hr))
        return hr;
    // The second call is checked like any other: a failed user query is no success.
    ServiceCallTexts texts{kQueryPolicyContentWithUser, L"GetPolicyContentWithUser"};
    // The line above has already logged the start, and QueryPolicyContent logs under its own name.
    texts.logCalled = false;
    return Wrap(texts, [&](IVORNServer& server) -> HRESULT {
        CComBSTR name;
        const HRESULT called = server.GetPolicyContentWithUser(&name);
        if (SUCCEEDED(called))
            user = Text(name);
        return called;
    });
}

// The framework returns its answer in the HRESULT itself. Bit 31 marks a failure, so a usable mask
// lies between 0 and 0x7fffffff, and nonzero values in that range are results, not errors.
HRESULT VornAdaptor::QueryCompliance(TimestampedFlags& result)
{
    ServiceCallTexts texts{kQueryCompliance, L"CheckCompliance"};
    texts.peerText = L"QueryCompliance call failed";
    return Wrap(texts, [&](IVORNServer& server) -> HRESULT {
        const HRESULT mask = server.CheckCompliance();
        if (FAILED(mask))
            return mask;
        // The flags logged next are read back from result, so it must be filled first.
        result.SetMaskStamped(static_cast<int32_t>(mask));
        VORN_LOG(LogInfo, kQueryCompliance, L" returned: hr: 0x%08x, compliance_changed: %u, compliant: %u",
                 static_cast<unsigned>(mask), static_cast<unsigned>(result.secondFlag),
                 static_cast<unsigned>(result.firstFlag));
        // The mask must not leak out as the return value; a mask of 1 would look like S_FALSE to
        // the caller.
        return S_OK;
    });
}

// Appends to the caller's list and does not clear it, so a repeated call with the same array adds
// the values again. An empty answer counts as success and leaves the list as it was.
HRESULT VornAdaptor::QueryActivations(CSimpleArray<int>& activations)
{
    return Wrap({kQueryActivations, L"GetActivations"}, [&](IVORNServer& server) -> HRESULT {
        CComSafeArray<LONG> received;
        const HRESULT called = server.GetActivations(received.GetSafeArrayPtr());
        if (FAILED(called))
            return called;
        const LONG lower = received.GetLowerBound();
        const ULONG count = static_cast<ULONG>(received.GetUpperBound() - lower + 1);
        if (count == 0) {
            VORN_LOG(LogDebug, kQueryActivations, L"PAC priority list is empty");
            return S_OK;
        }
        // Elements narrower than 32 bits or another lower bound throw E_INVALIDARG
        // here, before anything is appended.
        received.GetAt(static_cast<LONG>(count - 1));
        // The log line is built alongside the list: the values 10 and 20 give "PAC priority list:
        // { 10, 20 }". A value that could not be added to the list still appears in it.
        CString text(L"PAC priority list: { ");
        for (ULONG i = 0; i < count; ++i) {
            const int pac = static_cast<int>(received.GetAt(static_cast<LONG>(i)));
            activations.Add(pac);  // one that cannot be added is dropped
            CString item;
            item.Format(L"%d%s", pac, i + 1 < count ? L", " : L"");
            text += item;
        }
        text += L" }";
        VORN_LOG(LogDebug, kQueryActivations, L"%s", text);
        return S_OK;
    });
}

// ---- downloads, operation status, triggers ----

HRESULT VornAdaptor::DownLoadFile(const CString& url, CString& fileName)
{
    // The lambda logs a failed call itself so that the line can include the URL, hence the
    // wrapper's own line is off.
    ServiceCallTexts texts{kDownLoadFile, L"DownLoadFile", true};
    texts.logFailure = false;
    return Wrap<IFileDownloader>(
        texts,
        [&](IFileDownloader& downloader) -> HRESULT {
            // The argument is in/out, so the callee needs a real BSTR that it may replace. If the
            // call succeeds without replacing it, the caller receives "NoFname" as the file name.
            CComBSTR name = Bstr(L"NoFname");
            HRESULT called;
            {
                const CComBSTR address = Bstr(url);
                called = downloader.DownloadFile(address, &name.m_str);
            }
            if (FAILED(called)) {
                VORN_LOG(LogError, kDownLoadFile, L"DownloadFile call failed, hr: 0x%08x, URL: [%s] ",
                         static_cast<unsigned>(called), url);
                return called;
            }
            fileName = Text(name);
            return called;
        },
        &IID_IFileDownloader);
}

// Works like DownLoadFile but also returns the server and the proxy. The three placeholders follow
// the same rule: a value the callee leaves alone reaches the caller as its placeholder text.
HRESULT VornAdaptor::DownLoadFileEx(const CString& url, CString& fileName, CString& server, CString& proxy)
{
    ServiceCallTexts texts{kDownLoadFileEx, L"DownloadFileEx", true};
    texts.logFailure = false;
    return Wrap<IFileDownloader>(
        texts,
        [&](IFileDownloader& downloader) -> HRESULT {
            CComBSTR name = Bstr(L"NoFname");
            CComBSTR usedServer = Bstr(L"NoServer");
            CComBSTR usedProxy = Bstr(L"NoProxy");
            HRESULT called;
            {
                const CComBSTR address = Bstr(url);
                called = downloader.DownloadFileEx(address, &name.m_str, &usedServer.m_str, &usedProxy.m_str);
            }
            if (FAILED(called)) {
                VORN_LOG(LogError, kDownLoadFileEx, L"DownloadFileEx call failed, hr: 0x%08x, URL: [%s]",
                         static_cast<unsigned>(called), url);
                return called;
            }
            // Each conversion allocates and can throw, so the three are made before the first
            // output is assigned. A failed conversion then leaves the caller's strings as they
            // were, not a new file name beside an old server.
            CString received[3] = {Text(name), Text(usedServer), Text(usedProxy)};
            fileName = received[0];
            server = received[1];
            proxy = received[2];
            return called;
        },
        &IID_IFileDownloader);
}

// Fetches a policy through the downloader interface, identified by type, pac, modification date,
// id and key. The wrapper's call line is off because the lambda logs one that describes the
// policy, and a missing connection or interface is logged as an error.
HRESULT VornAdaptor::DownLoadPolicy(const PolicyInfo& policy, CString& content, CString& server, CString& proxy)
{
    ServiceCallTexts texts{kDownLoadPolicy, L"policyDownload"};
    texts.logCalled = false;
    texts.notConnected = {LogError, L"Not connected to VORN, call failed"};
    texts.noInterface = {LogError, L"Failed to get IFileDownloader interface"};
    texts.logFailure = false;
    texts.peerText = L"DownLoadPolicy call failed";
    return Wrap<IFileDownloader>(
        texts,
        [&](IFileDownloader& downloader) -> HRESULT {
            CComBSTR receivedContent = Bstr(L"NoContent");
            CComBSTR usedServer = Bstr(L"NoServer");
            CComBSTR usedProxy = Bstr(L"NoProxy");
            // The interface takes the date as text, so the number is written out in decimal. The
            // string must stay alive until Bstr has copied it.
            const std::wstring modDate = std::to_wstring(policy.modDate);
            VORN_LOG(LogDebug, kDownLoadPolicy, L"Called, policyDownload. %s", policy.ToLogString());
            HRESULT called;
            {
                const CComBSTR date = Bstr(modDate.c_str());
                const CComBSTR id = Bstr(GuidToString(policy.id));
                const CComBSTR key = Bstr(policy.key);
                called = downloader.policyDownload(policy.type, policy.pac, date, id, key, &receivedContent.m_str,
                                                   &usedServer.m_str, &usedProxy.m_str);
            }
            if (FAILED(called)) {
                VORN_LOG(LogError, kDownLoadPolicy, L"Failed policyDownload, hr=0x%08x, Pol: %s",
                         static_cast<unsigned>(called), policy.ToLogString());
                return called;
            }
            CString received[3] = {Text(receivedContent), Text(usedServer), Text(usedProxy)};
            content = received[0];
            server = received[1];
            proxy = received[2];
            VORN_LOG(LogDebug, kDownLoadPolicy, L"Succeeded, policyDownload. %s", policy.ToLogString());
            // Other success codes are folded into S_OK here, whereas DownLoadFile and
            // DownLoadFileEx pass the framework's code on.
            return S_OK;
        },
        &IID_IFileDownloader);
}

// The operation GUID is checked inside the wrapped call, where a server is at hand, so a missing
// connection is reported ahead of an invalid GUID. A null GUID is never sent to the framework.
HRESULT VornAdaptor::SetOperationStatus(const OperationStatusInfo& status)
{
    ServiceCallTexts texts{kSetOperationStatus, L"SetOperationStatus"};
    texts.logFailure = false;
    PeerNotices invalid;
    const HRESULT hr = Wrap(texts, [&](IVORNServer& server) -> HRESULT {
        const GUID operation = status.GetOperationGuid();
        if (IsEqualGUID(operation, GUID_NULL)) {
            CString text;
            text.Format(L"Invalid GUID sent: %s", GuidToString(operation).GetString());
            VORN_LOG(LogError, kSetOperationStatus, L"%s", text);
            invalid.Error(E_VORN_INVALID_ARGUMENT, text);
            // S_OK tells the wrapper that no framework call failed; the notice in invalid makes
            // the method return E_VORN_INVALID_ARGUMENT after the wrapper is done.
            return S_OK;
        }
        // Declared outside the block so that the result outlives the two argument strings, which
        // are freed before the outcome is logged.
        HRESULT called;
        {
            const CComBSTR statusText = Bstr(status.GetStatusText());
            const CComBSTR details = Bstr(status.GetStatusDetails());
            called = server.SetOperationStatus(operation, status.GetStatus(), statusText, details,
                                               status.GetExtraValue());
        }
        if (FAILED(called))
            VORN_LOG(LogError, kSetOperationStatus,
                     L"SetOperationStatus with opGuid: %s, opStatus: %lu, call failed, hr: 0x%08x. ",
                     GuidToString(operation), static_cast<unsigned long>(status.GetStatus()),
                     static_cast<unsigned>(called));
        return called;
    });
    if (FAILED(hr) || invalid.Empty())
        return hr;
    Deliver(invalid);
    return E_VORN_INVALID_ARGUMENT;
}

HRESULT VornAdaptor::TriggerSync()
{
    return Wrap({kTriggerSync, L"TriggerSync"}, [&](IVORNServer& server) -> HRESULT {
        const HRESULT called = server.TriggerSync();
        if (SUCCEEDED(called))
            VORN_LOG(LogDebug, kTriggerSync, L"Triggered sync");
        return called;
    });
}

// Does not take m_payloadLock, so it can run beside CollectPayload. It queues nothing: a pull that
// follows finds whatever the slot holds, possibly nothing.
HRESULT VornAdaptor::TriggerPayloadPoll()
{
    // The same call CollectPayload makes under its payload lock; here the peer
    // is told at once.
    PeerNotices notices;
    const HRESULT hr = PollForPayload(notices);
    Deliver(notices);
    return hr;
}

// ---- incidents, registration information ----

HRESULT VornAdaptor::ReportIncident(BSTR incidentId, DWORD incidentType, BSTR text3, BSTR text4, BSTR text5,
                                    DWORD value6, DWORD value7, DWORD value8, BSTR text9)
{
    // The library's own report has no id: logged as an empty text.
    const wchar_t* id = incidentId ? static_cast<const wchar_t*>(incidentId) : L"";
    // A missing server or interface is logged at debug level here, unlike in DownLoadPolicy, where
    // both are errors.
    ServiceCallTexts texts{kReportIncident, L"ReportIncident", true};
    texts.notConnected = {LogDebug, L"No VORNInstance exits yet"};
    texts.noInterface = {LogDebug, L"No ITIBER Interface exist"};
    texts.logFailure = false;
    return Wrap<ITIBER>(
        texts,
        [&](ITIBER& tiber) -> HRESULT {
            VORN_LOG(LogDebug, kReportIncident, L"ReportIncident will be called. IncidentID: %s IncidentType: %d", id,
                     static_cast<int>(incidentType));
            // The BSTRs go through as received, so a null id reaches the framework as null; the
            // empty text in id serves the log lines alone.
            const HRESULT called = tiber.ReportIncident(incidentId, incidentType, text3, text4, text5, value6, value7,
                                                        value8, text9);
            if (FAILED(called))
                VORN_LOG(LogError, kReportIncident, L"ReportIncident call failed, hr: 0x%08x, IncidentID: %s",
                         static_cast<unsigned>(called), id);
            return called;
        },
        &IID_ITIBER);
}

// Reads three texts through the registration interface. The placeholders show which value the
// framework left unset: a successful call that does not write the first one gives "NoSid" in
// regSid.
HRESULT VornAdaptor::GetRegistrationInfo(CString& regSid, CString& regTavGuid, CString& regVDS)
{
    return Wrap<IVORNRegistrationInfo>(
        {kGetRegistrationInfo, L"GetRegistrationInfo", true},
        [&](IVORNRegistrationInfo& registration) -> HRESULT {
            CComBSTR sid = Bstr(L"NoSid");
            CComBSTR guid = Bstr(L"NoGuid");
            CComBSTR vds = Bstr(L"NoVds");
            const HRESULT called = registration.GetRegistrationInfo(&sid.m_str, &guid.m_str, &vds.m_str);
            if (FAILED(called))
                return called;
            // Converted together before the first assignment, so the caller never gets a new
            // regSid next to an old regTavGuid because a conversion failed.
            CString received[3] = {Text(sid), Text(guid), Text(vds)};
            regSid = received[0];
            regTavGuid = received[1];
            regVDS = received[2];
            VORN_LOG(LogDebug, kGetRegistrationInfo,
                     L"GetRegistrationInfo succeeded regSid: %s, regTavGuid: %s, regVDS: %s, hr: 0x%08x", regSid,
                     regTavGuid, regVDS, static_cast<unsigned>(called));
            return called;
        },
        &IID_IVORNRegistrationInfo);
}

// Here the placeholders are empty, so a fingerprint the framework does not supply comes back as
// empty text and not as a marker word. On failure both outputs keep their earlier values.
HRESULT VornAdaptor::GetCaCertFingerPrint(CString& caCertFP, CString& caCertFPEng)
{
    return Wrap<IVORNRegistrationInfo>(
        {kGetCaCertFingerPrint, L"GetCaCertFingerPrint", true},
        [&](IVORNRegistrationInfo& registration) -> HRESULT {
            CComBSTR fingerPrint = Bstr(L"");
            CComBSTR fingerPrintEng = Bstr(L"");
            const HRESULT called = registration.GetCaCertFingerPrint(&fingerPrint.m_str, &fingerPrintEng.m_str);
            if (FAILED(called))
                return called;
            CString received[2] = {Text(fingerPrint), Text(fingerPrintEng)};
            caCertFP = received[0];
            caCertFPEng = received[1];
            CString text;
            text.Format(L"GetCaCertFingerPrint succeeded caCertFP: %s, caCertFPEng: %s", caCertFP.GetString(),
                        caCertFPEng.GetString());
            VORN_LOG(LogDebug, kGetCaCertFingerPrint, L"%s", text);
            return called;
        },
        &IID_IVORNRegistrationInfo);
}
