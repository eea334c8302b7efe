// Stand-in of the suite's telemetry library. Every entry point records its
// call with all of its arguments and returns what a test set for it (0 unless
// steered; getDailyEventId a fixed daily id). Built three times: complete as
// qvtmis.dll; as qvtmis_lacking.dll without increaseArrStatus, for callers
// that must cope with an incomplete library; and as qvtmis_dependent.dll, which
// imports qvtmis_dependency.dll, for the folders its loader searches.
#include "common/srwlock.h"
#include "interfaces/qvtmis.h"
#include "standins/qvtmis/qvtmis_test.h"

#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Each product entry point hands its name and arguments to Record, which appends them to one
// process-wide State and picks the return value there. The QvtmisTest functions clear, steer and
// read that same State, addressing calls by their position since the last reset. Every access
// takes the one lock, but only for the length of a call, so a count stays valid for later reads
// only while nobody resets in between.
#define QVTMIS_EXPORT extern "C" __declspec(dllexport)

namespace {

struct Recorded {
    QvtmisTestCall call{};
    // In the order of the entry's parameters; nullopt stands for a null pointer, so it stays
    // distinct from an empty text.
    std::vector<std::optional<std::wstring>> texts;
};

struct State {
    // Guards both containers below.
    orva::SrwMutex lock;
    std::vector<Recorded> calls;
    std::map<std::string, std::uint32_t> results;
};

State& state()
{
    // Built on the first call, and the language makes that initialization safe between threads.
    static State s;
    return s;
}

std::optional<std::wstring> Text(const wchar_t* text)
{
    return text ? std::optional<std::wstring>(text) : std::nullopt;
}

// The record is built before the lock is taken, so only the append and the result lookup run under
// it.
std::uint32_t Record(const char* entry, std::int32_t eventId, std::vector<std::optional<std::wstring>> texts,
                     std::uint32_t index = 0, std::int32_t number = 0)
{
    Recorded recorded;
    // With _TRUNCATE a name too long for the field is cut and still terminated, instead of raising
    // the invalid-parameter handler.
    strncpy_s(recorded.call.entry, sizeof recorded.call.entry, entry, _TRUNCATE);
    recorded.call.eventId = eventId;
    recorded.call.index = index;
    recorded.call.number = number;
    recorded.call.threadId = GetCurrentThreadId();
    recorded.texts = std::move(texts);
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    state().calls.push_back(std::move(recorded));
    // Looked up with the full name, and with find so that a miss adds no entry. A result set to 0
    // is therefore still a hit and overrides the daily id below.
    const auto it = state().results.find(entry);
    if (it != state().results.end())
        return it->second;
    return std::strcmp(entry, "getDailyEventId") == 0 ? QvtmisTestDefaultDailyEventId : 0;
}

}  // namespace

// Product entry points. Nothing here throws past the entry: allocation
// failures end the process, as they would in the real library.

QVTMIS_EXPORT std::uint32_t QVTMIS_CALL sendEvent(std::int32_t eventId)
{
    return Record("sendEvent", eventId, {});
}

QVTMIS_EXPORT std::uint32_t QVTMIS_CALL sendJson(std::int32_t eventId, const wchar_t* json)
{
    return Record("sendJson", eventId, {Text(json)});
}

QVTMIS_EXPORT std::uint32_t QVTMIS_CALL sendXml(std::int32_t eventId, const wchar_t* xml)
{
    return Record("sendXml", eventId, {Text(xml)});
}

QVTMIS_EXPORT std::uint32_t QVTMIS_CALL updateStatusInt(std::int32_t eventId, const wchar_t* name, std::int32_t value)
{
    return Record("updateStatusInt", eventId, {Text(name)}, 0, value);
}

QVTMIS_EXPORT std::uint32_t QVTMIS_CALL updateStatusStr(std::int32_t eventId, const wchar_t* name, const wchar_t* value)
{
    return Record("updateStatusStr", eventId, {Text(name), Text(value)});
}

