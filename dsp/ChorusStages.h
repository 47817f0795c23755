#pragma once

// The staged signal path: a call is worked through in chunks of W frames, and each chunk through
// six stages, each a short loop of its own. The steps that carry state from one frame to the next
// (the two smoothers, the LFO phase, the two high-pass filters) go one frame at a time on single
// floats; everything else goes across the chunk's W frames in vector lanes (LaneOps<W>). Each
// chunk's stages follow one another in the loop body, so a core's out-of-order window overlaps
// the filters' chain of one chunk with the wide work of the next.
//
// Every edge is handled inside the stages, frame by frame: a smoother landing (stage 1), the
// switch between dry and wet frames (stages 2, 3, 5 and 6), the phase wrap (stage 3), the ring's
// end (stages 2 and 4), a last chunk of fewer than W frames (every stage). The frames give the
// same bits as the per-sample loop (ChorusPerSample.h).
//
// The ring bounds a chunk: a chunk records all its frames before it reads any tap, so no frame of
// the chunk may overwrite a cell that a tap of an earlier frame of the same chunk still reads.
// ringClearance gives how many frames that leaves; a chunk is never longer.
#include "ChorusEngine.h"
#include "ChorusLanes.h"
#include "ChorusStep.h"
#include "ChorusUnits.h"

namespace tamberly {
namespace {

// Frames that one chunk may record before its taps read: the ring's length less the cells that
// the longest tap spans behind the frame just written. A tap of whole part j reads the cells j - 1
// to j + 2 behind its frame; the longest delay is 18 ms (4 ms more than the 14 ms right centre),
// which the delay arithmetic reaches exactly.
[[gnu::always_inline]] inline std::uint64_t ringClearance(const ChorusEngine& engine)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    const float longest = step.samples(step.delayMs(-step.depthCapMs, -step.one, step.rightCentreMs),
                                       FrameArithmetic<ScalarOps>::samplesPerMs(engine.sampleRate));
    return engine.bufferLength - ScalarOps::wholeSamples(longest) - 2;
}

// The running state of a call, in locals while the chunks go by, stored back at the end.
struct StagedState {
    float blend, blendTarget, blendCoefficient;
    float depth, depthTarget, depthCoefficient;
    float lfoPhase;
    float filterOutputs[2], filterInputs[2];
    float effectiveDepth;
    std::uint64_t writeIndex;

    explicit StagedState(const ChorusEngine& engine)
        : blend(engine.inputModeSmoother.current), blendTarget(engine.inputModeSmoother.target),
          blendCoefficient(engine.inputModeSmoother.coefficient), depth(engine.depthSmoother.current),
          depthTarget(engine.depthSmoother.target), depthCoefficient(engine.depthSmoother.coefficient),
          lfoPhase(engine.lfoPhase), filterOutputs{engine.highPass[0].lastOutput, engine.highPass[1].lastOutput},
          filterInputs{engine.highPass[0].lastInput, engine.highPass[1].lastInput},
          effectiveDepth(engine.effectiveDepth), writeIndex(engine.writeIndex)
    {
    }

    void storeInto(ChorusEngine& engine) const
    {
        engine.inputModeSmoother.current = blend;
        engine.depthSmoother.current = depth;
        engine.lfoPhase = lfoPhase;
        engine.highPass[0].lastOutput = filterOutputs[0];
        engine.highPass[1].lastOutput = filterOutputs[1];
        engine.highPass[0].lastInput = filterInputs[0];
        engine.highPass[1].lastInput = filterInputs[1];
        engine.effectiveDepth = effectiveDepth;
        engine.writeIndex = writeIndex;
    }

    // Both smoothers on their targets to the bit: every step then gives the target again.
    bool settled() const
    {
        return __builtin_memcmp(&blend, &blendTarget, sizeof blend) == 0 &&
               __builtin_memcmp(&depth, &depthTarget, sizeof depth) == 0;
    }
};

// What stays fixed over a call.
template <int W>
struct StagedConstants {
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    using UIntLanes = typename Ops::UIntLanes;

    FrameArithmetic<Ops> step;
    float* lines[2];
    std::uint64_t bufferLength;
    UIntLanes ringMask;
    UIntLanes laneOffsets; // 0, 1, ..., W - 1: each lane's frame within the chunk
    Lanes samplesPerMs;
    Lanes wetLevel;
    float lfoIncrement;
    float poles[2], inputWeights[2];

