#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamberly::test {

// The tests' one generator of reproducible numbers, the same on every architecture. next() is
// the noise the recorded reference runs were made with (tests/data/vectors/README.md), in
// [-0.5, 0.5), so tests, the benchmark and the reference files all speak of the same signal;
// the rest draws automation, block sizes and choices from the same stream.
struct XorShift32 {
    std::uint32_t state; // never 0

    // Any seed, 0 included, spread over the states.
    static XorShift32 seeded(std::uint64_t seed)
    {
        const std::uint64_t mixed = (seed + 1) * 0x9e3779b97f4a7c15ull;
        const std::uint32_t state = static_cast<std::uint32_t>(mixed >> 32) ^ static_cast<std::uint32_t>(mixed);
        return XorShift32{state == 0 ? 1u : state};
    }

    std::uint32_t nextBits()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Noise in [-0.5, 0.5); never -0.0.
    float next() { return static_cast<float>(static_cast<std::int32_t>(nextBits())) * 0x1p-32f; }
    // Uniform in [0, n).
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((std::uint64_t{nextBits()} * n) >> 32); }
    // Uniform in [0, 1), 24 bits.
    float unit() { return static_cast<float>(nextBits() >> 8) * 0x1p-24f; }
    // Uniform in [lo, hi).
    float between(float lo, float hi) { return lo + (hi - lo) * unit(); }
    // Uniform in [-1, 1).
    float bipolar() { return 2.0f * next(); }
    bool chance(float p) { return unit() < p; }
};

// `count` samples of noise from the generator started at `seed` (not 0).
inline std::vector<float> noise(std::size_t count, std::uint32_t seed)
{
    std::vector<float> samples(count);
    XorShift32 generator{seed};
    for (float& sample : samples) {
        sample = generator.next();
    }
    return samples;
}

} // namespace tamberly::test
