#pragma once

// Vector lanes for the staged signal path: LaneOps<W> holds W floats side by side and does to each
// lane exactly what ScalarOps (ChorusStep.h) does to one float, so a step written once over an
// operations type gives the same bits at every width.
//
// The lanes are the compiler's generic vectors, whatever the width; the few operations that need
// a particular instruction are named primitives here, each with its portable form beside it.
// Which form a translation unit gets is decided by what it is compiled for (the compiler's own
// __FMA__, __AVX512F__, __ARM_NEON), or forced to the portable form by TAMBERLY_PORTABLE_LANES:
// the stage units (ChorusUnit.cpp) are compiled once per instruction set from one source.
//
// Everything here has internal linkage. The same inline function compiled for AVX2 in one unit
// and for the x86-64 baseline in another must never be merged by the linker into one copy, or
// a baseline processor could end up running the AVX2 one.
#include <cstdint>
#include <cstring>
#include <utility>

#if !defined(TAMBERLY_PORTABLE_LANES)
#if defined(__FMA__) && defined(__AVX2__)
#include <immintrin.h>
#define TAMBERLY_LANES_X86 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define TAMBERLY_LANES_NEON 1
#endif
#endif

namespace tamberly {
namespace {

// Up to this ring length a delay's whole samples and the cells' positions stay exact in 32-bit
// lanes: the staged schedule and the single-frame step take longer rings frame by frame.
constexpr std::uint64_t kLongestLaneRing = std::uint64_t{1} << 24;

template <int W>
struct LaneTypes {
    typedef float Float __attribute__((vector_size(4 * W)));
    typedef std::int32_t Int __attribute__((vector_size(4 * W)));
    typedef std::uint32_t UInt __attribute__((vector_size(4 * W)));
};

template <int W>
using FloatVector = typename LaneTypes<W>::Float;

// ---- Shuffles within each block of four lanes ---------------------------------------------------
// Generic shuffles with constant indices: the compiler picks the instruction (unpck, shufps,
// zip/uzp), so they need no intrinsic. Lane k of a result comes from lane index(k) of a (below W)
// or of b (from W on).

// {a0, b0, a1, b1} in each block.
struct InterleaveLow {
    static constexpr int at(int k, int w) { return (k / 4) * 4 + (k % 4) / 2 + (k % 2 ? w : 0); }
};
// {a2, b2, a3, b3} in each block.
struct InterleaveHigh {
    static constexpr int at(int k, int w) { return (k / 4) * 4 + 2 + (k % 4) / 2 + (k % 2 ? w : 0); }
};
// {a0, a1, b0, b1} in each block.
struct LowPairs {
    static constexpr int at(int k, int w) { return (k / 4) * 4 + k % 2 + (k % 4 >= 2 ? w : 0); }
};
// {a2, a3, b2, b3} in each block.
struct HighPairs {
    static constexpr int at(int k, int w) { return (k / 4) * 4 + 2 + k % 2 + (k % 4 >= 2 ? w : 0); }
};

template <class Pattern, int W, int... K>
[[gnu::always_inline]] inline FloatVector<W> blockShuffle(FloatVector<W> a, FloatVector<W> b,
                                                         std::integer_sequence<int, K...>)
{
    return __builtin_shufflevector(a, b, Pattern::at(K, W)...);
}

template <class Pattern, int W>
[[gnu::always_inline]] inline FloatVector<W> blockShuffle(FloatVector<W> a, FloatVector<W> b)
{
    return blockShuffle<Pattern, W>(a, b, std::make_integer_sequence<int, W>{});
}

// Two vectors of W frames interleaved into pairs {a0, b0, a1, b1, ...}: the first W lanes of the
// pairs, or the last W.
struct FirstPairs {
    static constexpr int at(int k, int w) { return k / 2 + (k % 2 ? w : 0); }
};
struct LastPairs {
    static constexpr int at(int k, int w) { return w / 2 + k / 2 + (k % 2 ? w : 0); }
};
// The even lanes of a followed by those of b, or the odd ones: pairs split back apart.
struct EvenLanes {
    static constexpr int at(int k, int) { return 2 * k; }
};
struct OddLanes {
    static constexpr int at(int k, int) { return 2 * k + 1; }
};

template <int W, int... K>
[[gnu::always_inline]] inline FloatVector<2 * W> concatenated(FloatVector<W> low, FloatVector<W> high,
                                                              std::integer_sequence<int, K...>)
{
    return __builtin_shufflevector(low, high, K...);
}

// Four consecutive floats from each of W / 4 cells of a line, one cell a block: block b of the
// result holds the four floats from line + starts[4 * b].
template <int W>
[[gnu::always_inline]] inline FloatVector<W> gatherQuads(const float* line, const std::uint32_t* starts)
{
    if constexpr (W == 4) {
        FloatVector<4> v;
        std::memcpy(&v, line + starts[0], sizeof v);
        return v;
    } else {
        const FloatVector<W / 2> low = gatherQuads<W / 2>(line, starts);
        const FloatVector<W / 2> high = gatherQuads<W / 2>(line, starts + W / 2);
        return concatenated<W / 2>(low, high, std::make_integer_sequence<int, W>{});
    }
}

// ---- The lane operations ------------------------------------------------------------------------

template <int W>
struct LaneOps {
    static_assert(W % 4 == 0, "lanes come in blocks of four");
    using Lanes = FloatVector<W>;
    using IntLanes = typename LaneTypes<W>::Int;
    using UIntLanes = typename LaneTypes<W>::UInt;
    using WholeLanes = IntLanes;
    static constexpr int kWidth = W;

