#pragma once
// The suite's telemetry library (qvtmis.dll) as its callers see it: ten entry
// points, looked up at run time by these undecorated names. All are __cdecl:
// only two of the signatures are settled, and with cdecl the caller pops its
// own arguments, so a call made with another argument list cannot unbalance
// the stack. The product's side of that boundary, like the framework's
// interfaces beside it: the library's stand-in includes it from here.
#include <cstdint>

#define QVTMIS_CALL __cdecl

namespace qvtmis {

using SendEventFn = std::uint32_t(QVTMIS_CALL*)(std::int32_t eventId);
using SendJsonFn = std::uint32_t(QVTMIS_CALL*)(std::int32_t eventId, const wchar_t* json);
using SendXmlFn = std::uint32_t(QVTMIS_CALL*)(std::int32_t eventId, const wchar_t* xml);
using UpdateStatusIntFn = std::uint32_t(QVTMIS_CALL*)(std::int32_t eventId, const wchar_t* name, std::int32_t value);
using UpdateStatusStrFn = std::uint32_t(QVTMIS_CALL*)(std::int32_t eventId, const wchar_t* name, const wchar_t* value);
using IncreaseStatusFn = std::uint32_t(QVTMIS_CALL*)(std::int32_t eventId, const wchar_t* name, std::int32_t by);
using UpdateArrStatusIntFn = std::uint32_t(QVTMIS_CALL*)(std::int32_t eventId, const wchar_t* name, std::uint32_t index,
                                                         std::int32_t value);
using UpdateArrStatusStrFn = std::uint32_t(QVTMIS_CALL*)(std::int32_t eventId, const wchar_t* name, std::uint32_t index,
                                                         const wchar_t* value);
using IncreaseArrStatusFn = std::uint32_t(QVTMIS_CALL*)(std::int32_t eventId, const wchar_t* name, std::uint32_t index,
                                                        std::int32_t by);
// The id of the current process's daily event.
using GetDailyEventIdFn = std::uint32_t(QVTMIS_CALL*)();

// In the order of the entries of the loaded-library record.
inline constexpr const char* kEntryNames[] = {
    "sendEvent",          "sendJson",           "sendXml",
    "updateStatusInt",    "updateStatusStr",    "increaseStatus",
    "updateArrStatusInt", "updateArrStatusStr", "increaseArrStatus",
    "getDailyEventId",
};
inline constexpr int kEntryCount = sizeof kEntryNames / sizeof kEntryNames[0];

}  // namespace qvtmis
