#pragma once

// The staged signal path's working memory (ChorusStages.h). It lives in the engine, inside the
// instance the host allocated at instantiation, so that a call needs almost no stack of its own
// (an audio thread's stack may be small, and ours adds to the host's). It carries nothing from one
// call to the next.
#include <cstdint>

namespace tamberly {

// The widest lanes any compiled form uses (AVX-512: 16 floats).
constexpr std::uint32_t kWidestLanes = 16;

struct StageScratch {
    // One vector's dry feeds, from its front stage to its back stage an iteration later: held here
    // rather than in registers, which the stages between them need.
    float left[kWidestLanes] = {};
    float feed[kWidestLanes] = {};
    // While the smoothers glide: each frame's values from the ahead stage to the front and the
    // back, for two vectors (the one stepped ahead and the one between its front and its back).
    struct Glide {
        float phases[kWidestLanes];
        float blend[kWidestLanes];
        float depth[kWidestLanes];
        float gain[kWidestLanes];
        std::int32_t wet[kWidestLanes]; // all ones in a wet frame's lane
    };
    Glide glides[2] = {};
    // While the smoothers glide, each frame's {blend, depth} pair as the ahead stage steps it.
    float smoothed[2 * kWidestLanes] = {};
    // The back stage's high-passed pairs, {left, right} a frame, on their way to the mix (vectors
    // wider than one 128-bit register: four such pairs stay in registers).
    float highPassed[2 * kWidestLanes] = {};
    // A tap's start cells, when its frames read cells that are not consecutive.
    std::uint32_t starts[kWidestLanes] = {};
    // A vector of fewer frames than lanes, padded to whole lanes: the host's buffers end where the
    // call does, so such a vector is read and written through these.
    float inputs[2][kWidestLanes] = {};
    float outputs[2][kWidestLanes] = {};
};

} // namespace tamberly
