#pragma once

// A small deterministic generator, the same on every architecture, for test signals and
// automation that must be reproducible from a seed.
#include <cstdint>

namespace tamberly::test {

struct Random {
    std::uint64_t state;

    explicit Random(std::uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull) {}

    std::uint64_t next()
    {
        // splitmix64
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) * n >> 32); }
    // Uniform in [0, 1), 24 bits.
    float unit() { return static_cast<float>(next() >> 40) * 0x1p-24f; }
    // Uniform in [lo, hi).
    float between(float lo, float hi) { return lo + (hi - lo) * unit(); }
    // Uniform in [-1, 1).
    float bipolar() { return 2.0f * unit() - 1.0f; }
    bool chance(float p) { return unit() < p; }
};

} // namespace tamberly::test
