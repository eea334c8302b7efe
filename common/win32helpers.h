#pragma once
// Free functions that wrap Win32 calls in std::wstring and std::string values.
// They keep no state and may run on any thread. Failures come back through the
// result (a Win32 error code, a count or an empty text); only GuidFromString,
// FileExists and GetWorkingDirectory throw std::runtime_error. Any of them may
// throw std::bad_alloc.
#include <iosfwd>
#include <string>
#include <vector>
#include <windows.h>

// Callers that pass a _bstr_t include <comdef.h> themselves.
class _bstr_t;

// --- Text, GUIDs and error texts ---------------------------------------------

// Writes the GUID in registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::wostream& operator<<(std::wostream& out, const GUID& guid);
// Reads one blank-delimited word and converts it with CLSIDFromString; guid is
// only changed on success. Throws std::runtime_error when there is no word or
// it does not convert.
std::wistream& GuidFromString(std::wistream& in, GUID& guid);

// From the ANSI code page. Text that is invalid in the code page gives an empty
// result, never a partial one; so does a null pointer.
std::wstring ToWide(const char* text);
std::wstring ToWide(const std::string& text);
std::wstring ToWide(const _bstr_t& text);
std::wstring ToWide(const wchar_t* text);
std::wstring ToWide(const std::wstring& text);

// To the ANSI code page; characters it cannot hold become '?'.
std::string ToNarrow(const wchar_t* text);
std::string ToNarrow(const std::wstring& text);
std::string ToNarrow(const _bstr_t& text);

// The system's text for a message id, with its trailing CR LF; empty when the
// system has none. Inserts such as %1 are left in the text as they stand.
std::wstring GetErrorMessage(DWORD messageId);
std::wstring GetLastErrorMessage();
// "what:  error = 5 (0x00000005), description = <system text>"
std::wstring FormatWin32Error(const std::wstring& what, DWORD error);
// "what  hResult = -2147467259 (0x80004005), description = <system text>"
std::wstring FormatHResultError(const std::wstring& what, HRESULT hr);
std::string FormatHResultError(const std::string& what, HRESULT hr);

// The pieces between separators (any character of separators); empty pieces
// are dropped.
std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& separators);
// Replaces texts with the NUL-terminated texts of a list that ends with an
// empty text; never reads beyond size characters of buffer.
void SplitMultiString(const wchar_t* buffer, size_t size, std::vector<std::wstring>& texts);

// --- Files and paths ----------------------------------------------------------
// GetPathDirectory, GetPathFileName, GetPathExtension,
// GetPathFileNameWithExtension and IsValidPath give room for a drive of 2
// characters and for a directory, a file name and an extension of 255
// characters each; a path with a longer part is refused as a whole (empty
// results, not valid).

// True when the attributes can be read; false for a missing file or folder or
// an invalid name; any other failure throws std::runtime_error.
bool FileExists(const std::wstring& path);
void AddTrailingBackslash(std::wstring& path);
// Drive and directory, ending in a backslash; empty for a bare file name.
std::wstring GetPathDirectory(const std::wstring& path);
std::wstring GetPathFileName(const std::wstring& path);
std::wstring GetPathExtension(const std::wstring& path);
std::wstring GetPathFileNameWithExtension(const std::wstring& path);
// All four parts at once, without the limits above.
void SplitPath(const std::wstring& path, std::wstring& drive, std::wstring& directory, std::wstring& name,
               std::wstring& extension);
// The parts joined by _wmakepath_s; empty on failure.
void MakePath(std::wstring& result, const std::wstring& drive, const std::wstring& directory, const std::wstring& name,
              const std::wstring& extension);

// Hook for failed Win32 calls of the module-path helpers; it does nothing.
void ReportWin32Error(const wchar_t* function, const wchar_t* argument, DWORD error);
// Full path of the module's file; empty when it cannot be read or does not fit
// in MAX_PATH characters.
std::wstring GetModulePath(HMODULE module);
// The module's folder without the trailing backslash.
std::wstring GetModuleFileDirectory(HMODULE module);
// Throws std::runtime_error when the folder cannot be read.
std::wstring GetWorkingDirectory();

bool IsDotOrDotDot(const std::wstring& name);
bool IsValidFileName(const std::wstring& name);
// A relative, rooted, drive or UNC path of 1 to MAX_PATH characters: every
// folder component is a valid name, "." or "..", the file name a valid name;
// "." and ".." alone are valid too. A run of two separators is allowed only
// at the start of a path without a drive.
bool IsValidPath(const std::wstring& path);

// --- System folders, environment, INI files and resources ----------------------

// 0, or the Win32 error of the expansion.
DWORD ExpandEnvStrings(const std::wstring& text, std::wstring& result);
// The value's length; 0 and an empty result for a missing variable.
DWORD GetEnvVariable(const std::wstring& name, std::wstring& result);
// 0, or the Win32 error; on failure result is path when keepOnFailure is true.
DWORD GetLongPath(const std::wstring& path, std::wstring& result, bool keepOnFailure);
// 0, or the Win32 error with an empty result.
DWORD GetShortPath(const std::wstring& path, std::wstring& result);
std::wstring GetSystemDir();
// GetTempFileNameW in the temporary folder or in directory: the unique number
// used, or 0 on failure (unique 0 creates the file).
UINT GetTempFile(const std::wstring& prefix, UINT unique, std::wstring& result);
UINT GetTempFile(const std::wstring& directory, const std::wstring& prefix, UINT unique, std::wstring& result);
// The length of the list read; a missing or unreadable file gives 0 and none.
DWORD GetIniSectionNames(const std::wstring& file, std::vector<std::wstring>& names);
DWORD GetIniSection(const std::wstring& section, const std::wstring& file, std::vector<std::wstring>& lines);
DWORD GetIniString(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue,
                   const std::wstring& file, std::wstring& result);
// Empty when the string does not exist.
std::wstring LoadResString(HINSTANCE instance, UINT id);

// --- Registry -------------------------------------------------------------------

// Default value of a subkey of key (REG_SZ), up to its first NUL.
LONG QueryRegValue(HKEY key, const std::wstring& subkey, std::wstring& value);
// A named REG_SZ value; ERROR_INVALID_DATA for any other type.
LONG QueryRegValueEx(HKEY key, const std::wstring& name, DWORD& type, std::wstring& value);
// name is changed only on success.
LONG EnumRegSubKey(HKEY key, DWORD index, std::wstring& name);
LONG EnumRegValue(HKEY key, DWORD index, std::wstring& name);
