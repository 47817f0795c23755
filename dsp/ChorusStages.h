#pragma once

// The staged signal path. A call is worked through in runs of up to kRunFrames frames, and each run
// through four stages:
//
//   recurrences  frame by frame: the two smoothers (side by side, while they glide), the depth a
//                frame uses, and the LFO phase;
//   front        W frames at a time in vector lanes: the feeds, the record, the delays and the
//                four-point taps;
//   filters      frame by frame: both channels' high-pass filters side by side in one pair;
//   mix          W frames at a time: both outputs.
//
// Three runs are in flight (runCall): in one round, run r has its recurrences stepped, run r - 1
// is recorded and has its taps read, and run r - 2 has its filters stepped, the three interleaved
// vector by vector in one loop, then run r - 2 is mixed. The carried chains (the filters' multiply
// and fused multiply-add, the phase's addition, the smoothers' glide) are what a frame waits for;
// interleaved in the code like this, an in-order core issues the front's wide work while a chain
// waits, and an out-of-order one overlaps them anyway.
//
// The state the stages step is the engine's own (its filters, smoothers, phase and write
// position), read at the start of a round and written back at its end; what a run hands from
// stage to stage lives in the engine's scratch (ChorusRuns.h). How the controls reach the stages
// is a type: SettledControls when both smoothers sit on their targets for the whole call (every
// frame then has the same blend, depth and gain, none stored), GlidingControls otherwise (the
// recurrences store each frame's values, and every reader takes them from there).
//
// The ring bounds a run: a run is recorded before its taps are read, so no frame of a run may
// overwrite a cell that a tap of an earlier frame of the same run still reads. ringClearance gives
// how many frames that leaves.
#include "ChorusEngine.h"
#include "ChorusLanes.h"
#include "ChorusRuns.h"
#include "ChorusStep.h"
#include "ChorusUnits.h"

#include <type_traits>

namespace tamberly {
namespace {

// Frames that one run may record before its taps read: the ring's length less the cells that the
// longest tap spans behind the frame just written. A tap of whole part j reads the cells j - 1 to
// j + 2 behind its frame; the longest delay is 18 ms (4 ms more than the 14 ms right centre),
// which the delay arithmetic reaches exactly.
[[gnu::always_inline]] inline std::uint64_t ringClearance(const ChorusEngine& engine)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    const float longest = step.samples(step.delayMs(-step.depthCapMs, -step.one, step.rightCentreMs),
                                       FrameArithmetic<ScalarOps>::samplesPerMs(engine.sampleRate));
    return engine.bufferLength - ScalarOps::wholeSamples(longest) - 2;
}

// The per-frame arithmetic's constants in lanes, laid out by the compiler: each is an operand in
// memory, not a broadcast per call. Constant-initialised: a unit's code must not run when the
// library is loaded, since the processor may lack its instructions.
template <int W>
constexpr FrameArithmetic<LaneOps<W>> kLaneArithmetic{};

using PairOps = LaneOps<4>;
using PairLanes = PairOps::Lanes;

// Calls f(k) for the frames k = first ... first + frames - 1 of a vector, in order. A whole vector,
// the usual case, is unrolled: the frame-by-frame stages then cost no loop control.
template <int W, class F>
[[gnu::always_inline]] inline void forFrames(std::uint32_t first, std::uint32_t frames, F&& f)
{
    if (frames == W) {
#pragma GCC unroll 16
        for (std::uint32_t k = 0; k < W; ++k) {
            f(first + k);
        }
    } else {
        for (std::uint32_t k = first; k < first + frames; ++k) {
            f(k);
        }
    }
}

// Both channels' filters in the lanes of a pair, {left, right, left, right}, over the engine's two
// filters: one multiply and one fused multiply-add a frame on the carried chain.
struct HighPassPair {
    OnePoleHighPass (&filters)[2];
    PairLanes outputs, inputs, poles, inputWeights;

