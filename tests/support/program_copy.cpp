#include "program_copy.h"

#include "common/unique_handle.h"
#include "common/win32helpers.h"
#include "test_files.h"

#include <memory>
#include <optional>
#include <stdexcept>

namespace orva::test {
namespace {

// Sets an environment variable for the scope, then restores it.
class ScopedVariable {
public:
    ScopedVariable(const std::wstring& name, const std::wstring& value) : m_name(name)
    {
        std::vector<wchar_t> buffer(32767);
        const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length > 0 && length < buffer.size())
            m_old.emplace(buffer.data(), length);
        SetEnvironmentVariableW(name.c_str(), value.c_str());
    }
    ~ScopedVariable() { SetEnvironmentVariableW(m_name.c_str(), m_old ? m_old->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring m_name;
    std::optional<std::wstring> m_old;
};

}  // namespace

ProgramCopyRun RunProgramCopy(const std::wstring& copy, const char* test, const std::wstring& workingFolder,
                              const std::vector<std::pair<std::wstring, std::wstring>>& environment, DWORD timeoutMs)
{
    wchar_t self[MAX_PATH];
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (selfLength == 0 || selfLength >= MAX_PATH || !CopyFileW(self, copy.c_str(), FALSE))
        throw std::runtime_error("cannot copy the test program");

    ProgramCopyRun run;
    const std::wstring outputFile = copy + L".output.txt";
    {
        std::vector<std::unique_ptr<ScopedVariable>> variables;
        for (const auto& variable : environment)
            variables.push_back(std::make_unique<ScopedVariable>(variable.first, variable.second));
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        orva::unique_file output(CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!output)
            return run;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output.get();
        startup.hStdError = output.get();
        std::wstring commandLine = L"\"" + copy +
                                   L"\" --gtest_color=no --gtest_also_run_disabled_tests --gtest_filter=" +
                                   ToWide(test);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(copy.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, workingFolder.c_str(),
                            &startup, &process))
            return run;
        orva::unique_handle processHandle(process.hProcess);
        orva::unique_handle threadHandle(process.hThread);
        if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, timeoutMs);
        } else {
            run.ended = GetExitCodeProcess(process.hProcess, &run.exitCode) != FALSE;
        }
    }
    run.output = ReadFileBytes(ToNarrow(outputFile));
    return run;
}

}  // namespace orva::test
