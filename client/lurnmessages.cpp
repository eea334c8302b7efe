#include "client/lurnmessages.h"

#include "client/servermessages.h"

#include "client/exports.h"
#include "client/ka_vorn_communicator.h"
#include "common/blyexception.h"
#include "common/caught_exception.h"
#include "common/moduledebuglog.h"
#include "common/wipe.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

namespace {

void Log(const char* text)
{
    ModuleDebugLog() << text;
}

// Call it only inside a catch handler, because it classifies the exception in flight.
void LogCaught(const char* function)
{
    const orva::CaughtException caught = orva::ClassifyCaughtException();
    ModuleDebugLog().Printf("[%s] exception, hr = 0x%lx\n", function, static_cast<unsigned long>(caught.hr));
}

bool IsHighSurrogate(wchar_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(wchar_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Written as it is: no metacharacter, allowed in XML, no surrogate. The
// metacharacters all lie below 0x40.
bool IsPlainInXml(wchar_t c)
{
    // Most text is settled by this one branch. Surrogates count as not plain, because whether they
    // may stay depends on the neighbouring unit, which the caller has to look at.
    if (c >= 0x40)
        return c < 0xD800 || (c >= 0xE000 && c < 0xFFFE);
    if (c >= 0x20)
        return c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
    return c == 0x9 || c == 0xA || c == 0xD;
}

// The entity of an XML metacharacter, or null.
const char* EntityOf(char32_t c)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    default:
        return nullptr;
    }
}

void AppendAscii(std::wstring& out, const char* text)
{
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended into a
    // wrong wide character.
    for (; *text; ++text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
}

void AppendDecimal(std::wstring& out, unsigned long long value)
{
    AppendAscii(out, std::to_string(value).c_str());
}

void AppendDecimal(std::wstring& out, long long value)
{
    AppendAscii(out, std::to_string(value).c_str());
}

// Binary digits without leading zeros; zero is the single digit 0.
void AppendBinary(std::wstring& out, DWORD value)
{
    // A DWORD has at most 32 binary digits. They come out lowest first and are appended backwards:
    // 6 yields 0, 1, 1 and is written as 110.
    wchar_t digits[32];
    int n = 0;
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + (value & 1));
        value >>= 1;
    } while (value);
    while (n)
        out += digits[--n];
}

bool IsEmptyText(const wchar_t* text)
{
    return !text || !*text;
}

// The low 32 bits of the calendar time in seconds since 1970.
unsigned int CurrentTime32()
{
    return static_cast<unsigned int>(static_cast<unsigned long long>(_time64(nullptr)));
}

std::wstring WideFromThreadAnsi(const std::string& text)
{
    // MultiByteToWideChar treats a length of zero as an error and takes the length as an int, so
    // both cases end here with an empty text.
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX))
        return std::wstring();
    const int length = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), length, nullptr, 0);
    if (needed <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(needed), L'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), length, &wide[0], needed);
    return wide;
}

constexpr wchar_t kRootEnd[] = L"</brinmor>\n";
// The count leaves out the terminating NUL: ten characters of tag and the newline make 11.
constexpr size_t kRootEndChars = sizeof kRootEnd / sizeof kRootEnd[0] - 1;

// The closed text to the debug log, in the ANSI code page.
void LogClosedText()
{
    // Run it before lurnMessage is emptied, since the text is read from there. The closing tag is
    // logged separately because the accumulator never holds it. The test spares a long text the
    // conversion when the log is off.
    if (!ModuleDebugLog().IsEnabled())
        return;
    ModuleDebugLog() << lurnMessage.c_str();
    Log("</brinmor>\n\n");
}

// A buffer of the message's bytes, wiped before it goes; null data when
// there was no memory for it.
struct WipedBytes {
    explicit WipedBytes(size_t n) : data(new (std::nothrow) char[n == 0 ? 1 : n]), size(n) {}
    ~WipedBytes()
    {
        if (data)
            orva::WipeMemory(data.get(), size);
    }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    std::unique_ptr<char[]> data;
    size_t size;
};

void Queue(const BlyStr& message)
{
    // An empty text would reach the host as a message without content.
    if (!message.IsEmpty())
        vornCommunicator.SendMessageAndDoNotWaitForReply(message.c_str());
}