    [[gnu::always_inline]] static constexpr Lanes broadcast(float value)
    {
        return splat(value, std::make_integer_sequence<int, W>{});
    }

    template <class V = Lanes>
    [[gnu::always_inline]] static V load(const void* p)
    {
#if defined(TAMBERLY_LANES_NEON)
        V v;
        for (int k = 0; k < static_cast<int>(sizeof v / 16); ++k) {
            const float32x4_t chunk = vld1q_f32(static_cast<const float*>(p) + 4 * k);
            std::memcpy(reinterpret_cast<char*>(&v) + 16 * k, &chunk, 16);
        }
        return v;
#else
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
#endif
    }

    template <class V>
    [[gnu::always_inline]] static void store(void* p, V v)
    {
#if defined(TAMBERLY_LANES_NEON)
        // One vector store a register: a copy with memcpy lets GCC move 16 bytes through two
        // general registers.
        for (int k = 0; k < static_cast<int>(sizeof v / 16); ++k) {
            float32x4_t chunk;
            std::memcpy(&chunk, reinterpret_cast<const char*>(&v) + 16 * k, 16);
            vst1q_f32(static_cast<float*>(p) + 4 * k, chunk);
        }
#else
        std::memcpy(p, &v, sizeof v);
#endif
    }

    // 0, 1, ..., W - 1: each lane's frame within its vector.
    [[gnu::always_inline]] static constexpr UIntLanes laneOffsets()
    {
        return offsets(std::make_integer_sequence<int, W>{});
    }

    // The first `count` lanes (0 < count <= W) from or to memory, touching nothing past them; the
    // other lanes load as zero. On x86-64 one masked move per 256 bits; elsewhere through
    // `bounce`, W floats of scratch: the frames copied one by one, the vector moved whole.
    [[gnu::always_inline]] static Lanes loadFirst(const float* p, std::uint32_t count, [[maybe_unused]] float* bounce)
    {
#if defined(TAMBERLY_LANES_X86)
        if constexpr (W % 8 == 0) {
            Lanes v;
            for (int k = 0; k < W; k += 8) {
                const __m256 chunk = _mm256_maskload_ps(p + k, chunkMask(count, k));
                std::memcpy(reinterpret_cast<float*>(&v) + k, &chunk, sizeof chunk);
            }
            return v;
        }
#endif
        store(bounce, Lanes{});
        for (std::uint32_t k = 0; k < count; ++k) {
            bounce[k] = p[k];
        }
        return load(bounce);
    }

    [[gnu::always_inline]] static void storeFirst(float* p, Lanes v, std::uint32_t count, [[maybe_unused]] float* bounce)
    {
#if defined(TAMBERLY_LANES_X86)
        if constexpr (W % 8 == 0) {
            for (int k = 0; k < W; k += 8) {
                __m256 chunk;
                std::memcpy(&chunk, reinterpret_cast<const float*>(&v) + k, sizeof chunk);
                _mm256_maskstore_ps(p + k, chunkMask(count, k), chunk);
            }
            return;
        }
#endif
        store(bounce, v);
        for (std::uint32_t k = 0; k < count; ++k) {
            p[k] = bounce[k];
        }
    }

