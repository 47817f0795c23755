#pragma once

// The chorus is defined to the bit, so every fused multiply-add must be a true single-rounding
// fma.
//
// The per-sample loop: on AArch64 every fma is one instruction. The x86-64 baseline has no FMA,
// so that loop is compiled twice, once for processors with FMA (one instruction per fma) and
// once for the baseline (std::fma, the C library's correctly rounded fmaf). The loader picks
// the clone for the running processor once, so both give identical bits.
//
// The grouped schedule needs fma on vector lanes: NEON always has it; on x86-64 it is compiled
// for AVX with FMA (between TAMBERLY_VECTOR_FMA_BEGIN and _END) and used only where the processor
// has both, everywhere else the per-sample loop runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TAMBERLY_NO_FMA_CLONES)
#define TAMBERLY_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define TAMBERLY_FMA_CLONES
#endif

#if defined(__x86_64__) && defined(__clang__)
#define TAMBERLY_HAVE_VECTOR_FMA 1
#define TAMBERLY_VECTOR_FMA_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx,fma\"))), apply_to = function)")
#define TAMBERLY_VECTOR_FMA_END _Pragma("clang attribute pop")
#elif defined(__x86_64__) && defined(__GNUC__)
#define TAMBERLY_HAVE_VECTOR_FMA 1
#define TAMBERLY_VECTOR_FMA_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx,fma\")")
#define TAMBERLY_VECTOR_FMA_END _Pragma("GCC pop_options")
#elif defined(__aarch64__)
#define TAMBERLY_HAVE_VECTOR_FMA 1
#define TAMBERLY_VECTOR_FMA_BEGIN
#define TAMBERLY_VECTOR_FMA_END
#else
#define TAMBERLY_HAVE_VECTOR_FMA 0
#endif
