#pragma once
// A copy of the running test program, run from a folder of the test's own:
// for what depends on where the program lies (the application's folder).
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace orva::test {

struct ProgramCopyRun {
    bool ended = false;  // false: it could not start, or did not end within the limit
    DWORD exitCode = 0;
    std::string output;  // what it wrote to its standard output and error
};

// Copies this program to `copy` and runs only `test` in it (a DISABLED_ test
// of the program), from `workingFolder`, with `environment` added to the
// environment it inherits. Throws std::runtime_error when the copy fails.
ProgramCopyRun RunProgramCopy(const std::wstring& copy, const char* test, const std::wstring& workingFolder,
                              const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                              DWORD timeoutMs = 60000);

}  // namespace orva::test
