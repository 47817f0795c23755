/*
 * Builds test clips in memory by filling the left channel and copying it to the right; durations
 * are truncated to whole frames.
 */
#include "TestSignals.h"

#include <cstdint>

namespace tamberly::tools {

StereoClip makeClickTrain(double seconds, double periodSeconds, double sampleRate)
{
    StereoClip clip;
    clip.sampleRate = sampleRate;
    clip.left.assign(std::size_t(seconds * sampleRate), 0.0f);
    // Must come to at least one frame, or the loop below would never advance. At 48000 Hz, 0.02 s
    // gives 960, so clicks fall at 480, 1440, 2400.
    const std::size_t period = std::size_t(periodSeconds * sampleRate);
    for (std::size_t i = std::size_t(0.01 * sampleRate); i < clip.left.size(); i += period) {
        clip.left[i] = 0.5f;
    }
    clip.right = clip.left;
    return clip;
}

StereoClip makeWhiteNoise(double seconds, double sampleRate)
{
    StereoClip clip;
    clip.sampleRate = sampleRate;
    clip.left.resize(std::size_t(seconds * sampleRate));
    std::uint32_t state = 20240601u;
    for (float& sample : clip.left) {
        state = state * 1664525u + 1013904223u;
        sample = float(double(state >> 8) / double(1u << 24) * 0.5 - 0.25);
    }
    clip.right = clip.left;
    return clip;
}

} // namespace tamberly::tools
