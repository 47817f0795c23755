#pragma once

// The staged signal path: a call is worked through in runs of up to kRunFrames frames, and each
// run through six stages. The steps that carry state from one frame to the next (the two
// smoothers, the LFO phase, the two high-pass filters) go one frame at a time on single floats;
// everything else goes across the run W frames at a time in vector lanes (LaneOps<W>). The stages
// hand their values on through small arrays of the run.
//
// The runs go through the stages as a pipeline (runStages): in one round, one run is recorded and
// its phase stepped, the run before has its taps read, the one before that its filters stepped,
// and the one before that is mixed, each W frames at a time in one loop. The filters' chain of
// multiply and fused multiply-add is the longest thing a frame waits for; interleaved like this,
// a core's out-of-order window works on the other runs' wide stages while it waits.
//
// Every edge is handled inside the stages, frame by frame: a smoother landing (stage 1), the
// switch between dry and wet frames (stages 2, 3, 5 and 6), the phase wrap (stage 3), the ring's
// end (stages 2 and 4), a last vector of fewer than W frames (every stage). The frames give the
// same bits as the per-sample loop (ChorusPerSample.h).
//
// The ring bounds a run: a round records one run before the taps of the run before it are read,
// so no frame of the two may overwrite a cell that a tap of an earlier frame of the two still
// reads. ringClearance gives how many frames that leaves; two runs are never longer.
#include "ChorusEngine.h"
#include "ChorusLanes.h"
#include "ChorusPerSample.h"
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

// Frames in one run: long enough that each stage's loop pays for itself, short enough that the
// run's arrays stay in the first-level cache beside the lines.
constexpr std::uint32_t kRunFrames = 32;

// The running state of a call, in locals while the runs go by, stored back at the end.
struct StagedState {
    SmoothedValue blend, depth; // copies of the engine's, stepped as the per-sample loop steps them
    float lfoPhase;
    float filterOutputs[2], filterInputs[2];
    float effectiveDepth;
    std::uint64_t writeIndex;

    explicit StagedState(const ChorusEngine& engine)
        : blend(engine.inputModeSmoother), depth(engine.depthSmoother), lfoPhase(engine.lfoPhase), filterOutputs{engine.highPass[0].lastOutput, engine.highPass[1].lastOutput},
          filterInputs{engine.highPass[0].lastInput, engine.highPass[1].lastInput},
          effectiveDepth(engine.effectiveDepth), writeIndex(engine.writeIndex)
    {
    }

    void storeInto(ChorusEngine& engine) const
    {
        engine.inputModeSmoother.current = blend.current;
        engine.depthSmoother.current = depth.current;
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
        return __builtin_memcmp(&blend.current, &blend.target, sizeof(float)) == 0 &&
               __builtin_memcmp(&depth.current, &depth.target, sizeof(float)) == 0;
    }
};

// The per-frame arithmetic's constants in lanes, laid out by the compiler, so that a call does not
// broadcast each of them again: each is an operand in memory. Constant-initialised: a unit's
// code must not run when the library is loaded, since the processor may lack its instructions.
template <int W>
constexpr FrameArithmetic<LaneOps<W>> kLaneArithmetic{};

// What stays fixed over a call.
template <int W>
struct StagedConstants {
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    using UIntLanes = typename Ops::UIntLanes;

    const FrameArithmetic<Ops>& step = kLaneArithmetic<W>;
    float* lines[2];
    std::uint64_t bufferLength;
    UIntLanes ringMask;
    UIntLanes laneOffsets; // 0, 1, ..., W - 1: each lane's frame within its vector
    Lanes samplesPerMs;
    Lanes wetLevel;
    Lanes blendTarget, depthTarget; // what settled smoothers give every frame
    // What settled smoothers make of every frame: the depth, its gain and whether it is wet.
    Lanes settledDepth, settledGain;
    typename Ops::IntLanes settledWet;
    float settledEffectiveDepth;
    bool settledAllWet, settledAnyWet;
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
        blendTarget = Ops::broadcast(engine.inputModeSmoother.target);
        depthTarget = Ops::broadcast(engine.depthSmoother.target);
        settledDepth = step.effectiveDepth(depthTarget);
        settledGain = step.wetGain(settledDepth, wetLevel);
        settledWet = ~step.bypasses(depthTarget);
        settledEffectiveDepth = kFrameArithmetic.effectiveDepth(engine.depthSmoother.target);
        settledAllWet = Ops::allLanes(settledWet);
        settledAnyWet = Ops::anyLane(settledWet);
    }
};

