#include "ModelGate.h"

#include <algorithm>
#include <cmath>

namespace tamberly::model {

namespace {

bool isSilentSample(float x)
{
    // A NaN is not silent: the comparison is false.
    return std::fabs(x) <= kSilenceLevel;
}

} // namespace

void Gate::setSampleRate(float rate)
{
    sampleRate = rate;
    updateThreshold();
}

void Gate::setTimeout(float seconds)
{
    timeoutSeconds = seconds;
    updateThreshold();
}

void Gate::reset()
{
    silentSamples = 0;
    isSilent = false;
}

void Gate::updateThreshold()
{
    if (timeoutSeconds > 0.0f && sampleRate > 0.0f) {
        // The product is rounded to single precision before it is rounded up: 48 kHz and 0.1 s
        // give 4800 frames, not 4801.
        const float product = sampleRate * timeoutSeconds;
        // From 2^63 frames on (no rate the plug-in serves comes near), the gate never closes.
        if (product < 0x1p63f) {
            thresholdSamples = static_cast<std::uint64_t>(std::ceil(product));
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

std::uint64_t Gate::countLeadingSilent(const float* channel0, const float* channel1, std::uint64_t m)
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

std::uint64_t Gate::countTrailingSilent(const float* channel0, const float* channel1, std::uint64_t m)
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

void Gate::processBlock(Engine& engine, const float* const inputs[2], float* const outputs[2], std::uint32_t n)
{
    std::uint64_t first = 0;
    std::uint64_t m = n;
    if (isSilent) {
        const std::uint64_t leading = countLeadingSilent(inputs[0], inputs[1], n);
        // The leading silence is copied frame by frame, both inputs read before either output is
        // written, so that a host that wires an output to the other channel's input still gets
        // each channel's own samples; an output that is its own input is not written.
        for (std::uint64_t i = 0; i < leading; ++i) {
            const float left = inputs[0][i];
            const float right = inputs[1][i];
            if (outputs[0] != inputs[0]) {
                outputs[0][i] = left;
            }
            if (outputs[1] != inputs[1]) {
                outputs[1][i] = right;
            }
        }
        if (leading == n) {
            return; // still closed; the engine is not called
        }
        silentSamples = 0;
        isSilent = false;
        first = leading;
        m = n - leading;
    }

    // The input's trailing silence is counted before the engine runs, so that it is the input's
    // even when the host processes in place.
    const std::uint64_t inputSilence = countTrailingSilent(inputs[0] + first, inputs[1] + first, m);
    engine.process(inputs[0] + first, inputs[1] + first, outputs[0] + first, outputs[1] + first,
                   static_cast<std::uint32_t>(m));
    const std::uint64_t outputSilence = countTrailingSilent(outputs[0] + first, outputs[1] + first, m);

    if (thresholdSamples == 0) {
        silentSamples = 0;
        return;
    }
    const std::uint64_t silence = std::min(inputSilence, outputSilence);
    if (silence == m) {
        silentSamples += m;
    } else {
        silentSamples = silence;
    }
    if (silentSamples >= thresholdSamples) {
        isSilent = true; // acts from the next block on
    }
}

} // namespace tamberly::model
