#pragma once
// OrvaclientCOM for hosts: the exported functions, the exported classes and
// the host's BlyStr. Link with OrvaclientCOM.lib; OrvaclientCOM.dll is loaded
// from beside the host or the path.
//
// The C exports can be called by any 32-bit host with the cdecl convention,
// except two that need the library's compiler and C run-time:
// ka_daily_telemetry_str takes the library's std::string, and the block that
// COM_GetLurnMessageAsBlyStr hands over is freed with free (msvcrt.dll); other
// hosts take the Lurn text as a BSTR with COM_GetLurnMessage. The exported
// classes carry the C++ ABI of the compiler that built the library (i686
// mingw-w64 g++, its libstdc++): only hosts built with the same compiler can
// call their methods, and ServerCommunicator's methods that take documents
// need the same TinyXML as the library.
#include "orvaclientcom_exports.h"
#include "blystr_host.h"
#include "orvaclientcom_classes.h"