    explicit HighPassPair(OnePoleHighPass (&engineFilters)[2])
        : filters(engineFilters),
          outputs{filters[0].lastOutput, filters[1].lastOutput, filters[0].lastOutput, filters[1].lastOutput},
          inputs{filters[0].lastInput, filters[1].lastInput, filters[0].lastInput, filters[1].lastInput},
          poles{filters[0].a, filters[1].a, filters[0].a, filters[1].a},
          inputWeights{filters[0].b, filters[1].b, filters[0].b, filters[1].b}
    {
    }
    ~HighPassPair()
    {
        filters[0].lastOutput = outputs[0];
        filters[1].lastOutput = outputs[1];
        filters[0].lastInput = inputs[0];
        filters[1].lastInput = inputs[1];
    }

    [[gnu::always_inline]] PairLanes step(PairLanes taps)
    {
        return FrameArithmetic<PairOps>::highPassStep(taps, inputs, outputs, poles, inputWeights);
    }
};

// Both smoothers in the lanes of a pair, {blend, depth, blend, depth}, over the engine's two.
struct SmootherPair {
    SmoothedValue& blend;
    SmoothedValue& depth;
    PairLanes current, target, coefficient;

    SmootherPair(SmoothedValue& engineBlend, SmoothedValue& engineDepth)
        : blend(engineBlend), depth(engineDepth), current{blend.current, depth.current, blend.current, depth.current},
          target{blend.target, depth.target, blend.target, depth.target},
          coefficient{blend.coefficient, depth.coefficient, blend.coefficient, depth.coefficient}
    {
    }
    ~SmootherPair()
    {
        blend.current = current[0];
        depth.current = current[1];
    }

    // Frames [first, first + frames) of a vector, each frame's {blend, depth} into pairs. While
    // the smoothers glide, a step is only the glide: a smoother lands at most once, and whether it
    // does in the vector shows at its last step (the distance to the target only shrinks, and a
    // glide that stops moving stays stopped), so the vector is stepped again with the landing
    // test only then. A smoother on its target to the bit keeps the target's bits throughout.
    template <int W>
    [[gnu::always_inline]] void stepFrames(float* pairs, std::uint32_t first, std::uint32_t frames)
    {
        const FrameArithmetic<PairOps>& step = kLaneArithmetic<4>;
        using Mask = PairOps::IntLanes;
        // On its target to the bit, a smoother's glide gives the target again, unless the target
        // is -0.0 (the glide gives +0.0) or not finite: then the vector takes the exact steps.
        const Mask onTarget = (Mask)current == (Mask)target;
        const Mask exponent = (Mask)(PairOps::UIntLanes{} + 0x7f800000u);
        const Mask glideKeepsTarget = ((Mask)target != (Mask)(PairOps::UIntLanes{} + 0x80000000u)) &
                                      (((Mask)target & exponent) != exponent);
        PairLanes before = current, after = current;
        if (__builtin_expect(!PairOps::anyLane(onTarget & ~glideKeepsTarget), 1)) {
            forFrames<W>(first, frames, [&](std::uint32_t k) {
                before = after;
                after = step.glide(after, target, coefficient);
                storePair(pairs + 2 * k, after);
            });
            const Mask lands = ((before == target) | step.landsOnTarget(before, after, target)) & ~onTarget;
            if (__builtin_expect(!PairOps::anyLane(lands), 1)) {
                current = after;
                return;
            }
        }
        forFrames<W>(first, frames, [&](std::uint32_t k) {
            current = step.smootherStep(current, target, coefficient);
            storePair(pairs + 2 * k, current);
        });
    }
};

// What every vector stage of a call shares.
template <int W>
struct CallLanes {
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    using UIntLanes = typename Ops::UIntLanes;

    ChorusEngine& engine;
    const float* inLeft;
    const float* inRight;
    float* outLeft;
    float* outRight;
    float* lines[2];
    std::uint64_t bufferLength;
    UIntLanes ringMask;
    Lanes samplesPerMs;
    float lfoIncrement;

