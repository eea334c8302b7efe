/*
 * Loads the telemetry library, resolves its entry points and turns calls into it into result codes
 * instead of exceptions. TelemetryDll owns the module and the pointers into it; a Telemetry
 * instance takes over one such library and keeps it loaded for as long as it lives. Calls pass
 * through CallEntry, whose CallResult goes on to LogResult and then to the caller. An instance
 * made for kDailyEventId asks the library for the real id during construction, and a failure there
 * is kept and answers its later status updates.
 */
#include "client/telemetry.h"

#include "common/caught_exception.h"
#include "common/sentrel.h"
#include "common/suite_library.h"
#include "common/utf8string.h"

#include <utility>

namespace {

template <typename Fn>
void Find(const TelemetryDll& dll, const char* name, Fn& entry) noexcept
{
    // A name that is not found leaves a null pointer here; Complete reports it later, so loading
    // itself does not fail.
    entry = reinterpret_cast<Fn>(reinterpret_cast<void*>(dll.GetEntry(name)));
}

// Texts of results are best effort: without memory for them the code stands alone.
void SetText(TelemetryIS::CallResult& result, const char* text) noexcept
{
    try {
        result.text = text;
    } catch (...) {
        result.text.clear();
    }
}

// Only inside a catch block: the result for the exception in flight.
TelemetryIS::CallResult CaughtResult() noexcept
{
    const orva::CaughtException caught = orva::ClassifyCaughtException();
    TelemetryIS::CallResult result;
    result.code = TelemetryIS::kResultException;
    result.exception = true;
    switch (caught.kind) {
    case orva::CaughtKind::Std:
    case orva::CaughtKind::Memory:
    case orva::CaughtKind::Bly:
        // A null or empty message gets a fixed text, so the result still says something.
        SetText(result, caught.what && *caught.what ? caught.what : "Unknown exception");
        break;
    default:
        result.unknownException = true;
        break;
    }
    return result;
}

}  // namespace

TelemetryDll::TelemetryDll(const wchar_t* fileName) noexcept
{
    const orva::SuiteLibraryLoad loaded = orva::LoadSuiteLibrary(fileName);
    module.reset(loaded.module);
    loadError = loaded.error;
    if (!module)
        return;
    Find(*this, "sendEvent", sendEvent);
    Find(*this, "sendJson", sendJson);
    Find(*this, "sendXml", sendXml);
    Find(*this, "updateStatusInt", updateStatusInt);
    Find(*this, "updateStatusStr", updateStatusStr);
    Find(*this, "increaseStatus", increaseStatus);
    Find(*this, "updateArrStatusInt", updateArrStatusInt);
    Find(*this, "updateArrStatusStr", updateArrStatusStr);
    Find(*this, "increaseArrStatus", increaseArrStatus);
    Find(*this, "getDailyEventId", getDailyEventId);
}

FARPROC TelemetryDll::GetEntry(const char* name) const noexcept
{
    if (!module || !name)
        return nullptr;
    return SentrelGetProcAddress(module.get(), name);
}

bool TelemetryDll::Complete() const noexcept
{
    return sendEvent && sendJson && sendXml && updateStatusInt && updateStatusStr && increaseStatus &&
           updateArrStatusInt && updateArrStatusStr && increaseArrStatus && getDailyEventId;
}

