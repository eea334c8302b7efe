#include "child_process.h"

#include "common/win32helpers.h"
#include "environment.h"
#include "test_files.h"

#include <memory>
#include <stdexcept>

namespace orva::test {
namespace {

// How long a child that was told to end is given to go.
constexpr DWORD kEndLimitMs = 10000;

std::wstring TempFilePath(const char* stem)
{
    wchar_t folder[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, folder);
    if (length == 0 || length >= MAX_PATH)
        return {};
    return std::wstring(folder, length) + ToWide(UniqueName(stem)) + L".txt";
}

}  // namespace

std::wstring ThisProgram()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

ChildProcess::ChildProcess(const std::wstring& program, const std::wstring& arguments,
                           const std::wstring& workingFolder, const EnvironmentAdditions& environment,
                           ChildOutput output)
{
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> variables;
    for (const auto& variable : environment)
        variables.push_back(std::make_unique<ScopedEnvironmentVariable>(variable.first, variable.second));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    orva::unique_file outputFile;
    if (output == ChildOutput::Captured) {
        m_outputFile = TempFilePath("child_output");
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        outputFile.reset(CreateFileW(m_outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!outputFile)
            return;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = outputFile.get();
        startup.hStdError = outputFile.get();
    }
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION info{};
    // Handles are inherited only for the output file.
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, outputFile ? TRUE : FALSE, 0, nullptr,
                        workingFolder.c_str(), &startup, &info))
        return;
    m_process.reset(info.hProcess);
    orva::unique_handle thread(info.hThread);
    m_pid = info.dwProcessId;
}

ChildProcess::~ChildProcess()
{
    if (m_process && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(m_process.get(), 1);
        WaitForSingleObject(m_process.get(), kEndLimitMs);
    }
    if (!m_outputFile.empty())
        DeleteFileW(m_outputFile.c_str());
}

ChildRun ChildProcess::Wait(DWORD timeoutMs)
{
    ChildRun run;
    if (!m_process)
        return run;
    run.started = true;
    if (WaitForSingleObject(m_process.get(), timeoutMs) == WAIT_OBJECT_0) {
        run.ended = GetExitCodeProcess(m_process.get(), &run.exitCode) != FALSE;
    } else {
        TerminateProcess(m_process.get(), 1);
        WaitForSingleObject(m_process.get(), kEndLimitMs);
    }
    if (!m_outputFile.empty())
        run.output = ReadFileBytes(ToNarrow(m_outputFile));
    return run;
}

ChildRun RunChild(const std::wstring& program, const std::wstring& arguments, const std::wstring& workingFolder,
                  const EnvironmentAdditions& environment, DWORD timeoutMs, ChildOutput output)
{
    return ChildProcess(program, arguments, workingFolder, environment, output).Wait(timeoutMs);
}

ChildRun RunProgramCopy(const std::wstring& copy, const char* test, const std::wstring& workingFolder,
                        const EnvironmentAdditions& environment, DWORD timeoutMs)
{
    const std::wstring self = ThisProgram();
    if (self.empty() || !CopyFileW(self.c_str(), copy.c_str(), FALSE))
        throw std::runtime_error("cannot copy the test program");
    return RunChild(copy, L"--gtest_color=no --gtest_also_run_disabled_tests --gtest_filter=" + ToWide(test),
                    workingFolder, environment, timeoutMs, ChildOutput::Captured);
}

}  // namespace orva::test
