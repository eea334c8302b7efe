/*
 * Builds the module's one debug log while the module loads, creating its two folders, outer one
 * first, before Open gets the path of the file inside them.
 */
#include "common/moduledebuglog.h"

#include "common/module_order.h"

#include <cstring>

namespace {

class ModuleLog : public DebugLogFile {
public:
    ModuleLog()
    {
        SetFlags(kPrefixDate | kPrefixThreadId);
        char folder[MAX_PATH] = {};
        const DWORD n = ExpandEnvironmentStringsA("%ALLUSERSPROFILE%\\Kestrova\\", folder, MAX_PATH);
        if (n > 0 && n <= MAX_PATH) {
            CreateLogFolder(folder);
            const size_t used = std::strlen(folder);
            // sizeof counts the terminator, so "Logs\" needs 6 bytes and an expanded folder of up
            // to 254 characters still fits.
            if (used + sizeof "Logs\\" <= MAX_PATH) {
                std::memcpy(folder + used, "Logs\\", sizeof "Logs\\");
                CreateLogFolder(folder);
            }
        }
        Open("HKEY_LOCAL_MACHINE\\SOFTWARE\\Brinmor\\Vaultyne\\EnableDebugLogs",
             "%ALLUSERSPROFILE%\\Kestrova\\Logs\\OrvaCom.log", nullptr);
    }
};

ORVA_MODULE_OBJECT(orva::module_order::DebugLog) ModuleLog g_moduleLog;

}  // namespace

DebugLogFile& ModuleDebugLog()
{
    return g_moduleLog;
}
