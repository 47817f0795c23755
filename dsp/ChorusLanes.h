#pragma once

// The lane types the per-frame arithmetic is written for: a single float (one channel of one
// frame), or FloatLanes, four floats side by side. Every operation here does to each lane exactly
// what it does to a single float, so a step written once over a lane type gives the same bits in
// both forms. Comparisons and selections use the language's own operators, which both types
// have: on FloatLanes a comparison gives one all-ones or all-zeros mask per lane.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "FusedMultiplyAdd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace tamberly {

using FloatLanes = float __attribute__((vector_size(16)));
using IntLanes = std::int32_t __attribute__((vector_size(16)));
using UIntLanes = std::uint32_t __attribute__((vector_size(16)));

// As many consecutive floats as the lane type holds (four unless another is named), at any
// alignment.
template <class Lanes = FloatLanes>
[[gnu::always_inline]] inline Lanes loadLanes(const float* p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class Lanes>
[[gnu::always_inline]] inline void storeLanes(float* p, Lanes v)
{
    std::memcpy(p, &v, sizeof v);
}

// Lanes A, B, C, D of the eight lanes x0 ... x3, y0 ... y3.
template <int A, int B, int C, int D>
[[gnu::always_inline]] inline FloatLanes pick(FloatLanes x, FloatLanes y)
{
#if defined(__clang__)
    return __builtin_shufflevector(x, y, A, B, C, D);
#else
    return __builtin_shuffle(x, y, IntLanes{A, B, C, D});
#endif
}

template <class Lanes>
constexpr Lanes broadcast(float value);

template <>
constexpr float broadcast<float>(float value)
{
    return value;
}

template <>
constexpr FloatLanes broadcast<FloatLanes>(float value)
{
    return FloatLanes{value, value, value, value};
}

// a * b + c rounded once.
[[gnu::always_inline]] inline float fusedMultiplyAdd(float a, float b, float c)
{
    return std::fma(a, b, c);
}

#if defined(__x86_64__)
// Compiled for AVX with FMA but not forced inline: the steps calling it carry no instruction set
// of their own, and once they are inlined into a grouped function (compiled for AVX with FMA too)
// this becomes its single instruction there.
TAMBERLY_WITH_FMA inline FloatLanes fusedMultiplyAdd(FloatLanes a, FloatLanes b, FloatLanes c)
{
    return (FloatLanes)_mm_fmadd_ps((__m128)a, (__m128)b, (__m128)c);
}
#elif defined(__aarch64__)
[[gnu::always_inline]] inline FloatLanes fusedMultiplyAdd(FloatLanes a, FloatLanes b, FloatLanes c)
{
    return (FloatLanes)vfmaq_f32((float32x4_t)c, (float32x4_t)a, (float32x4_t)b);
}
#else
[[gnu::always_inline]] inline FloatLanes fusedMultiplyAdd(FloatLanes a, FloatLanes b, FloatLanes c)
{
    return FloatLanes{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1]), std::fma(a[2], b[2], c[2]),
                      std::fma(a[3], b[3], c[3])};
}
#endif

[[gnu::always_inline]] inline float magnitude(float x)
{
    return std::fabs(x);
}

[[gnu::always_inline]] inline FloatLanes magnitude(FloatLanes x)
{
    return (FloatLanes)((IntLanes)x & 0x7fffffff);
}

// finiteOrZero gives the value itself when it is finite, +0.0 for a NaN or an infinity: a test of
// the exponent bits, with no branch and no floating-point comparison, so no exception even for a
// signalling NaN. It exists for lanes only: the per-sample step records its two samples side by
// side in one vector.
constexpr std::int32_t kExponentBits = 0x7f800000;

// The pattern in every lane. On x86-64 it is an operand in memory, defined out of line so that
// the compiler cannot see its value: it would otherwise build it from an immediate (three
// instructions and a register) in every function that tests a lane, which at one frame per call
// is each time it is used.
#if defined(__x86_64__)
extern const IntLanes kExponentLanes __attribute__((visibility("hidden")));
#else
inline constexpr IntLanes kExponentLanes = {kExponentBits, kExponentBits, kExponentBits, kExponentBits};
#endif

