#pragma once
#include "common/debuglogfile.h"

// The module's debug log, built at load (one of the module's ordered objects):
// on when HKLM\SOFTWARE\Brinmor\Vaultyne\EnableDebugLogs says so, written to
// %ALLUSERSPROFILE%\Kestrova\Logs\OrvaCom.log.
DebugLogFile& ModuleDebugLog();
