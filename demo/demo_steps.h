#pragma once
// What the two demo programs share: named steps run in order, the calls the
// framework's stand-in received, the log files shown line by line, and Win32
// threads that stand for another part of the suite. Nothing of the library's
// own: the host includes this beside the hosts' header only.
#include "common/unique_handle.h"
#include "interfaces/vornframework.h"
#include "standins/vornserver/control.h"
#include "standins/vornserver/registration.h"

#include <windows.h>
#include <process.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace demo {

template <class State>
struct Step {
    const char* name;
    std::function<bool(State&)> run;
    bool required;  // a failed required step ends the run
};

// Runs the steps in order, each under its number and name; 0 when all passed.
// cleanUp runs when a required step failed, before the run ends.
template <class State>
int RunSteps(State& state, const std::vector<Step<State>>& steps, const std::function<void(State&)>& cleanUp)
{
    int failed = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        std::printf("[%zu] %s\n", i + 1, steps[i].name);
        bool passed = false;
        try {
            passed = steps[i].run(state);
        } catch (const std::exception& e) {
            std::printf("   %s\n", e.what());
        }
        if (passed)
            continue;
        ++failed;
        std::printf("   FAILED\n");
        if (steps[i].required) {
            cleanUp(state);
            break;
        }
    }
    std::printf("%s\n", failed ? "demo finished with failures" : "demo finished");
    return failed ? 1 : 0;
}

// A text with control bytes (the record separators 0x1E and 0x1A among them)
// shown as \xNN.
inline std::string Printable(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        if (c == L'\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char code[12];
            std::snprintf(code, sizeof code, c < 0x100 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c));
            out += code;
        }
    }
    return out;
}

// Prints a multi-line text, each line behind prefix.
inline void PrintLines(const char* prefix, const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::printf("%s%s\n", prefix, line.c_str());
        at = end + 1;
    }
}

// The calls the framework's server received from index shown on; shown
// becomes the count.
inline void ShowNewFrameworkCalls(size_t& shown)
{
    const std::vector<vornstandin::Call> calls = vornstandin::Calls();
    for (size_t i = shown; i < calls.size(); ++i)
        std::printf("   framework saw: #%u %s -> 0x%08lx\n", calls[i].object, Printable(calls[i].text).c_str(),
                    static_cast<unsigned long>(calls[i].result));
    shown = calls.size();
}

// The framework's server class, served by the stand-in beside the program.
inline bool RegisterFramework()
{
    const std::wstring path = vornstandin::StandinPath();
    const HRESULT hr = vornstandin::RegisterServer(CLSID_VORNServer, path, vornstandin::ServerValue::InProcServer32);
    std::printf("   HKCR\\%ls\\InProcServer32 = %ls -> 0x%08lx\n", vornstandin::ClsidKeyPath(CLSID_VORNServer).c_str(),
                path.c_str(), static_cast<unsigned long>(hr));
    return SUCCEEDED(hr);
}

inline std::string Expand(const char* text)
{
    char path[MAX_PATH] = {};
    ExpandEnvironmentStringsA(text, path, MAX_PATH);
    return path;
}

// The bytes of a file from offset on; false when it is not there.
inline bool ReadFileFrom(const std::string& path, size_t offset, std::string& content)
{
    orva::unique_file file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    if (!file)
        return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN))
        return false;
    content.clear();
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    return true;
}

// Prints a text file, one line at a time; false when it is not there or empty.
inline bool PrintFile(const std::string& path)
{
    std::string content;
    if (!ReadFileFrom(path, 0, content)) {
        std::printf("   %s: not there (%lu)\n", path.c_str(), GetLastError());
        return false;
    }
    std::printf("   %s (%u bytes):\n", path.c_str(), static_cast<unsigned>(content.size()));
    PrintLines("   | ", content);
    return !content.empty();
}

// Prints every "*.log" file of a folder.
inline bool PrintLogFolder(const std::string& folder)
{
    WIN32_FIND_DATAA found{};
    const std::string pattern = folder + "\\*.log";
    orva::unique_find search(FindFirstFileA(pattern.c_str(), &found));
    if (!search) {
        std::printf("   %s: nothing logged\n", folder.c_str());
        return true;
    }
    do
        PrintFile(folder + "\\" + found.cFileName);
    while (FindNextFileA(search.get(), &found));
    return true;
}

// A Win32 thread that runs one function: another part of the suite (a
// module's sender, a device monitor) calling into the library.
class Thread {
public:
    explicit Thread(std::function<void()> body) : m_body(std::make_unique<std::function<void()>>(std::move(body)))
    {
        m_handle.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Thread::Main, m_body.get(), 0, nullptr)));
        if (!m_handle)
            throw std::runtime_error("no thread could be started");
    }
    // A thread that outlived its wait is still joined: its function refers
    // to the caller's state.
    ~Thread() { WaitForSingleObject(m_handle.get(), INFINITE); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool Finished(DWORD waitMs = 0) const { return WaitForSingleObject(m_handle.get(), waitMs) == WAIT_OBJECT_0; }

private:
    static unsigned __stdcall Main(void* body)
    {
        try {
            (*static_cast<std::function<void()>*>(body))();
        } catch (const std::exception& e) {
            std::printf("   thread: %s\n", e.what());
        }
        return 0;
    }
    std::unique_ptr<std::function<void()>> m_body;
    orva::unique_handle m_handle;
};

}  // namespace demo
