#pragma once

#include <cstdint>
#include <cstring>

namespace tamberly {

// The float nearest to 1e-4. A sample is silent when its magnitude is at most this; NaN and
// infinities are never silent, zeros and subnormals always are.
constexpr float silenceLevel = 1e-4f;

} // namespace tamberly

namespace tamberly::silence {

constexpr std::uint32_t kMagnitude = 0x7fffffffu;
constexpr std::uint32_t kLevelBits = 0x38d1b717u; // silenceLevel
static_assert(silenceLevel == 0x1.a36e2ep-14f, "kLevelBits holds the bits of silenceLevel");

// Silence is decided on the bit pattern. For non-negative floats, NaN and infinity included, the
// patterns as integers are in the order of the values (every NaN above infinity), so one integer
// comparison of the magnitude's pattern with the level's gives |x| <= silenceLevel exactly. A
// floating-point comparison would give the same answer but raise the invalid-operation exception
// on NaN input, which traps in a host that has unmasked it.
[[gnu::always_inline]] inline bool isSilentSample(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & kMagnitude) <= kLevelBits;
}

} // namespace tamberly::silence