[[gnu::always_inline]] inline IntLanes exponentLanes()
{
    return kExponentLanes;
}

[[gnu::always_inline]] inline FloatLanes finiteOrZero(FloatLanes x)
{
    const IntLanes bits = (IntLanes)x;
    const IntLanes exponent = exponentLanes();
    return (FloatLanes)(bits & ((bits & exponent) != exponent));
}

// A delay's whole number of samples, truncated towards zero, and back as a float. Delays are
// positive and shorter than any ring that can exist (below 2^56 samples), so the signed
// conversion, a single instruction, gives the same number as an unsigned one; wherever lanes
// are used they are below 2^24, so both forms agree.
[[gnu::always_inline]] inline std::uint64_t wholeSamples(float delay)
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(delay));
}

[[gnu::always_inline]] inline IntLanes wholeSamples(FloatLanes delay)
{
    return __builtin_convertvector(delay, IntLanes);
}

#if TAMBERLY_HAVE_EIGHT_FRAMES
// Eight lanes in a 256-bit register, for the eight-frame groups of x86-64 processors with AVX-512
// F and VL. The same operations as on four lanes; everything but the fused multiply-add is plain
// vector arithmetic, which takes the instructions of the function it is inlined into.
//
// These inline forms are compiled only where they are inlined, into AVX-512 code, so the ABI of
// passing 256-bit vectors without AVX, which the compiler warns about, never comes into play.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
using WideFloatLanes = float __attribute__((vector_size(32)));
using WideIntLanes = std::int32_t __attribute__((vector_size(32)));
using WideUIntLanes = std::uint32_t __attribute__((vector_size(32)));

#define TAMBERLY_WITH_AVX512 __attribute__((target("avx512f,avx512vl,avx2,avx,fma")))

template <>
constexpr WideFloatLanes broadcast<WideFloatLanes>(float value)
{
    return WideFloatLanes{value, value, value, value, value, value, value, value};
}

// Not forced inline, for the reason the four-lane form gives.
TAMBERLY_WITH_AVX512 inline WideFloatLanes fusedMultiplyAdd(WideFloatLanes a, WideFloatLanes b, WideFloatLanes c)
{
    return (WideFloatLanes)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
}

[[gnu::always_inline]] inline WideFloatLanes magnitude(WideFloatLanes x)
{
    return (WideFloatLanes)((WideIntLanes)x & 0x7fffffff);
}

// In memory for the reason kExponentLanes is.
extern const WideIntLanes kWideExponentLanes __attribute__((visibility("hidden")));

[[gnu::always_inline]] inline WideFloatLanes finiteOrZero(WideFloatLanes x)
{
    const WideIntLanes bits = (WideIntLanes)x;
    return (WideFloatLanes)(bits & ((bits & kWideExponentLanes) != kWideExponentLanes));
}

[[gnu::always_inline]] inline WideIntLanes wholeSamples(WideFloatLanes delay)
{
    return __builtin_convertvector(delay, WideIntLanes);
}

[[gnu::always_inline]] inline WideFloatLanes asFloat(WideIntLanes whole)
{
    return __builtin_convertvector(whole, WideFloatLanes);
}
#pragma GCC diagnostic pop
#endif

// Whether any lane of a comparison's result (all ones or all zeros per lane) is all ones.
[[gnu::always_inline]] inline bool anyLane(IntLanes comparison)
{
#if defined(__x86_64__)
    return _mm_movemask_ps((__m128)comparison) != 0;
#elif defined(__aarch64__)
    return vmaxvq_u32((uint32x4_t)comparison) != 0;
#else
    return (comparison[0] | comparison[1] | comparison[2] | comparison[3]) != 0;
#endif
}

[[gnu::always_inline]] inline float asFloat(std::uint64_t whole)
{
    return static_cast<float>(static_cast<std::int64_t>(whole));
}

[[gnu::always_inline]] inline FloatLanes asFloat(IntLanes whole)
{
    return __builtin_convertvector(whole, FloatLanes);
}

} // namespace tamberly