// One run's values from stage to stage, element k for frame k of the run, with its vectors' flags.
// Elements past the run's last frame, up to the end of its last vector, repeat that frame's
// values (or hold values any stage can compute with), so a vector stage never meets a value the
// per-sample loop would not.
template <int W>
struct RunArrays {
    static_assert(kRunFrames % W == 0, "a run is whole vectors");
    static constexpr std::uint32_t kVectors = kRunFrames / W;
    alignas(64) float blend[kRunFrames];         // stage 1, while gliding
    alignas(64) float smoothedDepth[kRunFrames]; // stage 1, while gliding
    alignas(64) float left[kRunFrames];          // stage 2
    alignas(64) float feed[kRunFrames];
    alignas(64) float depth[kRunFrames];
    alignas(64) float gain[kRunFrames];
    alignas(64) std::int32_t wet[kRunFrames];    // all ones for a wet frame
    alignas(64) float phase[kRunFrames];         // stage 3
    alignas(64) float taps[2][kRunFrames];       // stage 4
    alignas(64) float tapPairs[2 * kRunFrames];  // stage 4: {left, right} of each frame, for the filters
    alignas(64) float highPassed[2 * kRunFrames]; // stage 5: {left, right} of each frame
    bool allWet[kVectors], anyWet[kVectors];     // stage 2, per vector
    bool settled;                                // stage 1: the smoothers' targets stand for every frame
    std::uint32_t frames;
    std::uint32_t vectors;
    std::uint64_t written; // the write position of the run's first frame

    // Frames in vector v.
    std::uint32_t framesIn(std::uint32_t v) const
    {
        const std::uint32_t rest = frames - v * W;
        return rest < W ? rest : W;
    }
};

// ---- Stage 1: the smoothers, frame by frame ----------------------------------------------------

template <int W>
[[gnu::always_inline]] inline void smootherStage(StagedState& state, RunArrays<W>& run)
{
    const std::uint32_t padded = run.vectors * W;
    for (std::uint32_t k = 0; k < padded; ++k) {
        if (k < run.frames) {
            stepSmoother(state.blend);
            stepSmoother(state.depth);
        }
        run.blend[k] = state.blend.current;
        run.smoothedDepth[k] = state.depth.current;
    }
}

// ---- Stage 2: the feeds, the depth and its gain, and the record --------------------------------

template <int W>
[[gnu::always_inline]] inline typename LaneOps<W>::Lanes loadFrames(const float* p, std::uint32_t frames)
{
    using Ops = LaneOps<W>;
    return frames == W ? Ops::load(p) : Ops::loadFirst(p, frames);
}

template <int W>
[[gnu::always_inline]] inline void storeFrames(float* p, typename LaneOps<W>::Lanes v, std::uint32_t frames)
{
    using Ops = LaneOps<W>;
    if (frames == W) {
        Ops::store(p, v);
    } else {
        Ops::storeFirst(p, v, frames);
    }
}

// One vector of samples into a line at positions w ... w + frames - 1, each into both of its
// cells; a vector that meets the ring's end, or holds fewer frames, is stored frame by frame.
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

