#pragma once

// The staged signal path's working memory (ChorusStages.h): what one run of frames hands from
// stage to stage. It lives in the engine, inside the instance the host allocated at
// instantiation, so a call needs almost no stack of its own (an audio thread's stack may be
// small, and ours adds to the host's). It carries nothing from one call to the next: every value
// a stage reads was written by an earlier stage of the same call, or is a finite value an earlier
// call left (lanes past a run's last frame), which a vector stage may compute with but never
// outputs.
#include <cstdint>

namespace tamberly {

// Frames in one run: long enough that each stage's loop pays for itself, short enough that the
// runs in flight stay in the first-level cache beside the lines.
constexpr std::uint32_t kRunFrames = 32;
// The widest lanes any compiled form uses (AVX-512: 16 floats).
constexpr std::uint32_t kWidestLanes = 16;
// Runs in flight: one is recorded and has its taps read, the one before has its filters stepped
// and is mixed (ChorusStages.h).
constexpr std::uint32_t kRunsInFlight = 2;

// One run, element k for frame k of the run.
struct RunRecord {
    float phase[kRunFrames];               // the LFO phase the frame's taps use
    float smoothed[2 * kRunFrames];        // gliding: {blend, depth} after the frame's steps
    float blend[kRunFrames];               // gliding: the input blend after the frame's step
    float depth[kRunFrames];               // gliding: the depth the frame uses (0: dry)
    std::int32_t wet[kRunFrames];          // gliding: all ones for a wet frame
    float gain[kRunFrames];                // gliding: the wet gain of the frame's depth
    float left[kRunFrames];                // the left input
    float feed[kRunFrames];                // the right feed
    float tapPairs[2 * kRunFrames];        // {left, right} tap of each frame
    float highPassed[2 * kRunFrames];      // {left, right} high-passed tap of each frame
    std::uint8_t vectorWet[kRunFrames / 4]; // gliding: each vector's frames all wet, all dry, or mixed
    std::uint64_t written = 0;             // the write position of the run's first frame
    std::uint32_t frames = 0;
};

struct StageScratch {
    RunRecord runs[kRunsInFlight] = {};
    // A vector of fewer frames than lanes, padded to whole lanes: the host's buffers end where the
    // call does, so such a vector is read and written through these.
    float inputs[2][kWidestLanes] = {};
    float outputs[2][kWidestLanes] = {};
};

} // namespace tamberly
