#pragma once
// Telemetry through the suite's telemetry library (qvtmis.dll): the loaded
// library with its ten entry points, and TelemetryIS::Telemetry, which reports
// for one event id. Every call goes through one guard (CallEntry) that turns a
// missing library, missing entry points and exceptions into result codes.
#include "common/unique_handle.h"
#include "interfaces/qvtmis.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// The library file; loaded by full path from fixed folders only
// (common/suite_library.h), never through the search order.
inline constexpr wchar_t kTelemetryLibraryFile[] = L"qvtmis.dll";

// The loaded library and its entry points. Each instance loads the library
// anew; its destructor releases it.
class TelemetryDll {
public:
    explicit TelemetryDll(const wchar_t* fileName = kTelemetryLibraryFile) noexcept;
    TelemetryDll(TelemetryDll&&) noexcept = default;
    TelemetryDll& operator=(TelemetryDll&&) noexcept = default;
    TelemetryDll(const TelemetryDll&) = delete;
    TelemetryDll& operator=(const TelemetryDll&) = delete;
    ~TelemetryDll() = default;

    // Null without a module, else what the init and security library's
    // procedure look-up gives for the name (null when it has no such entry).
    FARPROC GetEntry(const char* name) const noexcept;
    // All ten entry points were found.
    bool Complete() const noexcept;

    orva::unique_hmodule module;  // null when loading failed
    DWORD loadError = 0;          // the system error of the failed load, else 0
    qvtmis::SendEventFn sendEvent = nullptr;
    qvtmis::SendJsonFn sendJson = nullptr;
    qvtmis::SendXmlFn sendXml = nullptr;
    qvtmis::UpdateStatusIntFn updateStatusInt = nullptr;
    qvtmis::UpdateStatusStrFn updateStatusStr = nullptr;
    qvtmis::IncreaseStatusFn increaseStatus = nullptr;
    qvtmis::UpdateArrStatusIntFn updateArrStatusInt = nullptr;
    qvtmis::UpdateArrStatusStrFn updateArrStatusStr = nullptr;
    qvtmis::IncreaseArrStatusFn increaseArrStatus = nullptr;
    qvtmis::GetDailyEventIdFn getDailyEventId = nullptr;
};

namespace TelemetryIS {

// Result codes besides the library's own.
constexpr std::uint32_t kResultNotLoaded = 1114;
constexpr std::uint32_t kResultEntriesMissing = 120;
constexpr std::uint32_t kResultException = 574;
// An instance created for this id reports under the process's daily event id.
constexpr int kDailyEventId = 114997;

struct CallResult {
    std::uint32_t code = 0;
    bool exception = false;
    bool unknownException = false;
    std::string text;
    // The entry point ran and returned: code is its return value.
    bool ran = false;
};

// Takes one NUL-terminated line; may be null.
using LogCallback = void (*)(const char* line);
using Properties = std::map<std::string, std::string>;

// Texts are converted as UTF-8 (invalid sequences become U+FFFD), never byte by byte.
std::wstring Widen(const std::string& text);

class Telemetry {
public:
    // Loads the library anew. Null only when the instance cannot be allocated.
    static std::shared_ptr<Telemetry> CreateInstance(int eventId, Properties properties, LogCallback log) noexcept;
    // The same with a library the caller loaded.
    static std::shared_ptr<Telemetry> CreateInstance(int eventId, Properties properties, LogCallback log,
                                                     TelemetryDll library) noexcept;
    virtual ~Telemetry() = default;
    Telemetry(const Telemetry&) = delete;
    Telemetry& operator=(const Telemetry&) = delete;

    // The code of the guarded getDailyEventId call.
    std::uint32_t GetDailyEventId() noexcept;
    // The guarded call itself, logged; ran is false when it failed.
    CallResult QueryDailyEventId() noexcept;
    // The code of the guarded updateStatusStr call. An instance whose daily
    // event id could not be had returns that failure and calls nothing.
    std::uint32_t UpdateStatusStr(const std::string& name, const std::string& value) noexcept;
    CallResult CallEntry(const std::function<std::uint32_t()>& call) const noexcept;
    static void LogResult(LogCallback log, const std::string& text, const CallResult& result) noexcept;

    int EventId() const noexcept { return eventId_; }
    // False when the instance was made for the daily event and its id could not be had.
    bool HasEventId() const noexcept { return !eventIdFailure_.has_value(); }

private:
    Telemetry(int eventId, LogCallback log, TelemetryDll library) noexcept;

    int eventId_;
    LogCallback log_;
    TelemetryDll library_;
    std::optional<CallResult> eventIdFailure_;
};

// ka_daily_telemetry_str's work; `load` gives the library for each instance.
std::uint32_t UpdateDailyStatusStr(const std::string& name, const std::string& value,
                                   const std::function<TelemetryDll()>& load) noexcept;

}  // namespace TelemetryIS