    CallLanes(ChorusEngine& chorus, const ChorusCall& whole)
        : engine(chorus), inLeft(whole.inLeft), inRight(whole.inRight), outLeft(whole.outLeft),
          outRight(whole.outRight), lines{whole.lineLeft, whole.lineRight}, bufferLength(chorus.bufferLength),
          ringMask(UIntLanes{} + static_cast<std::uint32_t>(chorus.bufferLength - 1)),
          samplesPerMs(Ops::broadcast(FrameArithmetic<ScalarOps>::samplesPerMs(chorus.sampleRate))),
          lfoIncrement(chorus.lfoIncrement)
    {
    }
};

// ---- Controls -----------------------------------------------------------------------------------

// What the frames of one vector are: what the phase and the filters do with them.
constexpr std::uint8_t kWetFrames = 0;   // every frame wet
constexpr std::uint8_t kDryFrames = 1;   // every frame dry: the phase and the filters hold
constexpr std::uint8_t kMixedFrames = 2; // some of each, or fewer frames than lanes

// The phases of frames [first, first + frames), every one of them wet. The phase only grows until
// it wraps, so the last sum tells whether a cycle was completed in the vector; only then are its
// frames stepped again with the wrap.
template <int W>
[[gnu::always_inline]] inline void stepWetPhases(float& phase, float increment, RunRecord& run, std::uint32_t first,
                                                 std::uint32_t frames)
{
    const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
    float sum = phase;
    forFrames<W>(first, frames, [&](std::uint32_t k) {
        run.phase[k] = sum;
        sum = sum + increment;
    });
    if (__builtin_expect(!step.completesCycle(sum), 1)) {
        phase = sum;
        return;
    }
    forFrames<W>(first, frames, [&](std::uint32_t k) {
        run.phase[k] = phase;
        phase = step.advancedPhase(phase, increment);
    });
}

// Both smoothers on their targets to the bit for the whole call: every frame is wet, with the
// targets' blend, depth and gain.
template <int W>
struct SettledControls {
    using Lanes = typename LaneOps<W>::Lanes;
    Lanes blend, depth, gain;

    explicit SettledControls(const ChorusEngine& engine)
    {
        const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
        const float settledDepth = step.effectiveDepth(engine.depthSmoother.target);
        blend = LaneOps<W>::broadcast(engine.inputModeSmoother.target);
        depth = LaneOps<W>::broadcast(settledDepth);
        gain = LaneOps<W>::broadcast(step.wetGain(settledDepth, engine.wetLevel));
    }

    [[gnu::always_inline]] Lanes blendAt(const RunRecord&, std::uint32_t) const { return blend; }
    [[gnu::always_inline]] Lanes depthAt(const RunRecord&, std::uint32_t) const { return depth; }
    [[gnu::always_inline]] void keepGain(RunRecord&, std::uint32_t, Lanes) const {}
    [[gnu::always_inline]] Lanes gainAt(const RunRecord&, std::uint32_t) const { return gain; }
    [[gnu::always_inline]] static Lanes output(const RunRecord&, std::uint32_t, Lanes wet, Lanes) { return wet; }

    // Frames [first, first + frames) of a run: only the phase, which every frame advances.
    [[gnu::always_inline]] void stepRecurrences(ChorusEngine&, SmootherPair*, float& phase, float increment,
                                                RunRecord& run, std::uint32_t first, std::uint32_t frames) const
    {
        stepWetPhases<W>(phase, increment, run, first, frames);
    }

    [[gnu::always_inline]] static std::uint8_t vectorKind(const RunRecord&, std::uint32_t) { return kWetFrames; }
};

// The smoothers glide: each frame's blend, depth, wet flag and gain are stored by the stage that
// makes them, and read from there.
template <int W>
struct GlidingControls {
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    using IntLanes = typename Ops::IntLanes;
    Lanes wetLevel;

    explicit GlidingControls(const ChorusEngine& engine) : wetLevel(Ops::broadcast(engine.wetLevel)) {}

