#pragma once
// The COM-security component's diagnostic trace. Its output is off: texts are
// formed where something went wrong and go nowhere, and nothing depends on them.
#include <string>
#include <utility>

namespace comsec {

// Writes one line, "[COMSecurity] <text>", to the init-and-security library's
// debug output when tracing is on.
void Trace(const std::wstring& text);

// Forms a text and traces it; a failure to form it is swallowed, for use
// where nothing may throw (destructors, the watch thread's exits).
template <typename MakeText>
void TraceNoThrow(MakeText&& makeText) noexcept
{
    try {
        Trace(std::forward<MakeText>(makeText)());
    } catch (...) {
    }
}

}  // namespace comsec
