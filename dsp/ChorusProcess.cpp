// The per-sample signal path. The grouping of every expression is part of the result: each
// std::fma is one fused multiply-add, everything else is rounded on its own (the build turns
// contraction off).
#include "ChorusEngine.h"
#include "FusedMultiplyAdd.h"

#include <cmath>
#include <cstring>

namespace tamberly {

namespace {

bool isFinite(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

// Inlined into each clone of process, so that its fused operations use that clone's instructions.
[[gnu::always_inline]] inline float catmullRomTap(const float* line, std::uint64_t n, std::uint64_t written,
                                                  float delay)
{
    const std::uint64_t whole = static_cast<std::uint64_t>(delay);
    const float t = static_cast<float>(whole) + (1.0f - delay);
    // y3 is whole - 1 samples behind the sample just written, y0 whole + 2; the mirror keeps
    // start + 3 inside the 2N cells.
    const std::uint64_t start = (2 * n - 2 + written - whole) & (n - 1);
    const float y0 = line[start];
    const float y1 = line[start + 1];
    const float y2 = line[start + 2];
    const float y3 = line[start + 3];

    const float c3 = std::fma(0.5f, y3 - y0, 1.5f * (y1 - y2));
    float c2 = std::fma(2.0f, y2, y0);
    c2 = std::fma(-2.5f, y1, c2);
    c2 = std::fma(-0.5f, y3, c2);
    float p = std::fma(t, c3, c2);
    p = t * p;
    p = std::fma(0.5f, y2 - y0, p);
    return std::fma(t, p, y1);
}

} // namespace

float ChorusEngine::readTap(const float* line, std::uint64_t written, float delay) const
{
    return catmullRomTap(line, bufferLength, written, delay);
}

TAMBERLY_FMA_CLONES
void ChorusEngine::process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                           std::uint32_t sampleCount)
{
    const std::uint64_t n = bufferLength;
    float* const lineLeft = delayBuffers[0].data();
    float* const lineRight = delayBuffers[1].data();
    const float samplesPerMs = sampleRate * 0.001f;

    for (std::uint32_t i = 0; i < sampleCount; ++i) {
        const float blend = inputModeSmoother.step();
        const float xL = inLeft[i];
        const float xR = inRight[i];
        const float feed = blend == 1.0f ? xL : std::fma(blend, xL - xR, xR);

        const float depth = depthSmoother.step();
        const float d = depth < 0.001f ? 0.0f : (depth < 4.0f ? depth : 4.0f);
        effectiveDepth = d;

        const std::uint64_t w = writeIndex;
        lineLeft[w] = xL;
        lineLeft[w + n] = xL;
        lineRight[w] = feed;
        lineRight[w + n] = feed;
        writeIndex = w + 1 == n ? 0 : w + 1;

        if (d == 0.0f) {
            // Dry bypass: the LFO and the filters hold until the depth returns.
            outLeft[i] = xL;
            outRight[i] = feed;
            continue;
        }

        const float gain = d < 0.25f ? (d * wetLevel) * 4.0f : wetLevel;

        const float phase = lfoPhase;
        const float q = phase < 0.75f ? phase + 0.25f : phase - 0.75f;
        const float tri = std::fma(-4.0f, std::fabs(q - 0.5f), 1.0f);

        const float delayLeftMs = std::fma(d, tri, 9.0f);
        const float delayRightMs = std::fma(-d, tri, 14.0f);
        const float wetL = catmullRomTap(lineLeft, n, w, delayLeftMs * samplesPerMs);
        const float wetR = catmullRomTap(lineRight, n, w, delayRightMs * samplesPerMs);

        // The increment is at most 10 Hz / 200 Hz, so the advanced phase stays below 2 and
        // removing its whole part is one conditional subtraction.
        const float advanced = phase + lfoIncrement;
        lfoPhase = advanced >= 1.0f ? advanced - 1.0f : advanced;

        const float hL = highPass[0].step(wetL);
        const float hR = highPass[1].step(wetR);
        outLeft[i] = std::fma(gain, wetL - hR, xL);
        outRight[i] = std::fma(gain, wetR - hL, feed);
    }

    recoverNonFiniteFilters();
}

// A NaN or infinity that reached a tap would stay in its filter's state and, through the cross
// subtraction, silence both outputs as NaN until the host re-activates. Clearing both filters at
// the end of the call limits the damage to the samples whose taps actually read the bad value.
void ChorusEngine::recoverNonFiniteFilters()
{
    if (isFinite(highPass[0].lastOutput) && isFinite(highPass[0].lastInput) &&
        isFinite(highPass[1].lastOutput) && isFinite(highPass[1].lastInput)) {
        return;
    }
    highPass[0].reset();
    highPass[1].reset();
}

} // namespace tamberly
