#pragma once
// Wipes memory that held text before it is freed. SecureZeroMemory is a
// byte-by-byte volatile loop in this toolchain's headers (about 6 ms for
// 15 MB); memset called through a volatile pointer is as hard to optimise
// away and runs at memset's speed.
#include <cstddef>
#include <cstring>

namespace orva {

inline void WipeMemory(void* data, std::size_t size) noexcept
{
    static void* (*const volatile wipe)(void*, int, std::size_t) = &std::memset;
    if (data && size)
        wipe(data, 0, size);
}

} // namespace orva