// kSteady: a run of settled, wet smoothers in a round of whole runs, where the stages need test
// nothing per vector and each round's body is one straight line of code.
template <int W, bool kSteady = false>
[[gnu::always_inline]] inline void inputStage(const StagedConstants<W>& constants, RunArrays<W>& run, std::uint32_t v, std::uint32_t frames,
                                              const float* inLeft, const float* inRight)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    using IntLanes = typename Ops::IntLanes;
    const FrameArithmetic<Ops>& step = constants.step;
    const std::uint32_t first = v * W;
    const Lanes left = loadFrames<W>(inLeft + first, frames);
    const Lanes right = loadFrames<W>(inRight + first, frames);
    Lanes feed;
    if (kSteady || run.settled) {
        // The depth, its gain and the wet lanes are the call's constants.
        feed = step.rightFeed(left, right, constants.blendTarget);
        run.allWet[v] = constants.settledAllWet;
        run.anyWet[v] = constants.settledAnyWet;
    } else {
        const Lanes smoothedDepth = Ops::load(run.smoothedDepth + first);
        feed = step.rightFeed(left, right, Ops::load(run.blend + first));
        const Lanes depth = step.effectiveDepth(smoothedDepth);
        const IntLanes wet = ~step.bypasses(smoothedDepth);
        Ops::store(run.depth + first, depth);
        Ops::store(run.gain + first, step.wetGain(depth, constants.wetLevel));
        Ops::store(run.wet + first, wet);
        // Lanes past the last frame repeat it, so they agree with it on both tests.
        run.allWet[v] = Ops::allLanes(wet);
        run.anyWet[v] = Ops::anyLane(wet);
    }
    Ops::store(run.left + first, left);
    Ops::store(run.feed + first, feed);
    const std::uint64_t written = (run.written + first) & (constants.bufferLength - 1);
    recordFrames<W>(constants.lines[0], constants.bufferLength, written, step.recorded(left), frames);
    recordFrames<W>(constants.lines[1], constants.bufferLength, written, step.recorded(feed), frames);
}

// ---- Stage 3: the LFO phase, frame by frame ----------------------------------------------------

// Only wet frames advance the phase; elements past the last frame take the phase it leaves.
template <int W, bool kSteady = false>
[[gnu::always_inline]] inline void phaseStage(const StagedConstants<W>& constants, float& phase, RunArrays<W>& run,
                                              std::uint32_t v, std::uint32_t frames)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    float* phases = run.phase + v * W;
    if (kSteady || (frames == W && run.allWet[v])) {
        // The usual vector: every frame wet, and no cycle completed in it, which the last sum
        // tells (the phase only grows until it wraps). Otherwise the frames again, with the wrap;
        // in a steady round the whole run's, once the round is over (redoPhases).
        float sum = phase;
        for (int k = 0; k < W; ++k) {
            phases[k] = sum;
            sum = sum + constants.lfoIncrement;
        }
        if (kSteady || __builtin_expect(!step.completesCycle(sum), 1)) {
            phase = sum;
            return;
        }
        for (int k = 0; k < W; ++k) {
            phases[k] = phase;
            phase = step.advancedPhase(phase, constants.lfoIncrement);
        }
        return;
    }
    // A vector's last frames (a short call, the call's end), or frames dry and wet. A settled run
    // keeps no wet flags: its frames are all wet or all dry.
    const std::int32_t* wet = run.wet + v * W;
    for (std::uint32_t k = 0; k < frames; ++k) {
        phases[k] = phase;
        if (run.allWet[v] || (run.anyWet[v] && wet[k] != 0)) {
            phase = step.advancedPhase(phase, constants.lfoIncrement);
        }
    }
    for (std::uint32_t k = frames; k < W; ++k) {
        phases[k] = phase;
    }
}

// ---- Stage 4: delays and taps, across the run --------------------------------------------------

// One line's taps for the frames of a vector: four consecutive cells at each lane's start,
// transposed so that row p holds cell p (y0 ... y3) of every frame, then the cubic.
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
    // The start indices go through memory, one load each, rather than being extracted lane by
    // lane from the vector (two instructions each on x86-64, on the ports the transposes need):
    // 0.83x to 0.76x of the four-frame groups' time at 256 frames on a Zen 3. The empty asm keeps
    // the compiler from turning the loads back into extractions.
    alignas(64) std::uint32_t starts[W];
    Ops::store(starts, start);
    asm("" : : "m"(starts));
    Lanes y0 = gatherQuads<W>(line, starts + 0);
    Lanes y1 = gatherQuads<W>(line, starts + 1);
    Lanes y2 = gatherQuads<W>(line, starts + 2);
    Lanes y3 = gatherQuads<W>(line, starts + 3);
    Ops::transposeBlocks(y0, y1, y2, y3);
    return step.catmullRom(y0, y1, y2, y3, position);
}

