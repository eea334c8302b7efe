/*
 * Writes diagnostic text to a log file that several processes may append to, with optional copies
 * to stdout and the debugger. Open decides from its arguments or the registry whether and where to
 * log; until it succeeds, the write calls do nothing. Printf and the stream operators turn their
 * input into narrow text and pass it to Write, which takes the object's lock, then the mutex, and
 * hands over to WriteText. That method splits lines, adds a prefix at each line start and lets
 * RotateIfDue move a full file aside. The enabled flag, the line-start flag and the file handle
 * are shared state that changes under the lock.
 */
#include "common/debuglogfile.h"

#include <mbstring.h>
#include <sddl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kLogFileAccess = FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES;  // read: to check what was opened
// Delete sharing is left out, so nobody can rename or delete the log while a process has it open.
// RotateIfDue therefore has to close its own handle before it moves the file.
constexpr DWORD kLogFileShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr size_t kMaxRegistryPath = 512;
constexpr size_t kMaxFilePath = 260;
constexpr size_t kMaxPrefix = 200;
constexpr int kPrintfBuffer = 4096;
constexpr int kDebuggerChunk = 100;

// Saves the thread's last-error value and puts it back, so that callers may
// log between a failing call and its GetLastError.
class LastErrorKeeper {
public:
    LastErrorKeeper() : m_error(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(m_error); }

private:
    DWORD m_error;
};