    explicit StagedConstants(const ChorusCall& call)
        : lines{call.lineLeft, call.lineRight}, bufferLength(call.engine.bufferLength),
          lfoIncrement(call.engine.lfoIncrement),
          poles{call.engine.highPass[0].a, call.engine.highPass[1].a},
          inputWeights{call.engine.highPass[0].b, call.engine.highPass[1].b}
    {
        const ChorusEngine& engine = call.engine;
        ringMask = UIntLanes{} + static_cast<std::uint32_t>(bufferLength - 1);
        for (int k = 0; k < W; ++k) {
            laneOffsets[k] = static_cast<std::uint32_t>(k);
        }
        samplesPerMs = Ops::broadcast(FrameArithmetic<ScalarOps>::samplesPerMs(engine.sampleRate));
        wetLevel = Ops::broadcast(engine.wetLevel);
    }
};

// One chunk's values from stage to stage, lane k for frame k of the chunk.
template <int W>
struct Chunk {
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    using IntLanes = typename Ops::IntLanes;

    Lanes blend, smoothedDepth;     // stage 1
    Lanes left, feed, depth, gain;  // stage 2
    IntLanes wet;                   // stage 2: all ones in a wet lane
    bool allWet, anyWet;            // stage 2
    Lanes phase;                    // stage 3
    Lanes taps[2];                  // stage 4
    Lanes highPassed[2];            // stage 5
};

// ---- Stage 1: the smoothers, frame by frame ----------------------------------------------------

// Lanes from `frames` on repeat the last frame's values, so that every lane holds a value the
// later stages can compute with.
template <int W>
[[gnu::always_inline]] inline void smootherStage(StagedState& state, Chunk<W>& chunk, std::uint32_t frames,
                                                 bool settled)
{
    using Ops = LaneOps<W>;
    if (settled) {
        chunk.blend = Ops::broadcast(state.blendTarget);
        chunk.smoothedDepth = Ops::broadcast(state.depthTarget);
        return;
    }
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    chunk.blend = typename Ops::Lanes{};
    chunk.smoothedDepth = typename Ops::Lanes{};
    const auto advance = [&step](float& current, float target, float coefficient) {
        if (current == target) {
            current = target;
            return;
        }
        const float next = step.glide(current, target, coefficient);
        current = step.landsOnTarget(current, next, target) ? target : next;
    };
    for (int k = 0; k < W; ++k) {
        if (static_cast<std::uint32_t>(k) < frames) {
            advance(state.blend, state.blendTarget, state.blendCoefficient);
            advance(state.depth, state.depthTarget, state.depthCoefficient);
        }
        chunk.blend[k] = state.blend;
        chunk.smoothedDepth[k] = state.depth;
    }
}

// ---- Stage 2: the feeds, the depth and its gain, and the record --------------------------------

template <int W>
[[gnu::always_inline]] inline typename LaneOps<W>::Lanes loadFrames(const float* p, std::uint32_t frames)
{
    using Ops = LaneOps<W>;
    if (frames == W) {
        return Ops::load(p);
    }
    float padded[W] = {};
    __builtin_memcpy(padded, p, frames * sizeof(float));
    return Ops::load(padded);
}

template <int W>
[[gnu::always_inline]] inline void storeFrames(float* p, typename LaneOps<W>::Lanes v, std::uint32_t frames)
{
    using Ops = LaneOps<W>;
    if (frames == W) {
        Ops::store(p, v);
        return;
    }
    float padded[W];
    Ops::store(padded, v);
    __builtin_memcpy(p, padded, frames * sizeof(float));
}

// The chunk's samples into one line at positions w ... w + frames - 1, each into both of its
// cells; a chunk that meets the ring's end is stored frame by frame.
template <int W>
[[gnu::always_inline]] inline void recordFrames(float* line, std::uint64_t bufferLength, std::uint64_t written,
                                                typename LaneOps<W>::Lanes samples, std::uint32_t frames)
{
    using Ops = LaneOps<W>;
    if (frames == W && written + W <= bufferLength) {
        Ops::store(line + written, samples);
        Ops::store(line + written + bufferLength, samples);
        return;
    }
    for (std::uint32_t k = 0; k < frames; ++k) {
        const std::uint64_t position = (written + k) & (bufferLength - 1);
        line[position] = samples[k];
        line[position + bufferLength] = samples[k];
    }
}

template <int W>
[[gnu::always_inline]] inline void inputStage(const StagedConstants<W>& constants, const StagedState& state,
                                              Chunk<W>& chunk, const float* inLeft, const float* inRight,
                                              std::uint32_t frames)
{
    using Ops = LaneOps<W>;
    const FrameArithmetic<Ops>& step = constants.step;
    chunk.left = loadFrames<W>(inLeft, frames);
    chunk.feed = step.rightFeed(chunk.left, loadFrames<W>(inRight, frames), chunk.blend);
    chunk.depth = step.effectiveDepth(chunk.smoothedDepth);
    chunk.wet = ~step.bypasses(chunk.smoothedDepth);
    chunk.gain = step.wetGain(chunk.depth, constants.wetLevel);
    // Lanes past the last frame repeat it (stage 1), so they agree with it on every test.
    chunk.allWet = Ops::allLanes(chunk.wet);
    chunk.anyWet = !Ops::allLanes(~chunk.wet);
    recordFrames<W>(constants.lines[0], constants.bufferLength, state.writeIndex, step.recorded(chunk.left), frames);
    recordFrames<W>(constants.lines[1], constants.bufferLength, state.writeIndex, step.recorded(chunk.feed), frames);
}

// ---- Stage 3: the LFO phase, frame by frame ----------------------------------------------------

// Only wet frames advance the phase; lanes past the last frame take the phase it leaves.
template <int W>
[[gnu::always_inline]] inline void phaseStage(const StagedConstants<W>& constants, StagedState& state,
                                              Chunk<W>& chunk, std::uint32_t frames)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    float phase = state.lfoPhase;
    chunk.phase = typename LaneOps<W>::Lanes{};
    if (chunk.allWet && frames == W) {
        for (int k = 0; k < W; ++k) {
            chunk.phase[k] = phase;
            phase = step.advancedPhase(phase, constants.lfoIncrement);
        }
    } else {
        for (int k = 0; k < W; ++k) {
            chunk.phase[k] = phase;
            if (static_cast<std::uint32_t>(k) < frames && chunk.wet[k] != 0) {
                phase = step.advancedPhase(phase, constants.lfoIncrement);
            }
        }
    }
    state.lfoPhase = phase;
}

