#pragma once

// Floats as their 32-bit patterns (SameBits.h compares arrays of them). Free of GoogleTest, so
// the fuzzer uses it too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tamberly::test {

inline std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline float floatOf(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The pattern every NaN stands for where payloads are not part of the result (the recorded
// reference hashes, schedules that may propagate different NaN payloads).
constexpr std::uint32_t kCanonicalNan = 0x7fc00000u;

inline std::uint32_t canonicalBits(float value)
{
    const std::uint32_t bits = bitsOf(value);
    return (bits & 0x7fffffffu) > 0x7f800000u ? kCanonicalNan : bits;
}

// "0x" and the eight hex digits of the pattern, for messages.
inline std::string hexBits(float value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(bitsOf(value)));
    return text;
}

// Exact: every bit counts. AnyNan: any NaN matches any NaN, everything else bit for bit.
enum class NanPolicy { Exact, AnyNan };

inline std::uint32_t comparedBits(float value, NanPolicy policy)
{
    return policy == NanPolicy::AnyNan ? canonicalBits(value) : bitsOf(value);
}

} // namespace tamberly::test