// Holds a mutex for the length of a scope; a null handle means no locking.
class MutexHold {
public:
    explicit MutexHold(HANDLE mutex) : m_mutex(mutex)
    {
        // The result needs no check to decide on the release: a mutex abandoned by a process that
        // died is still owned by this thread after the wait.
        if (m_mutex)
            WaitForSingleObject(m_mutex, INFINITE);
    }
    ~MutexHold()
    {
        if (m_mutex)
            ReleaseMutex(m_mutex);
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    HANDLE m_mutex;
};

// A path whose attributes cannot be read, such as a log not created yet, counts as no link.
bool IsReparsePoint(const char* path)
{
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Whether the file or any folder on its way is a link or a junction: through
// one, a local user could redirect where the service writes.
bool PathCrossesReparsePoint(const char* path)
{
    const size_t length = std::strlen(path);
    std::unique_ptr<char, void (*)(void*)> buffer(static_cast<char*>(std::malloc(length + 1)), &std::free);
    if (!buffer)
        return true;  // cannot check: do not open
    char* prefix = buffer.get();
    // Skip the drive root ("C:\") or the share of a UNC path ("\\server\share\").
    size_t start = 0;
    if (length >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
        start = 3;
    else if (length >= 2 && path[0] == '\\' && path[1] == '\\') {
        int separators = 0;
        // Leaves start just behind the share: for "\\srv\logs\a\b.log" the second separator is at
        // index 10, so start becomes 11, the "a".
        for (start = 2; start < length && separators < 2; ++start)
            if (path[start] == '\\' || path[start] == '/')
                ++separators;
    }
    // Each separator ends one folder to test. "C:\logs\app\a.log" gives "C:\logs", then
    // "C:\logs\app"; the full path is tested after the loop.
    for (size_t i = start; i < length; ++i) {
        if (path[i] != '\\' && path[i] != '/')
            continue;
        std::memcpy(prefix, path, i);
        prefix[i] = '\0';
        if (IsReparsePoint(prefix))
            return true;
    }
    return IsReparsePoint(path);
}

// Gives an empty handle on any refusal or failure; a file already opened is closed again by its
// owner object.
orva::unique_file OpenLogFile(const char* path, DWORD disposition)
{
    if (PathCrossesReparsePoint(path))
        return {};
    orva::unique_file file(CreateFileA(path, kLogFileAccess, kLogFileShare, nullptr, disposition,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file)
        return {};
    // A link planted between the check and the open is opened as itself: refuse it.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return {};
    return file;
}

// Joins text and suffix in a malloc block that the caller owns; null when memory runs out. Copying
// b + 1 bytes brings the terminator along.
char* CopyText(const char* text, const char* suffix = "")
{
    const size_t a = std::strlen(text);
    const size_t b = std::strlen(suffix);
    char* copy = static_cast<char*>(std::malloc(a + b + 1));
    if (copy) {
        std::memcpy(copy, text, a);
        std::memcpy(copy + a, suffix, b + 1);
    }
    return copy;
}

// Ignores case and knows just these two roots. Null makes ReadRegistryValueByPath report that the
// text is no registry path.
HKEY RootKey(const char* name)
{
    auto is = [name](const char* candidate) {
        return _mbsicmp(reinterpret_cast<const unsigned char*>(name),
                        reinterpret_cast<const unsigned char*>(candidate)) == 0;
    };
    if (is("HKEY_LOCAL_MACHINE") || is("HKLM"))
        return HKEY_LOCAL_MACHINE;
    if (is("HKEY_CURRENT_USER") || is("HKCU"))
        return HKEY_CURRENT_USER;
    return nullptr;
}

// Appends to a bounded text; whatever does not fit is cut.
class PrefixBuilder {
public:
    void Append(const char* text)
    {
        while (*text && m_length < kMaxPrefix)
            m_text[m_length++] = *text++;
        m_text[m_length] = '\0';
    }
    // Both numbers are passed on even when the format uses one; printf ignores surplus arguments.
    void AppendFormat(const char* format, unsigned long a, unsigned long b = 0)
    {
        char piece[64];
        std::snprintf(piece, sizeof piece, format, a, b);
        Append(piece);
    }
    char* End() { return m_text + m_length; }
    // Restores the terminator at the old end, dropping whatever a failed call may have left behind
    // it.
    void Failed() { m_text[m_length] = '\0'; }
    // Counts the terminator and so never falls below 1. A size of 0 would make the date and time
    // functions measure instead of write.
    int Room() const { return static_cast<int>(kMaxPrefix - m_length + 1); }
    // Takes in text that a system call wrote directly at End().
    void Grew()
    {
        m_length += std::strlen(m_text + m_length);
        if (m_length > kMaxPrefix)
            m_length = kMaxPrefix;
        m_text[m_length] = '\0';
    }
    const char* Text() const { return m_text; }
    int Length() const { return static_cast<int>(m_length); }

private:
    char m_text[kMaxPrefix + 1] = {};
    size_t m_length = 0;
};

}  // namespace

// Logging starts switched off. The module tag is the file name without its folder:
// "C:\app\host.exe" gives "host.exe". If the copy fails the tag stays null and WriteLinePrefix
// leaves it out.
DebugLogFile::DebugLogFile()
    : m_enabled(false), m_flags(kPrefixDate), m_atLineStart(true), m_startTick(0), m_rotateAt(kRotateSize)
{
    char moduleName[MAX_PATH] = {};
    // The size is one short of the array, so the zeroed last byte still ends a path that was cut.
    GetModuleFileNameA(nullptr, moduleName, MAX_PATH - 1);
    const char* tag = std::strrchr(moduleName, '\\');
    m_moduleTag.reset(CopyText(tag ? tag + 1 : moduleName));
}

DebugLogFile::~DebugLogFile() = default;

void DebugLogFile::SetFlags(DWORD flags)
{
    // Write holds the same lock for a whole call, so one text is never written partly under old
    // and partly under new flags. kTruncateOnOpen is read in Open and must be set before it.
    CBlyCritSectionLock hold(m_lock);
    m_flags = flags;
}

// Splits the text at its first and last backslash: "HKLM\Software\X\Log" is root HKLM, key
// "Software\X", value "Log". Returns 1 with a malloc block the caller frees, -1 when the text does
// not have this form, and 0 when it does but the value could not be read. Open relies on the
// difference between 0 and -1.
int DebugLogFile::ReadRegistryValueByPath(const char* text, void** buffer, DWORD* size)
{
    if (!buffer || !size)
        return 0;
    if (!text || std::strlen(text) > kMaxRegistryPath)
        return -1;
    char work[kMaxRegistryPath + 1];
    std::strcpy(work, text);

    char* rootEnd = std::strchr(work, '\\');
    if (!rootEnd)
        return -1;
    *rootEnd = '\0';
    HKEY root = RootKey(work);
    if (!root)
        return -1;
    char* subkey = rootEnd + 1;
    char* valueStart = std::strrchr(subkey, '\\');
    if (!valueStart)
        return -1;
    *valueStart = '\0';
    const char* valueName = valueStart + 1;

    orva::unique_hkey key;
    if (RegOpenKeyExA(root, subkey, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return 0;
    DWORD bytes = 0;
    if (RegQueryValueExA(key.get(), valueName, nullptr, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
        return 0;
    // malloc(0) may return null, which would make an empty value look like a lack of memory.
    void* data = std::malloc(bytes ? bytes : 1);
    if (!data)
        return 0;
    // The value may have grown since it was measured; the call then fails and the result is 0. On
    // success bytes holds the size actually read.
    if (RegQueryValueExA(key.get(), valueName, nullptr, nullptr, static_cast<BYTE*>(data), &bytes) != ERROR_SUCCESS) {
        std::free(data);
        *buffer = nullptr;
        return 0;
    }
    *buffer = data;
    *size = bytes;
    return 1;
}

// Without switchValuePath, logging is wanted and filePath is used as it stands. With it, the
// registry value decides, and filePath may itself name a registry value that holds the path.
bool DebugLogFile::Open(const char* switchValuePath, const char* filePath, const char* mutexName)
{
    bool wanted = true;
    MallocText resolved;
    const char* path = filePath;
    if (switchValuePath) {
        void* value = nullptr;
        DWORD size = 0;
        wanted = false;
        if (ReadRegistryValueByPath(switchValuePath, &value, &size) == 1) {
            DWORD first = 0;
            // Data shorter than a DWORD leaves first at 0, which means off, as does a missing
            // value.
            if (size >= sizeof first)
                std::memcpy(&first, value, sizeof first);
            wanted = first != 0;
            std::free(value);
        }
        if (filePath) {
            void* named = nullptr;
            DWORD namedSize = 0;
            const int kind = ReadRegistryValueByPath(filePath, &named, &namedSize);
            // The text named a registry value that could not be read, so there is no path to log
            // to.
            if (kind == 0)
                return false;
            if (kind == 1) {
                // Registry data need not end in a NUL, so one is added; a second one does no harm.
                resolved.reset(static_cast<char*>(std::malloc(namedSize + 1)));
                if (resolved) {
                    std::memcpy(resolved.get(), named, namedSize);
                    resolved.get()[namedSize] = '\0';
                }
                std::free(named);
            } else {
                // Not a registry path: "C:\logs\a.log" lands here because "C:" is no known root.
                // It is taken as a file name in which environment variables are expanded.
                resolved.reset(static_cast<char*>(std::malloc(kMaxFilePath + 1)));
                if (resolved) {
                    const DWORD n = ExpandEnvironmentStringsA(filePath, resolved.get(), kMaxFilePath + 1);
                    // The count includes the terminator, so a larger one means the result did not
                    // fit. The unexpanded text is then used, cut to kMaxFilePath.
                    if (n == 0 || n > kMaxFilePath + 1) {
                        std::strncpy(resolved.get(), filePath, kMaxFilePath);
                        resolved.get()[kMaxFilePath] = '\0';
                    }
                }
            }
            if (!resolved)
                return false;
            path = resolved.get();
        }
    }

    CBlyCritSectionLock hold(m_lock);
    m_enabled = false;
    m_file.reset();
    // The old mutex goes before the new one is created. Otherwise reopening under the same name
    // would find it existing, and kTruncateOnOpen would have no effect.
    m_mutex.reset();
    if (!wanted)
        return false;

    HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName);
    if (!mutex)
        return false;
    // Has to be read before another call can change the last error. An existing mutex means
    // another holder may be using the log, so it must not be truncated.
    const bool mutexIsNew = GetLastError() != ERROR_ALREADY_EXISTS;
    m_mutex.reset(mutex);

    // Without a path, logging is still enabled, but only the stdout and debugger copies are
    // produced.
    if (path) {
        MutexHold fileGuard(m_mutex.get());
        const DWORD disposition = (m_flags & kTruncateOnOpen) && mutexIsNew ? CREATE_ALWAYS : OPEN_ALWAYS;
        m_file = OpenLogFile(path, disposition);
        m_path.reset(CopyText(path));
        m_rotateAt = kRotateSize;
        if (!m_file)
            return false;
    }
    m_startTick = GetTickCount();
    m_enabled = true;
    return true;
}

void DebugLogFile::Write(const char* text, int length, bool splitLines)
{
    if (!text || length <= 0 || !m_enabled)
        return;
    CBlyCritSectionLock hold(m_lock);
    // Covers the waiting, seeking and writing below, each of which may change the last error.
    LastErrorKeeper keepError;
    {
        MutexHold fileGuard(m_mutex.get());
        WriteText(text, length, splitLines);
    }
    if (m_file) {
        LARGE_INTEGER zero = {};
        SetFilePointerEx(m_file.get(), zero, nullptr, FILE_END);
    }
}

// Runs with the lock and the mutex held by Write. It calls itself with splitLines off for each
// piece, and WriteLinePrefix calls it back for the prefix.
void DebugLogFile::WriteText(const char* text, int length, bool splitLines)
{
    // Tested again because logging may have been switched off since the test in Write, or by a
    // failed rotation between two pieces of the same text.
    if (!text || length <= 0 || !m_enabled)
        return;
    const char last = text[length - 1];

    const char* piece = text;
    int pieceLength = length;
    if (splitLines) {
        int pos = 0;
        for (;;) {
            int i = pos;
            while (i < length && text[i] != '\r' && text[i] != '\n' && text[i] != '\0')
                ++i;
            if (i >= length || text[i] == '\0')
                break;  // no further break; from a NUL on the rest goes as it is
            if (i > pos)
                WriteText(text + pos, i - pos, false);
            int next = i + 1;
            // A pair in either order is one line break, while "\n\n" is two. For "a\r\nb" this
            // writes "a", then "\r\n", and leaves "b" as the last piece.
            if (next < length && ((text[i] == '\r' && text[next] == '\n') || (text[i] == '\n' && text[next] == '\r')))
                ++next;
            WriteText("\r\n", 2, false);
            pos = next;
        }
        piece = text + pos;
        pieceLength = length - pos;
    }

    if (pieceLength > 0 && m_enabled) {
        if (m_atLineStart) {
            // Cleared before the prefix is written: WriteLinePrefix comes back into WriteText and
            // would otherwise ask for a prefix without end.
            m_atLineStart = false;
            WriteLinePrefix();
        }
        // Tested after the prefix, whose own write may have rotated the file and failed to reopen
        // it.
        if (m_file) {
            LARGE_INTEGER zero = {};
            // Other processes may have appended since the last write, so the end is looked up each
            // time.
            SetFilePointerEx(m_file.get(), zero, nullptr, FILE_END);
            DWORD written = 0;
            WriteFile(m_file.get(), piece, static_cast<DWORD>(pieceLength), &written, nullptr);
            RotateIfDue();
        }
        if (m_flags & kCopyToStdout)
            std::fwrite(piece, 1, static_cast<size_t>(pieceLength), stdout);
        if (m_flags & kCopyToDebugger) {
            char chunk[kDebuggerChunk + 1];
            // Hands over terminated pieces: 250 characters go out as 100, 100 and 50.
            for (int at = 0; at < pieceLength; at += kDebuggerChunk) {
                const int n = pieceLength - at < kDebuggerChunk ? pieceLength - at : kDebuggerChunk;
                std::memcpy(chunk, piece + at, n);
                chunk[n] = '\0';
                OutputDebugStringA(chunk);
            }
        }
    }

    // Looks at the end of the whole text, so that the next call, not this one, writes the next
    // prefix.
    if (last == '\r' || last == '\n')
        m_atLineStart = true;
}

// Called after every piece written to the file, so a rotation can fall between a prefix and its
// line.
void DebugLogFile::RotateIfDue()
{
    if (!m_file || !m_path || !m_enabled)
        return;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(m_file.get(), &size) || size.QuadPart <= m_rotateAt)
        return;
    MallocText backup(CopyText(m_path.get(), ".bak"));
    if (!backup)
        return;

    // Closed first, since the open handle would block the rename. Logging stays off until a file
    // is open again; if reopening fails it remains off until the next successful Open.
    m_file.reset();
    m_enabled = false;
    // A ".bak" that is a link is not replaced: that would write through it.
    const bool renamed = !IsReparsePoint(backup.get()) &&
                         MoveFileExA(m_path.get(), backup.get(), MOVEFILE_REPLACE_EXISTING);
    if (renamed) {
        m_rotateAt = kRotateSize;
        m_file = OpenLogFile(m_path.get(), CREATE_ALWAYS);
    } else {
        // Keep logging into the current file and try again at the next limit,
        // rather than going silent for the rest of the process.
        m_rotateAt = (size.QuadPart / kRotateSize + 1) * kRotateSize;
        // Opens without truncating, as the text is still in this file. The new limit is the next
        // multiple above the size: at 2.5 times kRotateSize it becomes 3 times.
        m_file = OpenLogFile(m_path.get(), OPEN_ALWAYS);
    }
    if (m_file)
        m_enabled = true;
}

// Collects the fields chosen by the flags and writes them as one piece. With no field the text is
// empty and WriteText returns at once.
void DebugLogFile::WriteLinePrefix()
{
    PrefixBuilder prefix;
    if (m_flags & kPrefixDate) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        if (GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &now, nullptr, prefix.End(), prefix.Room()))
            prefix.Grew();
        else
            prefix.Failed();
        prefix.Append(" ");
        if (GetTimeFormatA(LOCALE_USER_DEFAULT, TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT, &now, nullptr, prefix.End(),
                           prefix.Room()))
            prefix.Grew();
        else
            prefix.Failed();
        prefix.Append(" \t");
    }
    if (m_flags & kPrefixElapsed) {
        // Unsigned subtraction stays right when the tick count wraps around. 12345 ms gives 12 and
        // 34, printed as "  12.34s".
        const DWORD elapsed = GetTickCount() - m_startTick;
        prefix.AppendFormat("%4lu.%2.2lus\t", elapsed / 1000, (elapsed % 1000) / 10);
    }
    if ((m_flags & kPrefixModuleTag) && m_moduleTag) {
        prefix.Append(m_moduleTag.get());
        prefix.Append("\t");
    }
    if (m_flags & kPrefixProcessId)
        prefix.AppendFormat("PID=0x%4.4lx\t", GetCurrentProcessId());
    if (m_flags & kPrefixThreadId)
        prefix.AppendFormat("TID=0x%4.4lx\t", GetCurrentThreadId());
    if (m_flags & 0xFF)
        prefix.Append("\t");
    WriteText(prefix.Text(), prefix.Length(), true);
}

void DebugLogFile::Printf(const char* format, ...)
{
    if (!m_enabled || !format)
        return;
    LastErrorKeeper keepError;
    char buffer[kPrintfBuffer] = {};
    va_list args;
    va_start(args, format);
    // One byte is held back because _vsnprintf adds no terminator to a cut text; the zeroed last
    // byte serves as one. At most 4095 characters are logged.
    const int result = _vsnprintf(buffer, kPrintfBuffer - 1, format, args);
    va_end(args);
    // A negative result (cut, or a conversion that failed part way) leaves
    // text only up to the first NUL: the rest of the buffer is zeros.
    int count = result < 0 || result > kPrintfBuffer - 1 ? kPrintfBuffer - 1 : result;
    count = static_cast<int>(strnlen(buffer, static_cast<size_t>(count)));
    Write(buffer, count, true);
}

DebugLogFile& DebugLogFile::operator<<(int value)
{
    // The longest value, "-2147483648", needs 12 bytes with its terminator.
    char text[16];
    _itoa(value, text, 10);
    Write(text, static_cast<int>(std::strlen(text)), true);
    return *this;
}

DebugLogFile& DebugLogFile::operator<<(const char* text)
{
    if (text)
        Write(text, static_cast<int>(std::strlen(text)), true);
    return *this;
}

DebugLogFile& DebugLogFile::operator<<(const wchar_t* text)
{
    if (!text || !*text)
        return *this;
    LastErrorKeeper keepError;
    const size_t length = wcslen(text);
    // Keeps the cast to int and the size sums in NarrowForLog within range.
    if (length > 0x10000000)
        return *this;
    char* narrow = nullptr;
    const int bytes = debuglog_detail::NarrowForLog(CP_ACP, text, static_cast<int>(length), &narrow);
    if (bytes > 0)
        Write(narrow, bytes, true);
    // Freed whatever the count: NarrowForLog can return 0 and still leave a block here.
    std::free(narrow);
    return *this;
}

// The result has no terminator, because an explicit length is converted; callers must use the
// returned count. The block in out belongs to the caller even when the count is 0.
int debuglog_detail::NarrowForLog(UINT codePage, const wchar_t* text, int length, char** out)
{
    *out = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 5));
    if (!*out)
        return 0;
    const int bytes = WideCharToMultiByte(codePage, 0, text, length, *out, length + 3, nullptr, nullptr);
    return bytes > 0 ? bytes : 0;
}

// Gives the system and administrators full access and everyone a narrower mask; files and
// subfolders inherit these entries. The caller frees the descriptor with LocalFree; null means
// failure.
PSECURITY_DESCRIPTOR debuglog_detail::NewLogFolderSecurity()
{
    // Protected: nothing is inherited from the parent (whose users may create files).
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)", SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

// Creates just the last folder of the path, so its parent must exist. For a folder already there
// it returns false and leaves its access rights as they are.
bool DebugLogFile::CreateLogFolder(const char* path)
{
    if (!path)
        return false;
    orva::unique_local_mem descriptor(debuglog_detail::NewLogFolderSecurity());
    // Without the descriptor no folder is made, rather than one with rights inherited from its
    // parent.
    if (!descriptor)
        return false;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor.get(), FALSE};
    return CreateDirectoryA(path, &attributes) != FALSE;
}