// Keeps a text that is pending in the accumulator out of the way of an Ulvik
// message, which is composed and taken on its own, and puts it back after.
class SetAsidePending {
public:
    // Swapping with the new, empty member leaves the accumulator empty and the pending text in
    // here.
    SetAsidePending() { lurnMessage.Swap(m_pending); }
    ~SetAsidePending()
    {
        // As a destructor this also runs when composing or taking throws, so the pending events
        // come back on every way out. The Lurn lock must still be held at that point.
        lurnMessage.Empty();
        lurnMessage.Swap(m_pending);
    }
    SetAsidePending(const SetAsidePending&) = delete;
    SetAsidePending& operator=(const SetAsidePending&) = delete;

private:
    LurnMessageText m_pending;
};

}  // namespace

void AppendXmlEscaped(std::wstring& out, const wchar_t* text, size_t length)
{
    if (!text)
        return;
    out.reserve(out.size() + length);
    // Runs of characters that go as they are are appended whole.
    size_t run = 0;
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        if (IsPlainInXml(c))
            continue;
        out.append(text + run, i - run);
        if (const char* entity = EntityOf(c)) {
            AppendAscii(out, entity);
        } else if (IsHighSurrogate(c) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
            out += c;
            out += text[++i];
        } else if (!IsXmlChar(c)) {
            out += kXmlReplacementChar;
        } else {
            out += c;
        }
        run = i + 1;
    }
    out.append(text + run, length - run);
}

void AppendXmlEscaped(std::wstring& out, const wchar_t* text)
{
    if (text)
        AppendXmlEscaped(out, text, std::wcslen(text));
}

void XmlEscapeW(BlyWStr& text)
{
    std::wstring escaped;
    // The whole length: a NUL inside it is replaced too.
    AppendXmlEscaped(escaped, text.c_str(), static_cast<size_t>(text.GetLength()));
    // BlyWStr counts its length in an int. The test comes before the assignment, so text is
    // unchanged when this throws.
    if (escaped.size() > static_cast<size_t>(INT_MAX))
        throw CBlyMemoryException();
    text.Assign(static_cast<int>(escaped.size()), escaped.c_str());
}

void XmlEscape(Utf8String& text)
{
    // What XML cannot carry is replaced as in every document; then the five
    // entities, whose characters never occur inside a multi-byte sequence.
    const Utf8String carriable = XmlCarriableText(text);
    const char* const begin = carriable.data();
    const char* const end = begin + carriable.size();
    std::string escaped;
    escaped.reserve(carriable.size());
    for (const char* p = begin; p < end; ++p) {
        if (const char* entity = EntityOf(static_cast<unsigned char>(*p)))
            escaped += entity;
        else
            escaped += *p;
    }
    text = Utf8String(escaped.data(), escaped.data() + escaped.size());
}

void ReplaceAll(Utf8String& text, const Utf8String& from, const Utf8String& to)
{
    // An empty text is found at every position, so the loop below would not end.
    if (from.empty())
        return;
    const Utf8String::size_type fromLength = from.length();
    const Utf8String::size_type toLength = to.length();
    Utf8String::size_type pos = text.find(from, 0);
    while (pos != Utf8String::npos) {
        text.replace(pos, fromLength, to);
        // The search goes on behind the inserted text, so a replacement that contains the search
        // text is not replaced again. Turning "a" into "aa" in "ba" gives "baa", and the next
        // search starts at 3 and finds nothing.
        pos = text.find(from, pos + toLength);
    }
}

// Works in place, so text must be writable and end in a NUL. The result is the number of
// semicolons turned: "a;b;" gives 2.
int SemicolonsToNewlines(char* text)
{
    if (!text)
        return 0;
    int turned = 0;
    for (; *text; ++text) {
        if (*text == ';') {
            *text = '\n';
            ++turned;
        }
    }
    return turned;
}

// The result holds its own wide copies, so the compose functions need not read vornLogData while
// the Lurn lock is held.
LurnIdentity ReadLurnIdentity()
{
    LurnIdentity identity;
    identity.machineGUID = WideFromThreadAnsi(vornLogData.MachineGUID());
    // The SID is kept as UTF-8 (it came in as a wide text).
    identity.userSid = WideFromUtf8(vornLogData.UserSid());
    return identity;
}

