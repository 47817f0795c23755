// The per-sample signal path. The grouping of every expression is part of the result: each
// std::fma (and each lane of fmaLanes) is one fused multiply-add, everything else is rounded on
// its own (the build turns contraction off).
//
// Two schedules compute the same bits. processPerSample is the plain loop, one sample after the
// other. process, wherever the processor has vector fused multiply-add (every AArch64, and
// x86-64 with FMA), runs four frames at a time: left and right side by side in vector lanes,
// each lane doing exactly the scalar operations, and falls back to the plain per-sample step for
// any frame that does not fit a group of four (ring end, a smoother landing, a switch between
// dry and wet, block ends).
#include "ChorusEngine.h"
#include "FusedMultiplyAdd.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace tamberly {

namespace {

bool isFinite(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

// Inlined into each caller, so that its fused operations use that caller's instructions.
[[gnu::always_inline]] inline float catmullRomTap(const float* line, std::uint64_t n, std::uint64_t written,
                                                  float delay)
{
    const std::uint64_t whole = static_cast<std::uint64_t>(delay);
    const float t = static_cast<float>(whole) + (1.0f - delay);
    // y3 is whole - 1 samples behind the sample just written, y0 whole + 2; the mirror keeps
    // start + 3 inside the 2N cells.
    const std::uint64_t start = (2 * n - 2 + written - whole) & (n - 1);
    const float y0 = line[start];
    const float y1 = line[start + 1];
    const float y2 = line[start + 2];
    const float y3 = line[start + 3];

    const float c3 = std::fma(0.5f, y3 - y0, 1.5f * (y1 - y2));
    float c2 = std::fma(2.0f, y2, y0);
    c2 = std::fma(-2.5f, y1, c2);
    c2 = std::fma(-0.5f, y3, c2);
    float p = std::fma(t, c3, c2);
    p = t * p;
    p = std::fma(0.5f, y2 - y0, p);
    return std::fma(t, p, y1);
}

// One sample of the signal path, operation by operation, on the engine's own fields.
[[gnu::always_inline]] inline void processFrame(ChorusEngine& e, const float* inLeft, const float* inRight,
                                                float* outLeft, float* outRight, std::uint32_t i)
{
    const std::uint64_t n = e.bufferLength;
    float* const lineLeft = e.delayBuffers[0].data();
    float* const lineRight = e.delayBuffers[1].data();

    const float blend = e.inputModeSmoother.step();
    const float xL = inLeft[i];
    const float xR = inRight[i];
    const float feed = blend == 1.0f ? xL : std::fma(blend, xL - xR, xR);

    const float depth = e.depthSmoother.step();
    const float d = depth < 0.001f ? 0.0f : (depth < 4.0f ? depth : 4.0f);
    e.effectiveDepth = d;

    const std::uint64_t w = e.writeIndex;
    lineLeft[w] = xL;
    lineLeft[w + n] = xL;
    lineRight[w] = feed;
    lineRight[w + n] = feed;
    e.writeIndex = w + 1 == n ? 0 : w + 1;

    if (d == 0.0f) {
        // Dry bypass: the LFO and the filters hold until the depth returns.
        outLeft[i] = xL;
        outRight[i] = feed;
        return;
    }

    const float gain = d < 0.25f ? (d * e.wetLevel) * 4.0f : e.wetLevel;

    const float phase = e.lfoPhase;
    const float q = phase < 0.75f ? phase + 0.25f : phase - 0.75f;
    const float tri = std::fma(-4.0f, std::fabs(q - 0.5f), 1.0f);

    const float samplesPerMs = e.sampleRate * 0.001f;
    const float delayLeftMs = std::fma(d, tri, 9.0f);
    const float delayRightMs = std::fma(-d, tri, 14.0f);
    const float wetL = catmullRomTap(lineLeft, n, w, delayLeftMs * samplesPerMs);
    const float wetR = catmullRomTap(lineRight, n, w, delayRightMs * samplesPerMs);

    // The increment is at most 10 Hz / 200 Hz, so the advanced phase stays below 2 and
    // removing its whole part is one conditional subtraction.
    const float advanced = phase + e.lfoIncrement;
    e.lfoPhase = advanced >= 1.0f ? advanced - 1.0f : advanced;

    const float hL = e.highPass[0].step(wetL);
    const float hR = e.highPass[1].step(wetR);
    outLeft[i] = std::fma(gain, wetL - hR, xL);
    outRight[i] = std::fma(gain, wetR - hL, feed);
}

} // namespace

float ChorusEngine::readTap(const float* line, std::uint64_t written, float delay) const
{
    return catmullRomTap(line, bufferLength, written, delay);
}

TAMBERLY_FMA_CLONES
void ChorusEngine::processPerSample(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                                    std::uint32_t sampleCount)
{
    for (std::uint32_t i = 0; i < sampleCount; ++i) {
        processFrame(*this, inLeft, inRight, outLeft, outRight, i);
    }
    recoverNonFiniteFilters();
}

#if TAMBERLY_HAVE_VECTOR_FMA

TAMBERLY_VECTOR_FMA_BEGIN
namespace {

using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));
using U4 = std::uint32_t __attribute__((vector_size(16)));

