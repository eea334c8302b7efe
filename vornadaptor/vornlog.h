#pragma once
// How the adaptor writes its log: every thread asks the logging library once
// for the logger "vorn" and keeps it; statements are printf-formatted and
// handed over with their source location. A log statement never throws.

#include "vornadaptor/scrivelapi.h"

#include <fmt/printf.h>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

// The logging library's level numbers.
enum VornLogLevel : int {
    LogTrace = 0,
    LogDebug = 1,
    LogInfo = 2,
    LogWarn = 3,
    LogError = 4,
};

struct ThreadLoggerSlot {
    std::shared_ptr<spdlog::logger> logger;  // empty: this thread does not log
    bool initialised = false;
};

// The calling thread's slot; its first call asks the logging library.
ThreadLoggerSlot& GetThreadLogger() noexcept;

namespace vornlog {

constexpr const char* SourceFileName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return name;
}

namespace detail {

template <class T, class = void>
struct HasGetString : std::false_type {
};
template <class T>
struct HasGetString<T, std::void_t<decltype(std::declval<const T&>().GetString())>> : std::true_type {
};

template <class T>
constexpr bool IsCharPointer = std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                               std::is_same_v<T, const wchar_t*> || std::is_same_v<T, wchar_t*>;

// Hands printf what it understands: string classes as their characters,
// booleans as numbers, object pointers as plain addresses.
template <class T>
decltype(auto) Arg(const T& value)
{
    if constexpr (HasGetString<T>::value)
        return value.GetString();
    else if constexpr (std::is_same_v<T, bool>)
        return static_cast<int>(value);
    else if constexpr (std::is_enum_v<T>)
        return static_cast<std::underlying_type_t<T>>(value);
    else if constexpr (std::is_pointer_v<T> && !IsCharPointer<T>)
        return static_cast<const void*>(value);
    else
        return (value);
}

// Writes the entry that replaces a statement that failed; drops its own failure.
void ReportFailure(spdlog::logger& logger, const spdlog::source_loc& location, const char* what) noexcept;

}  // namespace detail
}  // namespace vornlog

template <class... Args>
void LogFormatted(spdlog::logger* logger, int level, const spdlog::source_loc& location, const char* format,
                  const Args&... args) noexcept
{
    auto lvl = static_cast<spdlog::level::level_enum>(level);
    if (!logger || !logger->should_log(lvl))
        return;
    try {
        std::string message = fmt::sprintf(format, vornlog::detail::Arg(args)...);
        logger->log(location, lvl, "{}", message);
    } catch (const std::exception& e) {
        vornlog::detail::ReportFailure(*logger, location, e.what());
    } catch (...) {
        vornlog::detail::ReportFailure(*logger, location, nullptr);
    }
}

template <class... Args>
void LogFormatted(spdlog::logger* logger, int level, const spdlog::source_loc& location, const wchar_t* format,
                  const Args&... args) noexcept
{
    auto lvl = static_cast<spdlog::level::level_enum>(level);
    if (!logger || !logger->should_log(lvl))
        return;
    try {
        std::wstring message = fmt::sprintf(format, vornlog::detail::Arg(args)...);
        logger->log(location, lvl, L"{}", message);
    } catch (const std::exception& e) {
        vornlog::detail::ReportFailure(*logger, location, e.what());
    } catch (...) {
        vornlog::detail::ReportFailure(*logger, location, nullptr);
    }
}

// For a format in the logger's own "{}" syntax and one argument.
template <class T>
void LogPreformatted(int level, const char* format, std::shared_ptr<spdlog::logger> logger,
                     const spdlog::source_loc& location, const T& arg) noexcept
{
    auto lvl = static_cast<spdlog::level::level_enum>(level);
    if (!logger || !logger->should_log(lvl))
        return;
    try {
        logger->log(location, lvl, fmt::runtime(format), arg);
    } catch (const std::exception& e) {
        vornlog::detail::ReportFailure(*logger, location, e.what());
    } catch (...) {
    }
}

// The source location of a statement: this file's name, this line and the
// function text given ("Worker::Run").
#define VORN_HERE(function) \
    (spdlog::source_loc{[] { \
                            static constexpr const char* file = ::vornlog::SourceFileName(__FILE__); \
                            return file; \
                        }(), \
                        __LINE__, (function)})

// One log statement of the adaptor: VORN_LOG(LogInfo, "Worker::Run", L"Called");
#define VORN_LOG(level, function, ...) \
    LogFormatted(GetThreadLogger().logger.get(), (level), VORN_HERE(function), __VA_ARGS__)