template <int W, bool kSteady = false>
[[gnu::always_inline]] inline void tapStage(const StagedConstants<W>& constants, RunArrays<W>& run,
                                            std::uint32_t v)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    const FrameArithmetic<Ops>& step = constants.step;
    const std::uint32_t first = v * W;
    // Where each lane's taps count back from: 2N - 2 plus its write position. Only its value
    // modulo N counts, and 2^32 is a multiple of N, so 32-bit lanes may wrap.
    const typename Ops::UIntLanes base =
        constants.laneOffsets + static_cast<std::uint32_t>(2 * constants.bufferLength - 2 + run.written + first);
    const Lanes depth = kSteady || run.settled ? constants.settledDepth : Ops::load(run.depth + first);
    const Lanes triangle = step.triangle(Ops::load(run.phase + first));
    const Lanes leftDelay = step.samples(step.delayMs(depth, triangle, step.leftCentreMs), constants.samplesPerMs);
    const Lanes rightDelay = step.samples(step.delayMs(-depth, triangle, step.rightCentreMs), constants.samplesPerMs);
    const Lanes left = readTaps<W>(constants, constants.lines[0], leftDelay, base);
    const Lanes right = readTaps<W>(constants, constants.lines[1], rightDelay, base);
    Ops::store(run.taps[0] + first, left);
    Ops::store(run.taps[1] + first, right);
    Ops::store(run.tapPairs + 2 * first, blockShuffle<FirstPairs, W>(left, right));
    Ops::store(run.tapPairs + 2 * first + W, blockShuffle<LastPairs, W>(left, right));
}

// ---- Stage 5: the two high-pass filters side by side, frame by frame ---------------------------

// Both filters in the first two lanes of one vector, {left, right}: one multiply and one fused
// multiply-add a frame on the carried chain, and a frame's pair of taps in and of outputs out as
// one load and one store each.
struct FilterState {
    LaneOps<4>::Lanes outputs; // {left, right, left, right}
    LaneOps<4>::Lanes inputs;
    LaneOps<4>::Lanes poles;
    LaneOps<4>::Lanes inputWeights;
};

// A pair moves as one 64-bit lane of doubles: one load or store instruction. Loaded, it fills
// both halves of the vector, so the upper lanes compute the same values as the pair itself and
// raise no exception the pair would not; clearing them instead makes the compiler use a
// register-to-register vmovq, an encoding valgrind 3.19 cannot decode.
[[gnu::always_inline]] inline LaneOps<4>::Lanes loadPair(const float* p)
{
    typedef double Doubles __attribute__((vector_size(16)));
    double bits;
    __builtin_memcpy(&bits, p, sizeof bits);
    return (LaneOps<4>::Lanes)Doubles{bits, bits};
}

[[gnu::always_inline]] inline void storePair(float* p, LaneOps<4>::Lanes v)
{
    typedef double Doubles __attribute__((vector_size(16)));
    const double bits = ((Doubles)v)[0];
    __builtin_memcpy(p, &bits, sizeof bits);
}

