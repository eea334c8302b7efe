#include "log_capture.h"

#include "common/codepage.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <utility>

namespace orva_test {

LogCapture::LogCapture()
{
    ScrivelTest_ClearEntries();
}

std::vector<LogEntry> LogCapture::Entries() const
{
    return scrivel_test::Entries();
}

std::vector<LogEntry> LogCapture::EntriesOf(const std::string& function) const
{
    std::vector<LogEntry> result;
    for (auto& e : Entries()) {
        if (e.function == function)
            result.push_back(e);
    }
    return result;
}

std::vector<std::string> LogCapture::MessagesOf(const std::string& function) const
{
    std::vector<std::string> result;
    for (auto& e : EntriesOf(function))
        result.push_back(e.message);
    return result;
}

bool LogCapture::Has(int level, const std::string& function, const std::string& message) const
{
    for (auto& e : Entries()) {
        if (e.level == level && e.function == function && e.message == message)
            return true;
    }
    return false;
}

bool LogCapture::WaitUntil(const std::function<bool(const std::vector<LogEntry>&)>& done, unsigned timeoutMs) const
{
    const DWORD start = GetTickCount();
    for (;;) {
        const auto entries = Entries();
        if (done(entries))
            return true;
        const DWORD spent = GetTickCount() - start;
        if (spent >= timeoutMs)
            return false;
        ScrivelTest_WaitForChange(static_cast<int>(entries.size()), timeoutMs - spent);
    }
}

bool LogCapture::WaitFor(const std::function<bool(const LogEntry&)>& match, unsigned timeoutMs) const
{
    return WaitUntil([&](const std::vector<LogEntry>&
                             entries) { return std::any_of(entries.begin(), entries.end(), match); },
                     timeoutMs);
}

bool LogCapture::WaitFor(int level, const std::string& function, const std::string& message, unsigned timeoutMs) const
{
    // All three must be equal; part of a message is not enough.
    return WaitFor([&](const LogEntry&
                           e) { return e.level == level && e.function == function && e.message == message; },
                   timeoutMs);
}

SteerAtEntry::SteerAtEntry(const std::string& function, const std::string& message, std::function<void()> action)
    : m_action(std::move(action))
{
    ScrivelTest_RunOnceAt(function.c_str(), message.c_str(), &SteerAtEntry::Run, this);
}

SteerAtEntry::~SteerAtEntry()
{
    ScrivelTest_RunOnceAt(nullptr, nullptr, nullptr, nullptr);
}

void SteerAtEntry::Run(void* self)
{
    auto* steer = static_cast<SteerAtEntry*>(self);
    // Nothing may be thrown into the logging library.
    try {
        steer->m_action();
    } catch (...) {
        ADD_FAILURE() << "a steering action threw";
    }
    steer->m_ran = true;
}

std::string Utf8(const std::wstring& text)
{
    std::string result;
    orva::TryCodePageFromWide(CP_UTF8, text.data(), static_cast<int>(text.size()), result);
    return result;
}

}  // namespace orva_test
