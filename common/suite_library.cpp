#include "common/suite_library.h"

#include <string>
#include <vector>

namespace orva {
namespace {

// The folder of the module this code is linked into; empty when it cannot be
// told.
std::wstring OwnFolder()
{
    HMODULE self = nullptr;
    // Looking up by an address inside this code finds the DLL it is linked into, not the host
    // program. The reference count stays unchanged, so the handle must not be freed.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&OwnFolder), &self))
        return std::wstring();
    return ModuleFolder(self);
}

bool Telling(DWORD error)
{
    return error != ERROR_MOD_NOT_FOUND && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

}  // namespace

std::wstring ModuleFolder(HMODULE module)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return std::wstring();
        // A truncated path returns the full buffer size, so only a smaller length is complete. The
        // buffer doubles from 260 and the loop gives up after trying 33280.
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            const auto slash = path.find_last_of(L"\\/");
            if (slash == std::wstring::npos)
                return std::wstring();
            path.resize(slash + 1);
            return path;
        }
        if (buffer.size() >= 32768)
            return std::wstring();
        buffer.resize(buffer.size() * 2);
    }
}

SuiteLibraryLoad LoadSuiteLibrary(const wchar_t* fileName) noexcept
{
    SuiteLibraryLoad result;
    if (!fileName || !*fileName || wcspbrk(fileName, L"\\/:")) {
        result.error = ERROR_INVALID_PARAMETER;
        return result;
    }
    DWORD firstTelling = 0;
    try {
        const std::wstring folder = OwnFolder();
        if (!folder.empty()) {
            // The library's own imports are looked for beside it and in the
            // system folder, never in the working folder or on PATH.
            const std::wstring path = folder + fileName;
            result.module = LoadLibraryExW(path.c_str(), nullptr,
                                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (result.module)
                return result;
            if (Telling(GetLastError()))
                firstTelling = GetLastError();
        }
    } catch (...) {
        // Out of memory for the path: the other folders need none.
    }
    result.module = LoadLibraryExW(fileName, nullptr,
                                   LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (result.module)
        return result;
    const DWORD last = GetLastError();
    result.error = firstTelling ? firstTelling : (last ? last : ERROR_MOD_NOT_FOUND);
    return result;
}

}  // namespace orva
