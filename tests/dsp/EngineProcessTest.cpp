// The per-sample signal path driven directly: recording, tap reads, call splitting and buffer
// aliasing, the dry bypass, the depth thresholds, the LFO phase, the impulse response and what
// a non-finite input sample does.
#include "CaseName.h"
#include "ChorusEngine.h"
#include "SameBits.h"
#include "ScheduleNames.h"
#include "StateComparison.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <tuple>
#include <string>

namespace tamberly::test {
namespace {

constexpr float kWetLevel = 0.8912509f;
constexpr std::uint32_t kGuard = 0x7fa00bad; // a signalling-NaN pattern no computation produces

struct Stereo {
    std::vector<float> left, right;
};

Stereo process(ChorusEngine& engine, const Stereo& in)
{
    Stereo out{std::vector<float>(in.left.size()), std::vector<float>(in.left.size())};
    engine.process(in.left.data(), in.right.data(), out.left.data(), out.right.data(),
                   static_cast<std::uint32_t>(in.left.size()));
    return out;
}

Stereo noiseInput(std::size_t frames) { return {noise(frames, 1), noise(frames, 2)}; }

// A ring of 2N cells whose ring positions 0 ... N - 1 hold value(p), mirrored into cells
// N ... N + 2 only: a tap reads no further, so the rest is NaN and shows any read beyond.
template <typename Value>
std::vector<float> tapFixture(std::uint64_t n, Value value)
{
    std::vector<float> line(2 * n, std::numeric_limits<float>::quiet_NaN());
    for (std::uint64_t p = 0; p < n + 3; ++p) {
        line[p] = value(p % n);
    }
    return line;
}

// Mid-way through everything at once: the input blend a little short of 1 and landing on it
// after about 1900 samples, the depth gliding from 2.5 ms through the 0.25 ms knee (after about
// 2200) into the bypass (after about 7500), and the LFO at 4 Hz wrapping after 1200.
ChorusEngine busyEngine()
{
    ChorusEngine engine;
    engine.setSpeed(10);
    engine.setDepth(0);
    engine.setInputMode(1);
    engine.depthSmoother.current = 2.5f;
    engine.inputModeSmoother.current = 1.0f - 0x1p-12f;
    engine.lfoPhase = 0.9f;
    return engine;
}

TEST(ChorusRecord, WritesBothMirrorCellsAndAdvancesTheWritePosition)
{
    for (const float blend : {0.0f, 1.0f}) {
        SCOPED_TRACE(blend);
        ChorusEngine engine;
        engine.setInputMode(blend);
        engine.reset();
        const std::uint64_t n = engine.bufferLength;
        const Stereo in = noiseInput(3 * n + 517);
        std::vector<float> outLeft(in.left.size()), outRight(in.left.size());
        std::size_t done = 0;
        for (const std::size_t length : {1, 255, 1024, 2000, 309}) {
            engine.process(in.left.data() + done, in.right.data() + done, outLeft.data() + done,
                           outRight.data() + done, static_cast<std::uint32_t>(length));
            done += length;
            ASSERT_EQ(engine.writeIndex, done % n);
            for (const std::vector<float>& line : engine.delayBuffers) {
                for (std::uint64_t p = 0; p < n; ++p) {
                    ASSERT_EQ(bitsOf(line[p]), bitsOf(line[p + n])) << "cell " << p << " after " << done;
                }
            }
        }
        ASSERT_EQ(done, in.left.size());
        const std::vector<float>& rightFeed = blend == 1.0f ? in.left : in.right;
        for (std::uint64_t back = 1; back <= n; ++back) {
            const std::uint64_t cell = (done - back) % n;
            ASSERT_EQ(bitsOf(engine.delayBuffers[0][cell]), bitsOf(in.left[done - back])) << back;
            ASSERT_EQ(bitsOf(engine.delayBuffers[1][cell]), bitsOf(rightFeed[done - back])) << back;
        }
    }
}

const std::uint64_t kWritePositions[] = {0, 1, 2, 3, 511, 1022, 1023};

// On whole-number samples the arithmetic is exact, so a whole delay must give back exactly the
// sample that far behind the one just written, including across the wrap of the ring.
TEST(ChorusReadTap, WholeDelayReturnsTheSampleThatFarBack)
{
    const ChorusEngine engine;
    const std::uint64_t n = engine.bufferLength;
    // 389 is odd, so this is a permutation of -512 ... 511: every ring position is distinct.
    const auto value = [n](std::uint64_t p) { return static_cast<float>(static_cast<std::int64_t>(p * 389 % n) - 512); };
    const std::vector<float> line = tapFixture(n, value);
    for (const std::uint64_t w : kWritePositions) {
        const std::uint64_t delays[] = {1, 2, 3, 4, 432, n - 4, n - 3};
        for (const std::uint64_t delay : delays) {
            const float tap = engine.readTap(line.data(), w, static_cast<float>(delay));
            EXPECT_EQ(bitsOf(tap), bitsOf(value((w + n - delay) % n))) << "w " << w << " delay " << delay;
        }
    }
}

// Catmull-Rom between the samples j + 1 and j back (t from 0 to 1), in the nested order that
// fixes the output bits: c3 and c2 fused step by step, then ((c3 t + c2) t + c1) t + y1.
float catmullRom(const std::vector<float>& ring, std::uint64_t n, std::uint64_t w, float delay)
{
    const std::uint64_t j = static_cast<std::uint64_t>(delay);
    const float t = static_cast<float>(j) + (1.0f - delay);
    const auto back = [&](std::uint64_t samples) { return ring[(w + 4 * n - samples) % n]; };
    const float y0 = back(j + 2), y1 = back(j + 1), y2 = back(j), y3 = back(j - 1);
    const float c3 = std::fma(0.5f, y3 - y0, 1.5f * (y1 - y2));
    const float c2 = std::fma(-0.5f, y3, std::fma(-2.5f, y1, std::fma(2.0f, y2, y0)));
    float p = std::fma(t, c3, c2);
    p = t * p;
    p = std::fma(0.5f, y2 - y0, p);
    return std::fma(t, p, y1);
}

// Over audio and over subnormal cells (this program runs without flush-to-zero): on subnormals
// half a difference is no longer exact, so a term weighted by one half that is not fused with its
// sum as the order says changes the bits.
TEST(ChorusReadTap, FractionalDelayFollowsTheCubicBitForBit)
{
    const ChorusEngine engine;
    const std::uint64_t n = engine.bufferLength;
    XorShift32 generator{8};
    std::vector<float> subnormals(n);
    for (float& cell : subnormals) {
        cell = floatOf(generator.nextBits() & 0x807fffffu); // either sign, any mantissa, exponent 0
    }
    const struct {
        const char* name;
        std::vector<float> samples;
    } lines[] = {{"noise", noise(n, 7)}, {"subnormal cells", subnormals}};
    const float delays[] = {
        1.5f, 1.0000001f, 2.25f, std::nextafter(10.0f, 0.0f), // t just below 1 and just above 0
        9.0f * (48000.0f * 0.001f), // the 9 ms centre, one unit above 432
        433.7f, 671.99994f, 1021.5f, std::nextafter(1022.0f, 0.0f), // the longest delay the ring allows
    };
    for (const auto& [name, samples] : lines) {
        const std::vector<float> line = tapFixture(n, [&](std::uint64_t p) { return samples[p]; });
        for (const std::uint64_t w : kWritePositions) {
            for (const float delay : delays) {
                const float tap = engine.readTap(line.data(), w, delay);
                EXPECT_EQ(bitsOf(tap), bitsOf(catmullRom(samples, n, w, delay)))
                    << name << ", w " << w << ", delay " << delay;
            }
        }
    }
}

// Which of four buffers each port uses (0 and 1 hold the left and right input, unless the right
// input shares buffer 0), and where the span is split into two calls.
struct Wiring {
    const char* name;
    int inLeft, inRight, outLeft, outRight;
    std::uint32_t split;
};

void PrintTo(const Wiring& wiring, std::ostream* out) { *out << wiring.name; }

class ChorusSpan : public ::testing::TestWithParam<Wiring> {};

// Any split into two calls and any aliasing of outputs onto inputs gives the output bits and
// the final state of one call into separate buffers, and writes nothing past the span.
TEST_P(ChorusSpan, MatchesOneCallIntoSeparateBuffers)
{
    const Wiring& wiring = GetParam();
    constexpr std::uint32_t frames = 10000;
    Stereo in = noiseInput(frames);
    if (wiring.inRight == wiring.inLeft) {
        in.right = in.left;
    }
    ChorusEngine reference = busyEngine();
    const Stereo expected = process(reference, in);

    std::vector<float> buffers[4];
    for (std::vector<float>& buffer : buffers) {
        buffer.assign(frames + 4, floatOf(kGuard));
    }
    std::copy(in.left.begin(), in.left.end(), buffers[wiring.inLeft].begin());
    std::copy(in.right.begin(), in.right.end(), buffers[wiring.inRight].begin());

    ChorusEngine engine = busyEngine();
    for (const auto& [from, to] : {std::pair{0u, wiring.split}, std::pair{wiring.split, frames}}) {
        engine.process(buffers[wiring.inLeft].data() + from, buffers[wiring.inRight].data() + from,
                       buffers[wiring.outLeft].data() + from, buffers[wiring.outRight].data() + from, to - from);
    }

    const auto span = [&](int buffer) {
        return std::vector<float>(buffers[buffer].begin(), buffers[buffer].begin() + frames);
    };
    EXPECT_TRUE(sameBits(span(wiring.outLeft), expected.left));
    EXPECT_TRUE(sameBits(span(wiring.outRight), expected.right));
    EXPECT_TRUE(sameState(engine, reference));
    for (const std::vector<float>& buffer : buffers) {
        for (std::size_t i = frames; i < buffer.size(); ++i) {
            EXPECT_EQ(bitsOf(buffer[i]), kGuard) << "written past the span";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    SplitsAndAliasing, ChorusSpan,
    ::testing::Values(Wiring{"FirstCallEmpty", 0, 1, 2, 3, 0}, Wiring{"OneThenRest", 0, 1, 2, 3, 1},
                      Wiring{"DuringBlendGlide", 0, 1, 2, 3, 1000}, Wiring{"AtRingLength", 0, 1, 2, 3, 1024},
                      Wiring{"AroundLfoWrap", 0, 1, 2, 3, 1201}, Wiring{"InBypass", 0, 1, 2, 3, 7700},
                      Wiring{"SecondCallEmpty", 0, 1, 2, 3, 10000}, Wiring{"InPlace", 0, 1, 0, 1, 10000},
                      Wiring{"InPlaceSplit", 0, 1, 0, 1, 3000}, Wiring{"Crossed", 0, 1, 1, 0, 5000},
                      Wiring{"LeftOutOverLeftIn", 0, 1, 0, 3, 10000}, Wiring{"LeftOutOverRightIn", 0, 1, 1, 3, 10000},
                      Wiring{"RightOutOverLeftIn", 0, 1, 2, 0, 10000}, Wiring{"SharedInput", 0, 0, 2, 3, 4000},
                      Wiring{"SharedInputLeftOutInPlace", 0, 0, 0, 3, 10000},
                      Wiring{"SharedInputRightOutInPlace", 0, 0, 2, 0, 10000}),
    caseName);

TEST(ChorusSpan, ZeroSamplesChangeNothing)
{
    ChorusEngine engine = busyEngine();
    process(engine, noiseInput(2000));
    const ChorusEngine before = engine;
    float inLeft = 0.25f, inRight = -0.25f, outLeft = floatOf(kGuard), outRight = floatOf(kGuard);
    engine.process(&inLeft, &inRight, &outLeft, &outRight, 0);
    EXPECT_EQ(bitsOf(outLeft), kGuard);
    EXPECT_EQ(bitsOf(outRight), kGuard);
    EXPECT_TRUE(sameState(engine, before));
}

struct Special {
    std::size_t index;
    float value;
};

struct BypassCase {
    const char* name;
    float blend;
    std::vector<Special> left, right; // written over the noise input
};

void PrintTo(const BypassCase& c, std::ostream* out) { *out << c.name; }

class ChorusBypass : public ::testing::TestWithParam<BypassCase> {};

// Once the depth has glided to 0 the outputs are the dry feeds bit for bit, whatever the
// samples are; the LFO and the filters hold while the lines keep recording.
TEST_P(ChorusBypass, OutputsAreTheDryFeedsBitForBit)
{
    const BypassCase& c = GetParam();
    ChorusEngine engine;
    process(engine, noiseInput(2000)); // moves the LFO and the filters away from 0
    engine.setDepth(0);
    engine.setInputMode(c.blend);
    process(engine, noiseInput(20000)); // long enough for both glides to land on their targets
    ASSERT_EQ(bitsOf(engine.depthSmoother.current), 0u);
    ASSERT_EQ(bitsOf(engine.inputModeSmoother.current), bitsOf(c.blend));
    ASSERT_NE(engine.lfoPhase, 0.0f);
    ASSERT_NE(filterState(engine, 0).lastOutput, 0.0f);

    Stereo in{noise(512, 3), noise(512, 4)};
    for (const Special& s : c.left) {
        in.left[s.index] = s.value;
    }
    for (const Special& s : c.right) {
        in.right[s.index] = s.value;
    }
    const std::vector<float>& rightFeed = c.blend == 1.0f ? in.left : in.right;
    // A non-finite sample is heard but recorded as +0.0.
    const auto recorded = [](float x) { return std::isfinite(x) ? x : 0.0f; };
    ChorusEngine expected = engine;
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        const std::uint64_t w = (engine.writeIndex + i) % engine.bufferLength;
        for (const std::uint64_t cell : {w, w + engine.bufferLength}) {
            expected.delayBuffers[0][cell] = recorded(in.left[i]);
            expected.delayBuffers[1][cell] = recorded(rightFeed[i]);
        }
    }
    expected.writeIndex = (engine.writeIndex + in.left.size()) % engine.bufferLength;

    const Stereo out = process(engine, in);
    EXPECT_TRUE(sameBits(out.left, in.left));
    EXPECT_TRUE(sameBits(out.right, rightFeed));
    EXPECT_TRUE(sameState(engine, expected));
}

const float kNaNWithPayload = floatOf(0x7fc12345);
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Blend, ChorusBypass,
    ::testing::Values(
        // Blend 0: the right feed is the right input through the crossfade, so only finite
        // left samples keep it exact.
        BypassCase{"OwnInputs", 0.0f, {{5, -0.0f}, {6, 1e-40f}, {7, FLT_MAX}, {8, -FLT_MAX}}, {}},
        // Blend exactly 1: both outputs are the left input, and the right input is ignored.
        BypassCase{"LeftIntoBoth",
                   1.0f,
                   {{5, -0.0f}, {6, 1e-40f}, {7, kInf}, {8, -kInf}, {9, kNaNWithPayload}},
                   {{20, std::numeric_limits<float>::quiet_NaN()}, {21, kInf}}}),
    caseName);

struct DepthCase {
    float depth, effectiveDepth, gain; // gain 0: dry bypass
};

// With the left line all ones and the right line silent, every tap reads exactly 1 and 0, so
// from cleared filters the left output of one silent sample is the wet gain itself.
TEST(ChorusDepth, ThresholdsCapAndWetGain)
{
    const DepthCase cases[] = {
        {std::nextafter(0.001f, 0.0f), 0.0f, 0.0f},
        {0.001f, 0.001f, (0.001f * kWetLevel) * 4.0f},
        {0.125f, 0.125f, kWetLevel * 0.5f},
        {std::nextafter(0.25f, 0.0f), std::nextafter(0.25f, 0.0f), (std::nextafter(0.25f, 0.0f) * kWetLevel) * 4.0f},
        {0.25f, 0.25f, kWetLevel},
        {3.0f, 3.0f, kWetLevel},
        {4.0f, 4.0f, kWetLevel},
        {std::nextafter(4.0f, 5.0f), 4.0f, kWetLevel},
        {100.0f, 4.0f, kWetLevel},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.depth);
        ChorusEngine engine;
        engine.delayBuffers[0].assign(engine.delayBuffers[0].size(), 1.0f);
        engine.depthSmoother.target = engine.depthSmoother.current = c.depth;
        engine.lfoPhase = 0.3f;
        const float silence = 0.0f;
        float outLeft, outRight;
        engine.process(&silence, &silence, &outLeft, &outRight, 1);

        EXPECT_EQ(bitsOf(engine.effectiveDepth), bitsOf(c.effectiveDepth));
        EXPECT_EQ(bitsOf(outLeft), bitsOf(c.gain));
        if (c.gain == 0.0f) {
            EXPECT_EQ(bitsOf(outRight), 0u);
            EXPECT_EQ(bitsOf(engine.lfoPhase), bitsOf(0.3f));
            EXPECT_EQ(bitsOf(filterState(engine, 0).lastInput), 0u);
        } else {
            EXPECT_NE(engine.lfoPhase, 0.3f);
        }
    }
}

// A depth of exactly 0.001 ms is wet, in every schedule: while the input blend glides and while
// everything is settled, the staged schedule gives the bits of the per-sample loop, and not the
// dry feeds.
TEST(ChorusDepth, ThresholdDepthIsWetInEverySchedule)
{
    for (const bool blendGlides : {true, false}) {
        SCOPED_TRACE(blendGlides ? "blend gliding" : "all settled");
        ChorusEngine grouped;
        process(grouped, noiseInput(4096)); // fills the lines
        grouped.depthSmoother.target = grouped.depthSmoother.current = 0.001f;
        grouped.setInputMode(1);
        if (!blendGlides) {
            grouped.inputModeSmoother.current = grouped.inputModeSmoother.target;
        }
        ChorusEngine plain = grouped;

        const Stereo in{noise(2048, 5), noise(2048, 6)};
        Stereo out{std::vector<float>(2048), std::vector<float>(2048)};
        const ChorusSchedule ran = grouped.processWith(ChorusSchedule::StagesOf8, LaneCode::Portable, in.left.data(),
                                                       in.right.data(), out.left.data(), out.right.data(), 2048);
        EXPECT_EQ(ran, ChorusSchedule::StagesOf8);
        Stereo expected{std::vector<float>(2048), std::vector<float>(2048)};
        plain.processPerSample(in.left.data(), in.right.data(), expected.left.data(), expected.right.data(), 2048);

        EXPECT_TRUE(sameBits(out.left, expected.left));
        EXPECT_TRUE(sameBits(out.right, expected.right));
        EXPECT_TRUE(sameState(grouped, plain));
        EXPECT_EQ(bitsOf(grouped.effectiveDepth), bitsOf(0.001f));
        EXPECT_FALSE(sameBits(out.left, in.left)) << "the left output is the dry input";
    }
}

// The depth enters the delay times too: over real audio a depth beyond the cap sounds exactly
// like the cap, and one just under the bypass threshold exactly like no depth at all.
TEST(ChorusDepth, EquivalentDepthsGiveIdenticalOutput)
{
    const struct {
        float depth, sameAs;
    } cases[] = {{100.0f, 4.0f}, {std::nextafter(4.0f, 5.0f), 4.0f}, {std::nextafter(0.001f, 0.0f), 0.0f}};
    const Stereo in = noiseInput(3000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        ChorusEngine engine, reference;
        for (ChorusEngine* e : {&engine, &reference}) {
            e->setSpeed(10);
            e->lfoPhase = 0.2f; // near the peak of the triangle: the longest left delay
        }
        engine.depthSmoother.target = engine.depthSmoother.current = c.depth;
        reference.depthSmoother.target = reference.depthSmoother.current = c.sameAs;
        const Stereo out = process(engine, in), expected = process(reference, in);
        EXPECT_TRUE(sameBits(out.left, expected.left));
        EXPECT_TRUE(sameBits(out.right, expected.right));
        engine.depthSmoother = reference.depthSmoother;
        EXPECT_TRUE(sameState(engine, reference));
    }
}

// One wet sample from a given phase, with only one line holding audio: the cross-filtered term
// is then 0 and the output is the wet level times the tap, which shows the delay it read. The
// triangle sweeps the default 1.5 ms: the left tap 7.5 ... 10.5 ms, the right 12.5 ... 15.5 ms,
// in opposite directions; from reset (phase 0) both sit at their centres, 9 ms and 14 ms.
TEST(ChorusLfo, TapDelaysFollowTheTriangle)
{
    const struct {
        float phase, leftMs, rightMs;
    } cases[] = {{0, 9, 14}, {0.125f, 9.75f, 13.25f}, {0.25f, 10.5f, 12.5f},
                 {0.5f, 9, 14}, {0.75f, 7.5f, 15.5f}, {0.875f, 8.25f, 14.75f}};
    for (const float rate : {44100.0f, 48000.0f, 96000.0f}) {
        const float samplesPerMs = rate * 0.001f;
        for (const auto& c : cases) {
            for (const int side : {0, 1}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, phase " << c.phase << ", line " << side);
                ChorusEngine engine;
                ASSERT_TRUE(engine.setSampleRate(rate));
                const std::vector<float> samples = noise(engine.bufferLength, 9);
                std::vector<float>& line = engine.delayBuffers[side];
                for (std::size_t p = 0; p < line.size(); ++p) {
                    line[p] = samples[p % engine.bufferLength];
                }
                engine.lfoPhase = c.phase;
                const float silence = 0.0f;
                float out[2];
                engine.process(&silence, &silence, &out[0], &out[1], 1);

                const float delay = (side == 0 ? c.leftMs : c.rightMs) * samplesPerMs;
                EXPECT_EQ(bitsOf(out[side]), bitsOf(kWetLevel * engine.readTap(line.data(), 0, delay)));
                EXPECT_EQ(bitsOf(engine.lfoPhase), bitsOf(c.phase + engine.lfoIncrement));
            }
        }
    }
}

TEST(ChorusLfo, PhaseWrapsIntoTheUnitInterval)
{
    const float below1 = std::nextafter(1.0f, 0.0f);
    const struct {
        float phase, increment, next;
    } cases[] = {
        {below1, 8.3333332e-5f, (below1 + 8.3333332e-5f) - 1.0f},
        {1.0f - 0x1p-10f, 0x1p-10f, 0.0f}, // lands on 1 exactly
        {below1, 0x1p-25f, 0.0f},          // rounds up to 1
        {0.98f, 0.05f, (0.98f + 0.05f) - 1.0f},
        {0.5f, 0.05f, 0.5f + 0.05f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        ChorusEngine engine;
        engine.lfoPhase = c.phase;
        engine.lfoIncrement = c.increment;
        const float silence = 0.0f;
        float outLeft, outRight;
        engine.process(&silence, &silence, &outLeft, &outRight, 1);
        EXPECT_EQ(bitsOf(engine.lfoPhase), bitsOf(c.next));
    }

    // The largest increment there is: 10 Hz at the lowest rate, 20 samples a cycle.
    ChorusEngine engine;
    ASSERT_TRUE(engine.setSampleRate(200));
    engine.setLfoFrequency(10);
    const Stereo in = noiseInput(1000);
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        float outLeft, outRight;
        engine.process(&in.left[i], &in.right[i], &outLeft, &outRight, 1);
        ASSERT_GE(engine.lfoPhase, 0.0f) << i;
        ASSERT_LT(engine.lfoPhase, 1.0f) << i;
    }
}

struct ImpulseCase {
    const char* name;
    bool left;
    std::size_t firstWet, peak;
};

void PrintTo(const ImpulseCase& c, std::ostream* out) { *out << c.name; }

class ChorusImpulse : public ::testing::TestWithParam<ImpulseCase> {};

// At 48 kHz with the default settings from reset, an impulse comes back through its own tap
// (9 ms left, 14 ms right, a little longer as the LFO moves) positive on its own side and
// inverted on the other, on the same sample.
TEST_P(ChorusImpulse, ReturnsThroughItsTapOnBothOutputs)
{
    const ImpulseCase& c = GetParam();
    ChorusEngine engine;
    Stereo in{std::vector<float>(2000), std::vector<float>(2000)};
    (c.left ? in.left : in.right)[0] = 1.0f;
    const Stereo out = process(engine, in);
    const std::vector<float>& own = c.left ? out.left : out.right;
    const std::vector<float>& other = c.left ? out.right : out.left;

    EXPECT_EQ(bitsOf(own[0]), bitsOf(1.0f));
    EXPECT_EQ(bitsOf(other[0]), 0u);
    for (std::size_t i = 1; i < c.firstWet; ++i) {
        ASSERT_EQ(bitsOf(own[i]), 0u) << i;
        ASSERT_EQ(bitsOf(other[i]), 0u) << i;
    }
    EXPECT_NE(own[c.firstWet], 0.0f);
    const auto loudest = [](const std::vector<float>& x) {
        std::size_t at = 1;
        for (std::size_t i = 1; i < x.size(); ++i) {
            if (std::fabs(x[i]) > std::fabs(x[at])) {
                at = i;
            }
        }
        return at;
    };
    EXPECT_EQ(loudest(own), c.peak);
    EXPECT_EQ(loudest(other), c.peak);
    EXPECT_GT(own[c.peak], 0.0f);
    EXPECT_LT(other[c.peak], 0.0f);
    if (c.left) {
        EXPECT_LT(-other[c.peak], own[c.peak]);
        EXPECT_GT(-other[c.peak], 0.9f * own[c.peak]);
    }
}

INSTANTIATE_TEST_SUITE_P(FortyEightKilohertz, ChorusImpulse,
                         ::testing::Values(ImpulseCase{"Left", true, 432, 434}, ImpulseCase{"Right", false, 668, 669}),
                         caseName);

enum class Channels { Left, Right, Both };
enum class Mode { Stereo, Mono, Dry };

struct NonFiniteValue {
    const char* name;
    std::uint32_t bits;
};

const NonFiniteValue kNonFiniteValues[] = {
    {"quiet NaN", 0x7fc00000}, {"negative quiet NaN", 0xffc00000}, {"signalling NaN", 0x7fa00001},
    {"negative signalling NaN", 0xff800001}, {"infinity", 0x7f800000}, {"minus infinity", 0xff800000},
};

class ChorusNonFinite : public ::testing::TestWithParam<std::uint32_t> {};

// A non-finite input sample is heard at its own frame and nowhere else: it is recorded into the
// delay lines as +0.0, so no tap ever reads it, at any block size and wherever it falls in a
// block. Everything else matches a run whose bad samples are replaced by what was recorded.
TEST_P(ChorusNonFinite, HeardAtItsOwnFrameOnly)
{
    const std::uint32_t block = GetParam();
    // Lines full of audio before the bad block, and more than the longest tap (18 ms) after it.
    constexpr std::uint32_t kAround = 1024;
    const std::uint32_t frames = kAround + block + kAround;
    const std::uint32_t calls = std::min(block, kAround);
    const std::set<std::uint32_t> bad = {kAround, kAround + block / 2, kAround + block - 1};
    const Stereo clean = noiseInput(frames);

    for (const Mode mode : {Mode::Stereo, Mode::Mono, Mode::Dry}) {
        for (const Channels channels : {Channels::Left, Channels::Right, Channels::Both}) {
            for (const NonFiniteValue& value : kNonFiniteValues) {
                SCOPED_TRACE(testing::Message() << value.name << ", channels " << static_cast<int>(channels)
                                                << ", mode " << static_cast<int>(mode));
                const bool mono = mode == Mode::Mono;
                const bool onLeft = channels != Channels::Right;
                const bool onRight = channels != Channels::Left;
                // The right feed is the left input in mono; otherwise the crossfade, which takes
                // in a bad sample from either side.
                const bool feedBad = onLeft || (!mono && onRight);
                Stereo in = clean, substitute = clean;
                for (const std::uint32_t frame : bad) {
                    if (onLeft) {
                        in.left[frame] = floatOf(value.bits);
                        substitute.left[frame] = 0.0f;
                    }
                    if (onRight) {
                        in.right[frame] = floatOf(value.bits);
                    }
                    if (onRight || (feedBad && !mono)) {
                        substitute.right[frame] = 0.0f;
                    }
                }
                ChorusEngine engine, reference;
                for (ChorusEngine* e : {&engine, &reference}) {
                    e->setInputMode(mono ? 1.0f : 0.0f);
                    e->setDepth(mode == Mode::Dry ? 0.0f : 5.0f);
                    e->reset();
                }
                Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
                Stereo expected = out;
                const auto run = [&](ChorusEngine& e, const Stereo& input, Stereo& output, std::uint32_t from,
                                     std::uint32_t to, std::uint32_t length) {
                    for (std::uint32_t at = from; at < to; at += length) {
                        const std::uint32_t count = std::min(length, to - at);
                        e.process(&input.left[at], &input.right[at], &output.left[at], &output.right[at], count);
                    }
                };
                for (const auto& [from, to, length] :
                     {std::tuple{0u, kAround, calls}, std::tuple{kAround, kAround + block, block},
                      std::tuple{kAround + block, frames, calls}}) {
                    run(engine, in, out, from, to, length);
                    run(reference, substitute, expected, from, to, length);
                    if (from == kAround) {
                        // The bad frames still in the ring were recorded as +0.0, in both cells.
                        for (const std::uint32_t frame : bad) {
                            if (to - frame > engine.bufferLength) continue;
                            const std::uint64_t cell = frame % engine.bufferLength;
                            for (const std::uint64_t at : {cell, cell + engine.bufferLength}) {
                                if (onLeft) {
                                    ASSERT_EQ(bitsOf(engine.delayBuffers[0][at]), 0u) << frame;
                                }
                                if (feedBad) {
                                    ASSERT_EQ(bitsOf(engine.delayBuffers[1][at]), 0u) << frame;
                                }
                            }
                        }
                    }
                }

                for (std::uint32_t i = 0; i < frames; ++i) {
                    const bool isBad = bad.count(i) != 0;
                    ASSERT_EQ(!std::isfinite(out.left[i]), isBad && onLeft) << "left, frame " << i;
                    ASSERT_EQ(!std::isfinite(out.right[i]), isBad && feedBad) << "right, frame " << i;
                    if (!isBad) {
                        ASSERT_EQ(bitsOf(out.left[i]), bitsOf(expected.left[i])) << "left, frame " << i;
                        ASSERT_EQ(bitsOf(out.right[i]), bitsOf(expected.right[i])) << "right, frame " << i;
                    }
                }
                EXPECT_TRUE(sameState(engine, reference));
            }
        }
    }
}

// Huge finite input is recorded as it is, and a tap reading +FLT_MAX beside -FLT_MAX overflows:
// a NaN or an infinity then reaches that side's filter, and through the cross subtraction it would
// make the other output NaN from then on. The engine clears both filters at the end of every call
// whose filters went non-finite, so the damage ends with the call, and once the huge samples lie
// beyond the longest tap every output is finite again. Input: 1500 frames of +FLT_MAX and -FLT_MAX
// alternating on the left, on the right or on both, noise on a side left clean, then silence, in
// calls of the row's length. Outcome: every call ends with finite filters; a call with a
// non-finite output on a clean side (its own tap reads only noise, so the other side's filter
// output was not finite) ends with both filters cleared, its own one too; every call that starts
// once the longest tap (18 ms and the cubic's cells) has passed the last huge sample is finite.
TEST_P(ChorusNonFinite, TapOverflowClearsBothFiltersAtTheEndOfTheCall)
{
    const std::uint32_t block = GetParam();
    constexpr std::uint32_t kBefore = 1024, kHuge = 1500, kAfter = 4096;
    constexpr std::uint32_t frames = kBefore + kHuge + kAfter;
    const std::uint32_t reach = static_cast<std::uint32_t>(ChorusEngine::kLongestDelaySeconds * 48000.0f) + 3;
    for (const Channels channels : {Channels::Left, Channels::Right, Channels::Both}) {
        const bool hugeLeft = channels != Channels::Right, hugeRight = channels != Channels::Left;
        Stereo in = noiseInput(frames);
        for (std::uint32_t i = kBefore; i < frames; ++i) {
            const float huge = i >= kBefore + kHuge ? 0.0f : (i % 2 == 0 ? FLT_MAX : -FLT_MAX);
            for (const auto& [channel, isHuge] : {std::pair{&in.left, hugeLeft}, std::pair{&in.right, hugeRight}}) {
                if (isHuge || i >= kBefore + kHuge) {
                    (*channel)[i] = huge;
                }
            }
        }
        ChorusEngine engine;
        Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
        std::uint32_t overflowedCalls = 0;
        for (std::uint32_t at = 0; at < frames; at += block) {
            const std::uint32_t count = std::min(block, frames - at);
            engine.process(&in.left[at], &in.right[at], &out.left[at], &out.right[at], count);
            bool cleanSideNonFinite = false, anyNonFinite = false;
            for (std::uint32_t i = at; i < at + count; ++i) {
                const bool left = !std::isfinite(out.left[i]), right = !std::isfinite(out.right[i]);
                cleanSideNonFinite = cleanSideNonFinite || (left && !hugeLeft) || (right && !hugeRight);
                anyNonFinite = anyNonFinite || left || right;
            }
            const char* huge = channels == Channels::Both ? "both" : hugeLeft ? "left" : "right";
            SCOPED_TRACE(testing::Message() << "huge on " << huge << ", call of " << count << " at frame " << at);
            for (const int side : {0, 1}) {
                const FilterState filter = filterState(engine, side);
                ASSERT_TRUE(std::isfinite(filter.lastOutput) && std::isfinite(filter.lastInput)) << "filter " << side;
                if (cleanSideNonFinite) {
                    ASSERT_EQ(bitsOf(filter.lastOutput), 0u) << "filter " << side;
                    ASSERT_EQ(bitsOf(filter.lastInput), 0u) << "filter " << side;
                }
            }
            overflowedCalls += anyNonFinite && (channels == Channels::Both || cleanSideNonFinite) ? 1 : 0;
            if (at > kBefore + kHuge - 1 + reach) {
                ASSERT_FALSE(anyNonFinite);
            }
        }
        EXPECT_GT(overflowedCalls, 0u) << "no tap overflowed";
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, ChorusNonFinite, ::testing::Values(1u, 3u, 64u, 256u, 8192u, 1u << 20),
                         [](const auto& info) { return "Block" + std::to_string(info.param); });

} // namespace
} // namespace tamberly::test
