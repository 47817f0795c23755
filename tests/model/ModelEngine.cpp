#include "ModelEngine.h"

#include <algorithm>
#include <cmath>

namespace tamberly::model {

// ---- High-pass ----------------------------------------------------------------------------------

void HighPass::setSampleRate(float rate)
{
    // -1256.6371 is -2 pi 200 in single precision; the quotient is rounded before the exponential.
    a = std::exp(-1256.6371f / rate);
    b = (a + 1.0f) * 0.5f;
}

void HighPass::reset()
{
    lastOutput = 0.0f;
    lastInput = 0.0f;
}

float HighPass::step(float x)
{
    // The feedback product rounded on its own, the input term fused into the sum.
    const float feedback = a * lastOutput;
    const float y = std::fma(b, x - lastInput, feedback);
    lastOutput = y;
    lastInput = x;
    return y;
}

// ---- Smoother -----------------------------------------------------------------------------------

void Smoother::setSampleRate(float rate)
{
    if (timeMs > 0.0f) {
        // -999.99994 is -1 / 0.001 in single precision; the product, then the quotient, rounded.
        const float samples = rate * timeMs;
        coefficient = std::exp(-999.99994f / samples);
    } else {
        coefficient = 0.0f;
    }
}

void Smoother::reset()
{
    current = target;
}

float Smoother::step()
{
    const float delta = current - target;
    const float next = std::fma(delta, coefficient, target);
    // Lands on the target once a step no longer moves the value, or when the distance before the
    // step is below 1e-7.
    if (next == current || std::fabs(delta) < 1e-7f) {
        current = target;
    } else {
        current = next;
    }
    return current;
}

// ---- Engine set-up ------------------------------------------------------------------------------

Engine::Engine()
{
    setSampleRate(48000.0f);
}

void Engine::setSampleRate(float rate)
{
    sampleRate = rate;
    // The longest tap is 18 ms (the right centre of 14 ms plus the 4 ms depth cap); the factor is
    // the single-precision product of 18 and 0.001, one unit in the last place above 0.018.
    const float ringFactor = 18.0f * 0.001f;
    const std::uint64_t needed = static_cast<std::uint64_t>(sampleRate * ringFactor) + 8;
    bufferLength = 1;
    while (bufferLength < needed) {
        bufferLength *= 2;
    }
    for (std::vector<float>& line : delayLines) {
        line.assign(2 * bufferLength, 0.0f);
    }
    highPass[0].setSampleRate(rate);
    highPass[1].setSampleRate(rate);
    setLfoFrequency(lfoFrequency);
    depthSmoother.setSampleRate(rate);
    inputModeSmoother.setSampleRate(rate);
    reset();
}

void Engine::reset()
{
    depthSmoother.reset();
    inputModeSmoother.reset();
    for (std::vector<float>& line : delayLines) {
        std::fill(line.begin(), line.end(), 0.0f);
    }
    lfoPhase = 0.0f;
    writeIndex = 0;
    highPass[0].reset();
    highPass[1].reset();
}

void Engine::setLfoFrequency(float hz)
{
    if (hz < 0.0f) {
        lfoFrequency = 0.0f;
    } else if (hz > 10.0f) {
        lfoFrequency = 10.0f;
    } else {
        lfoFrequency = hz;
    }
    lfoIncrement = lfoFrequency / sampleRate;
}

// ---- Controls -----------------------------------------------------------------------------------

void Engine::setSpeed(float value)
{
    float hz;
    if (value < 0.0f) {
        hz = 0.1f;
    } else if (value > 10.0f) {
        hz = 4.0f;
    } else {
        // 0.1 Hz times 40^(value / 10); 3.6888795 is ln 40. Each step rounded.
        const float tenth = value * 0.1f;
        const float exponent = tenth * 3.6888795f;
        hz = 0.1f * std::exp(exponent);
    }
    setLfoFrequency(hz);
}

void Engine::setDepth(float value)
{
    if (value < 0.0f) {
        depthSmoother.target = 0.0f;
    } else if (value > 10.0f) {
        depthSmoother.target = 3.0f;
    } else {
        depthSmoother.target = value * 0.3f; // ms
    }
}

void Engine::setInputMode(float value)
{
    inputModeSmoother.target = value > 0.5f ? 1.0f : 0.0f;
}

// ---- Signal path --------------------------------------------------------------------------------

namespace {

// A NaN or an infinity is recorded into a delay line as +0.0: a tap reading it would carry it
// into its filter for good. The frame's own output still carries it.
float recorded(float sample)
{
    return std::isfinite(sample) ? sample : 0.0f;
}

} // namespace

float lfoShape(float phase)
{
    const float ahead = phase < 0.75f ? phase + 0.25f : phase - 0.75f;
    return std::fma(-4.0f, std::fabs(ahead - 0.5f), 1.0f);
}

float Engine::readTap(const std::vector<float>& line, std::uint64_t w, float s) const
{
    const std::uint64_t n = bufferLength;
    const std::uint64_t j = static_cast<std::uint64_t>(s);
    // The position between y1 (0) and y2 (1): 1 - (s - j), as j + (1 - s).
    const float t = static_cast<float>(j) + (1.0f - s);
    const std::uint64_t start = (2 * n - 2 + w - j) % n;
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

void Engine::process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                     std::uint32_t sampleCount)
{
    const std::uint64_t n = bufferLength;
    for (std::uint32_t i = 0; i < sampleCount; ++i) {
        const std::uint64_t w = writeIndex;

        // Input blend and the right channel's feed.
        const float m = inputModeSmoother.step();
        const float xL = inLeft[i];
        const float xR = inRight[i];
        const float r = m == 1.0f ? xL : std::fma(m, xL - xR, xR);

        // Depth: below 0.001 ms the frame is dry; above 4 ms it is used as 4 ms.
        const float d = depthSmoother.step();
        effectiveDepth = d < 0.001f ? 0.0f : (d < 4.0f ? d : 4.0f);

        // Record both feeds, each into both of its cells, then advance the write position.
        const float recordedLeft = recorded(xL);
        const float recordedRight = recorded(r);
        delayLines[0][w] = recordedLeft;
        delayLines[0][w + n] = recordedLeft;
        delayLines[1][w] = recordedRight;
        delayLines[1][w + n] = recordedRight;
        writeIndex = w + 1 == n ? 0 : w + 1;

        // Dry bypass: the LFO and the filters hold.
        if (effectiveDepth == 0.0f) {
            outLeft[i] = xL;
            outRight[i] = r;
            continue;
        }

        const float depth = effectiveDepth;
        // Below 0.25 ms the wet gain fades in proportion to the depth.
        const float g = depth < 0.25f ? (depth * wetLevel) * 4.0f : wetLevel;

        // Delays: the left tap around 9 ms swept by +depth, the right around 14 ms by -depth.
        const float phase = lfoPhase;
        const float tri = lfoShape(phase);
        const float leftMs = std::fma(depth, tri, 9.0f);
        const float rightMs = std::fma(-depth, tri, 14.0f);
        const float samplesPerMs = sampleRate * 0.001f;
        const float sL = leftMs * samplesPerMs;
        const float sR = rightMs * samplesPerMs;

        // Both taps read after the record, so the current frame is already in the lines.
        const float wetL = readTap(delayLines[0], w, sL);
        const float wetR = readTap(delayLines[1], w, sR);

        const float advanced = phase + lfoIncrement;
        lfoPhase = advanced - std::floor(advanced);

        // Each output: its dry feed plus the gain times its own tap less the other side's
        // high-passed tap.
        const float hL = highPass[0].step(wetL);
        const float hR = highPass[1].step(wetR);
        outLeft[i] = std::fma(g, wetL - hR, xL);
        outRight[i] = std::fma(g, wetR - hL, r);
    }

    // Recovery: a tap that overflowed (huge finite input) leaves a filter state that is not
    // finite, which the cross subtraction would carry into both outputs until the next activate.
    // At the end of each call both filters are cleared when any of their four states is not finite.
    const bool stuck = !std::isfinite(highPass[0].lastOutput) || !std::isfinite(highPass[0].lastInput) ||
                       !std::isfinite(highPass[1].lastOutput) || !std::isfinite(highPass[1].lastInput);
    if (stuck) {
        highPass[0].reset();
        highPass[1].reset();
    }
}

} // namespace tamberly::model
