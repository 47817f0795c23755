#pragma once

// 64-bit FNV-1a over the bytes of 32-bit sample patterns, little-endian: the hash of the recorded
// reference runs (tests/data/vectors/README.md), also used to compare long runs block by block.
#include "Bits.h"

#include <cstdint>

namespace tamberly::test {

struct Fnv1a64 {
    static constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
    static constexpr std::uint64_t kPrime = 0x100000001b3ull;

    std::uint64_t hash = kOffsetBasis;

    void addBits(std::uint32_t bits)
    {
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (bits >> (8 * byte)) & 0xffu;
            hash *= kPrime;
        }
    }
    void add(float sample, NanPolicy policy = NanPolicy::Exact) { addBits(comparedBits(sample, policy)); }
};

} // namespace tamberly::test