// ---- Stage 4: delays and taps, across the chunk ------------------------------------------------

// Cell rows for one line: four consecutive cells at each lane's start, transposed so that row p
// holds cell p (y0 ... y3) of every frame.
template <int W>
[[gnu::always_inline]] inline typename LaneOps<W>::Lanes readTaps(const StagedConstants<W>& constants,
                                                                   const float* line,
                                                                   typename LaneOps<W>::Lanes delay,
                                                                   typename LaneOps<W>::UIntLanes base)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    using UIntLanes = typename Ops::UIntLanes;
    const FrameArithmetic<Ops>& step = constants.step;
    const typename Ops::IntLanes whole = Ops::wholeSamples(delay);
    const Lanes position = step.cubicPosition(delay, whole);
    const UIntLanes start = (base - (UIntLanes)whole) & constants.ringMask;
    const float* places[W];
    for (int k = 0; k < W; ++k) {
        places[k] = line + start[k];
    }
    Lanes y0 = gatherQuads<W>(places + 0, 4);
    Lanes y1 = gatherQuads<W>(places + 1, 4);
    Lanes y2 = gatherQuads<W>(places + 2, 4);
    Lanes y3 = gatherQuads<W>(places + 3, 4);
    Ops::transposeBlocks(y0, y1, y2, y3);
    return step.catmullRom(y0, y1, y2, y3, position);
}

template <int W>
[[gnu::always_inline]] inline void tapStage(const StagedConstants<W>& constants, const StagedState& state,
                                            Chunk<W>& chunk)
{
    using Ops = LaneOps<W>;
    const FrameArithmetic<Ops>& step = constants.step;
    const typename Ops::Lanes triangle = step.triangle(chunk.phase);
    const typename Ops::Lanes leftDelay =
        step.samples(step.delayMs(chunk.depth, triangle, step.leftCentreMs), constants.samplesPerMs);
    const typename Ops::Lanes rightDelay =
        step.samples(step.delayMs(-chunk.depth, triangle, step.rightCentreMs), constants.samplesPerMs);
    // Where each lane's taps count back from: 2N - 2 plus its write position. Only its value
    // modulo N counts, and 2^32 is a multiple of N, so 32-bit lanes may wrap.
    const typename Ops::UIntLanes base =
        constants.laneOffsets + static_cast<std::uint32_t>(2 * constants.bufferLength - 2 + state.writeIndex);
    chunk.taps[0] = readTaps<W>(constants, constants.lines[0], leftDelay, base);
    chunk.taps[1] = readTaps<W>(constants, constants.lines[1], rightDelay, base);
}

// ---- Stage 5: the two high-pass filters side by side, frame by frame ---------------------------

