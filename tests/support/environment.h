#pragma once
// The test process's environment variables, read, and set for a scope.
#include <optional>
#include <string>

namespace orva::test {

// Nothing when the variable is not set.
std::optional<std::wstring> EnvironmentVariable(const std::wstring& name);

// Sets an environment variable for the life of the object (a null value
// removes it), then restores what was there.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const std::wstring& name, const wchar_t* value);
    ScopedEnvironmentVariable(const std::wstring& name, const std::wstring& value)
        : ScopedEnvironmentVariable(name, value.c_str())
    {
    }
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::wstring m_name;
    std::optional<std::wstring> m_old;
};

}  // namespace orva::test