    // a * b + c rounded once, in every lane. The one primitive with an instruction of its own:
    // the portable form rounds each lane with the compiler's scalar builtin.
    [[gnu::always_inline]] static Lanes fusedMultiplyAdd(Lanes a, Lanes b, Lanes c)
    {
#if defined(TAMBERLY_LANES_X86) && defined(__AVX512F__)
        if constexpr (W % 16 == 0) {
            return inChunks<16>(a, b, c, [](FloatVector<16> x, FloatVector<16> y, FloatVector<16> z) {
                return (FloatVector<16>)_mm512_fmadd_ps((__m512)x, (__m512)y, (__m512)z);
            });
        }
#endif
#if defined(TAMBERLY_LANES_X86)
        if constexpr (W % 8 == 0) {
            return inChunks<8>(a, b, c, [](FloatVector<8> x, FloatVector<8> y, FloatVector<8> z) {
                return (FloatVector<8>)_mm256_fmadd_ps((__m256)x, (__m256)y, (__m256)z);
            });
        } else {
            return inChunks<4>(a, b, c, [](FloatVector<4> x, FloatVector<4> y, FloatVector<4> z) {
                return (FloatVector<4>)_mm_fmadd_ps((__m128)x, (__m128)y, (__m128)z);
            });
        }
#elif defined(TAMBERLY_LANES_NEON)
        return inChunks<4>(a, b, c,
                           [](FloatVector<4> x, FloatVector<4> y, FloatVector<4> z) {
                               return (FloatVector<4>)vfmaq_f32((float32x4_t)z, (float32x4_t)x, (float32x4_t)y);
                           });
#else
        Lanes r;
        for (int k = 0; k < W; ++k) {
            r[k] = __builtin_fmaf(a[k], b[k], c[k]);
        }
        return r;
#endif
    }

    [[gnu::always_inline]] static Lanes magnitude(Lanes x) { return (Lanes)((IntLanes)x & 0x7fffffff); }

    [[gnu::always_inline]] static Lanes finiteOrZero(Lanes x)
    {
        const IntLanes bits = (IntLanes)x;
        const IntLanes exponent = (IntLanes)(UIntLanes{} + 0x7f800000u);
        return (Lanes)(bits & ((bits & exponent) != exponent));
    }

    // Delays are below kLongestLaneRing samples wherever lanes are used, so 32-bit lanes hold them
    // exactly.
    [[gnu::always_inline]] static IntLanes wholeSamples(Lanes delay) { return __builtin_convertvector(delay, IntLanes); }
    [[gnu::always_inline]] static Lanes asFloat(IntLanes whole) { return __builtin_convertvector(whole, Lanes); }

    // Whether every lane of a comparison's result (all ones or all zeros per lane) is all ones,
    // and whether any is. The lanes are folded in halves down to the widest register the unit
    // has; on NEON that register's smallest or largest lane then says it in one instruction,
    // elsewhere its sign bits are gathered.
    [[gnu::always_inline]] static bool allLanes(IntLanes comparison)
    {
#if defined(TAMBERLY_LANES_NEON)
        return vminvq_u32((uint32x4_t)foldTo<4>(comparison, Fold::And)) != 0;
#else
        return signsOf(comparison, Fold::And) == kAllSigns;
#endif
    }
    [[gnu::always_inline]] static bool anyLane(IntLanes comparison)
    {
#if defined(TAMBERLY_LANES_NEON)
        return vmaxvq_u32((uint32x4_t)foldTo<4>(comparison, Fold::Or)) != 0;
#else
        return signsOf(comparison, Fold::Or) != 0;
#endif
    }

    // Transposes four rows in each block of four lanes: block b of row q holds four consecutive
    // cells of frame 4b + q; afterwards lane 4b + i of row p holds cell p of frame 4b + i.
    [[gnu::always_inline]] static void transposeBlocks(Lanes& r0, Lanes& r1, Lanes& r2, Lanes& r3)
    {
        const Lanes t0 = blockShuffle<InterleaveLow, W>(r0, r1);
        const Lanes t1 = blockShuffle<InterleaveLow, W>(r2, r3);
        const Lanes t2 = blockShuffle<InterleaveHigh, W>(r0, r1);
        const Lanes t3 = blockShuffle<InterleaveHigh, W>(r2, r3);
        r0 = blockShuffle<LowPairs, W>(t0, t1);
        r1 = blockShuffle<HighPairs, W>(t0, t1);
        r2 = blockShuffle<LowPairs, W>(t2, t3);
        r3 = blockShuffle<HighPairs, W>(t2, t3);
    }

private:
#if defined(TAMBERLY_LANES_X86)
    // All ones in the lanes of an 8-lane chunk at `first` that lie below `count`.
    [[gnu::always_inline]] static __m256i chunkMask(std::uint32_t count, int first)
    {
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count) - first), lanes);
    }
