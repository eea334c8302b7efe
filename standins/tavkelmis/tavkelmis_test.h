#pragma once
// Test-side view of the tavkelmis.dll stand-in: the control entries through
// which a test steers and inspects one loaded copy of it. Each copy of the
// file loaded from another folder is a module of its own with its own state,
// which starts afresh whenever the module is loaded again. Every control entry
// is stdcall with an undecorated name; tests resolve them at run time.
#include <windows.h>

#include <cstdint>

// The callback the library calls with each feature event (cdecl).
using TavkelmisEventCallback = HRESULT(__cdecl*)(void* context, const wchar_t* text1, const wchar_t* text2,
                                                 std::int32_t value, const wchar_t* text3, const wchar_t* text4);

// Back to the start: version "2.0.1.0", every entry present, instances given,
// a removal that waits for running callbacks, no held events, no callback, no
// calls counted.
using TavkelmisTestResetFn = void(WINAPI*)();
// The text kisGetAPIVersion returns from now on; null makes it return null.
using TavkelmisTestSetVersionFn = void(WINAPI*)(const char* version);
// Takes an entry out of the module's export table, so that a look-up by name
// finds nothing; FALSE when the module has no entry of that name.
using TavkelmisTestHideEntryFn = BOOL(WINAPI*)(const char* name);
// TRUE: kisGetInstance returns null from now on.
using TavkelmisTestSetNullInstanceFn = void(WINAPI*)(BOOL nullInstance);
// FALSE: kisSetLogEvent with a null callback returns at once, even while a
// callback runs on another thread (Reset: TRUE, it waits for them).
using TavkelmisTestSetWaitForCallbacksFn = void(WINAPI*)(BOOL wait);
// Every later event, once it has taken the registration, sets entered and
// waits for release (at most 30 s) before it calls the callback, as a thread
// of the library that took the callback before its removal and runs it late.
// The stand-in keeps copies of the handles; a null release ends the holds.
// FALSE when the handles cannot be copied.
using TavkelmisTestHoldEventsFn = BOOL(WINAPI*)(HANDLE entered, HANDLE release);
// Calls the registered callback on the calling thread; FALSE when none is
// registered. result receives the callback's HRESULT.
using TavkelmisTestFireEventFn = BOOL(WINAPI*)(const wchar_t* text1, const wchar_t* text2, std::int32_t value,
                                               const wchar_t* text3, const wchar_t* text4, HRESULT* result);
// The same on a thread of the library's own, waiting for it at most
// timeoutMs; FALSE also when the thread did not finish in time.
using TavkelmisTestFireEventOnThreadFn = BOOL(WINAPI*)(const wchar_t* text1, const wchar_t* text2, std::int32_t value,
                                                       const wchar_t* text3, const wchar_t* text4, DWORD timeoutMs,
                                                       HRESULT* result);
// Calls of a feature entry, by its name, since the last reset.
using TavkelmisTestGetCallCountFn = LONG(WINAPI*)(const char* entry);
// The registration kisSetLogEvent keeps; FALSE when no callback is registered.
using TavkelmisTestGetRegistrationFn = BOOL(WINAPI*)(void** context, TavkelmisEventCallback* callback);
// Instances given out and not yet released.
using TavkelmisTestGetLiveInstancesFn = LONG(WINAPI*)();
// kisReleaseInstance calls with a pointer that was not a live instance.
using TavkelmisTestGetBadReleasesFn = LONG(WINAPI*)();
