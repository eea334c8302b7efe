/*
 * Passes a daily status text on, with a callable returning TelemetryDll().
 */
#include "client/exports.h"

#include "client/telemetry.h"

int ka_daily_telemetry_str(const std::string& name, const std::string& value)
{
    return static_cast<int>(TelemetryIS::UpdateDailyStatusStr(name, value, [] { return TelemetryDll(); }));
}
