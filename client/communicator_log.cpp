/*
 * Joins the pieces of a line into one string and hands it to the module's debug log in a single
 * write, or does nothing while the log is off.
 */
#include "client/communicator_log.h"

#include "common/moduledebuglog.h"

#include <cstdio>
#include <cstring>
#include <string>

Decimal::Decimal(long long value) noexcept
{
    // The longest value, a minus sign and 19 digits, takes 21 bytes with its terminator.
    std::snprintf(m_text, sizeof m_text, "%lld", value);
}

void LogPieces(std::initializer_list<const char*> pieces) noexcept
{
    if (!DebugLogOn())
        return;
    try {
        std::string line;
        for (const char* piece : pieces)
            if (piece)
                line += piece;
        ModuleDebugLog().Write(line.data(), static_cast<int>(line.size()), true);
    } catch (...) {
    }
}

bool DebugLogOn() noexcept
{
    return ModuleDebugLog().IsEnabled();
}
