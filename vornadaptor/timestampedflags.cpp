/*
 * Packs two flags into a mask and back, and records when they were last stamped; without a stamp
 * no mask is handed out.
 */
#include "vornadaptor/timestampedflags.h"

#include <ctime>

bool TimestampedFlags::HasStamp() const
{
    return stamp != 0;
}

int32_t TimestampedFlags::GetMask() const
{
    if (!HasStamp())
        return kNeverStamped;
    // First alone gives 1, second alone 2, both 3.
    return (firstFlag ? 1 : 0) | (secondFlag ? 2 : 0);
}

bool TimestampedFlags::SetMask(int32_t mask)
{
    firstFlag = (mask & 1) != 0;
    secondFlag = (mask & 2) != 0;
    return firstFlag;
}

void TimestampedFlags::Set(bool first, bool second)
{
    firstFlag = first;
    secondFlag = second;
    stamp = _time64(nullptr);
}

void TimestampedFlags::SetMaskStamped(int32_t mask)
{
    SetMask(mask);
    stamp = _time64(nullptr);
}
