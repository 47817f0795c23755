#pragma once

// The chorus is specified to the bit, so every fused multiply-add must be a true single-rounding
// fma. On AArch64 that is always one instruction. On x86-64 the baseline has no FMA, so the
// per-sample code is compiled twice: once for processors with FMA (one instruction per fma) and
// once for the baseline (std::fma, the C library's correctly rounded fmaf). The loader picks
// the clone for the running processor once, so both give identical bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TAMBERLY_NO_FMA_CLONES)
#define TAMBERLY_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define TAMBERLY_FMA_CLONES
#endif
