#pragma once
// Test-side view of the sentrel.dll stand-in: its product entry points and the
// control entry points through which a test steers and inspects it. Every
// entry is stdcall with an undecorated name; tests resolve them at run time.
#include <windows.h>

// Product entry points.
using SentrelStartupFn = BOOL(WINAPI*)();
using SentrelGetSecurityAttributesFn = SECURITY_ATTRIBUTES*(WINAPI*)();
using SentrelCreateNamedThreadFn = HANDLE(WINAPI*)(SECURITY_ATTRIBUTES* attributes, SIZE_T stackSize,
                                                   LPTHREAD_START_ROUTINE routine, void* parameter, DWORD creationFlags,
                                                   DWORD* threadId, const char* name);
using SentrelDebugOutputFn = void(WINAPI*)(const char* text);
using SentrelGetProcAddressFn = FARPROC(WINAPI*)(HMODULE module, const char* name);
// Non-zero when the file exists, is a PE image and is not on the deny list.
using SentrelIsPEFileValidFn = BYTE(WINAPI*)(const wchar_t* path, DWORD option1, DWORD option2);

// Control entry points.
// Clears the deny list, the hooks, the counters and the recorded arguments.
using SentrelTestResetFn = void(WINAPI*)();
// Puts a file on the deny list (compared as a full path, case-insensitively).
using SentrelTestDenyFileFn = void(WINAPI*)(const wchar_t* path);
// Runs inside SentrelIsPEFileValid, before the file is judged.
using SentrelCheckHook = void(WINAPI*)(void* context, const wchar_t* path);
using SentrelTestSetCheckHookFn = void(WINAPI*)(SentrelCheckHook hook, void* context);
// Runs inside SentrelCreateNamedThread before the thread exists; FALSE refuses
// the thread (the call then returns null with ERROR_ACCESS_DENIED).
using SentrelThreadHook = BOOL(WINAPI*)(void* context, const char* name);
using SentrelTestSetThreadHookFn = void(WINAPI*)(SentrelThreadHook hook, void* context);
// Calls of a product entry point, by its name, since the last reset.
using SentrelTestGetCallCountFn = LONG(WINAPI*)(const char* entry);
// Arguments of the last file check; FALSE when there was none.
using SentrelTestGetLastCheckFn = BOOL(WINAPI*)(wchar_t* path, DWORD pathChars, DWORD* option1, DWORD* option2);
// Name given to the last thread created; FALSE when there was none.
using SentrelTestGetLastThreadNameFn = BOOL(WINAPI*)(char* name, DWORD nameChars);
