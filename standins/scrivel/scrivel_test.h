#pragma once
// Test control of the logging library's stand-in (Scrivel_spdlog.dll).
//
// Every logger it hands out writes to two sinks:
// - a recording sink, kept in the process, that tests read with Entries();
// - a file "<logger name>.log" in the folder named by the environment variable
//   SCRIVEL_LOG_DIR, when that variable is set at the time the logger is first
//   asked for (the folder is created when missing; every entry is flushed at once).
// Loggers start at level trace. What getLogger does is steered by SetMode.
//
// The exports are plain C; the helpers below run in the caller's module.

#include <windows.h>

#include <string>
#include <vector>

#ifdef SCRIVEL_BUILDING_LIBRARY
#define SCRIVEL_TEST_API extern "C" __declspec(dllexport)
#else
#define SCRIVEL_TEST_API extern "C" __declspec(dllimport)
#endif

struct ScrivelTestEntry {
    int level;
    int line;
    unsigned long threadId;
    char logger[64];
    char file[260];
    char function[260];
};

enum ScrivelTestMode {
    ScrivelTestModeLogger = 0,      // a logger per name (the default)
    ScrivelTestModeEmpty = 1,       // an empty pointer
    ScrivelTestModeThrowStd = 2,    // throws std::runtime_error("getLogger refused")
    ScrivelTestModeThrowOther = 3,  // throws an int
};

SCRIVEL_TEST_API void ScrivelTest_SetMode(int mode);
// Drops the library's reference to that logger (its file closes with the last one).
SCRIVEL_TEST_API void ScrivelTest_ForgetLogger(const char* name);
SCRIVEL_TEST_API long ScrivelTest_GetLoggerCalls(void);
SCRIVEL_TEST_API void ScrivelTest_ClearEntries(void);
SCRIVEL_TEST_API int ScrivelTest_EntryCount(void);
// Waits at most timeoutMs until the number of entries differs from knownCount;
// returns the number then.
SCRIVEL_TEST_API int ScrivelTest_WaitForChange(int knownCount, unsigned long timeoutMs);
// Copies entry `index` (oldest first) and up to messageSize-1 bytes of its
// UTF-8 message; returns the message's full length, or -1 past the end.
SCRIVEL_TEST_API int ScrivelTest_ReadEntry(int index, ScrivelTestEntry* entry, char* message, int messageSize);
// From now on every thread that writes an entry of this function text and
// message waits before the entry is recorded, until ScrivelTest_ReleaseHeld
// (or 30 s pass). One entry at a time: a later call replaces the earlier.
SCRIVEL_TEST_API void ScrivelTest_HoldEntry(const char* function, const char* message);
// Waits at most timeoutMs until a writer is held; returns the number held then.
SCRIVEL_TEST_API int ScrivelTest_WaitUntilHeld(unsigned long timeoutMs);
// Lets the held writers go; no entry is held any more.
SCRIVEL_TEST_API void ScrivelTest_ReleaseHeld(void);

namespace scrivel_test {

struct Entry {
    int level = 0;
    int line = 0;
    unsigned long threadId = 0;
    std::string logger;
    std::string file;
    std::string function;
    std::string message;  // UTF-8
};

inline std::vector<Entry> Entries()
{
    std::vector<Entry> result;
    for (int i = 0;; ++i) {
        ScrivelTestEntry raw{};
        int length = ScrivelTest_ReadEntry(i, &raw, nullptr, 0);
        if (length < 0)
            break;
        std::vector<char> text(static_cast<size_t>(length) + 1);
        ScrivelTest_ReadEntry(i, &raw, text.data(), length + 1);
        result.push_back({raw.level, raw.line, raw.threadId, raw.logger, raw.file, raw.function,
                          std::string(text.data(), static_cast<size_t>(length))});
    }
    return result;
}

// An exception thrown inside the DLL reaches the caller only when the caller's
// own unwinder has been set up, which it does on its first exception: with
// libgcc linked statically into both modules each has its own unwinder, and
// the caller's landing pads use the caller's copy. So throw one here first.
inline void SetMode(ScrivelTestMode mode)
{
    if (mode == ScrivelTestModeThrowStd || mode == ScrivelTestModeThrowOther) {
        try {
            throw 0;
        } catch (...) {
        }
    }
    ScrivelTest_SetMode(mode);
}

// Holds the writers of one entry while it lives (ScrivelTest_HoldEntry).
class HeldEntry {
public:
    HeldEntry(const char* function, const char* message) { ScrivelTest_HoldEntry(function, message); }
    ~HeldEntry() { Release(); }
    HeldEntry(const HeldEntry&) = delete;
    HeldEntry& operator=(const HeldEntry&) = delete;

    bool WaitUntilHeld(unsigned long timeoutMs) const { return ScrivelTest_WaitUntilHeld(timeoutMs) > 0; }
    void Release() const { ScrivelTest_ReleaseHeld(); }
};

// Restores the default mode when the scope ends.
class ScopedMode {
public:
    explicit ScopedMode(ScrivelTestMode mode) { SetMode(mode); }
    ~ScopedMode() { SetMode(ScrivelTestModeLogger); }
    ScopedMode(const ScopedMode&) = delete;
    ScopedMode& operator=(const ScopedMode&) = delete;
};

}  // namespace scrivel_test