// Appends one event to lurnMessage and leaves the root element open for TakeLurnMessage. The
// caller must hold the Lurn lock. The return value is eventID even when the event was left out,
// because failures are only logged; it says nothing about success.
DWORD ComposeMesageToLurn(const LurnIdentity& identity, const wchar_t* source, const wchar_t* type,
                          const wchar_t* message, DWORD eventID, LONGLONG time, DWORD removal,
                          const wchar_t* Enumerator, const wchar_t* user, const wchar_t* classGUID,
                          const wchar_t* description, const wchar_t* Manufacturer, const wchar_t* Friendly,
                          const wchar_t* compatible, const wchar_t* InstanceID, const wchar_t* MBRState,
                          const wchar_t* InternalState, const wchar_t* version)
{
    Log("ComposeMesageToLurn \n");
    try {
        std::wstring text;
        // Room for the tags and the texts as they are, at one allocation.
        size_t texts = identity.machineGUID.size() + identity.userSid.size();
        // Counts the texts before escaping, with null as zero, so this is an estimate and not a
        // limit.
        for (const wchar_t* value : {source, type, message, Enumerator, user, classGUID, description, Manufacturer,
                                     Friendly, compatible, InstanceID, MBRState, InternalState, version})
            texts += value ? std::wcslen(value) : 0;
        text.reserve(texts + 640);
        const auto escaped = [&text](const wchar_t* value) { AppendXmlEscaped(text, value); };
        // An empty accumulator means that a new document starts, so its head is written once. For
        // further events of the same document the version argument is not used.
        if (lurnMessage.Length() == 0) {
            text += L"<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<brinmor>\n<header product=\"vaultyne\" version=\"";
            escaped(version);
            text += L"\" />\n<command command=\"LogClientEvent\" />\n<parameters>\n<machineGUID param =\"";
            escaped(identity.machineGUID.c_str());
            text += L"\" />\n</parameters>\n";
        }
        text += L"<event>\n\t<source>";
        escaped(source);
        text += L"</source>\n\t<type>";
        escaped(type);
        text += L"</type>\n\t<message>";
        escaped(message);
        text += L"</message>\n\t<userSID>";
        escaped(identity.userSid.c_str());
        text += L"</userSID>\n\t<eventID>";
        AppendDecimal(text, static_cast<unsigned long long>(eventID));
        text += L"</eventID>\n\t<time>";
        // Only events 11 and 20 carry the device fields and the caller's time. For any other ID
        // the current time is written, and time, removal and the device texts are ignored.
        if (eventID == 11 || eventID == 20) {
            // The low 32 bits are written as an unsigned number, so a time of -1 would appear as
            // 4294967295.
            AppendDecimal(text, static_cast<unsigned long long>(static_cast<unsigned int>(time)));
            text += L"</time>\n\t<removal>";
            // The value is written in binary digits, not decimal: 5 becomes 101.
            AppendBinary(text, removal);
            text += L"</removal>\n\t<Enumerator>";
            escaped(Enumerator);
            text += L"</Enumerator>\n\t<user>";
            escaped(user);
            text += L"</user>\n\t<classGUID>";
            escaped(classGUID);
            text += L"</classGUID>\n\t<description>";
            escaped(description);
            text += L"</description>\n\t<Manufacturer>";
            if (IsEmptyText(Manufacturer)) {
                Log("ComposeMesageToLurn: manufacturer was blank so switching to classGUID which is really "
                    "description\n");
                escaped(classGUID);
            } else {
                escaped(Manufacturer);
            }
            text += L"</Manufacturer>\n\t<Friendly>";
            escaped(Friendly);
            text += L"</Friendly>\n\t<compatible>";
            escaped(compatible);
            text += L"</compatible>\n";
            // An empty text still writes its element; only a null one leaves it out.
            const struct {
                const wchar_t* open;
                const wchar_t* value;
                const wchar_t* close;
            } optional[] = {
                {L"\t<InstanceID>", InstanceID, L"</InstanceID>\n"},
                {L"\t<MBRState>", MBRState, L"</MBRState>\n"},
                {L"\t<InternalState>", InternalState, L"</InternalState>\n"},
            };
            for (const auto& field : optional) {
                if (!field.value)
                    continue;
                text += field.open;
                escaped(field.value);
                text += field.close;
            }
        } else {
            AppendDecimal(text, static_cast<unsigned long long>(CurrentTime32()));
            text += L"</time>\n";
        }
        text += L"</event>\n";
        // The event is complete before it touches the accumulator, so an exception while building
        // it cannot leave half an event in the shared document.
        const HRESULT hr = lurnMessage.Append(text);
        if (FAILED(hr))
            ModuleDebugLog().Printf("ComposeMesageToLurn: the event was left out, hr = 0x%lx\n",
                                    static_cast<unsigned long>(hr));
    } catch (...) {
        LogCaught("ComposeMesageToLurn");
    }
    return eventID;
}

