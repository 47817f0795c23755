#include "SilenceGate.h"

#include "ChorusEngine.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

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

std::uint64_t SilenceGate::countLeadingSilent(const float* channel0, const float* channel1, std::uint64_t m)
{
    std::uint64_t limit = m;
    for (const float* channel : {channel0, channel1}) {
        std::uint64_t count = 0;
        while (count < limit && isSilentSample(channel[count])) {
            ++count;
        }
        limit = count;
        if (limit == 0) {
            break;
        }
    }
    return limit;
}

std::uint64_t SilenceGate::countTrailingSilent(const float* channel0, const float* channel1, std::uint64_t m)
{
    std::uint64_t limit = m;
    for (const float* channel : {channel0, channel1}) {
        std::uint64_t count = 0;
        while (count < limit && isSilentSample(channel[m - 1 - count])) {
            ++count;
        }
        limit = count;
        if (limit == 0) {
            break;
        }
    }
    return limit;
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
            std::memcpy(outputs[c], inputs[c], frames * sizeof(float));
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
