#pragma once
// Reads what the adaptor wrote to the logging library's stand-in.

#include "standins/scrivel/scrivel_test.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace orva_test {

using LogEntry = scrivel_test::Entry;

// Forgets earlier entries when created; every reader sees only later ones.
class LogCapture {
public:
    LogCapture();

    std::vector<LogEntry> Entries() const;
    // Entries written with this function text.
    std::vector<LogEntry> EntriesOf(const std::string& function) const;
    // Messages, in order, written with this function text.
    std::vector<std::string> MessagesOf(const std::string& function) const;
    bool Has(int level, const std::string& function, const std::string& message) const;
    // Waits until done holds for the entries so far, at most timeoutMs; true
    // when it did. Woken by each new entry.
    bool WaitUntil(const std::function<bool(const std::vector<LogEntry>&)>& done, unsigned timeoutMs) const;
    // Waits until an entry matches, at most timeoutMs; true when one did.
    bool WaitFor(const std::function<bool(const LogEntry&)>& match, unsigned timeoutMs = 10000) const;
    bool WaitFor(int level, const std::string& function, const std::string& message, unsigned timeoutMs = 10000) const;
};

// A steering point in the log: action runs once, on the thread that writes
// the entry with this function text and message (UTF-8), right after it is
// written, so that a test lands a call between two steps of the code that
// logs there. Removed when the object ends, after an action still running.
class SteerAtEntry {
public:
    SteerAtEntry(const std::string& function, const std::string& message, std::function<void()> action);
    ~SteerAtEntry();
    SteerAtEntry(const SteerAtEntry&) = delete;
    SteerAtEntry& operator=(const SteerAtEntry&) = delete;

    bool Ran() const { return m_ran.load(); }

private:
    static void Run(void* self);

    std::function<void()> m_action;
    std::atomic<bool> m_ran{false};
};

// UTF-8 of a wide text, for comparing with logged messages.
std::string Utf8(const std::wstring& text);

}  // namespace orva_test