// Replaces the whole accumulator with one Ulvik document, so the caller must hold the Lurn lock
// and set pending text aside first. The six texts must already be XML-escaped, as they go in
// unchanged; only the identity is escaped here. Unlike ComposeMesageToLurn it lets exceptions
// through to the caller.
int ComposeUlvikMesageToLurn(const LurnIdentity& identity, int scenarioID, int reasonID, const BlyWStr& reasonText,
                             const BlyWStr& opCode, const BlyWStr& classGUID, const BlyWStr& friendly,
                             const BlyWStr& compatible, const BlyWStr& deviceInstanceID)
{
    Log("ComposeUlvikMesageToLurn \n");
    std::wstring text;
    text += L"<brinmor>\n<header product=\"Kaldara\" version=\"1\"/>\n<command command=\"UlvikEvent\" />\n"
            L"<ulvik>\n<eventID>21</eventID>\n<kelmID>30</kelmID> \n<userSID>";
    AppendXmlEscaped(text, identity.userSid.c_str());
    text += L"</userSID>\n<machineGUID>";
    AppendXmlEscaped(text, identity.machineGUID.c_str());
    text += L"</machineGUID>\n<timestamp>";
    AppendDecimal(text, static_cast<long long>(static_cast<int>(CurrentTime32())));
    text += L"</timestamp>\n<scenarioID>";
    AppendDecimal(text, static_cast<long long>(scenarioID));
    text += L"</scenarioID>\n<reasonID>";
    AppendDecimal(text, static_cast<long long>(reasonID));
    text += L"</reasonID>\n<reasonText>";
    text += reasonText.c_str();
    text += L"</reasonText>\n<opCode>";
    text += opCode.c_str();
    text += L"</opCode>\n<properties>\n";
    const struct {
        const wchar_t* open;
        const BlyWStr& value;
    } properties[] = {
        {L"<property name=\"classGUID\" value=\"", classGUID},
        {L"<property name=\"friendly\" value=\"", friendly},
        {L"<property name=\"compatible\" value=\"", compatible},
        {L"<property name=\"deviceInstanceID\" value=\"", deviceInstanceID},
    };
    for (const auto& property : properties) {
        // An empty property is left out altogether, whereas reasonText and opCode always write
        // their elements.
        if (property.value.IsEmpty())
            continue;
        text += property.open;
        text += property.value.c_str();
        text += L"\"/>\n";
    }
    text += L"</properties>\n</ulvik>\n";
    // Tested before the assignment, so a text that is too long throws with the accumulator
    // untouched.
    if (text.size() > LurnMessageText::kMaxChars)
        throw CBlyMemoryException();
    lurnMessage.Assign(std::move(text));
    return 1;
}

// Moves the accumulated document, closed, into a new BSTR and returns its length in characters
// with the closing tag. It returns 0 when nothing is held or memory is short. With a null out the
// message is still consumed and its length returned. The caller must hold the Lurn lock.
unsigned int TakeLurnMessage(BSTR* out)
{
    const size_t held = lurnMessage.Length();
    if (held == 0)
        return 0;
    Log("* GetLurnMessage\n");
    // Closed in the copy, so that a failure leaves the accumulator as it was.
    CComBSTR closed;
    // Comparing against the reduced limit keeps the sum from passing kMaxChars. A longer text
    // leaves closed null and ends in the branch for missing memory.
    if (held <= LurnMessageText::kMaxChars - kRootEndChars)
        closed.Attach(::SysAllocStringLen(nullptr, static_cast<UINT>(held + kRootEndChars)));
    if (!closed) {
        Log("[COM_GetLurnMessage] no memory for the message, it stays\n");
        return 0;
    }
    // SysAllocStringLen with a null source leaves the characters unset but adds the NUL, so the
    // two copies must fill the rest exactly. With 100 characters held, the tag goes to positions
    // 100 to 110 and the length is 111.
    std::wmemcpy(closed.m_str, lurnMessage.c_str(), held);
    std::wmemcpy(closed.m_str + held, kRootEnd, kRootEndChars);
    const unsigned int length = closed.Length();
    LogClosedText();
    // Detach gives the string to the caller, who has to free it with SysFreeString. The length was
    // read before, since closed is empty from here on.
    if (out)
        *out = closed.Detach();
    lurnMessage.Empty();
    return length;
}

