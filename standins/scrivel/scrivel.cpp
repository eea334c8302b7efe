// Stand-in of the suite's logging library: real spdlog loggers, one per name,
// recording every entry for the tests and, when asked, writing a file.
#define SCRIVEL_BUILDING_LIBRARY
#include "vornadaptor/scrivelapi.h"
#include "standins/scrivel/scrivel_test.h"
#include "common/srwlock.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

// Hands out one spdlog logger per name and keeps the entries they receive in a process-wide list.
// getLogger consults an atomic mode, then finds or builds the logger; the loggers share one
// recording sink and may each get a file sink as well. That sink appends to the list under
// recordLock, and the exported test functions read, await and clear the list under the same lock.
// The logger map has its own lock, so looking up a logger never waits for a reader of entries. In
// the throwing modes getLogger first makes the calling module's frames known to this module's
// unwinder.
extern "C" void __register_frame_info(const void* begin, void* object);

namespace {

// The head has a fixed size and crosses the C interface as a plain struct copy; the message has no
// bound, so it is kept apart at full length.
struct Recorded {
    ScrivelTestEntry head;
    std::string message;
};

using orva::SrwMutex;

// Guards recorded, and is the lock that waiters on recordedChanged hold.
SrwMutex recordLock;
orva::SrwConditionVariable recordedChanged;
std::vector<Recorded> recorded;

// Read without a lock. A change affects later getLogger calls only; loggers already handed out
// keep working.
std::atomic<int> mode{ScrivelTestModeLogger};
std::atomic<long> getLoggerCalls{0};

SrwMutex loggersLock;
std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;

// The entry whose writers are held (ScrivelTest_HoldEntry).
constexpr DWORD kHoldLimitMs = 30000;
SrwMutex holdLock;
orva::SrwConditionVariable holdChanged;
bool holding = false;
std::string heldFunction, heldMessage;
int heldWriters = 0;

// Cuts text that does not fit: with N = 64, a name of 70 characters keeps its first 63 plus the
// NUL. The view need not end in a NUL itself.
template <size_t N>
void CopyText(char (&to)[N], spdlog::string_view_t from)
{
    size_t n = std::min(from.size(), N - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// spdlog leaves the source file and function null when a call carries no source location; they
// become empty text here.
void CopyText(char (&to)[260], const char* from)
{
    CopyText(to, spdlog::string_view_t(from ? from : ""));
}

// Never throws into the logger: a recording that fails is lost.
class RecordingSink final : public spdlog::sinks::base_sink<SrwMutex> {
protected:
    // The texts in msg are only borrowed for the duration of the call, so all of them are copied.
    // The entry is built before recordLock is taken, which keeps the locked part down to the
    // append.
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        try {
            Recorded entry{};
            entry.head.level = static_cast<int>(msg.level);
            entry.head.line = msg.source.line;
            entry.head.threadId = static_cast<unsigned long>(msg.thread_id);
            CopyText(entry.head.logger, msg.logger_name);
            CopyText(entry.head.file, msg.source.filename);
            CopyText(entry.head.function, msg.source.funcname);
            entry.message.assign(msg.payload.data(), msg.payload.size());
            std::lock_guard<SrwMutex> hold(recordLock);
            recorded.push_back(std::move(entry));
            recordedChanged.notify_all();
        } catch (...) {
        }
    }
    // Nothing is buffered: an entry is in the list as soon as sink_it_ returns.
    void flush_() override {}
};

// First sink of every logger: holds the writers of the steered entry before it
// is recorded. It has no lock of its own, so a held writer blocks nobody else.
class HoldingSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override
    {
        try {
            std::unique_lock<SrwMutex> hold(holdLock);
            if (!holding || heldFunction != (msg.source.funcname ? msg.source.funcname : "") ||
                heldMessage != std::string(msg.payload.data(), msg.payload.size()))
                return;
            ++heldWriters;
            holdChanged.notify_all();
            holdChanged.wait_for(hold, kHoldLimitMs, [] { return !holding; });
            --heldWriters;
        } catch (...) {
        }
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// Sharing one sink puts the entries of all loggers into a single sequence, serialized by the
// sink's own mutex.
std::shared_ptr<RecordingSink> RecordingSinkInstance()
{
    static auto sink = std::make_shared<RecordingSink>();
    return sink;
}

// The call returns 0 for an unset variable and the required size for a value that does not fit.
// Both give an empty string, which MakeLogger takes as "no file".
std::string LogFolder()
{
    char buffer[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("SCRIVEL_LOG_DIR", buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::string(buffer, n) : std::string();
}

std::shared_ptr<spdlog::logger> MakeLogger(const std::string& name)
{
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<HoldingSink>(), RecordingSinkInstance()};
    std::string folder = LogFolder();
    if (!folder.empty()) {
        try {
            auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder + "\\" + name + ".log");
            file->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n] [%l] [tid %t] %s:%# %! - %v");
            sinks.push_back(file);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Scrivel stand-in: no log file in %s: %s\n", folder.c_str(), e.what());
        }
    }
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

// Text of a section name: short names stand in the header, long ones ("/4")
// in the COFF string table of the module's file.
std::string SectionName(const IMAGE_SECTION_HEADER& section, const IMAGE_FILE_HEADER& file, FILE* image)
{
    char name[IMAGE_SIZEOF_SHORT_NAME + 1] = {};
    std::memcpy(name, section.Name, IMAGE_SIZEOF_SHORT_NAME);
    if (name[0] != '/' || !image || !file.PointerToSymbolTable)
        return name;
    // The string table directly follows the symbol table, whose records take 18 bytes each. With
    // the symbol table at 1000, 10 symbols and the name "/4", the text is at 1000 + 180 + 4 =
    // 1184.
    long offset = static_cast<long>(file.PointerToSymbolTable + file.NumberOfSymbols * 18 + std::atol(name + 1));
    // At most 63 bytes are read into the zeroed buffer, so it stays terminated; whatever follows
    // the name's own NUL is ignored.
    char longName[64] = {};
    if (std::fseek(image, offset, SEEK_SET) != 0 || std::fread(longName, 1, sizeof longName - 1, image) == 0)
        return name;
    return longName;
}

// libgcc is linked statically into every module here, so each module has its
// own unwinder knowing only its own frames. For an exception thrown in this DLL
// to reach a catch in the caller, this DLL's unwinder must know the caller's
// unwind tables: register the caller's .eh_frame section with it, once.
void MakeCallerUnwindable(void* returnAddress)
{
    static SrwMutex lock;
    static std::set<HMODULE> done;
    HMODULE caller = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(returnAddress), &caller))
        return;
    std::lock_guard<SrwMutex> hold(lock);
    // The module is marked before the search, so each one is examined at most once, whether or not
    // a section is found.
    if (!done.insert(caller).second)
        return;
    auto base = reinterpret_cast<const BYTE*>(caller);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base +
                                                        reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    wchar_t path[MAX_PATH];
    if (!GetModuleFileNameW(caller, path, MAX_PATH))
        return;
    // The string table is read from the file because it is not mapped with the image. If the file
    // cannot be opened, SectionName settles for the short names.
    std::unique_ptr<FILE, int (*)(FILE*)> image(_wfopen(path, L"rb"), &std::fclose);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        if (SectionName(sections[i], nt->FileHeader, image.get()) == ".eh_frame") {
            // libgcc keeps using the object after registration, so the storage is static. The lock
            // held here also guards used.
            static void* objects[16][16];  // libgcc's struct object, larger than needed
            static size_t used = 0;
            if (used < 16)
                __register_frame_info(base + sections[i].VirtualAddress, objects[used++]);
            return;
        }
    }
}

}  // namespace

