#pragma once
// Two flags and the time they were set.

#include <windows.h>

#include <cstdint>

struct TimestampedFlags {
    bool firstFlag = false;   // bit 0 of the mask
    bool secondFlag = false;  // bit 1 of the mask
    int64_t stamp = 0;        // seconds since 1970-01-01 00:00 UTC; 0: never stamped

    bool HasStamp() const;
    // The mask (0 to 3), or kNeverStamped while never stamped. A mask, not an
    // HRESULT: the marker only borrows E_FAIL's value.
    static constexpr int32_t kNeverStamped = static_cast<int32_t>(E_FAIL);
    int32_t GetMask() const;
    // Sets the flags only; returns firstFlag.
    bool SetMask(int32_t mask);
    void Set(bool first, bool second);
    void SetMaskStamped(int32_t mask);
};