// The same take as UTF-8, with the length counted in bytes. Whatever fails, by a return of 0 or by
// an exception, does so before the accumulator is emptied, so the message can be taken later.
unsigned int TakeLurnMessage(BlyStr& out)
{
    const size_t held = lurnMessage.Length();
    if (held == 0)
        return 0;
    Log("* GetLurnMessage\n");
    // Converted once, straight into one buffer that is closed there, and
    // copied once into out: the text may be many events long. A NUL, should
    // one ever be in it, ends the text, closing tag and all.
    const wchar_t* const text = lurnMessage.c_str();
    const wchar_t* const nul = std::wmemchr(text, L'\0', held);
    const int chars = static_cast<int>(nul ? static_cast<size_t>(nul - text) : held);
    const size_t closing = nul ? 0 : kRootEndChars;
    // Without an output buffer the call only returns the bytes needed. The explicit length keeps a
    // terminating NUL out of that count, and zero characters skip the call, which would fail on
    // them.
    const int converted = chars == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, text, chars, nullptr, 0, nullptr, nullptr);
    if (chars != 0 && converted <= 0) {
        Log("[COM_GetLurnMessageAsBlyStr] the message could not be converted to UTF-8\n");
        return 0;
    }
    // For 100 ASCII characters without a NUL this is 100 converted bytes plus 11 for the closing
    // tag, 111 in all.
    const size_t bytes = static_cast<size_t>(converted) + closing;
    if (bytes > static_cast<size_t>(INT_MAX))
        throw CBlyMemoryException();
    WipedBytes utf8(bytes);
    if (!utf8.data) {
        Log("[COM_GetLurnMessageAsBlyStr] no memory for the message, it stays\n");
        return 0;
    }
    // The buffer starts out uninitialised, so any count other than the measured one is refused:
    // fewer bytes would leave a gap before the closing tag.
    if (chars != 0 &&
        WideCharToMultiByte(CP_UTF8, 0, text, chars, utf8.data.get(), converted, nullptr, nullptr) != converted) {
        Log("[COM_GetLurnMessageAsBlyStr] the message could not be converted to UTF-8\n");
        return 0;
    }
    // The tag is plain ASCII, so each wide character is exactly one UTF-8 byte and the cast is
    // enough.
    for (size_t i = 0; i < closing; ++i)
        utf8.data[static_cast<size_t>(converted) + i] = static_cast<char>(kRootEnd[i]);
    LogClosedText();
    // The copy comes before the accumulator is emptied, so if it throws, the message is still
    // there.
    out.Assign(static_cast<int>(bytes), utf8.data.get());
    ModuleDebugLog().Write(out.c_str(), out.GetLength(), true);
    Log("\n");
    lurnMessage.Empty();
    return static_cast<unsigned int>(out.GetLength());
}

HRESULT COM_SequenceID_RecordUlvikEventToLurn(int scenarioID, int reasonID, const wchar_t* reasonText,
                                              const wchar_t* opCode, const wchar_t* classGUID, const wchar_t* friendly,
                                              const wchar_t* compatible, const wchar_t* deviceInstanceID)
{
    try {
        const int sent = SendUlvikMessage(scenarioID, reasonID, Utf8FromWide(reasonText ? reasonText : L""),
                                          Utf8FromWide(opCode ? opCode : L""),
                                          Utf8FromWide(classGUID ? classGUID : L""),
                                          Utf8FromWide(friendly ? friendly : L""),
                                          Utf8FromWide(compatible ? compatible : L""),
                                          Utf8FromWide(deviceInstanceID ? deviceInstanceID : L""), MessageUserSid(),
                                          MessageMachineGUID());
        return sent == 0 ? S_OK : E_FAIL;
    } catch (...) {
        LogCaught("COM_SequenceID_RecordUlvikEventToLurn");
        return orva::HResultFromCaughtException();
    }
}

