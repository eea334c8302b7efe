#pragma once
// The suite's logging library, Scrivel_spdlog.dll, as the adaptor reaches it:
// through its import library, one C++ entry point handing out named loggers.
// Both sides share the same spdlog headers; only the shared pointer and plain
// values cross the boundary.

// Wide statements are handed to the logger as wide text; it converts them to UTF-8.
#ifndef SPDLOG_WCHAR_TO_UTF8_SUPPORT
#define SPDLOG_WCHAR_TO_UTF8_SUPPORT
#endif
#include <spdlog/logger.h>

#include <memory>
#include <string>

#ifdef SCRIVEL_BUILDING_LIBRARY
#define SCRIVEL_API __declspec(dllexport)
#else
#define SCRIVEL_API __declspec(dllimport)
#endif

namespace Scrivel_spdlog::setup::v1 {
// The logger of that name, shared with the library; may be empty.
SCRIVEL_API std::shared_ptr<spdlog::logger> getLogger(const std::string& name);
}
