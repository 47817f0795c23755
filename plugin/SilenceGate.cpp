#include "SilenceGate.h"

#include "ChorusEngine.h"

#include <cmath>
#include <cstring>

// Scanning wider vectors where the processor has them; the bits are the same either way.
#if defined(__x86_64__) && defined(__GNUC__)
#define TAMBERLY_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAMBERLY_SCAN_CLONES
#endif

namespace tamberly {

namespace {

bool isSilentSample(float x)
{
    return std::fabs(x) <= silenceLevel;
}

} // namespace

void SilenceGate::setSampleRate(float rate)
{
    sampleRate = rate;
    updateThreshold();
}

void SilenceGate::setTimeout(float seconds)
{
    timeoutSeconds = seconds;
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

namespace {

// The scans run over whole blocks of silence while the gate is closed, so they test many samples
// per instruction. A run of samples is certainly silent when the bitwise OR of all their
// magnitudes' bit patterns is at most the level's pattern, since each pattern is at most the OR
// (for non-negative floats, including NaN and infinity, the order of the patterns as integers is
// the order of the values). That test can fail for samples that are all silent, so a failed
// test falls back to an exact one, eight samples and then one sample at a time.
using Bits8 = std::uint32_t __attribute__((vector_size(32)));
using Mask8 = std::int32_t __attribute__((vector_size(32)));

constexpr std::uint32_t kMagnitude = 0x7fffffffu;
constexpr std::int32_t kLevelBits = 0x38d1b717; // silenceLevel
static_assert(silenceLevel == 0x1.a36e2ep-14f, "kLevelBits holds the bits of silenceLevel");

[[gnu::always_inline]] inline void orInto(Bits8& any, const float* p)
{
    Bits8 v;
    std::memcpy(&v, p, sizeof v);
    any |= v;
}

// The OR of all 32-bit lanes.
[[gnu::always_inline]] inline std::uint32_t foldLanes(const Bits8& v)
{
    std::uint64_t pairs[4];
    std::memcpy(pairs, &v, sizeof pairs);
    const std::uint64_t folded = (pairs[0] | pairs[1]) | (pairs[2] | pairs[3]);
    return static_cast<std::uint32_t>(folded | (folded >> 32));
}

// Samples p[0] ... p[Samples - 1]: true when they are certainly all silent.
template <int Samples>
[[gnu::always_inline]] inline bool surelySilent(const float* p)
{
    Bits8 any{};
    for (int k = 0; k < Samples; k += 8) {
        orInto(any, p + k);
    }
    return static_cast<std::int32_t>(foldLanes(any) & kMagnitude) <= kLevelBits;
}

// p[0] ... p[7]: true when all are silent, exactly.
[[gnu::always_inline]] inline bool allSilent8(const float* p)
{
    Bits8 v;
    std::memcpy(&v, p, sizeof v);
    const Mask8 loud = (Mask8)(v & kMagnitude) > kLevelBits;
    return foldLanes((Bits8)loud) == 0;
}

// Silent samples from channel[0] upwards, at most limit.
TAMBERLY_SCAN_CLONES
std::uint64_t silentFromStart(const float* channel, std::uint64_t limit)
{
    // Audio ends the scan at its first sample: test that one before any vector.
    if (limit == 0 || !isSilentSample(channel[0])) {
        return 0;
    }
    std::uint64_t count = 0;
    while (count + 8 <= limit) {
        if (count + 128 <= limit && surelySilent<128>(channel + count)) {
            count += 128;
        } else if (count + 64 <= limit && surelySilent<64>(channel + count)) {
            count += 64;
        } else if (allSilent8(channel + count)) {
            count += 8;
        } else {
            break;
        }
    }
    while (count < limit && isSilentSample(channel[count])) {
        ++count;
    }
    return count;
}

// Silent samples from channel[m - 1] downwards, at most limit (limit <= m).
TAMBERLY_SCAN_CLONES
std::uint64_t silentFromEnd(const float* channel, std::uint64_t m, std::uint64_t limit)
{
    if (limit == 0 || !isSilentSample(channel[m - 1])) {
        return 0;
    }
    std::uint64_t count = 0;
    while (count + 8 <= limit) {
        if (count + 128 <= limit && surelySilent<128>(channel + m - count - 128)) {
            count += 128;
        } else if (count + 64 <= limit && surelySilent<64>(channel + m - count - 64)) {
            count += 64;
        } else if (allSilent8(channel + m - count - 8)) {
            count += 8;
        } else {
            break;
        }
    }
    while (count < limit && isSilentSample(channel[m - 1 - count])) {
        ++count;
    }
    return count;
}

// A channel copied unchanged, 32 samples per step where they fit.
TAMBERLY_SCAN_CLONES
void copyChannel(float* out, const float* in, std::uint64_t frames)
{
    std::uint64_t i = 0;
    for (; i + 32 <= frames; i += 32) {
        Bits8 a, b, c, d;
        std::memcpy(&a, in + i, sizeof a);
        std::memcpy(&b, in + i + 8, sizeof b);
        std::memcpy(&c, in + i + 16, sizeof c);
        std::memcpy(&d, in + i + 24, sizeof d);
        std::memcpy(out + i, &a, sizeof a);
        std::memcpy(out + i + 8, &b, sizeof b);
        std::memcpy(out + i + 16, &c, sizeof c);
        std::memcpy(out + i + 24, &d, sizeof d);
    }
    if (i < frames) {
        std::memcpy(out + i, in + i, (frames - i) * sizeof(float));
    }
}

} // namespace

std::uint64_t SilenceGate::countLeadingSilent(const float* channel0, const float* channel1, std::uint64_t m)
{
    // Channel 1 is only read as far as channel 0 is silent, and not at all when that is nowhere.
    const std::uint64_t limit = silentFromStart(channel0, m);
    return limit == 0 ? 0 : silentFromStart(channel1, limit);
}

std::uint64_t SilenceGate::countTrailingSilent(const float* channel0, const float* channel1, std::uint64_t m)
{
    const std::uint64_t limit = silentFromEnd(channel0, m, m);
    return limit == 0 ? 0 : silentFromEnd(channel1, m, limit);
}

// A closed gate's copy from input to output. In place the output already holds the input, so
// nothing is written. A host may also wire an output to the other channel's input; then a whole
// channel copied first would overwrite the other channel's input before it is read, so such a
// wiring is copied frame by frame, both inputs read before either output is written.
void SilenceGate::copyThrough(const float* const inputs[2], float* const outputs[2], std::uint64_t frames)
{
    const bool crossed = (outputs[0] == inputs[1] && outputs[0] != inputs[0]) ||
                         (outputs[1] == inputs[0] && outputs[1] != inputs[1]);
    if (crossed) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            const float left = inputs[0][i];
            const float right = inputs[1][i];
            if (outputs[0] != inputs[0]) {
                outputs[0][i] = left;
            }
            if (outputs[1] != inputs[1]) {
                outputs[1][i] = right;
            }
        }
        return;
    }
    for (int c = 0; c < 2; ++c) {
        if (outputs[c] != inputs[c]) {
            copyChannel(outputs[c], inputs[c], frames);
        }
    }
}

void SilenceGate::processBlock(ChorusEngine& engine, const float* const inputs[2], float* const outputs[2],
                               std::uint32_t n)
{
    std::uint64_t first = 0;
    if (isSilent) {
        const std::uint64_t leading = countLeadingSilent(inputs[0], inputs[1], n);
        copyThrough(inputs, outputs, leading);
        if (leading == n) {
            return;
        }
        silentSamples = 0;
        isSilent = false;
        first = leading;
    }
    const std::uint64_t m = n - first;

    // Counted before the engine runs, so in-place processing still sees the input.
    const std::uint64_t inputSilence = countTrailingSilent(inputs[0] + first, inputs[1] + first, m);
    engine.process(inputs[0] + first, inputs[1] + first, outputs[0] + first, outputs[1] + first,
                   static_cast<std::uint32_t>(m));
    const std::uint64_t outputSilence = countTrailingSilent(outputs[0] + first, outputs[1] + first, m);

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