template <int W, bool kSteady = false>
[[gnu::always_inline]] inline void filterStage(FilterState& filters, RunArrays<W>& run, std::uint32_t v,
                                               std::uint32_t frames)
{
    using Step = FrameArithmetic<LaneOps<4>>;
    const std::uint32_t first = v * W;
    const std::int32_t* wet = run.wet + first;
    const auto filterFrame = [&](int k) {
        const LaneOps<4>::Lanes taps = loadPair(run.tapPairs + 2 * (first + k));
        filters.outputs = Step::highPass(taps, filters.inputs, filters.outputs, filters.poles, filters.inputWeights);
        filters.inputs = taps;
        storePair(run.highPassed + 2 * (first + k), filters.outputs);
    };
    if (kSteady || (frames == W && run.allWet[v])) {
        // The usual vector: every frame wet.
        for (int k = 0; k < W; ++k) {
            filterFrame(k);
        }
        return;
    }
    // A dry frame holds both filters; what it and the lanes past the last frame leave in
    // highPassed is never output, but the mix computes with it, so it is a plain zero.
    for (std::uint32_t k = 0; k < frames; ++k) {
        if (run.allWet[v] || wet[k] != 0) {
            filterFrame(static_cast<int>(k));
        } else {
            run.highPassed[2 * (first + k)] = 0.0f;
            run.highPassed[2 * (first + k) + 1] = 0.0f;
        }
    }
    for (std::uint32_t k = frames; k < W; ++k) {
        run.highPassed[2 * (first + k)] = 0.0f;
        run.highPassed[2 * (first + k) + 1] = 0.0f;
    }
}

// ---- Stage 6: the mix, across the run ----------------------------------------------------------

template <int W, bool kSteady = false>
[[gnu::always_inline]] inline void mixStage(const StagedConstants<W>& constants, const RunArrays<W>& run,
                                            std::uint32_t v, std::uint32_t frames, float* outLeft, float* outRight)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    const FrameArithmetic<Ops>& step = constants.step;
    const std::uint32_t first = v * W;
    Lanes left = Ops::load(run.left + first);
    Lanes right = Ops::load(run.feed + first);
    if (kSteady || run.anyWet[v]) {
        const Lanes gain = kSteady || run.settled ? constants.settledGain : Ops::load(run.gain + first);
        // Each side takes the other side's high-passed tap: the odd lanes of the pairs for the left.
        const Lanes pairs0 = Ops::load(run.highPassed + 2 * first);
        const Lanes pairs1 = Ops::load(run.highPassed + 2 * first + W);
        const Lanes wetLeft =
            step.wetMix(left, gain, Ops::load(run.taps[0] + first), blockShuffle<OddLanes, W>(pairs0, pairs1));
        const Lanes wetRight =
            step.wetMix(right, gain, Ops::load(run.taps[1] + first), blockShuffle<EvenLanes, W>(pairs0, pairs1));
        if (kSteady || run.allWet[v]) {
            left = wetLeft;
            right = wetRight;
        } else {
            const typename Ops::IntLanes wet = Ops::template load<typename Ops::IntLanes>(run.wet + first);
            left = wet ? wetLeft : left;
            right = wet ? wetRight : right;
        }
    }
    storeFrames<W>(outLeft + first, left, frames);
    storeFrames<W>(outRight + first, right, frames);
}

// ---- A call ------------------------------------------------------------------------------------

// What the filters and the phase carry from frame to frame, in locals while a call goes by.
struct CarriedState {
    float phase;
    FilterState filters;

    template <int W>
    CarriedState(const StagedState& state, const StagedConstants<W>& constants)
        : phase(state.lfoPhase), filters{loadPair(state.filterOutputs), loadPair(state.filterInputs),
                                         loadPair(constants.poles), loadPair(constants.inputWeights)}
    {
    }

    void storeInto(StagedState& state) const
    {
        state.lfoPhase = phase;
        state.filterOutputs[0] = filters.outputs[0];
        state.filterOutputs[1] = filters.outputs[1];
        state.filterInputs[0] = filters.inputs[0];
        state.filterInputs[1] = filters.inputs[1];
    }
};

template <int W>
[[gnu::always_inline]] inline float effectiveDepthAtEnd(const StagedConstants<W>& constants, const RunArrays<W>& run)
{
    return run.settled ? constants.settledEffectiveDepth : run.depth[run.frames - 1];
}