template <int W>
[[gnu::always_inline]] inline void filterStage(const StagedConstants<W>& constants, StagedState& state,
                                               Chunk<W>& chunk, std::uint32_t frames)
{
    using Step = FrameArithmetic<ScalarOps>;
    chunk.highPassed[0] = typename LaneOps<W>::Lanes{};
    chunk.highPassed[1] = typename LaneOps<W>::Lanes{};
    float outputs[2] = {state.filterOutputs[0], state.filterOutputs[1]};
    float inputs[2] = {state.filterInputs[0], state.filterInputs[1]};
    const auto filterFrame = [&](int k) {
        for (int side = 0; side < 2; ++side) {
            const float tap = chunk.taps[side][k];
            outputs[side] = Step::highPass(tap, inputs[side], outputs[side], constants.poles[side],
                                           constants.inputWeights[side]);
            inputs[side] = tap;
            chunk.highPassed[side][k] = outputs[side];
        }
    };
    if (chunk.allWet && frames == W) {
        for (int k = 0; k < W; ++k) {
            filterFrame(k);
        }
    } else {
        for (int k = 0; k < W; ++k) {
            if (static_cast<std::uint32_t>(k) < frames && chunk.wet[k] != 0) {
                filterFrame(k);
            } else {
                chunk.highPassed[0][k] = 0.0f;
                chunk.highPassed[1][k] = 0.0f;
            }
        }
    }
    state.filterOutputs[0] = outputs[0];
    state.filterOutputs[1] = outputs[1];
    state.filterInputs[0] = inputs[0];
    state.filterInputs[1] = inputs[1];
}

// ---- Stage 6: the mix, across the chunk --------------------------------------------------------

template <int W>
[[gnu::always_inline]] inline void mixStage(const StagedConstants<W>& constants, const Chunk<W>& chunk,
                                            float* outLeft, float* outRight, std::uint32_t frames)
{
    using Ops = LaneOps<W>;
    const FrameArithmetic<Ops>& step = constants.step;
    typename Ops::Lanes left = chunk.left;
    typename Ops::Lanes right = chunk.feed;
    if (chunk.anyWet) {
        const typename Ops::Lanes wetLeft = step.wetMix(chunk.left, chunk.gain, chunk.taps[0], chunk.highPassed[1]);
        const typename Ops::Lanes wetRight = step.wetMix(chunk.feed, chunk.gain, chunk.taps[1], chunk.highPassed[0]);
        left = chunk.wet ? wetLeft : left;
        right = chunk.wet ? wetRight : right;
    }
    storeFrames<W>(outLeft, left, frames);
    storeFrames<W>(outRight, right, frames);
}

// ---- A chunk, and a call -----------------------------------------------------------------------

template <int W>
[[gnu::always_inline]] inline void runChunk(const StagedConstants<W>& constants, StagedState& state,
                                            const ChorusCall& call, std::uint32_t first, std::uint32_t frames,
                                            bool settled)
{
    Chunk<W> chunk;
    smootherStage<W>(state, chunk, frames, settled);
    inputStage<W>(constants, state, chunk, call.inLeft + first, call.inRight + first, frames);
    phaseStage<W>(constants, state, chunk, frames);
    if (chunk.anyWet) {
        tapStage<W>(constants, state, chunk);
        filterStage<W>(constants, state, chunk, frames);
    }
    mixStage<W>(constants, chunk, call.outLeft + first, call.outRight + first, frames);
    state.effectiveDepth = chunk.depth[frames - 1];
    state.writeIndex = (state.writeIndex + frames) & (constants.bufferLength - 1);
}

template <int W>
inline void runStages(const ChorusCall& call)
{
    const StagedConstants<W> constants(call);
    StagedState state(call.engine);
    const std::uint32_t frames = call.frames;
    // A ring too short for a whole chunk clear of its taps takes shorter chunks (only rates
    // just above a power of two's worth of 18 ms, and never fewer than five frames).
    const std::uint64_t clearance = ringClearance(call.engine);
    const std::uint32_t chunkFrames = clearance < W ? static_cast<std::uint32_t>(clearance) : W;
    std::uint32_t first = 0;
    if (chunkFrames == W) {
        // Once settled, a call stays settled: the check moves out of the loop.
        for (; first + W <= frames && !state.settled(); first += W) {
            runChunk<W>(constants, state, call, first, W, false);
        }
        for (; first + W <= frames; first += W) {
            runChunk<W>(constants, state, call, first, W, true);
        }
    }
    while (first < frames) {
        const std::uint32_t rest = frames - first;
        const std::uint32_t now = rest < chunkFrames ? rest : chunkFrames;
        runChunk<W>(constants, state, call, first, now, state.settled());
        first += now;
    }
    state.storeInto(call.engine);
}

} // namespace
} // namespace tamberly