namespace Scrivel_spdlog::setup::v1 {

std::shared_ptr<spdlog::logger> getLogger(const std::string& name)
{
    // Counted before the mode is looked at, so empty and throwing answers count too.
    ++getLoggerCalls;
    switch (mode.load()) {
    case ScrivelTestModeEmpty:
        return {};
    case ScrivelTestModeThrowStd:
        // The return address must be taken in getLogger itself; taken inside the helper, it would
        // point into this DLL.
        MakeCallerUnwindable(__builtin_return_address(0));
        throw std::runtime_error("getLogger refused");
    case ScrivelTestModeThrowOther:
        MakeCallerUnwindable(__builtin_return_address(0));
        throw 7;
    default:
        break;
    }
    // Held while the logger is built, so two threads asking for the same new name get the same
    // logger.
    std::lock_guard<SrwMutex> hold(loggersLock);
    auto& logger = loggers[name];
    if (!logger)
        logger = MakeLogger(name);
    return logger;
}

}  // namespace Scrivel_spdlog::setup::v1

SCRIVEL_TEST_API void ScrivelTest_SetMode(int newMode)
{
    mode = newMode;
}

SCRIVEL_TEST_API void ScrivelTest_ForgetLogger(const char* name)
{
    // Declared outside the locked block, so a last reference is released, and its file closed,
    // after loggersLock is free.
    std::shared_ptr<spdlog::logger> dropped;
    {
        std::lock_guard<SrwMutex> hold(loggersLock);
        auto found = loggers.find(name ? name : "");
        if (found == loggers.end())
            return;
        dropped = std::move(found->second);
        loggers.erase(found);
    }
}