// Sets up a run of `frames` from the engine's position, stepping the smoothers over it.
template <int W>
[[gnu::always_inline]] inline void beginRun(StagedState& state, RunArrays<W>& run, std::uint32_t frames,
                                            std::uint64_t bufferLength)
{
    run.frames = frames;
    run.vectors = (frames + W - 1) / W;
    run.written = state.writeIndex;
    run.settled = state.settled();
    if (!run.settled) {
        smootherStage<W>(state, run);
    }
    state.writeIndex = (state.writeIndex + frames) & (bufferLength - 1);
}

// A short call: each vector through all six stages before the next, with no pipeline to fill and
// drain.
template <int W>
[[gnu::always_inline]] inline void runVectorByVector(const ChorusCall& call, const StagedConstants<W>& constants,
                                                     StagedState& state, CarriedState& carried,
                                                     std::uint64_t clearance)
{
    RunArrays<W> run;
    const std::uint32_t longest = clearance < W ? static_cast<std::uint32_t>(clearance) : W;
    for (std::uint32_t first = 0; first < call.frames; first += longest) {
        const std::uint32_t rest = call.frames - first;
        const std::uint32_t frames = rest < longest ? rest : longest;
        beginRun<W>(state, run, frames, constants.bufferLength);
        inputStage<W>(constants, run, 0, frames, call.inLeft + first, call.inRight + first);
        phaseStage<W>(constants, carried.phase, run, 0, frames);
        if (run.anyWet[0]) {
            tapStage<W>(constants, run, 0);
            filterStage<W>(carried.filters, run, 0, frames);
        }
        mixStage<W>(constants, run, 0, frames, call.outLeft + first, call.outRight + first);
        state.effectiveDepth = effectiveDepthAtEnd(constants, run);
    }
}

// Whether whole rounds at settled controls take the straight-line body (steady, in runPipelined).
// On x86-64 AVX2 it took 256-frame calls from 0.84x to 0.76x of the four-frame groups' time
// (Zen 3); on AArch64 GCC spills the straight line (the Cortex-A57 model: about 85 cycles a
// frame against 36), so there the rounds test their runs as any other round does.
#if defined(__aarch64__)
constexpr bool kSteadyRounds = false;
#else
constexpr bool kSteadyRounds = true;
#endif

// Calls up to this many frames go vector by vector; longer ones through the pipeline.
constexpr std::uint32_t kPipelinedFrom = 64;

