#pragma once

// The chorus is defined to the bit, so every fused multiply-add must be a true single-rounding
// fma.
//
// The per-sample loop: on AArch64 every fma is one instruction. The x86-64 baseline has no FMA,
// so that loop is compiled twice, once for processors with FMA (TAMBERLY_WITH_FMA: one
// instruction per fma) and once for the baseline (std::fma, the C library's correctly rounded
// fmaf); which one runs is decided once, when the library is loaded. Both give identical bits.
//
// The grouped schedule needs fma on vector lanes: NEON always has it; on x86-64 it is compiled
// for AVX with FMA (TAMBERLY_WITH_FMA) and used only where the processor has both. Everywhere
// else the per-sample loop runs.
#if defined(__x86_64__) && defined(__GNUC__)
#define TAMBERLY_HAVE_VECTOR_FMA 1
#define TAMBERLY_WITH_FMA __attribute__((target("avx,fma")))
#elif defined(__aarch64__)
#define TAMBERLY_HAVE_VECTOR_FMA 1
#define TAMBERLY_WITH_FMA
#else
#define TAMBERLY_HAVE_VECTOR_FMA 0
#define TAMBERLY_WITH_FMA
#endif

// The eight-frame groups (x86-64 with AVX-512 F and VL) instantiate the per-frame steps on 256-bit
// lanes in functions of no instruction set of their own, which are only ever inlined into
// AVX-512 code. GCC accepts that; clang rejects any such function that passes a 256-bit vector
// without AVX, so a clang build (the fuzzer's) leaves the eight-frame groups out, and the
// schedule reports that it cannot run.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TAMBERLY_HAVE_EIGHT_FRAMES 1
#else
#define TAMBERLY_HAVE_EIGHT_FRAMES 0
#endif