    [[gnu::always_inline]] Lanes blendAt(const RunRecord& run, std::uint32_t first) const
    {
        return Ops::load(run.blend + first);
    }
    [[gnu::always_inline]] Lanes depthAt(const RunRecord& run, std::uint32_t first) const
    {
        return Ops::load(run.depth + first);
    }
    [[gnu::always_inline]] void keepGain(RunRecord& run, std::uint32_t first, Lanes depth) const
    {
        Ops::store(run.gain + first, kLaneArithmetic<W>.wetGain(depth, wetLevel));
    }
    [[gnu::always_inline]] Lanes gainAt(const RunRecord& run, std::uint32_t first) const
    {
        return Ops::load(run.gain + first);
    }
    [[gnu::always_inline]] static Lanes output(const RunRecord& run, std::uint32_t first, Lanes wet, Lanes dry)
    {
        return Ops::template load<IntLanes>(run.wet + first) ? wet : dry;
    }

    // Frames [first, first + frames) of a run: both smoothers frame by frame; then, across the
    // vector, each frame's blend, depth, gain and wet flag; then the phase, which only wet frames
    // advance.
    [[gnu::always_inline]] void stepRecurrences(ChorusEngine& engine, SmootherPair* smoothers, float& phase,
                                                float increment, RunRecord& run, std::uint32_t first,
                                                std::uint32_t frames) const
    {
        const FrameArithmetic<Ops>& lanes = kLaneArithmetic<W>;
        smoothers->template stepFrames<W>(run.smoothed, first, frames);
        const Lanes pairs0 = Ops::load(run.smoothed + 2 * first);
        const Lanes pairs1 = Ops::load(run.smoothed + 2 * first + W);
        const Lanes smoothedDepth = blockShuffle<OddLanes, W>(pairs0, pairs1);
        const Lanes depth = lanes.effectiveDepth(smoothedDepth);
        const IntLanes wet = ~lanes.bypasses(smoothedDepth);
        Ops::store(run.blend + first, blockShuffle<EvenLanes, W>(pairs0, pairs1));
        Ops::store(run.depth + first, depth);
        Ops::store(run.gain + first, lanes.wetGain(depth, wetLevel));
        Ops::store(run.wet + first, wet);
        engine.effectiveDepth = run.depth[first + frames - 1];
        // Lanes past a vector's last frame hold what an earlier vector left: such a vector counts
        // as mixed.
        const std::uint8_t kind = frames < W          ? kMixedFrames
                                  : Ops::allLanes(wet) ? kWetFrames
                                  : Ops::anyLane(wet)  ? kMixedFrames
                                                       : kDryFrames;
        run.vectorWet[first / W] = kind;
        if (kind == kWetFrames) {
            stepWetPhases<W>(phase, increment, run, first, frames);
        } else if (kind == kDryFrames) {
            forFrames<W>(first, frames, [&](std::uint32_t k) { run.phase[k] = phase; });
        } else {
            const FrameArithmetic<ScalarOps>& step = kFrameArithmetic;
            forFrames<W>(first, frames, [&](std::uint32_t k) {
                run.phase[k] = phase;
                if (run.wet[k] != 0) {
                    phase = step.advancedPhase(phase, increment);
                }
            });
        }
    }

