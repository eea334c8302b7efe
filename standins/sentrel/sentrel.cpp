// Stand-in of the suite's init-and-security library. It does what the product
// relies on for real (security attributes, named threads, procedure look-up)
// and judges files by a rule a test can steer: the file must exist, be a PE
// image and not be on the deny list.
#include <windows.h>
#include <sddl.h>

#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/codepage.h"
#include "common/srwlock.h"
#include "common/unique_handle.h"
#include "standins/sentrel/sentrel_test.h"

// Exports two groups of functions that meet in one State object. The product entries do their work
// through Windows calls and leave call counts and last arguments in the state; the SentrelTest
// entries read those back and plant the hooks and denied paths that the product entries consult.
// The state's lock is held for brief reads and writes and released before a hook, a file check or
// a thread creation, so a hook may itself call the control entries.
#define SENTREL_EXPORT extern "C" __declspec(dllexport)

namespace {

struct State {
    orva::SrwMutex lock;
    std::vector<std::wstring> denied;
    // Keyed by the export's name; a name that is absent has not been called since the last reset.
    std::map<std::string, LONG> calls;
    SentrelCheckHook checkHook = nullptr;
    void* checkContext = nullptr;
    SentrelThreadHook threadHook = nullptr;
    void* threadContext = nullptr;
    // Tells "no check yet" apart from a check whose path was empty and whose options were 0.
    // haveThread does the same for thread names.
    bool haveCheck = false;
    std::wstring lastPath;
    DWORD lastOption1 = 0;
    DWORD lastOption2 = 0;
    bool haveThread = false;
    std::string lastThreadName;
};

// Built on first use. It takes no lock, so callers hold state().lock around any access to the
// fields.
State& state()
{
    static State s;
    return s;
}

// Locks by itself, so it must not be called with the lock held. Entries that record more than a
// count increment the map under their own guard instead.
void count(const char* entry)
{
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    ++state().calls[entry];
}

// The first call returns the size with the NUL, the second the length without it: for "C:\a.dll"
// needed is 9 and got is 8, so the string is cut to 8. A relative path is resolved against the
// current directory of the moment. If either call fails, or the result has outgrown the buffer in
// between, the path comes back as given.
std::wstring fullPath(const wchar_t* path)
{
    DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (needed == 0)
        return path;
    std::wstring full(needed, L'\0');
    DWORD got = GetFullPathNameW(path, needed, &full[0], nullptr);
    if (got == 0 || got >= needed)
        return path;
    full.resize(got);
    return full;
}

// Compares the text only, ignoring case, and opens nothing, so a path can be denied before its
// file exists.
bool sameFile(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool readAt(HANDLE file, LONG offset, void* buffer, DWORD size)
{
    if (SetFilePointer(file, offset, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        return false;
    DWORD read = 0;
    // A short read counts as failure, so a file that ends inside a header is not taken for an
    // image.
    return ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

bool isPEImage(const wchar_t* path)
{
    // Sharing everything lets the check open a file that others hold open for writing or deletion.
    orva::unique_file file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return false;
    IMAGE_DOS_HEADER dos{};
    if (!readAt(file.get(), 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE)
        return false;
    // The offset is a signed value from the file. Anything below the DOS header's 64 bytes is
    // negative or would overlap that header.
    if (dos.e_lfanew < static_cast<LONG>(sizeof dos))
        return false;
    // Mirrors the file layout, 4 bytes of signature followed directly by 20 of header. The
    // optional header is not read, so 32-bit and 64-bit images pass alike.
    struct {
        DWORD signature;
        IMAGE_FILE_HEADER header;
    } nt{};
    return readAt(file.get(), dos.e_lfanew, &nt, sizeof nt) && nt.signature == IMAGE_NT_SIGNATURE;
}

SECURITY_ATTRIBUTES* makeAttributes()
{
    // Full access for the system, administrators and the creator; nobody else.
    static SECURITY_ATTRIBUTES attributes{};
    // Owns the memory that attributes points to, so it has to live as long as attributes does.
    static orva::unique_local_mem descriptor;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)",
                                                              SDDL_REVISION_1, &sd, nullptr))
        return nullptr;
    descriptor.reset(sd);
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = sd;
    attributes.bInheritHandle = FALSE;
    return &attributes;
}

void nameThread(HANDLE thread, const char* name)
{
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up at run time because older Windows versions lack this function; there the thread
    // just stays unnamed.
    auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set)
        return;
    std::wstring wide;
    if (orva::TryWideFromCodePage(CP_ACP, 0, name, -1, wide))
        set(thread, wide.c_str());
}

}  // namespace

SENTREL_EXPORT BOOL WINAPI SentrelStartup()
{
    count("SentrelStartup");
    return TRUE;
}

SENTREL_EXPORT SECURITY_ATTRIBUTES* WINAPI SentrelGetSecurityAttributes()
{
    count("SentrelGetSecurityAttributes");
    // Built once, on the first call, and a failure is remembered as well. Callers share this one
    // structure and must not free it.
    static SECURITY_ATTRIBUTES* attributes = makeAttributes();
    return attributes;
}

SENTREL_EXPORT HANDLE WINAPI SentrelCreateNamedThread(SECURITY_ATTRIBUTES* attributes, SIZE_T stackSize,
                                                      LPTHREAD_START_ROUTINE routine, void* parameter,
                                                      DWORD creationFlags, DWORD* threadId, const char* name)
{
    // Copied under the lock and used after its release, so the hook can call control entries
    // without blocking on it.
    SentrelThreadHook hook;
    void* context;
    {
        std::lock_guard<orva::SrwMutex> guard(state().lock);
        ++state().calls["SentrelCreateNamedThread"];
        state().haveThread = true;
        // Recorded before anything is decided, so a refused attempt also shows up in the count and
        // as the last name.
        state().lastThreadName = name ? name : "";
        hook = state().threadHook;
        context = state().threadContext;
    }
    // A null routine is refused without running the hook, and the error code tells the two
    // refusals apart.
    if (!routine || (hook && !hook(context, name))) {
        SetLastError(routine ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD id = 0;
    HANDLE thread = CreateThread(attributes, stackSize, routine, parameter, creationFlags, &id);
    if (thread && name)
        nameThread(thread, name);
    // Written on failure too, as 0.
    if (threadId)
        *threadId = id;
    return thread;
}

SENTREL_EXPORT void WINAPI SentrelDebugOutput(const char* text)
{
    count("SentrelDebugOutput");
    if (text)
        OutputDebugStringA(text);
}

SENTREL_EXPORT FARPROC WINAPI SentrelGetProcAddress(HMODULE module, const char* name)
{
    count("SentrelGetProcAddress");
    if (!module || !name)
        return nullptr;
    return GetProcAddress(module, name);
}

// The options are only recorded; they have no influence on the verdict.
SENTREL_EXPORT BYTE WINAPI SentrelIsPEFileValid(const wchar_t* path, DWORD option1, DWORD option2)
{
    SentrelCheckHook hook;
    void* context;
    {
        std::lock_guard<orva::SrwMutex> guard(state().lock);
        ++state().calls["SentrelIsPEFileValid"];
        state().haveCheck = true;
        state().lastPath = path ? path : L"";
        state().lastOption1 = option1;
        state().lastOption2 = option2;
        hook = state().checkHook;
        context = state().checkContext;
    }
    // Runs even for a null or empty path. It may deny or replace the file, and this same call then
    // judges the new situation.
    if (hook)
        hook(context, path);
    if (!path || !*path)
        return 0;
    const std::wstring full = fullPath(path);
    {
        // Locked again because the hook may have changed the list, and released before the file is
        // opened.
        std::lock_guard<orva::SrwMutex> guard(state().lock);
        for (const auto& denied : state().denied)
            if (sameFile(denied, full))
                return 0;
    }
    return isPEImage(full.c_str()) ? 1 : 0;
}

SENTREL_EXPORT void WINAPI SentrelTestReset()
{
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    // The fields are cleared one by one because the object also contains the lock held here.
    State& s = state();
    s.denied.clear();
    s.calls.clear();
    s.checkHook = nullptr;
    s.checkContext = nullptr;
    s.threadHook = nullptr;
    s.threadContext = nullptr;
    s.haveCheck = false;
    s.lastPath.clear();
    s.lastOption1 = s.lastOption2 = 0;
    s.haveThread = false;
    s.lastThreadName.clear();
}

SENTREL_EXPORT void WINAPI SentrelTestDenyFile(const wchar_t* path)
{
    if (!path || !*path)
        return;
    // Resolved now, so a later change of the current directory does not alter which file is
    // denied.
    std::wstring full = fullPath(path);
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    state().denied.push_back(std::move(full));
}

// A check that has already copied the old hook may still run it after this returns, so the old
// context must stay valid until such checks end. The same holds for the thread hook.
SENTREL_EXPORT void WINAPI SentrelTestSetCheckHook(SentrelCheckHook hook, void* context)
{
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    state().checkHook = hook;
    state().checkContext = context;
}

SENTREL_EXPORT void WINAPI SentrelTestSetThreadHook(SentrelThreadHook hook, void* context)
{
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    state().threadHook = hook;
    state().threadContext = context;
}

// A misspelled name gives 0, just like an entry that was not called. The control entries
// themselves are not counted.
SENTREL_EXPORT LONG WINAPI SentrelTestGetCallCount(const char* entry)
{
    if (!entry)
        return 0;
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    auto it = state().calls.find(entry);
    return it == state().calls.end() ? 0 : it->second;
}

SENTREL_EXPORT BOOL WINAPI SentrelTestGetLastCheck(wchar_t* path, DWORD pathChars, DWORD* option1, DWORD* option2)
{
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    const State& s = state();
    if (!s.haveCheck)
        return FALSE;
    // Gives the path as the caller passed it, not the resolved one, cut to fit: "C:\a.dll" with
    // pathChars 5 yields "C:\a".
    if (path && pathChars)
        wcsncpy_s(path, pathChars, s.lastPath.c_str(), _TRUNCATE);
    if (option1)
        *option1 = s.lastOption1;
    if (option2)
        *option2 = s.lastOption2;
    return TRUE;
}

// A thread requested without a name gives TRUE and empty text.
SENTREL_EXPORT BOOL WINAPI SentrelTestGetLastThreadName(char* name, DWORD nameChars)
{
    std::lock_guard<orva::SrwMutex> guard(state().lock);
    const State& s = state();
    if (!s.haveThread)
        return FALSE;
    if (name && nameChars)
        strncpy_s(name, nameChars, s.lastThreadName.c_str(), _TRUNCATE);
    return TRUE;
}
