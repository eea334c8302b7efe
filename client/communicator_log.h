#pragma once
// The message carriers' debug-log lines: each written whole, in one piece, so
// that lines of concurrent threads do not mix; a line that cannot be built
// (no memory) is left out rather than failing the call that writes it.
#include <initializer_list>

// A number as decimal text, without allocating.
class Decimal {
public:
    explicit Decimal(long long value) noexcept;
    operator const char*() const noexcept { return m_text; }

private:
    char m_text[24];
};

void LogPieces(std::initializer_list<const char*> pieces) noexcept;
// Whether lines are written at all: texts worth building only for the log are not built otherwise.
bool DebugLogOn() noexcept;