// Round t records run t and steps its phase, reads the taps of run t - 1, steps the filters over
// run t - 2 and mixes run t - 3, vector by vector. Every value a stage reads from another stage
// was written a round earlier, so no load waits on a store still in flight.
template <int W>
[[gnu::always_inline]] inline void runPipelined(const ChorusCall& call, const StagedConstants<W>& constants,
                                                StagedState& state, CarriedState& carried, std::uint64_t clearance)
{
    constexpr std::uint32_t kInFlight = 4; // recorded, tapped, filtered, mixed
    RunArrays<W> runs[kInFlight];
    // Two runs must fit the clearance together: a round records one before the taps of the other.
    const std::uint32_t longest = clearance / 2 < kRunFrames ? static_cast<std::uint32_t>(clearance / 2) : kRunFrames;
    const std::uint32_t count = (call.frames + longest - 1) / longest;
    for (std::uint32_t round = 0; round < count + 3; ++round) {
        RunArrays<W>* recorded = nullptr;
        if (round < count) {
            recorded = &runs[round % kInFlight];
            const std::uint32_t rest = call.frames - round * longest;
            beginRun<W>(state, *recorded, rest < longest ? rest : longest, constants.bufferLength);
        }
        RunArrays<W>* tapped = round >= 1 && round - 1 < count ? &runs[(round - 1) % kInFlight] : nullptr;
        RunArrays<W>* filtered = round >= 2 && round - 2 < count ? &runs[(round - 2) % kInFlight] : nullptr;
        RunArrays<W>* mixed = round >= 3 ? &runs[(round - 3) % kInFlight] : nullptr;
        const std::uint32_t recordedFirst = recorded != nullptr ? round * longest : 0;
        const float* const inLeft = call.inLeft + recordedFirst;
        const float* const inRight = call.inRight + recordedFirst;
        const std::uint32_t mixedFirst = mixed != nullptr ? (round - 3) * longest : 0;
        float* const outLeft = call.outLeft + mixedFirst;
        float* const outRight = call.outRight + mixedFirst;
        const bool whole = recorded != nullptr && tapped != nullptr && filtered != nullptr && mixed != nullptr &&
                           recorded->frames == kRunFrames && tapped->frames == kRunFrames &&
                           filtered->frames == kRunFrames && mixed->frames == kRunFrames;
        const bool steady = kSteadyRounds && whole && constants.settledAllWet && recorded->settled && tapped->settled &&
                            filtered->settled && mixed->settled;
        if (steady) {
            // The usual round at settled controls: four whole wet runs, every stage W frames at a
            // time with nothing to test, so that the compiler may interleave one stage's chain
            // with the others' wide work (an in-order core depends on that). A cycle the LFO
            // completes in the run shows in its last phase; the run's phases are then redone.
            const float startPhase = carried.phase;
            for (std::uint32_t v = 0; v < RunArrays<W>::kVectors; ++v) {
                inputStage<W, true>(constants, *recorded, v, W, inLeft, inRight);
                phaseStage<W, true>(constants, carried.phase, *recorded, v, W);
                filterStage<W, true>(carried.filters, *filtered, v, W);
                tapStage<W, true>(constants, *tapped, v);
                mixStage<W, true>(constants, *mixed, v, W, outLeft, outRight);
            }
            if (__builtin_expect(kFrameArithmetic.completesCycle(carried.phase), 0)) {
                carried.phase = startPhase;
                for (std::uint32_t v = 0; v < RunArrays<W>::kVectors; ++v) {
                    phaseStage<W>(constants, carried.phase, *recorded, v, W);
                }
            }
        }
        for (std::uint32_t v = 0; whole && !steady && v < RunArrays<W>::kVectors; ++v) {
            // A round of four whole runs, each stage W frames at a time.
            inputStage<W>(constants, *recorded, v, W, inLeft, inRight);
            phaseStage<W>(constants, carried.phase, *recorded, v, W);
            if (filtered->anyWet[v]) {
                filterStage<W>(carried.filters, *filtered, v, W);
            }
            if (tapped->anyWet[v]) {
                tapStage<W>(constants, *tapped, v);
            }
            mixStage<W>(constants, *mixed, v, W, outLeft, outRight);
        }
        for (std::uint32_t v = 0; !whole && v < RunArrays<W>::kVectors; ++v) {
            if (recorded != nullptr && v < recorded->vectors) {
                const std::uint32_t frames = recorded->framesIn(v);
                inputStage<W>(constants, *recorded, v, frames, inLeft, inRight);
                phaseStage<W>(constants, carried.phase, *recorded, v, frames);
            }
            if (filtered != nullptr && v < filtered->vectors && filtered->anyWet[v]) {
                filterStage<W>(carried.filters, *filtered, v, filtered->framesIn(v));
            }
            if (tapped != nullptr && v < tapped->vectors && tapped->anyWet[v]) {
                tapStage<W>(constants, *tapped, v);
            }
            if (mixed != nullptr && v < mixed->vectors) {
                mixStage<W>(constants, *mixed, v, mixed->framesIn(v), outLeft, outRight);
            }
        }
        if (recorded != nullptr) {
            state.effectiveDepth = effectiveDepthAtEnd(constants, *recorded);
        }
    }
}

template <int W>
inline void runStages(const ChorusCall& call)
{
    const StagedConstants<W> constants(call);
    StagedState state(call.engine);
    CarriedState carried(state, constants);
    const std::uint64_t clearance = ringClearance(call.engine);
    if (call.frames < kPipelinedFrom) {
        runVectorByVector<W>(call, constants, state, carried, clearance);
    } else {
        runPipelined<W>(call, constants, state, carried, clearance);
    }
    carried.storeInto(state);
    state.storeInto(call.engine);
}

} // namespace
} // namespace tamberly
