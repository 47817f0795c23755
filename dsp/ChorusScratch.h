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
    // A vector of fewer frames than lanes, padded to whole lanes: the host's buffers end where the
    // call does, so such a vector is read and written through these.
    float inputs[2][kWidestLanes] = {};
    float outputs[2][kWidestLanes] = {};
};

} // namespace tamberly