// a * b + c, rounded once in every lane.
[[gnu::always_inline]] inline F4 fmaLanes(F4 a, F4 b, F4 c)
{
#if defined(__x86_64__)
    return (F4)_mm_fmadd_ps((__m128)a, (__m128)b, (__m128)c);
#else
    return (F4)vfmaq_f32((float32x4_t)c, (float32x4_t)a, (float32x4_t)b);
#endif
}

[[gnu::always_inline]] inline F4 load4(const float* p)
{
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store4(float* p, F4 v)
{
    std::memcpy(p, &v, sizeof v);
}

[[gnu::always_inline]] inline F4 splat(float x)
{
    return F4{x, x, x, x};
}

[[gnu::always_inline]] inline F4 absLanes(F4 x)
{
    return (F4)((I4)x & 0x7fffffff);
}

template <int A, int B, int C, int D>
[[gnu::always_inline]] inline F4 pick(F4 x, F4 y)
{
#if defined(__clang__)
    return __builtin_shufflevector(x, y, A, B, C, D);
#else
    return __builtin_shuffle(x, y, I4{A, B, C, D});
#endif
}

// Bit k set when lane k is all ones (comparison results are all ones or all zeros).
[[gnu::always_inline]] inline int laneMask(I4 v)
{
#if defined(__x86_64__)
    return _mm_movemask_ps((__m128)v);
#else
    const uint32x4_t weights = {1, 2, 4, 8};
    return static_cast<int>(vaddvq_u32(vandq_u32((uint32x4_t)v, weights)));
#endif
}

// The part of the state that four-frame groups carry in registers. The filter lanes are
// swapped: lane 0 is the right tap's filter, lane 1 the left's, so that each output lane meets
// the other side's high-passed tap without a shuffle.
struct Running {
    std::uint64_t writeIndex;
    float phase;
    F4 lastOutput; // {highPass[1], highPass[0], -, -}
    F4 lastInput;

    void load(const ChorusEngine& e)
    {
        writeIndex = e.writeIndex;
        phase = e.lfoPhase;
        lastOutput = F4{e.highPass[1].lastOutput, e.highPass[0].lastOutput, 0.0f, 0.0f};
        lastInput = F4{e.highPass[1].lastInput, e.highPass[0].lastInput, 0.0f, 0.0f};
    }
    void store(ChorusEngine& e) const
    {
        e.writeIndex = writeIndex;
        e.lfoPhase = phase;
        e.highPass[1].lastOutput = lastOutput[0];
        e.highPass[0].lastOutput = lastOutput[1];
        e.highPass[1].lastInput = lastInput[0];
        e.highPass[0].lastInput = lastInput[1];
    }
};

// What stays fixed over one call.
struct Fixed {
    float* lineLeft;
    float* lineRight;
    std::uint64_t n;
    F4 samplesPerMs;
    F4 centres;        // {9, 14, 9, 14} ms
    F4 filterA, filterB; // in the filters' lane order
    float increment;
};

// Per-frame parameters of one group of four frames.
struct Group {
    F4 blend;       // m of each frame
    F4 depth01, depth23; // {d, -d} of frames 0 and 1, of frames 2 and 3
    F4 gain01, gain23;   // g, g of each frame
};

// Records four frames at w ... w + 3 of both lines and both mirrors; the caller made sure that
// w + 3 < N.
[[gnu::always_inline]] inline void record(const Fixed& f, std::uint64_t w, F4 xL, F4 feed)
{
    store4(f.lineLeft + w, xL);
    store4(f.lineLeft + w + f.n, xL);
    store4(f.lineRight + w, feed);
    store4(f.lineRight + w + f.n, feed);
}

// Catmull-Rom taps of two frames: lanes {left of frame a, right of frame a, left of b, right of b}.
[[gnu::always_inline]] inline F4 taps2(const Fixed& f, F4 delayMs, I4 base)
{
    const F4 s = delayMs * f.samplesPerMs;
    const I4 whole = __builtin_convertvector(s, I4);
    const F4 t = __builtin_convertvector(whole, F4) + (1.0f - s);
    // Unsigned, so that each becomes an address without sign extension.
    const U4 start = (U4)(base - whole) & static_cast<std::uint32_t>(f.n - 1);

    const F4 r0 = load4(f.lineLeft + start[0]);
    const F4 r1 = load4(f.lineRight + start[1]);
    const F4 r2 = load4(f.lineLeft + start[2]);
    const F4 r3 = load4(f.lineRight + start[3]);
    const F4 a = pick<0, 4, 1, 5>(r0, r1);
    const F4 b = pick<0, 4, 1, 5>(r2, r3);
    const F4 c = pick<2, 6, 3, 7>(r0, r1);
    const F4 d = pick<2, 6, 3, 7>(r2, r3);
    const F4 y0 = pick<0, 1, 4, 5>(a, b);
    const F4 y1 = pick<2, 3, 6, 7>(a, b);
    const F4 y2 = pick<0, 1, 4, 5>(c, d);
    const F4 y3 = pick<2, 3, 6, 7>(c, d);

    const F4 c3 = fmaLanes(splat(0.5f), y3 - y0, 1.5f * (y1 - y2));
    F4 c2 = fmaLanes(splat(2.0f), y2, y0);
    c2 = fmaLanes(splat(-2.5f), y1, c2);
    c2 = fmaLanes(splat(-0.5f), y3, c2);
    F4 p = fmaLanes(t, c3, c2);
    p = t * p;
    p = fmaLanes(splat(0.5f), y2 - y0, p);
    return fmaLanes(t, p, y1);
}

// Both filters over two frames of taps; returns {hR, hL} of each frame, in the taps' lanes.
[[gnu::always_inline]] inline F4 filter2(const Fixed& f, Running& r, F4 taps)
{
    const F4 swapped = pick<1, 0, 3, 2>(taps, taps);
    const F4 previous = pick<0, 1, 4, 5>(r.lastInput, swapped);
    const F4 diff = swapped - previous;
    const F4 h0 = fmaLanes(f.filterB, diff, f.filterA * r.lastOutput);
    const F4 h1 = fmaLanes(f.filterB, pick<2, 3, 2, 3>(diff, diff), f.filterA * h0);
    r.lastOutput = h1;
    r.lastInput = pick<2, 3, 2, 3>(swapped, swapped);
    return pick<0, 1, 4, 5>(h0, h1);
}

// Four wet frames starting at frame i; the caller checked w + 3 < N.
[[gnu::always_inline]] inline void wetGroup(const Fixed& f, Running& r, const Group& g, F4 xL, F4 feed,
                                            float* outLeft, float* outRight)
{
    const std::uint64_t w = r.writeIndex;
    record(f, w, xL, feed);

    // The LFO phase of each frame. The phase only grows, so unless the last one reaches 1
    // none of them wraps.
    const float p0 = r.phase;
    const float p1 = p0 + f.increment;
    const float p2 = p1 + f.increment;
    const float p3 = p2 + f.increment;
    float p4 = p3 + f.increment;
    F4 phase = F4{p0, p1, p2, p3};
    if (p4 >= 1.0f) {
        float p = p0;
        for (int k = 0; k < 4; ++k) {
            phase[k] = p;
            const float advanced = p + f.increment;
            p = advanced >= 1.0f ? advanced - 1.0f : advanced;
        }
        p4 = p;
    }
    r.phase = p4;
    const F4 q = phase < 0.75f ? phase + 0.25f : phase - 0.75f;
    const F4 tri = fmaLanes(splat(-4.0f), absLanes(q - 0.5f), splat(1.0f));

    const std::int32_t start = static_cast<std::int32_t>(2 * f.n - 2 + w);
    const I4 base = I4{start, start, start, start};
    const F4 ms01 = fmaLanes(g.depth01, pick<0, 0, 1, 1>(tri, tri), f.centres);
    const F4 ms23 = fmaLanes(g.depth23, pick<2, 2, 3, 3>(tri, tri), f.centres);
    const F4 taps01 = taps2(f, ms01, base + I4{0, 0, 1, 1});
    const F4 taps23 = taps2(f, ms23, base + I4{2, 2, 3, 3});

    const F4 high01 = filter2(f, r, taps01);
    const F4 high23 = filter2(f, r, taps23);
    const F4 out01 = fmaLanes(g.gain01, taps01 - high01, pick<0, 4, 1, 5>(xL, feed));
    const F4 out23 = fmaLanes(g.gain23, taps23 - high23, pick<2, 6, 3, 7>(xL, feed));
    store4(outLeft, pick<0, 2, 4, 6>(out01, out23));
    store4(outRight, pick<1, 3, 5, 7>(out01, out23));
    r.writeIndex = w + 4 == f.n ? 0 : w + 4;
}

[[gnu::always_inline]] inline void dryGroup(const Fixed& f, Running& r, F4 xL, F4 feed, float* outLeft,
                                            float* outRight)
{
    const std::uint64_t w = r.writeIndex;
    record(f, w, xL, feed);
    store4(outLeft, xL);
    store4(outRight, feed);
    r.writeIndex = w + 4 == f.n ? 0 : w + 4;
}

[[gnu::always_inline]] inline float effectiveDepthOf(float depth)
{
    return depth < 0.001f ? 0.0f : (depth < 4.0f ? depth : 4.0f);
}

[[gnu::always_inline]] inline float gainOf(float d, float wetLevel)
{
    return d < 0.25f ? (d * wetLevel) * 4.0f : wetLevel;
}

// The right feed of four frames with a blend of m.
[[gnu::always_inline]] inline F4 feedOf(F4 xL, F4 xR, F4 m)
{
    const F4 mixed = fmaLanes(m, xL - xR, xR);
    return m == 1.0f ? xL : mixed;
}

// The widest ring whose positions and tap delays stay exact in 32-bit lanes.
constexpr std::uint64_t kLongestVectorRing = std::uint64_t{1} << 24;

// Decided once when the library is loaded, never on the audio thread.
#if defined(__x86_64__)
const bool kVectorFmaAvailable = (__builtin_cpu_init(), __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx"));
#else
constexpr bool kVectorFmaAvailable = true;
#endif

// Settled smoothers: every step returns the target, so the parameters are the targets' for as
// many groups as fit. Returns the frames done.
[[gnu::always_inline]] inline std::uint32_t settledGroups(ChorusEngine& e, const Fixed& f, Running& r,
                                                        const float* inLeft, const float* inRight,
                                                        float* outLeft, float* outRight, std::uint32_t frames)
{
    const float m = e.inputModeSmoother.target;
    const float d = effectiveDepthOf(e.depthSmoother.target);
    e.inputModeSmoother.current = m;
    e.depthSmoother.current = e.depthSmoother.target;
    e.effectiveDepth = d;
    Group g;
    g.blend = splat(m);
    g.depth01 = g.depth23 = F4{d, -d, d, -d};
    g.gain01 = g.gain23 = splat(gainOf(d, e.wetLevel));
    std::uint32_t i = 0;
    for (; i + 4 <= frames && r.writeIndex + 4 <= f.n; i += 4) {
        const F4 xL = load4(inLeft + i);
        const F4 feed = m == 1.0f ? xL : fmaLanes(g.blend, xL - load4(inRight + i), load4(inRight + i));
        if (d == 0.0f) {
            dryGroup(f, r, xL, feed, outLeft + i, outRight + i);
        } else {
            wetGroup(f, r, g, xL, feed, outLeft + i, outRight + i);
        }
    }
    return i;
}

// Gliding smoothers, both stepped in one vector {blend, depth}. Four steps are taken ahead
// without the landing test; they stand when none of them would have landed on the target.
// With 0 < coefficient <= 1 - 2^-23 the distance to the target never grows from one step to
// the next, so the landing test of all four steps reduces to that of the last: a distance
// below 1e-7 there, or a step that no longer moves (once stuck, a step stays stuck). A smoother
// already on its target takes the target in every frame, as its step would. Returns the frames
// done; it stops at the first group that does not fit, lands, or mixes dry and wet frames.
[[gnu::always_inline]] inline std::uint32_t glidingGroups(ChorusEngine& e, const Fixed& f, Running& r,
                                                        const float* inLeft, const float* inRight,
                                                        float* outLeft, float* outRight, std::uint32_t frames)
{
    SmoothedValue& blend = e.inputModeSmoother;
    SmoothedValue& depth = e.depthSmoother;
    const bool blendSettled = blend.current == blend.target;
    const bool depthSettled = depth.current == depth.target;
    constexpr float kSteepest = 1.0f - 0x1p-23f;
    if ((!blendSettled && !(blend.coefficient > 0.0f && blend.coefficient <= kSteepest)) ||
        (!depthSettled && !(depth.coefficient > 0.0f && depth.coefficient <= kSteepest))) {
        return 0;
    }
    const F4 target = F4{blend.target, depth.target, 0.0f, 0.0f};
    const F4 coefficient = F4{blend.coefficient, depth.coefficient, 0.0f, 0.0f};
    const int gliding = (blendSettled ? 0 : 1) | (depthSettled ? 0 : 2);
    const I4 blendFixed = blendSettled ? I4{-1, -1, -1, -1} : I4{0, 0, 0, 0};
    const I4 depthFixed = depthSettled ? I4{-1, -1, -1, -1} : I4{0, 0, 0, 0};
    F4 current = F4{blend.current, depth.current, 0.0f, 0.0f};
    F4 lastDepth = splat(e.effectiveDepth);

    std::uint32_t i = 0;
    for (; i + 4 <= frames && r.writeIndex + 4 <= f.n; i += 4) {
        const F4 s1 = fmaLanes(current - target, coefficient, target);
        const F4 s2 = fmaLanes(s1 - target, coefficient, target);
        const F4 s3 = fmaLanes(s2 - target, coefficient, target);
        const F4 lastDistance = s3 - target;
        const F4 s4 = fmaLanes(lastDistance, coefficient, target);
        if ((laneMask((absLanes(lastDistance) < 1e-7f) | (s4 == s3)) & gliding) != 0) {
            break;
        }
        const F4 low = pick<0, 4, 1, 5>(s1, s2);  // {m1, m2, d1, d2}
        const F4 high = pick<0, 4, 1, 5>(s3, s4); // {m3, m4, d3, d4}
        const F4 m = blendFixed ? splat(blend.target) : pick<0, 1, 4, 5>(low, high);
        const F4 raw = depthFixed ? splat(depth.target) : pick<2, 3, 6, 7>(low, high);
        const F4 d = raw < 0.001f ? splat(0.0f) : (raw < 4.0f ? raw : splat(4.0f));
        const int dry = laneMask(d == 0.0f);
        const bool allDry = dry == 15;
        if (dry != 0 && !allDry) {
            break;
        }
        current = s4;
        lastDepth = d;
        const F4 xL = load4(inLeft + i);
        const F4 feed = feedOf(xL, load4(inRight + i), m);
        if (allDry) {
            dryGroup(f, r, xL, feed, outLeft + i, outRight + i);
            continue;
        }
        Group g;
        const F4 negated = -d;
        g.depth01 = pick<0, 4, 1, 5>(d, negated);
        g.depth23 = pick<2, 6, 3, 7>(d, negated);
        const F4 gain = d < 0.25f ? (d * e.wetLevel) * 4.0f : splat(e.wetLevel);
        g.gain01 = pick<0, 0, 1, 1>(gain, gain);
        g.gain23 = pick<2, 2, 3, 3>(gain, gain);
        wetGroup(f, r, g, xL, feed, outLeft + i, outRight + i);
    }
    if (i != 0) {
        blend.current = blendSettled ? blend.target : current[0];
        depth.current = depthSettled ? depth.target : current[1];
        e.effectiveDepth = lastDepth[3];
    }
    return i;
}

void processGrouped(ChorusEngine& e, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                    std::uint32_t sampleCount)
{
    Fixed f;
    f.lineLeft = e.delayBuffers[0].data();
    f.lineRight = e.delayBuffers[1].data();
    f.n = e.bufferLength;
    f.samplesPerMs = splat(e.sampleRate * 0.001f);
    f.centres = F4{9.0f, 14.0f, 9.0f, 14.0f};
    f.filterA = F4{e.highPass[1].a, e.highPass[0].a, e.highPass[1].a, e.highPass[0].a};
    f.filterB = F4{e.highPass[1].b, e.highPass[0].b, e.highPass[1].b, e.highPass[0].b};
    f.increment = e.lfoIncrement;
    const bool ringFits = f.n <= kLongestVectorRing;

    Running r;
    r.load(e);
    std::uint32_t i = 0;
    while (i < sampleCount) {
        if (ringFits && sampleCount - i >= 4 && r.writeIndex + 4 <= f.n) {
            const std::uint32_t rest = sampleCount - i;
            std::uint32_t done;
            if (e.inputModeSmoother.current == e.inputModeSmoother.target &&
                e.depthSmoother.current == e.depthSmoother.target) {
                done = settledGroups(e, f, r, inLeft + i, inRight + i, outLeft + i, outRight + i, rest);
            } else {
                done = glidingGroups(e, f, r, inLeft + i, inRight + i, outLeft + i, outRight + i, rest);
            }
            if (done != 0) {
                i += done;
                continue;
            }
        }
        // The ring end, a smoother landing, a switch between dry and wet, the last frames.
        r.store(e);
        processFrame(e, inLeft, inRight, outLeft, outRight, i);
        r.load(e);
        ++i;
    }
    r.store(e);
}

} // namespace
TAMBERLY_VECTOR_FMA_END

#endif // TAMBERLY_HAVE_VECTOR_FMA

void ChorusEngine::process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                           std::uint32_t sampleCount)
{
#if TAMBERLY_HAVE_VECTOR_FMA
    if (kVectorFmaAvailable) {
        processGrouped(*this, inLeft, inRight, outLeft, outRight, sampleCount);
        recoverNonFiniteFilters();
        return;
    }
#endif
    processPerSample(inLeft, inRight, outLeft, outRight, sampleCount);
}

// A NaN or infinity that reached a tap would stay in its filter's state and, through the cross
// subtraction, silence both outputs as NaN until the host re-activates. Clearing both filters at
// the end of the call limits the damage to the samples whose taps actually read the bad value.
void ChorusEngine::recoverNonFiniteFilters()
{
    if (isFinite(highPass[0].lastOutput) && isFinite(highPass[0].lastInput) &&
        isFinite(highPass[1].lastOutput) && isFinite(highPass[1].lastInput)) {
        return;
    }
    highPass[0].reset();
    highPass[1].reset();
}

} // namespace tamberly
