#pragma once
// OrvaclientCOM for hosts: the exported functions, the exported classes and
// the host's BlyStr. Link with OrvaclientCOM.lib; OrvaclientCOM.dll is loaded
// from beside the host or the path.
//
// The C exports can be called by any 32-bit host with the cdecl convention,
// except ka_daily_telemetry_str, whose std::string arguments, and
// COM_GetLurnMessageAsBlyStr, whose block freed with free, need the
// library's compiler and C run-time. The exported classes carry the C++ ABI
// of the compiler that built the library (i686 mingw-w64 g++): only hosts
// built with the same compiler and standard library can call their methods.
#include "orvaclientcom_exports.h"
#include "blystr_host.h"
#include "orvaclientcom_classes.h"
