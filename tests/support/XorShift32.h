#pragma once

#include <cstdint>

namespace tamberly::test {

// Reproducible noise in [-0.5, 0.5): the generator the recorded reference runs were made with,
// so tests, the benchmark and the reference files all speak of the same signal.
struct XorShift32 {
    std::uint32_t state;
    float next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float>(static_cast<std::int32_t>(state)) * 0x1p-32f;
    }
};

} // namespace tamberly::test
