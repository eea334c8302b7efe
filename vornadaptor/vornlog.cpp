#include "vornadaptor/vornlog.h"

ThreadLoggerSlot& GetThreadLogger() noexcept
{
    // Released when the thread ends.
    thread_local ThreadLoggerSlot slot;
    if (slot.initialised)
        return slot;
    slot.initialised = true;
    try {
        slot.logger = Scrivel_spdlog::setup::v1::getLogger("vorn");
    } catch (...) {
        // A library that refuses is a library that gave no logger.
        slot.logger.reset();
    }
    return slot;
}

namespace vornlog::detail {

void ReportFailure(spdlog::logger& logger, const spdlog::source_loc& location, const char* what) noexcept
{
    const char* file = location.filename ? location.filename : "";
    try {
        if (what)
            logger.log(location, spdlog::level::err, "{}:{} failed to write log - ex: {}", file, location.line, what);
        else
            logger.log(location, spdlog::level::err, "{}:{} failed to write log due to exception", file,
                       location.line);
    } catch (...) {
    }
}

} // namespace vornlog::detail