SCRIVEL_TEST_API long ScrivelTest_GetLoggerCalls(void)
{
    return getLoggerCalls;
}

SCRIVEL_TEST_API void ScrivelTest_ClearEntries(void)
{
    std::lock_guard<SrwMutex> hold(recordLock);
    recorded.clear();
    // Clearing changes the count too: a waiter that knows 3 entries wakes and gets 0.
    recordedChanged.notify_all();
}

SCRIVEL_TEST_API int ScrivelTest_WaitForChange(int knownCount, unsigned long timeoutMs)
{
    std::unique_lock<SrwMutex> hold(recordLock);
    // The count is compared under the lock, so an entry added before this call ends the wait at
    // once. After a timeout the returned count equals knownCount.
    recordedChanged.wait_for(hold, timeoutMs, [&] { return recorded.size() != static_cast<size_t>(knownCount); });
    return static_cast<int>(recorded.size());
}

SCRIVEL_TEST_API int ScrivelTest_EntryCount(void)
{
    std::lock_guard<SrwMutex> hold(recordLock);
    return static_cast<int>(recorded.size());
}

// The full length is returned even when the text is cut, so a caller can ask with a null buffer
// first and then allocate. A message of 10 bytes read into a buffer of 5 yields 4 bytes, a NUL and
// the result 10.
SCRIVEL_TEST_API int ScrivelTest_ReadEntry(int index, ScrivelTestEntry* entry, char* message, int messageSize)
{
    std::lock_guard<SrwMutex> hold(recordLock);
    if (index < 0 || static_cast<size_t>(index) >= recorded.size())
        return -1;
    const Recorded& found = recorded[static_cast<size_t>(index)];
    if (entry)
        *entry = found.head;
    if (message && messageSize > 0) {
        size_t n = std::min(found.message.size(), static_cast<size_t>(messageSize - 1));
        std::memcpy(message, found.message.data(), n);
        message[n] = '\0';
    }
    return static_cast<int>(found.message.size());
}

SCRIVEL_TEST_API void ScrivelTest_HoldEntry(const char* function, const char* message)
{
    std::lock_guard<SrwMutex> hold(holdLock);
    heldFunction = function ? function : "";
    heldMessage = message ? message : "";
    holding = true;
    holdChanged.notify_all();
}

SCRIVEL_TEST_API int ScrivelTest_WaitUntilHeld(unsigned long timeoutMs)
{
    std::unique_lock<SrwMutex> hold(holdLock);
    holdChanged.wait_for(hold, timeoutMs, [] { return heldWriters > 0; });
    return heldWriters;
}

SCRIVEL_TEST_API void ScrivelTest_ReleaseHeld(void)
{
    std::lock_guard<SrwMutex> hold(holdLock);
    holding = false;
    holdChanged.notify_all();
}
