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

void SilenceGate::processBlock(ChorusEngine& engine, const float* const inputs[2], float* const outputs[2],
                               std::uint32_t n)
{
    std::uint64_t first = 0;
    if (isSilent) {
        const std::uint64_t leading = countLeadingSilent(inputs[0], inputs[1], n);
        for (int c = 0; c < 2; ++c) {
            // In place the output already holds the input: nothing to write.
            if (outputs[c] != inputs[c]) {
                std::memcpy(outputs[c], inputs[c], leading * sizeof(float));
            }
        }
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