    [[gnu::always_inline]] static std::uint8_t vectorKind(const RunRecord& run, std::uint32_t first)
    {
        return run.vectorWet[first / W];
    }
};

// ---- Host buffers and the lines -----------------------------------------------------------------

// A vector of the host's frames: whole lanes where the vector is whole and not the call's last,
// otherwise only its frames (the host's buffers end with the call). The call's last vector always
// goes the second way, so that a call never costs less than a shorter one.
template <int W>
[[gnu::always_inline]] inline typename LaneOps<W>::Lanes loadFrames(const float* p, std::uint32_t frames, bool bounded,
                                                                     float* bounce)
{
    using Ops = LaneOps<W>;
    return bounded ? Ops::loadFirst(p, frames, bounce) : Ops::load(p);
}

template <int W>
[[gnu::always_inline]] inline void storeFrames(float* p, typename LaneOps<W>::Lanes v, std::uint32_t frames,
                                               bool bounded, float* bounce)
{
    using Ops = LaneOps<W>;
    if (bounded) {
        Ops::storeFirst(p, v, frames, bounce);
    } else {
        Ops::store(p, v);
    }
}

// One vector of samples into a line at positions w ... w + frames - 1, each into both of its cells;
// a vector that meets the ring's end, or holds fewer frames, is stored frame by frame.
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

// One line's taps for the frames of a vector: rows y0 ... y3 of the four cells each frame reads,
// then the cubic.
template <int W>
[[gnu::always_inline]] inline typename LaneOps<W>::Lanes readTaps(const CallLanes<W>& lanes, const float* line,
                                                                   typename LaneOps<W>::Lanes delay,
                                                                   typename LaneOps<W>::UIntLanes base)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    using UIntLanes = typename Ops::UIntLanes;
    const FrameArithmetic<Ops>& step = kLaneArithmetic<W>;
    const typename Ops::IntLanes whole = Ops::wholeSamples(delay);
    const Lanes position = step.cubicPosition(delay, whole);
    const UIntLanes start = (base - (UIntLanes)whole) & lanes.ringMask;
    Lanes y0, y1, y2, y3;
    // A delay moves by at most 0.064 samples a frame at the controls' fastest and deepest sweep
    // (4 ms * 4 Hz * 4 / 1000), so the frames of a vector nearly always read the same run of cells,
    // each one cell on from the last: rows y0 ... y3 are then four loads, one cell apart.
    if (Ops::allLanes((typename Ops::IntLanes)(start == Ops::laneOffsets() + start[0]))) {
        const float* cells = line + start[0];
        y0 = Ops::load(cells);
        y1 = Ops::load(cells + 1);
        y2 = Ops::load(cells + 2);
        y3 = Ops::load(cells + 3);
        return step.catmullRom(y0, y1, y2, y3, position);
    }
    // Otherwise (a whole sample crossed inside the vector, or the ring's end) four cells from each
    // lane's start, transposed so that row p holds cell p of every frame. The start indices go
    // through memory, one load each, rather than being extracted lane by lane from the vector (two
    // instructions each on x86-64, on the ports the transposes need). The empty asm keeps the
    // compiler from turning the loads back into extractions.
    std::uint32_t starts[W];
    Ops::store(starts, start);
    asm("" : : "m"(starts));
    y0 = gatherQuads<W>(line, starts + 0);
    y1 = gatherQuads<W>(line, starts + 1);
    y2 = gatherQuads<W>(line, starts + 2);
    y3 = gatherQuads<W>(line, starts + 3);
    Ops::transposeBlocks(y0, y1, y2, y3);
    return step.catmullRom(y0, y1, y2, y3, position);
}

// ---- The stages ---------------------------------------------------------------------------------

