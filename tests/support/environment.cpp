#include "environment.h"

#include <windows.h>

#include <vector>

namespace orva::test {

std::optional<std::wstring> EnvironmentVariable(const std::wstring& name)
{
    // The size with the terminator; an empty value needs 1, a missing one 0.
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::vector<wchar_t> buffer(size);
    const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer.data(), size);
    if (length >= size)
        return std::nullopt;
    return std::wstring(buffer.data(), length);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const std::wstring& name, const wchar_t* value)
    : m_name(name), m_old(EnvironmentVariable(name))
{
    SetEnvironmentVariableW(m_name.c_str(), value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    SetEnvironmentVariableW(m_name.c_str(), m_old ? m_old->c_str() : nullptr);
}

}  // namespace orva::test
