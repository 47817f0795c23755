#include "SilenceGate.h"

#include "ChorusEngine.h"
#include "SilenceSample.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

// How WideScans.inc tests eight lanes at once.
#define TAMBERLY_LANES_PORTABLE 0
#define TAMBERLY_LANES_SSE2 1
#define TAMBERLY_LANES_AVX2 2
#define TAMBERLY_LANES_NEON 3

namespace tamberly {

namespace {

using silence::isSilentSample;
using silence::kLevelBits;
using silence::kMagnitude;

// ---- Which compiled form runs ---------------------------------------------------------------
//
// On x86-64 the wide scans are compiled twice, for the baseline (SSE2) and for AVX2, and kScan,
// decided once when the library is loaded, picks one at every call. activeScan reports that same
// constant, so what it says is what runs.
#if defined(__x86_64__) && defined(__GNUC__)

namespace baseline {
#define TAMBERLY_SCAN_LANES TAMBERLY_LANES_SSE2
#include "WideScans.inc"
#undef TAMBERLY_SCAN_LANES
} // namespace baseline

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#define TAMBERLY_SCAN_LANES TAMBERLY_LANES_AVX2
#include "WideScans.inc"
#undef TAMBERLY_SCAN_LANES
} // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

GateScan chooseScan()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? GateScan::X86Avx2 : GateScan::X86Baseline;
}
const GateScan kScan = chooseScan();

std::uint64_t scanFromStart(const float* channel, std::uint64_t limit)
{
    return kScan == GateScan::X86Avx2 ? avx2::fromStart(channel, limit) : baseline::fromStart(channel, limit);
}
std::uint64_t scanFromEnd(const float* channel, std::uint64_t m, std::uint64_t limit)
{
    return kScan == GateScan::X86Avx2 ? avx2::fromEnd(channel, m, limit) : baseline::fromEnd(channel, m, limit);
}
std::uint64_t scanClosedBlock(const float* const inputs[2], float* const outputs[2], std::uint64_t n)
{
    return kScan == GateScan::X86Avx2 ? avx2::closedBlock(inputs, outputs, n)
                                      : baseline::closedBlock(inputs, outputs, n);
}

#else

namespace wide {
#if defined(__aarch64__)
#define TAMBERLY_SCAN_LANES TAMBERLY_LANES_NEON
constexpr GateScan kScan = GateScan::AArch64Neon;
#else
#define TAMBERLY_SCAN_LANES TAMBERLY_LANES_PORTABLE
constexpr GateScan kScan = GateScan::Portable;
#endif
#include "WideScans.inc"
#undef TAMBERLY_SCAN_LANES
} // namespace wide

using wide::kScan;

std::uint64_t scanFromStart(const float* channel, std::uint64_t limit)
{
    return wide::fromStart(channel, limit);
}
std::uint64_t scanFromEnd(const float* channel, std::uint64_t m, std::uint64_t limit)
{
    return wide::fromEnd(channel, m, limit);
}
std::uint64_t scanClosedBlock(const float* const inputs[2], float* const outputs[2], std::uint64_t n)
{
    return wide::closedBlock(inputs, outputs, n);
}

#endif

// Silent samples from channel[0] upwards, at most limit (>= 1), one at a time.
[[gnu::always_inline]] inline std::uint64_t shortFromStart(const float* channel, std::uint64_t limit)
{
    std::uint64_t count = 0;
    while (count < limit && isSilentSample(channel[count])) {
        ++count;
    }
    return count;
}

// Silent samples from channel[m - 1] downwards, at most limit (1 <= limit <= m), one at a time.
[[gnu::always_inline]] inline std::uint64_t shortFromEnd(const float* channel, std::uint64_t m, std::uint64_t limit)
{
    std::uint64_t count = 0;
    while (count < limit && isSilentSample(channel[m - 1 - count])) {
        ++count;
    }
    return count;
}

// A closed gate's copy of a few frames (fewer than kWideSpan), frame by frame: both inputs are
// read before either output is written, which is right for every wiring, an output on the other
// channel's input included. In place the output already holds the input and is not written.
// The stores go through volatile so that the compiler keeps them one sample at a time: for so
// few frames, vector code with its overlap tests costs more than it saves.
[[gnu::always_inline]] inline void copyFrames(const float* const inputs[2], float* const outputs[2],
                                              std::uint64_t frames)
{
    const bool writeLeft = outputs[0] != inputs[0];
    const bool writeRight = outputs[1] != inputs[1];
    for (std::uint64_t i = 0; i < frames; ++i) {
        const float left = inputs[0][i];
        const float right = inputs[1][i];
        if (writeLeft) {
            static_cast<volatile float*>(outputs[0])[i] = left;
        }
        if (writeRight) {
            static_cast<volatile float*>(outputs[1])[i] = right;
        }
    }
}

// ---- The counts as the gate uses them --------------------------------------------------------
//
// At one frame per call a block's fixed cost is what counts: the sample at which a count starts,
// which over audio ends it at once, and spans shorter than a vector are dealt with here; the wide
// forms are only called for longer spans.
constexpr std::uint64_t kWideSpan = 8;