// Vector v of a run: the feeds and their record, the delays and both taps.
template <int W, class Controls>
[[gnu::always_inline]] inline void frontStage(const CallLanes<W>& lanes, const Controls& controls, RunRecord& run,
                                              std::uint32_t firstOfRun, std::uint32_t v, bool lastRun)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    const FrameArithmetic<Ops>& step = kLaneArithmetic<W>;
    StageScratch& scratch = lanes.engine.scratch;
    const std::uint32_t first = v * W;
    const std::uint32_t rest = run.frames - first;
    const std::uint32_t frames = rest < W ? rest : W;
    const bool bounded = frames < W || (lastRun && rest == W);
    const std::uint32_t frame = firstOfRun + first;
    const Lanes left = loadFrames<W>(lanes.inLeft + frame, frames, bounded, scratch.inputs[0]);
    const Lanes right = loadFrames<W>(lanes.inRight + frame, frames, bounded, scratch.inputs[1]);
    const Lanes feed = step.rightFeed(left, right, controls.blendAt(run, first));
    Ops::store(run.left + first, left);
    Ops::store(run.feed + first, feed);
    const std::uint64_t written = (run.written + first) & (lanes.bufferLength - 1);
    recordFrames<W>(lanes.lines[0], lanes.bufferLength, written, step.recorded(left), frames);
    recordFrames<W>(lanes.lines[1], lanes.bufferLength, written, step.recorded(feed), frames);

    const Lanes depth = controls.depthAt(run, first);
    controls.keepGain(run, first, depth);
    // Where each lane's taps count back from: 2N - 2 plus its write position. Only its value
    // modulo N counts, and 2^32 is a multiple of N, so 32-bit lanes may wrap.
    const typename Ops::UIntLanes base =
        Ops::laneOffsets() + static_cast<std::uint32_t>(2 * lanes.bufferLength - 2 + written);
    const Lanes triangle = step.triangle(Ops::load(run.phase + first));
    const Lanes leftDelay = step.samples(step.delayMs(depth, triangle, step.leftCentreMs), lanes.samplesPerMs);
    const Lanes rightDelay = step.samples(step.delayMs(-depth, triangle, step.rightCentreMs), lanes.samplesPerMs);
    const Lanes leftTap = readTaps<W>(lanes, lanes.lines[0], leftDelay, base);
    const Lanes rightTap = readTaps<W>(lanes, lanes.lines[1], rightDelay, base);
    Ops::store(run.tapPairs + 2 * first, blockShuffle<FirstPairs, W>(leftTap, rightTap));
    Ops::store(run.tapPairs + 2 * first + W, blockShuffle<LastPairs, W>(leftTap, rightTap));
}

// Frames [first, first + frames) of a run through both filters. A dry frame holds them; what it
// leaves in highPassed is never output, but the mix computes with it, so it is a plain zero.
template <int W, class Controls>
[[gnu::always_inline]] inline void filterStage(HighPassPair& filters, RunRecord& run, std::uint32_t first,
                                               std::uint32_t frames)
{
    const std::uint8_t kind = Controls::vectorKind(run, first);
    if (kind == kWetFrames) {
        forFrames<W>(first, frames, [&](std::uint32_t k) {
            storePair(run.highPassed + 2 * k, filters.step(loadPair(run.tapPairs + 2 * k)));
        });
        return;
    }
    forFrames<W>(first, frames, [&](std::uint32_t k) {
        if (kind == kMixedFrames && run.wet[k] != 0) {
            storePair(run.highPassed + 2 * k, filters.step(loadPair(run.tapPairs + 2 * k)));
        } else {
            run.highPassed[2 * k] = 0.0f;
            run.highPassed[2 * k + 1] = 0.0f;
        }
    });
}

// Vector v of a run into the host's outputs.
template <int W, class Controls>
[[gnu::always_inline]] inline void mixStage(const CallLanes<W>& lanes, const Controls& controls, const RunRecord& run,
                                            std::uint32_t firstOfRun, std::uint32_t v, bool lastRun)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    StageScratch& scratch = lanes.engine.scratch;
    const std::uint32_t first = v * W;
    const std::uint32_t rest = run.frames - first;
    const std::uint32_t frames = rest < W ? rest : W;
    const bool bounded = frames < W || (lastRun && rest == W);
    const Lanes left = Ops::load(run.left + first);
    const Lanes feed = Ops::load(run.feed + first);
    const Lanes taps0 = Ops::load(run.tapPairs + 2 * first);
    const Lanes taps1 = Ops::load(run.tapPairs + 2 * first + W);
    const Lanes passed0 = Ops::load(run.highPassed + 2 * first);
    const Lanes passed1 = Ops::load(run.highPassed + 2 * first + W);
    const auto out = FrameArithmetic<Ops>::mix(
        left, feed, controls.gainAt(run, first), blockShuffle<EvenLanes, W>(taps0, taps1),
        blockShuffle<OddLanes, W>(taps0, taps1), blockShuffle<EvenLanes, W>(passed0, passed1),
        blockShuffle<OddLanes, W>(passed0, passed1));
    const std::uint32_t frame = firstOfRun + first;
    storeFrames<W>(lanes.outLeft + frame, Controls::output(run, first, out.left, left), frames, bounded,
                   scratch.outputs[0]);
    storeFrames<W>(lanes.outRight + frame, Controls::output(run, first, out.right, feed), frames, bounded,
                   scratch.outputs[1]);
}