// Records one device event and queues the document at once. The result is 0 in every case, and
// failures show only in the debug log.
int COM_RecordDeviceToLurn(const wchar_t* type, const wchar_t* message, DWORD eventID, int time, DWORD removal,
                           const wchar_t* Enumerator, const wchar_t* user, const wchar_t* classGUID,
                           const wchar_t* description, const wchar_t* Manufacturer, const wchar_t* Friendly,
                           const wchar_t* compatible, const wchar_t* InstanceID, const wchar_t* MBRState,
                           const wchar_t* InternalState, const wchar_t* version)
{
    try {
        Log("* RecordDeviceToLurn *\n");
        CreateLurnLockIfPending();
        const LurnIdentity identity = ReadLurnIdentity();
        BlyStr taken;
        {
            // Composed and taken in one hold: a concurrent recorder can
            // neither carry this event off nor leave this caller empty.
            LurnLockHold hold;
            ComposeMesageToLurn(identity, L"DEVICEMANAGER", type, message, eventID, static_cast<LONGLONG>(time),
                                removal, Enumerator, user, classGUID, description, Manufacturer, Friendly, compatible,
                                InstanceID, MBRState, InternalState, version);
            // Takes the whole accumulator, so events that were still pending go out in the same
            // document as this one.
            TakeLurnMessage(taken);
        }
        // Queued after the hold has ended: the communicator may wait without limit for
        // messageMutex, which the host keeps from LockMessage to UnlockMessage, and other
        // recorders would be blocked all that time.
        Queue(taken);
        Log("COM_RecordDeviceToLurn leaving Record Device To Lurn\n");
    } catch (...) {
        LogCaught("COM_RecordDeviceToLurn");
    }
    return 0;
}

int COM_RecordUlvikEventToLurn(int scenarioID, int reasonID, const wchar_t* reasonText, const wchar_t* opCode,
                               const wchar_t* classGUID, const wchar_t* friendly, const wchar_t* compatible,
                               const wchar_t* deviceInstanceID)
{
    try {
        // Values below 0x10000 name string resources; resolved here for both
        // routes, so that no such value is ever read as a text.
        BlyWStr texts[] = {reasonText, opCode, classGUID, friendly, compatible, deviceInstanceID};
        // Version 3 branches off before the escaping, so that route gets the texts as they came
        // in. Its HRESULT is dropped, as this function returns 0 in every case.
        if (serverVersion.load() == 3) {
            COM_SequenceID_RecordUlvikEventToLurn(scenarioID, reasonID, texts[0], texts[1], texts[2], texts[3],
                                                  texts[4], texts[5]);
            return 0;
        }
        CreateLurnLockIfPending();
        // Escaped exactly once, since ComposeUlvikMesageToLurn inserts the texts unchanged; a
        // second pass would turn &amp; into &amp;amp;.
        for (BlyWStr& text : texts)
            XmlEscapeW(text);
        const LurnIdentity identity = ReadLurnIdentity();
        BlyStr taken;
        {
            // The order of these two declarations matters: keep is destroyed first, so the pending
            // text is put back while the lock is still held.
            LurnLockHold hold;
            SetAsidePending keep;
            ComposeUlvikMesageToLurn(identity, scenarioID, reasonID, texts[0], texts[1], texts[2], texts[3], texts[4],
                                     texts[5]);
            // Whatever the take leaves behind is this call's and goes when
            // the pending text comes back.
            TakeLurnMessage(taken);
        }
        Queue(taken);
        Log("COM_RecordUlvikEventToLurn leaving Ulvik event To Lurn\n");
    } catch (...) {
        LogCaught("COM_RecordUlvikEventToLurn");
    }
    return 0;
}

unsigned int COM_GetLurnMessage(BSTR* out)
{
    try {
        // The recorders create the lock before they compose, so while it is pending they have left
        // nothing to fetch, and the hold is not attempted.
        if (lurnLockPending.load())
            return 0;
        LurnLockHold hold;
        return TakeLurnMessage(out);
    } catch (...) {
        LogCaught("COM_GetLurnMessage");
        return 0;
    }
}

// Hands the document over as UTF-8 and returns its length in bytes. A 0 means that nothing was
// taken: no message, no out, a pending lock or a failure.
unsigned int COM_GetLurnMessageAsBlyStr(BlyStr* out)
{
    try {
        // Without a place to put it the message stays for a later take.
        if (!out || lurnLockPending.load())
            return 0;
        LurnLockHold hold;
        return TakeLurnMessage(*out);
    } catch (...) {
        LogCaught("COM_GetLurnMessageAsBlyStr");
        return 0;
    }
}