namespace TelemetryIS {

std::wstring Widen(const std::string& text)
{
    return WideFromUtf8(text);
}

std::shared_ptr<Telemetry> Telemetry::CreateInstance(int eventId, Properties properties, LogCallback log) noexcept
{
    return CreateInstance(eventId, std::move(properties), log, TelemetryDll());
}

std::shared_ptr<Telemetry> Telemetry::CreateInstance(int eventId, Properties, LogCallback log,
                                                     TelemetryDll library) noexcept
{
    try {
        // The constructor is private, which rules out std::make_shared.
        return std::shared_ptr<Telemetry>(new Telemetry(eventId, log, std::move(library)));
    } catch (...) {
        return nullptr;
    }
}

Telemetry::Telemetry(int eventId, LogCallback log, TelemetryDll library) noexcept
    : eventId_(eventId), log_(log), library_(std::move(library))
{
    if (eventId_ != kDailyEventId)
        return;
    CallResult daily = QueryDailyEventId();
    // The flag decides, not the code: a returned 7 becomes the event id, while a failure such as
    // 1114 must not. On failure eventId_ keeps kDailyEventId and HasEventId turns false.
    if (daily.ran)
        eventId_ = static_cast<int>(daily.code);
    else
        eventIdFailure_ = std::move(daily);
}

CallResult Telemetry::CallEntry(const std::function<std::uint32_t()>& call) const noexcept
{
    CallResult result;
    // Checked before Complete, because without a module every entry is null and the result would
    // be 120 instead of 1114. A load that failed with system error 126 gives code 1114 and text
    // "126".
    if (!library_.module) {
        result.code = kResultNotLoaded;
        try {
            result.text = std::to_string(library_.loadError);
        } catch (...) {
        }
        return result;
    }
    // One missing entry refuses every call, even one that needs another entry. In return, the
    // callables may use their pointer without a null check.
    if (!library_.Complete()) {
        result.code = kResultEntriesMissing;
        SetText(result, "Cannot load entry points in dll");
        return result;
    }
    try {
        result.code = call();
        result.ran = true;
    } catch (...) {
        // Replaces the whole result, so ran is false again and code is 574.
        result = CaughtResult();
    }
    return result;
}

void Telemetry::LogResult(LogCallback log, const std::string& text, const CallResult& result) noexcept
{
    // Without a callback no line is built. With one, a failed load reads "<text> Result: 1114,
    // additional error: 126", and a plain success ends after the code.
    if (!log)
        return;
    try {
        std::string line = text;
        line += " Result: ";
        if (result.unknownException)
            line += "Unknown Exception: ";
        else if (result.exception)
            line += "C++ Exception: " + result.text + ", Error";
        line += std::to_string(result.code);
        if (!result.text.empty())
            line += ", additional error: " + result.text;
        log(line.c_str());
    } catch (...) {
        // A log line never fails its caller.
    }
}

CallResult Telemetry::QueryDailyEventId() noexcept
{
    const qvtmis::GetDailyEventIdFn entry = library_.getDailyEventId;
    CallResult result;
    // Making the std::function can throw before CallEntry's own guard is entered, and an exception
    // leaving this noexcept method would end the process.
    try {
        result = CallEntry([entry] { return entry(); });
    } catch (...) {
        result = CaughtResult();  // the call object could not be made
    }
    LogResult(log_, "Getting Daily event ID for current process.", result);
    return result;
}

std::uint32_t Telemetry::GetDailyEventId() noexcept
{
    // The code alone does not tell an id from a failure; a caller that must know needs
    // QueryDailyEventId and its ran flag.
    return QueryDailyEventId().code;
}

std::uint32_t Telemetry::UpdateStatusStr(const std::string& name, const std::string& value) noexcept
{
    CallResult called;
    if (!eventIdFailure_) {
        const qvtmis::UpdateStatusStrFn entry = library_.updateStatusStr;
        const int eventId = eventId_;
        try {
            called = CallEntry([&] {
                // Widened inside the guarded call, so running out of memory becomes a result code,
                // and nothing is converted when the library is unusable. Both strings live until
                // the entry returns.
                const std::wstring wideName = Widen(name);
                const std::wstring wideValue = Widen(value);
                return entry(eventId, wideName.c_str(), wideValue.c_str());
            });
        } catch (...) {
            called = CaughtResult();  // the call object could not be made
        }
    }
    // Without a daily event id nothing is reported under a made-up one.
    const CallResult& result = eventIdFailure_ ? *eventIdFailure_ : called;
    // The line is put together before LogResult's own guard applies; a failure here loses the line
    // but not the code.
    try {
        LogResult(log_, "Setting status '" + name + "' to '" + value + "'.", result);
    } catch (...) {
    }
    return result.code;
}

std::uint32_t UpdateDailyStatusStr(const std::string& name, const std::string& value,
                                   const std::function<TelemetryDll()>& load) noexcept
{
    // Also covers load itself: if it throws, the caller gets 574.
    try {
        CallResult daily;
        {
            // The block ends this instance, and with it its hold on the library, before load is
            // called again; only the copied result outlives it.
            const std::shared_ptr<Telemetry> first = Telemetry::CreateInstance(kDailyEventId, {}, nullptr, load());
            if (!first)
                return kResultException;
            daily = first->QueryDailyEventId();
        }
        // A failure code is no event id.
        if (!daily.ran)
            return daily.code;
        // Made with the id just obtained, say 7, the constructor takes it as it is and does not
        // ask the library again.
        const std::shared_ptr<Telemetry> instance = Telemetry::CreateInstance(static_cast<int>(daily.code), {}, nullptr,
                                                                              load());
        if (!instance)
            return kResultException;
        return instance->UpdateStatusStr(name, value);
    } catch (...) {
        return kResultException;
    }
}

}  // namespace TelemetryIS