// ---- A call -------------------------------------------------------------------------------------

// Two runs are in flight. Round r, vector by vector: steps the recurrences of run r one vector
// ahead of its front (the feeds, the record and the taps), and steps the filters over run r - 1
// with its mix one vector behind. So every stage reads what another stage wrote an iteration or a
// round earlier, and the carried chains (phase, smoothers, filters) run beside the wide work of the
// other stages. A call of one run has no rounds: each vector goes through every stage in turn.
template <int W, class Controls>
inline void runRounds(ChorusEngine& engine, const ChorusCall& call, const Controls& controls,
                      std::uint32_t runLength)
{
    constexpr bool kGliding = !std::is_same_v<Controls, SettledControls<W>>;
    const CallLanes<W> lanes(engine, call);
    RunRecord* const runs = engine.scratch.runs;
    float phase = engine.lfoPhase;
    SmootherPair smoothers(engine.inputModeSmoother, engine.depthSmoother);
    HighPassPair filters(engine.highPass);
    const std::uint32_t count = (call.frames + runLength - 1) / runLength;

    // Run `index` of the call begins: its length and write position.
    const auto begin = [&](std::uint32_t index) __attribute__((always_inline)) -> RunRecord& {
        RunRecord& run = runs[index % 2];
        const std::uint32_t rest = call.frames - index * runLength;
        run.frames = rest < runLength ? rest : runLength;
        run.written = engine.writeIndex;
        engine.writeIndex = (engine.writeIndex + run.frames) & (engine.bufferLength - 1);
        return run;
    };
    const auto recurrences = [&](RunRecord& run, std::uint32_t v) __attribute__((always_inline)) {
        const std::uint32_t rest = run.frames - v * W;
        controls.stepRecurrences(engine, kGliding ? &smoothers : nullptr, phase, lanes.lfoIncrement, run, v * W,
                                 rest < W ? rest : W);
    };
    const auto filter = [&](RunRecord& run, std::uint32_t v) __attribute__((always_inline)) {
        const std::uint32_t rest = run.frames - v * W;
        filterStage<W, Controls>(filters, run, v * W, rest < W ? rest : W);
    };

    if (count == 1) {
        RunRecord& run = begin(0);
        for (std::uint32_t v = 0; v * W < run.frames; ++v) {
            recurrences(run, v);
            frontStage<W>(lanes, controls, run, 0, v, true);
            filter(run, v);
        }
        for (std::uint32_t v = 0; v * W < run.frames; ++v) {
            mixStage<W>(lanes, controls, run, 0, v, true);
        }
        engine.lfoPhase = phase;
        return;
    }

    for (std::uint32_t round = 0; round <= count; ++round) {
        RunRecord* fronted = round < count ? &begin(round) : nullptr;
        RunRecord* filtered = round >= 1 ? &runs[(round - 1) % 2] : nullptr;
        const std::uint32_t frontFirst = round * runLength;
        const std::uint32_t mixFirst = (round - 1) * runLength;
        const bool mixesLast = round == count;
        if (fronted != nullptr) {
            recurrences(*fronted, 0);
        }
        if (fronted != nullptr && filtered != nullptr && fronted->frames == kRunFrames && runLength == kRunFrames) {
            // The usual round: both runs whole (the earlier one is whole whenever the later is).
            constexpr std::uint32_t kVectors = kRunFrames / W;
            for (std::uint32_t v = 0; v < kVectors; ++v) {
                if (v + 1 < kVectors) {
                    recurrences(*fronted, v + 1);
                }
                frontStage<W>(lanes, controls, *fronted, frontFirst, v, false);
                filter(*filtered, v);
                if (v > 0) {
                    mixStage<W>(lanes, controls, *filtered, mixFirst, v - 1, false);
                }
            }
            mixStage<W>(lanes, controls, *filtered, mixFirst, kVectors - 1, false);
            continue;
        }
        const std::uint32_t frontVectors = fronted != nullptr ? (fronted->frames + W - 1) / W : 0;
        const std::uint32_t filterVectors = filtered != nullptr ? (filtered->frames + W - 1) / W : 0;
        const std::uint32_t vectors = frontVectors > filterVectors ? frontVectors : filterVectors;
        for (std::uint32_t v = 0; v < vectors; ++v) {
            if (v < frontVectors) {
                if (v + 1 < frontVectors) {
                    recurrences(*fronted, v + 1);
                }
                frontStage<W>(lanes, controls, *fronted, frontFirst, v, round + 1 == count);
            }
            if (v < filterVectors) {
                filter(*filtered, v);
                if (v > 0) {
                    mixStage<W>(lanes, controls, *filtered, mixFirst, v - 1, mixesLast);
                }
            }
        }
        if (filtered != nullptr) {
            mixStage<W>(lanes, controls, *filtered, mixFirst, filterVectors - 1, mixesLast);
        }
    }
    engine.lfoPhase = phase;
}

