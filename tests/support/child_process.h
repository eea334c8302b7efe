#pragma once
// Child processes of a test: a program started with a command line, a working
// folder and variables added to the environment it inherits, and waited for
// with a limit. Among them a copy of the running test program, run from a
// folder of the test's own, for what depends on where the program lies (the
// application's folder).
#include "common/unique_handle.h"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace orva::test {

// Variables added to the environment a child inherits (name, value).
using EnvironmentAdditions = std::vector<std::pair<std::wstring, std::wstring>>;

enum class ChildOutput {
    Inherited,  // it writes where this program does
    Captured,   // its standard output and error are kept for ChildRun::output
};

struct ChildRun {
    bool started = false;
    bool ended = false;  // false: it did not start, or did not end within the limit and was ended
    DWORD exitCode = 0;  // once it ended
    std::string output;  // ChildOutput::Captured: what it wrote
};

// The path of the running program.
std::wstring ThisProgram();

// A child started at once; one that still runs when its owner goes is ended.
// The environment additions are set in this process around the start.
class ChildProcess {
public:
    // `arguments` follow the program's quoted path on the command line.
    ChildProcess(const std::wstring& program, const std::wstring& arguments, const std::wstring& workingFolder,
                 const EnvironmentAdditions& environment = {}, ChildOutput output = ChildOutput::Inherited);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // 0 when it did not start.
    DWORD Pid() const { return m_pid; }
    // Waits for its end, at most timeoutMs; one that runs longer is ended.
    ChildRun Wait(DWORD timeoutMs);

private:
    orva::unique_handle m_process;
    DWORD m_pid = 0;
    std::wstring m_outputFile;  // empty: not captured
};

// Starts a child and waits for it.
ChildRun RunChild(const std::wstring& program, const std::wstring& arguments, const std::wstring& workingFolder,
                  const EnvironmentAdditions& environment, DWORD timeoutMs,
                  ChildOutput output = ChildOutput::Inherited);

// Copies this program to `copy` and runs only `test` in it (a DISABLED_ test
// of the program), from `workingFolder`, with its output captured. Throws
// std::runtime_error when the copy fails.
ChildRun RunProgramCopy(const std::wstring& copy, const char* test, const std::wstring& workingFolder,
                        const EnvironmentAdditions& environment, DWORD timeoutMs = 60000);

}  // namespace orva::test
