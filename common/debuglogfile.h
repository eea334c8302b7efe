#pragma once
// The library's own trace file: switched by a registry value, written by every
// thread, each line behind a prefix, moved to "<name>.bak" past 0x1400000 bytes.
#include "common/blycritsection.h"
#include "common/unique_handle.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <memory>

class DebugLogFile {
public:
    // Prefix parts, in the order they appear.
    static constexpr DWORD kPrefixDate = 0x8;          // short date, time (24 h), " \t"
    static constexpr DWORD kPrefixElapsed = 0x10;      // seconds since Open, "%4d.%2.2ds\t"
    static constexpr DWORD kPrefixModuleTag = 0x4;     // executable's file name, "\t"
    static constexpr DWORD kPrefixProcessId = 0x1;     // "PID=0x%4.4x\t"
    static constexpr DWORD kPrefixThreadId = 0x2;      // "TID=0x%4.4x\t"
    static constexpr DWORD kTruncateOnOpen = 0x10000;  // when Open made the mutex itself
    static constexpr DWORD kCopyToDebugger = 0x20000;
    static constexpr DWORD kCopyToStdout = 0x80000;
    static constexpr LONGLONG kRotateSize = 0x1400000;

    DebugLogFile();
    ~DebugLogFile();
    DebugLogFile(const DebugLogFile&) = delete;
    DebugLogFile& operator=(const DebugLogFile&) = delete;

    // Reads the switch (a registry value path; null: always on), resolves the
    // file path (a registry value holding it, or a path with environment
    // variables), makes the mutex (null name: private) and opens the file.
    // True when the log is enabled afterwards.
    bool Open(const char* switchValuePath, const char* filePath, const char* mutexName);

    void Write(const char* text, int length, bool splitLines);
    // At most 4095 characters.
    void Printf(const char* format, ...) __attribute__((format(ms_printf, 2, 3)));
    DebugLogFile& operator<<(int value);
    DebugLogFile& operator<<(const char* text);
    DebugLogFile& operator<<(const wchar_t* text);

    bool IsEnabled() const { return m_enabled.load(); }
    void SetFlags(DWORD flags);

    // 1: the value was read into *buffer (malloc'ed, the caller frees it) and
    // *size holds its length; 0: a registry value path that cannot be read;
    // -1: not a registry value path ("HKLM\key\value", HKCU, the long names).
    static int ReadRegistryValueByPath(const char* text, void** buffer, DWORD* size);

    // Creates one folder of the log with write access only for SYSTEM and
    // Administrators (everyone else may read and list), so that no local user
    // can plant a link where the log goes. An existing folder is left as it is.
    static bool CreateLogFolder(const char* path);

private:
    struct FreeDeleter {
        void operator()(char* p) const { std::free(p); }
    };
    using MallocText = std::unique_ptr<char, FreeDeleter>;

    void WriteText(const char* text, int length, bool splitLines);
    void WriteLinePrefix();
    void RotateIfDue();

    std::atomic<bool> m_enabled;  // read outside the lock by Write and Printf
    orva::unique_file m_file;
    orva::unique_mutex m_mutex;
    DWORD m_flags;
    bool m_atLineStart;
    MallocText m_moduleTag;
    MallocText m_path;
    DWORD m_startTick;
    LONGLONG m_rotateAt;  // moves up by kRotateSize when a rotation could not rename
    CBlyCritSection m_lock;
};

namespace debuglog_detail {
// The wide writer's conversion: at most length + 3 bytes of code page
// codePage into a buffer of length + 5 (malloc'ed into *out). Returns the
// byte count, or 0 when the text does not fit or does not convert.
int NarrowForLog(UINT codePage, const wchar_t* text, int length, char** out);
// The security descriptor the log's folders are created with (LocalFree it).
PSECURITY_DESCRIPTOR NewLogFolderSecurity();
}