// A call at a depth that bypasses, with the smoothers settled: every frame dry, only the record.
template <int W>
inline void runDry(ChorusEngine& engine, const ChorusCall& call)
{
    using Ops = LaneOps<W>;
    using Lanes = typename Ops::Lanes;
    const FrameArithmetic<Ops>& step = kLaneArithmetic<W>;
    const Lanes blend = Ops::broadcast(engine.inputModeSmoother.target);
    StageScratch& scratch = engine.scratch;
    const std::uint64_t n = engine.bufferLength;
    for (std::uint32_t first = 0; first < call.frames; first += W) {
        const std::uint32_t rest = call.frames - first;
        const std::uint32_t frames = rest < W ? rest : W;
        const bool bounded = rest <= W;
        const Lanes left = loadFrames<W>(call.inLeft + first, frames, bounded, scratch.inputs[0]);
        const Lanes right = loadFrames<W>(call.inRight + first, frames, bounded, scratch.inputs[1]);
        const Lanes feed = step.rightFeed(left, right, blend);
        recordFrames<W>(call.lineLeft, n, engine.writeIndex, step.recorded(left), frames);
        recordFrames<W>(call.lineRight, n, engine.writeIndex, step.recorded(feed), frames);
        engine.writeIndex = (engine.writeIndex + frames) & (n - 1);
        storeFrames<W>(call.outLeft + first, left, frames, bounded, scratch.outputs[0]);
        storeFrames<W>(call.outRight + first, feed, frames, bounded, scratch.outputs[1]);
    }
    engine.effectiveDepth = 0.0f;
}

template <int W>
inline void runStages(const ChorusCall& call)
{
    ChorusEngine& engine = call.engine;
    const std::uint64_t clearance = ringClearance(engine);
    const std::uint32_t runLength = clearance < kRunFrames ? static_cast<std::uint32_t>(clearance) : kRunFrames;
    const bool settled = __builtin_memcmp(&engine.inputModeSmoother.current, &engine.inputModeSmoother.target,
                                          sizeof(float)) == 0 &&
                         __builtin_memcmp(&engine.depthSmoother.current, &engine.depthSmoother.target,
                                          sizeof(float)) == 0;
    if (!settled) {
        runRounds<W>(engine, call, GlidingControls<W>(engine), runLength);
    } else if (kFrameArithmetic.bypasses(engine.depthSmoother.target)) {
        runDry<W>(engine, call);
    } else {
        engine.effectiveDepth = kFrameArithmetic.effectiveDepth(engine.depthSmoother.target);
        runRounds<W>(engine, call, SettledControls<W>(engine), runLength);
    }
}

} // namespace
} // namespace tamberly