[[gnu::always_inline]] inline std::uint64_t silentFromStart(const float* channel, std::uint64_t limit)
{
    if (!isSilentSample(channel[0])) {
        return 0;
    }
    return limit >= kWideSpan ? scanFromStart(channel, limit) : shortFromStart(channel, limit);
}

[[gnu::always_inline]] inline std::uint64_t silentFromEnd(const float* channel, std::uint64_t m, std::uint64_t limit)
{
    if (!isSilentSample(channel[m - 1])) {
        return 0;
    }
    return limit >= kWideSpan ? scanFromEnd(channel, m, limit) : shortFromEnd(channel, m, limit);
}

[[gnu::always_inline]] inline std::uint64_t trailingSilent(const float* channel0, const float* channel1,
                                                           std::uint64_t m)
{
    const std::uint64_t limit = silentFromEnd(channel0, m, m);
    return limit == 0 ? 0 : silentFromEnd(channel1, m, limit);
}

} // namespace

const char* nameOf(GateScan scan)
{
    switch (scan) {
    case GateScan::Portable: return "portable";
    case GateScan::X86Baseline: return "x86-64 baseline";
    case GateScan::X86Avx2: return "x86-64 AVX2";
    case GateScan::AArch64Neon: return "AArch64 NEON";
    }
    return "unknown";
}

GateScan SilenceGate::activeScan()
{
    return kScan;
}

void SilenceGate::setSampleRate(float rate)
{
    sampleRate = rate;
    updateThreshold();
}

void SilenceGate::reset()
{
    silentSamples = 0;
    isSilent = false;
}

void SilenceGate::updateThreshold()
{
    if (timeoutSeconds > 0.0f && sampleRate > 0.0f) {
        // The product is rounded to a float first: 48 kHz * 0.1 s is 4800 frames, not 4801.
        const float frames = sampleRate * timeoutSeconds;
        if (frames < 0x1p63f) {
            std::uint64_t whole = static_cast<std::uint64_t>(frames);
            if (static_cast<float>(whole) < frames) {
                ++whole;
            }
            thresholdSamples = whole;
        } else {
            thresholdSamples = ~std::uint64_t{0};
        }
    } else {
        thresholdSamples = 0;
    }
    if (thresholdSamples == 0) {
        reset();
    }
}

std::uint64_t SilenceGate::countLeadingSilent(const float* channel0, const float* channel1, std::uint64_t m)
{
    const std::uint64_t limit = silentFromStart(channel0, m);
    return limit == 0 ? 0 : silentFromStart(channel1, limit);
}

std::uint64_t SilenceGate::countTrailingSilent(const float* channel0, const float* channel1, std::uint64_t m)
{
    return trailingSilent(channel0, channel1, m);
}

// Inline in processClosedBlock, its only caller: a closed gate's block pays one call.
[[gnu::always_inline]] inline std::uint64_t SilenceGate::copyLeadingSilence(const float* const inputs[2],
                                                                            float* const outputs[2], std::uint32_t n)
{
    if (n >= kWideSpan) {
        return scanClosedBlock(inputs, outputs, n);
    }
    if (n == 0) {
        __builtin_unreachable(); // run passes no empty block
    }
    const std::uint64_t limit = shortFromStart(inputs[0], n);
    const std::uint64_t leading = limit == 0 ? 0 : shortFromStart(inputs[1], limit);
    copyFrames(inputs, outputs, leading);
    return leading;
}

void SilenceGate::processClosedBlock(ChorusEngine& engine, const float* const inputs[2], float* const outputs[2],
                                     std::uint32_t n)
{
    const std::uint64_t first = copyLeadingSilence(inputs, outputs, n);
    if (first == n) {
        return; // all silent: the engine stands still and the gate stays closed
    }
    silentSamples = 0;
    isSilent = false;
    processSpan(engine, inputs, outputs, first, n - first);
}

void SilenceGate::processQuietEndedSpan(ChorusEngine& engine, const float* const inputs[2], float* const outputs[2],
                                        std::uint64_t first, std::uint64_t m)
{
    // Counted before the engine runs, so in-place processing still sees the input.
    const std::uint64_t inputSilence = trailingSilent(inputs[0] + first, inputs[1] + first, m);
    engine.process(inputs[0] + first, inputs[1] + first, outputs[0] + first, outputs[1] + first,
                   static_cast<std::uint32_t>(m));
    if (inputSilence == 0) {
        // Audio up to the span's last frame: the count restarts at 0 whatever the output holds,
        // and 0 never reaches a threshold (which is 0 or at least 1), so the output is not scanned.
        silentSamples = 0;
        return;
    }
    const std::uint64_t outputSilence = trailingSilent(outputs[0] + first, outputs[1] + first, m);

    if (thresholdSamples == 0) {
        silentSamples = 0;
        return;
    }
    const std::uint64_t trailing = inputSilence < outputSilence ? inputSilence : outputSilence;
    silentSamples = trailing == m ? silentSamples + m : trailing;
    if (silentSamples >= thresholdSamples) {
        isSilent = true;
    }
}

} // namespace tamberly