#endif

    template <int... K>
    [[gnu::always_inline]] static constexpr UIntLanes offsets(std::integer_sequence<int, K...>)
    {
        return UIntLanes{static_cast<std::uint32_t>(K)...};
    }

    template <int... K>
    [[gnu::always_inline]] static constexpr Lanes splat(float value, std::integer_sequence<int, K...>)
    {
        return Lanes{((void)K, value)...};
    }

    enum class Fold { And, Or };

#if !defined(TAMBERLY_LANES_NEON)
#if defined(TAMBERLY_LANES_X86)
    static constexpr int kSignLanes = W < 8 ? W : 8;
#else
    static constexpr int kSignLanes = W;
#endif
    static constexpr int kAllSigns = (1 << kSignLanes) - 1;

    // The sign bits of the lanes folded down to kSignLanes, one bit a lane.
    [[gnu::always_inline]] static int signsOf(IntLanes v, Fold fold)
    {
        using Folded = typename LaneTypes<kSignLanes>::Int;
        Folded folded;
        if constexpr (kSignLanes == W) {
            folded = v;
        } else {
            folded = foldTo<kSignLanes>(v, fold);
        }
#if defined(TAMBERLY_LANES_X86)
        if constexpr (kSignLanes == 8) {
            return _mm256_movemask_ps((__m256)folded);
        } else {
            return _mm_movemask_ps((__m128)folded);
        }
#else
        int signs = 0;
        for (int k = 0; k < W; ++k) {
            signs |= (folded[k] < 0 ? 1 : 0) << k;
        }
        return signs;
#endif
    }
#endif

    template <int C>
    [[gnu::always_inline]] static typename LaneTypes<C>::Int foldTo(IntLanes v, Fold fold)
    {
        if constexpr (C == W) {
            return v;
        }
        typename LaneTypes<C>::Int result;
        std::memcpy(&result, &v, sizeof result);
        for (int k = C; k < W; k += C) {
            typename LaneTypes<C>::Int part;
            std::memcpy(&part, reinterpret_cast<const std::int32_t*>(&v) + k, sizeof part);
            result = fold == Fold::And ? (result & part) : (result | part);
        }
        return result;
    }

    // Applies an instruction of C lanes to each C-lane chunk of the operands.
    template <int C, class Instruction>
    [[gnu::always_inline]] static Lanes inChunks(Lanes a, Lanes b, Lanes c, Instruction instruction)
    {
        using Chunk = FloatVector<C>;
        Lanes r;
        for (int k = 0; k < W; k += C) {
            Chunk x, y, z;
            std::memcpy(&x, reinterpret_cast<const float*>(&a) + k, sizeof x);
            std::memcpy(&y, reinterpret_cast<const float*>(&b) + k, sizeof y);
            std::memcpy(&z, reinterpret_cast<const float*>(&c) + k, sizeof z);
            const Chunk result = instruction(x, y, z);
            std::memcpy(reinterpret_cast<float*>(&r) + k, &result, sizeof result);
        }
        return r;
    }
};

// ---- Pairs ---------------------------------------------------------------------------------------
// Two floats, {left, right}, in the first two lanes of a four-lane vector: the filters' and the
// smoothers' pairs.

// A pair loaded into both halves of the vector, so the upper lanes compute the same values as the
// pair itself and raise no exception the pair would not. One 64-bit load that fills both halves:
// NEON's ld1r; elsewhere a 64-bit lane of doubles (clearing the upper half instead makes the
// compiler use a register-to-register vmovq, an encoding valgrind 3.19 cannot decode).
[[gnu::always_inline]] inline FloatVector<4> loadPair(const float* p)
{
#if defined(TAMBERLY_LANES_NEON)
    return (FloatVector<4>)vld1q_dup_f64(reinterpret_cast<const float64_t*>(__builtin_assume_aligned(p, 8)));
#else
    typedef double Doubles __attribute__((vector_size(16)));
    double bits;
    __builtin_memcpy(&bits, p, sizeof bits);
    return (FloatVector<4>)Doubles{bits, bits};
#endif
}

[[gnu::always_inline]] inline void storePair(float* p, FloatVector<4> v)
{
    typedef double Doubles __attribute__((vector_size(16)));
    const double bits = ((Doubles)v)[0];
    __builtin_memcpy(p, &bits, sizeof bits);
}

} // namespace
} // namespace tamberly