QVTMIS_EXPORT std::uint32_t QVTMIS_CALL increaseStatus(std::int32_t eventId, const wchar_t* name, std::int32_t by)
{
    return Record("increaseStatus", eventId, {Text(name)}, 0, by);
}

QVTMIS_EXPORT std::uint32_t QVTMIS_CALL updateArrStatusInt(std::int32_t eventId, const wchar_t* name,
                                                           std::uint32_t index, std::int32_t value)
{
    return Record("updateArrStatusInt", eventId, {Text(name)}, index, value);
}

QVTMIS_EXPORT std::uint32_t QVTMIS_CALL updateArrStatusStr(std::int32_t eventId, const wchar_t* name,
                                                           std::uint32_t index, const wchar_t* value)
{
    // The number field stays 0 here, since the value is a text and is read back as text 1.
    return Record("updateArrStatusStr", eventId, {Text(name), Text(value)}, index);
}

#ifndef QVTMIS_LACK_INCREASE_ARR_STATUS
QVTMIS_EXPORT std::uint32_t QVTMIS_CALL increaseArrStatus(std::int32_t eventId, const wchar_t* name,
                                                          std::uint32_t index, std::int32_t by)
{
    return Record("increaseArrStatus", eventId, {Text(name)}, index, by);
}
#endif

QVTMIS_EXPORT std::uint32_t QVTMIS_CALL getDailyEventId()
{
    return Record("getDailyEventId", 0, {});
}

#ifdef QVTMIS_WITH_DEPENDENCY
extern "C" __declspec(dllimport) int __cdecl QvtmisDependency_Answer();

// The import that makes the loader look for qvtmis_dependency.dll.
QVTMIS_EXPORT int QVTMIS_CALL QvtmisTest_DependencyAnswer()
{
    return QvtmisDependency_Answer();
}
#endif

// Control entry points (standins/qvtmis/qvtmis_test.h).

QVTMIS_EXPORT void QVTMIS_CALL QvtmisTest_Reset()
{
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    state().calls.clear();
    // Dropping the results as well returns every entry to its default.
    state().results.clear();
}

QVTMIS_EXPORT void QVTMIS_CALL QvtmisTest_SetResult(const char* entry, std::uint32_t result)
{
    // A std::string key cannot be built from a null pointer.
    if (!entry)
        return;
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    // The name is not checked; one that matches no entry is stored but never looked up. The result
    // holds for every later call until it is replaced or reset.
    state().results[entry] = result;
}

QVTMIS_EXPORT int QVTMIS_CALL QvtmisTest_CallCount()
{
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    return static_cast<int>(state().calls.size());
}

QVTMIS_EXPORT BOOL QVTMIS_CALL QvtmisTest_ReadCall(int index, QvtmisTestCall* call)
{
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    if (index < 0 || static_cast<size_t>(index) >= state().calls.size())
        return FALSE;
    // A null call only asks whether the index exists.
    if (call)
        *call = state().calls[static_cast<size_t>(index)].call;
    return TRUE;
}

// Returns the text's full length without the NUL, -1 when there is no such call or text, and -2
// when the caller passed null for it.
QVTMIS_EXPORT int QVTMIS_CALL QvtmisTest_ReadText(int index, int which, wchar_t* buffer, int size)
{
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    if (index < 0 || static_cast<size_t>(index) >= state().calls.size())
        return -1;
    // The references taken here stay valid because the lock keeps other threads from growing or
    // clearing the list.
    const auto& texts = state().calls[static_cast<size_t>(index)].texts;
    if (which < 0 || static_cast<size_t>(which) >= texts.size())
        return -1;
    const auto& text = texts[static_cast<size_t>(which)];
    if (!text)
        return -2;
    if (buffer && size > 0) {
        // Leaves room for the NUL: a text of 5 characters with size 4 copies 3 and returns 5,
        // while size 6 copies all 5. A result not below size thus means the text was cut.
        const size_t copied = text->size() < static_cast<size_t>(size) ? text->size() : static_cast<size_t>(size) - 1;
        std::memcpy(buffer, text->data(), copied * sizeof(wchar_t));
        buffer[copied] = L'\0';
    }
    return static_cast<int>(text->size());
}
