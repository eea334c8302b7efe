/*
 * Drops a trace text before converting it while the compile-time switch is off; otherwise writes
 * one tagged line.
 */
#include "comsec/trace.h"

#include "common/sentrel.h"
#include "common/win32helpers.h"

namespace comsec {
namespace {
constexpr bool kTraceOutputOn = false;
}

void Trace(const std::wstring& text)
{
    if (!kTraceOutputOn)
        return;
    const std::string line = "[COMSecurity] " + ToNarrow(text) + "\n";
    SentrelDebugOutput(line.c_str());
}

}  // namespace comsec
