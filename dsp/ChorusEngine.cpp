#include "ChorusEngine.h"
#include "ChorusStep.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace tamberly {

static_assert(ChorusEngine::kLongestDelaySeconds == 18.0f * 0.001f,
              "the ring factor is the float product of 18 ms and 0.001");

ChorusEngine::ChorusEngine()
{
    depthSmoother.target = 1.5f;
    inputModeSmoother.target = 0.0f;
    configure(48000.0f);
}

std::uint64_t ChorusEngine::ringLengthFor(float rate)
{
    const float product = rate * kLongestDelaySeconds;
    // Beyond 2^56 samples no buffer could exist anyway, and the conversion below must stay defined.
    if (!(product >= 0.0f) || !(product < 0x1p56f)) {
        return 0;
    }
    const std::uint64_t needed = static_cast<std::uint64_t>(product) + 8;
    std::uint64_t length = 1;
    while (length < needed) {
        length *= 2;
    }
    return length;
}

void ChorusEngine::configure(float rate)
{
    sampleRate = rate;
    bufferLength = ringLengthFor(rate);
    if (bufferLength == 0) {
        throw std::length_error("ring length");
    }
    for (auto& line : delayBuffers) {
        // resize only reallocates when growing past the capacity; a shorter ring keeps its storage.
        line.resize(2 * bufferLength);
    }
    highPass[0].setSampleRate(rate);
    highPass[1].setSampleRate(rate);
    setLfoFrequency(lfoFrequency);
    depthSmoother.setSampleRate(rate);
    inputModeSmoother.setSampleRate(rate);
    reset();
}

bool ChorusEngine::setSampleRate(float rate)
{
    if (!std::isfinite(rate) || !(rate >= kMinimumSampleRate)) {
        return false;
    }
    try {
        configure(rate);
        return true;
    } catch (...) {
        return false;
    }
}

void ChorusEngine::clearDelayLines()
{
    for (auto& line : delayBuffers) {
        std::fill(line.begin(), line.end(), 0.0f);
    }
}

void ChorusEngine::reset()
{
    depthSmoother.reset();
    inputModeSmoother.reset();
    clearDelayLines();
    lfoPhase = 0.0f;
    writeIndex = 0;
    highPass[0].reset();
    highPass[1].reset();
}

void ChorusEngine::setLfoFrequency(float hz)
{
    lfoFrequency = hz < 0.0f ? 0.0f : (hz > 10.0f ? 10.0f : hz);
    lfoIncrement = lfoFrequency / sampleRate;
}

// Speed: 0.1 Hz * 40^(value / 10), 0.1 Hz at 0 and 4 Hz at 10. 3.6888795 is ln 40.
void ChorusEngine::setSpeed(float value)
{
    float hz;
    if (value < 0.0f) {
        hz = 0.1f;
    } else if (value > 10.0f) {
        hz = 4.0f;
    } else {
        const float scaled = (value * 0.1f) * 3.6888795f;
        hz = 0.1f * std::exp(scaled);
    }
    setLfoFrequency(hz);
}

// Depth: 0 to 3 ms, linear. Only the target moves; process glides to it.
void ChorusEngine::setDepth(float value)
{
    float ms;
    if (value < 0.0f) {
        ms = 0.0f;
    } else if (value > 10.0f) {
        ms = 3.0f;
    } else {
        ms = value * 0.3f;
    }
    depthSmoother.target = ms;
}

// Input: above one half, the right channel is fed from the left input (a mono source widened).
void ChorusEngine::setInputMode(float value)
{
    inputModeSmoother.target = value > 0.5f ? 1.0f : 0.0f;
}

} // namespace tamberly
