// The silence gate seen from the host. A closed gate and an engine that processes silence give
// the same bits at the ports, so the tests read the gate's count and the engine's state through
// the instance behind the handle: a closed gate must leave the engine exactly where it stopped.
#include "Pages.h"
#include "PluginHost.h"
#include "SameBits.h"
#include "StateComparison.h"

#include "ChorusEngine.h"
#include "FlushToZeroScope.h"
#include "PluginInstance.h"
#include "SilenceGate.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

namespace tamberly::test {
namespace {

constexpr std::uint32_t kCapacity = 8192;
constexpr std::uint32_t kGuard = 16;
// A NaN payload that neither the host nor the engine ever produces: a cell still holding it was
// not written.
constexpr std::uint32_t kSentinel = 0x7fc0dead;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const double kPi = 3.14159265358979323846;
const float kAboveLevel = std::nextafter(silenceLevel, kInf);

// One host audio buffer with guard cells on both sides.
class Buffer {
public:
    Buffer() : cells_(kGuard + kCapacity + kGuard) { poison(); }
    float* data() { return cells_.data() + kGuard; }
    float& operator[](std::size_t i) { return data()[i]; }
    void fill(float value, std::uint32_t n) { std::fill(data(), data() + n, value); }
    void poison()
    {
        for (float& cell : cells_) {
            cell = floatOf(kSentinel);
        }
    }
    // Nothing before the buffer and nothing from frame n on was written.
    ::testing::AssertionResult unwrittenOutside(std::uint32_t n) const
    {
        for (std::size_t i = 0; i < cells_.size(); ++i) {
            if ((i < kGuard || i >= kGuard + n) && bitsOf(cells_[i]) != kSentinel) {
                return ::testing::AssertionFailure() << "cell " << static_cast<long>(i) - kGuard << " written";
            }
        }
        return ::testing::AssertionSuccess();
    }

private:
    std::vector<float> cells_;
};

// An activated instance at the controls' defaults, with separate input and output buffers.
struct Rig {
    explicit Rig(double rate = 48000.0) : host(rate)
    {
        host.connectControls();
        host.connectAudio(in[0].data(), in[1].data(), out[0].data(), out[1].data());
        host.activate();
    }
    PluginInstance& instance() { return *static_cast<PluginInstance*>(host.handle); }
    SilenceGate& gate() { return instance().gate; }
    ChorusEngine& engine() { return instance().engine; }

    void run(std::uint32_t n)
    {
        out[0].poison();
        out[1].poison();
        host.run(n);
    }
    void runSilence(std::uint32_t n)
    {
        in[0].fill(0.0f, n);
        in[1].fill(0.0f, n);
        run(n);
    }
    // At 48 kHz one block of 8192 silent frames passes the 4800-frame threshold.
    void closeGate()
    {
        runSilence(kCapacity);
        ASSERT_TRUE(gate().isSilent);
    }

    PluginHost host;
    Buffer in[2];
    Buffer out[2];
};

TEST(SilenceGate, ThresholdComesFromTheRateAtTheFirstRunThatPassesTheGuard)
{
    struct Case {
        double rate;
        std::uint64_t threshold;
    };
    // 11025 * 0.1 rounds to 1102.5 in single precision and then up.
    for (const Case c : {Case{48000, 4800}, Case{44100, 4410}, Case{96000, 9600}, Case{11025, 1103}}) {
        SCOPED_TRACE(c.rate);
        PluginHost host(c.rate);
        ASSERT_NE(host.handle, nullptr);
        const SilenceGate& gate = static_cast<PluginInstance*>(host.handle)->gate;
        EXPECT_EQ(gate.thresholdSamples, 0u);
        EXPECT_EQ(gate.silentSamples, 0u);
        EXPECT_FALSE(gate.isSilent);

        std::vector<float> audio(4, 0.0f);
        host.connectControls();
        host.activate();
        host.run(4); // no audio port connected: returns before the gate is touched
        EXPECT_EQ(gate.thresholdSamples, 0u);

        host.connectAudio(audio.data(), audio.data(), audio.data(), audio.data());
        host.run(0); // the timeout is refreshed before the frame count is tested
        EXPECT_EQ(gate.thresholdSamples, c.threshold);
        EXPECT_EQ(bitsOf(gate.timeoutSeconds), bitsOf(0.1f));
        EXPECT_EQ(gate.silentSamples, 0u);
        EXPECT_FALSE(gate.isSilent);
    }
}

// The threshold is the single-precision product of rate and timeout, rounded up to whole frames.
// From 2^63 frames on the product is out of reach of any count, so it means "never" (2^64 - 1),
// 2^63 itself included.
TEST(SilenceGate, ThresholdIsTheProductRoundedUpAndNeverFromTwoToTheSixtyThird)
{
    const struct {
        float rate, timeout;
        std::uint64_t threshold;
    } cases[] = {
        {48000.0f, 0.1f, 4800},
        {11025.0f, 0.1f, 1103},
        {1.0f, 0.5f, 1},
        {1e-30f, 1e-30f, 0}, // the product underflows to 0: the gate is off
        // The float below 2^63 is a whole count of frames, and the last one the threshold takes.
        {0x1p62f, std::nextafter(2.0f, 0.0f), (std::uint64_t{1} << 63) - (std::uint64_t{1} << 39)},
        {0x1p62f, 2.0f, ~std::uint64_t{0}},
        {0x1p62f, std::nextafter(2.0f, 3.0f), ~std::uint64_t{0}},
        {1e30f, 1e30f, ~std::uint64_t{0}}, // an infinite product
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.timeout << " s");
        SilenceGate gate;
        gate.setSampleRate(c.rate);
        gate.setTimeout(c.timeout);
        EXPECT_EQ(gate.thresholdSamples, c.threshold);
    }
}

TEST(SilenceGate, SilenceClosesTheGateAtTheEndOfTheBlockThatReachesTheThreshold)
{
    struct Case {
        std::uint32_t block;
        int closingBlock;
    };
    // 4800 frames at 48 kHz: the gate closes when the count reaches the threshold exactly.
    for (const Case c : {Case{256, 19}, Case{8192, 1}, Case{4800, 1}, Case{480, 10}, Case{1600, 3}}) {
        SCOPED_TRACE(c.block);
        Rig rig;
        for (int b = 1; b <= c.closingBlock; ++b) {
            SCOPED_TRACE(b);
            rig.runSilence(c.block);
            for (int ch = 0; ch < 2; ++ch) {
                EXPECT_TRUE(sameBits(rig.out[ch].data(), rig.in[ch].data(), c.block));
            }
            EXPECT_EQ(rig.gate().silentSamples, std::uint64_t{c.block} * b);
            EXPECT_EQ(rig.gate().isSilent, b == c.closingBlock);
        }
        const std::uint64_t count = rig.gate().silentSamples;
        ASSERT_GE(count, 4800u);

        // From the next block on the input is copied and the engine is not called at all.
        const ChorusEngine stopped = rig.engine();
        for (int b = 0; b < 3; ++b) {
            rig.runSilence(c.block);
            for (int ch = 0; ch < 2; ++ch) {
                EXPECT_TRUE(sameBits(rig.out[ch].data(), rig.in[ch].data(), c.block));
                EXPECT_TRUE(rig.out[ch].unwrittenOutside(c.block));
            }
            EXPECT_TRUE(rig.gate().isSilent);
            EXPECT_EQ(rig.gate().silentSamples, count);
        }
        EXPECT_TRUE(sameState(rig.engine(), stopped));
    }
}

TEST(SilenceGate, ChorusTailKeepsTheGateOpenUntilTheOutputIsSilentToo)
{
    Rig rig;
    for (std::uint32_t b = 0; b < 2; ++b) {
        for (std::uint32_t i = 0; i < 1024; ++i) {
            const double frame = b * 1024 + i;
            const float x = static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * frame / 48000.0));
            rig.in[0][i] = x;
            rig.in[1][i] = x;
        }
        rig.run(1024);
    }
    EXPECT_EQ(rig.gate().silentSamples, 0u);

    // The taps and the filters ring on for 884 frames after the input stops.
    const std::uint64_t expected[] = {140, 1164, 2188, 3212, 4236, 5260};
    for (std::uint64_t count : expected) {
        rig.runSilence(1024);
        EXPECT_EQ(rig.gate().silentSamples, count);
        EXPECT_EQ(rig.gate().isSilent, count == 5260);
    }
}

TEST(SilenceGate, ClosedGateOpensAtTheFirstFrameAboveTheLevel)
{
    struct Case {
        const char* name;
        int channel;
        std::uint32_t frame;
        float value;
        bool opens;
    };
    const Case cases[] = {
        {"right 0.001", 1, 100, 0.001f, true},
        {"left at the level", 0, 100, silenceLevel, false},
        {"right at minus the level", 1, 255, -silenceLevel, false},
        {"left just above the level", 0, 100, kAboveLevel, true},
        {"right just below minus the level", 1, 0, -kAboveLevel, true},
        {"left NaN", 0, 0, kNaN, true},
        {"right infinity in the last frame", 1, 255, kInf, true},
        {"left minus zero", 0, 7, -0.0f, false},
        {"right subnormal", 1, 7, std::numeric_limits<float>::denorm_min(), false},
    };
    constexpr std::uint32_t n = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.closeGate();
        rig.in[0].fill(0.0f, n);
        rig.in[1].fill(0.0f, n);
        rig.in[c.channel][c.frame] = c.value;
        ChorusEngine reference = rig.engine();
        const std::uint64_t writeIndex = reference.writeIndex;

        rig.run(n);

        const std::uint32_t copied = c.opens ? c.frame : n;
        const std::uint32_t processed = n - copied;
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_TRUE(sameBits(rig.out[ch].data(), rig.in[ch].data(), copied));
            EXPECT_TRUE(rig.out[ch].unwrittenOutside(n));
        }
        if (processed > 0) {
            std::vector<float> left(processed), right(processed);
            {
                FlushToZeroScope flushToZero;
                reference.process(rig.in[0].data() + copied, rig.in[1].data() + copied, left.data(), right.data(),
                                  processed);
            }
            EXPECT_TRUE(sameBits(rig.out[0].data() + copied, left.data(), processed));
            EXPECT_TRUE(sameBits(rig.out[1].data() + copied, right.data(), processed));
        }
        EXPECT_EQ(rig.engine().writeIndex, (writeIndex + processed) % reference.bufferLength);
        EXPECT_TRUE(sameState(rig.engine(), reference));

        EXPECT_EQ(rig.gate().isSilent, !c.opens);
        // Every tap reaches further back than one block into lines holding only silence, so the
        // output is silent after the loud frame and the count restarts right behind it; the
        // copied frames never count.
        EXPECT_EQ(rig.gate().silentSamples, c.opens ? n - 1 - c.frame : kCapacity);
    }
}

std::vector<float> alternating(std::size_t n, float a, float b)
{
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        samples[i] = i % 2 == 0 ? a : b;
    }
    return samples;
}

std::vector<float> withLoud(std::vector<float> samples, std::initializer_list<std::size_t> at, float value)
{
    for (const std::size_t i : at) {
        samples[i] = value;
    }
    return samples;
}

std::vector<float> withLoud(std::size_t n, std::initializer_list<std::size_t> at, float value)
{
    return withLoud(std::vector<float>(n, 0.0f), at, value);
}

TEST(SilenceGate, CountsOfSilentFramesStopAtTheFirstSampleAboveTheLevel)
{
    struct Case {
        const char* name;
        std::vector<float> channel0, channel1;
        std::uint64_t leading, trailing;
    };
    const float sub = std::numeric_limits<float>::denorm_min();
    const float largestSub = floatOf(0x007fffffu);
    const Case cases[] = {
        {"silent at the level, zeros and subnormals", {0.0f, -0.0f, silenceLevel, -silenceLevel},
         {sub, -sub, largestSub, -largestSub}, 4, 4},
        {"one float above the level", {0.0f, kAboveLevel, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, 1, 2},
        {"one float below minus the level", {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -kAboveLevel, 0.0f}, 2, 1},
        {"NaN", {kNaN, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, 0, 3},
        {"infinities", {0.0f, -kInf, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, kInf}, 1, 0},
        {"the first channel limits the second", {0.0f, 0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 2, 2},
        {"the second channel is shorter", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.5f, 0.0f, -0.5f, 0.0f}, 1, 1},
        {"one silent frame", {-0.0f}, {sub}, 1, 1},
        // Long enough for the scans' wide tests: 64 silent samples pass the fast test, the next 64
        // and the 128 fail it for a loud pair in the middle, so the exact eight-sample test finds it.
        {"loud pair behind a group of 64", withLoud(136, {67, 68}, 0.5f), std::vector<float>(136, 0.0f), 67, 67},
        // Silent samples whose bit patterns OR to more than the level's fail the fast test and are
        // counted by the exact one.
        {"silent run that fails the fast test", alternating(136, 9e-05f, -5e-05f), std::vector<float>(136, 0.0f),
         136, 136},
        {"silent run that fails the fast test, then a loud sample", withLoud(alternating(72, 9e-05f, -5e-05f), {66}, kNaN),
         std::vector<float>(72, 0.0f), 66, 5},
        {"one loud frame", {0.0f}, {kNaN}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.channel0.size(), c.channel1.size());
        const std::uint64_t m = c.channel0.size();
        EXPECT_EQ(SilenceGate::countLeadingSilent(c.channel0.data(), c.channel1.data(), m), c.leading);
        EXPECT_EQ(SilenceGate::countTrailingSilent(c.channel0.data(), c.channel1.data(), m), c.trailing);
    }
}

TEST(SilenceGate, ClosedGateCopiesSilentSamplesBitForBit)
{
    const float pattern[] = {5e-05f, -9e-05f, -0.0f, silenceLevel, -silenceLevel,
                             std::numeric_limits<float>::denorm_min(), floatOf(0x807fffffu), 0.0f};
    // Blocks shorter than the buffers, so that a write past the block shows in the guard cells:
    // the short blocks that are copied frame by frame and a long one that is copied in vectors.
    for (const std::uint32_t n : {1u, 5u, 7u, 8u, 200u}) {
        SCOPED_TRACE(testing::Message() << n << " frames");
        Rig rig;
        rig.closeGate();
        for (std::uint32_t i = 0; i < n; ++i) {
            rig.in[0][i] = pattern[i % 8];
            rig.in[1][i] = pattern[(i + 3) % 8];
        }
        const ChorusEngine stopped = rig.engine();

        rig.run(n);

        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_TRUE(sameBits(rig.out[ch].data(), rig.in[ch].data(), n));
            EXPECT_TRUE(rig.out[ch].unwrittenOutside(n));
        }
        EXPECT_TRUE(rig.gate().isSilent);
        EXPECT_EQ(rig.gate().silentSamples, kCapacity);
        EXPECT_TRUE(sameState(rig.engine(), stopped));
    }
}

// Hosts may wire an output to the other channel's input. Each output must still carry its own
// channel's input, never a sample the other channel's copy has already overwritten.
TEST(SilenceGate, ClosedGateCopiesEachChannelWhenOutputsAreWiredToTheOtherInput)
{
    constexpr std::uint32_t n = 64;
    struct Wiring {
        const char* name;
        bool leftOutOnRightIn;
        bool rightOutOnLeftIn;
    };
    for (const Wiring w : {Wiring{"left out on right in", true, false}, Wiring{"right out on left in", false, true},
                           Wiring{"swapped", true, true}}) {
        SCOPED_TRACE(w.name);
        Rig rig;
        rig.closeGate();
        Buffer spare[2];
        float expected[2][n];
        for (std::uint32_t i = 0; i < n; ++i) {
            expected[0][i] = rig.in[0][i] = 5e-05f;
            expected[1][i] = rig.in[1][i] = -7e-05f;
        }
        // Behind the block, each input holds a value of its own: a copy that runs one frame too
        // far shows as the other channel's value there.
        rig.in[0][n] = 0.25f;
        rig.in[1][n] = -0.25f;
        float* outLeft = w.leftOutOnRightIn ? rig.in[1].data() : spare[0].data();
        float* outRight = w.rightOutOnLeftIn ? rig.in[0].data() : spare[1].data();
        rig.host.connectAudio(rig.in[0].data(), rig.in[1].data(), outLeft, outRight);

        rig.host.run(n);

        EXPECT_TRUE(sameBits(outLeft, expected[0], n));
        EXPECT_TRUE(sameBits(outRight, expected[1], n));
        EXPECT_EQ(bitsOf(rig.in[0][n]), bitsOf(0.25f)) << "written past the block";
        EXPECT_EQ(bitsOf(rig.in[1][n]), bitsOf(-0.25f)) << "written past the block";
        for (Buffer& buffer : spare) {
            EXPECT_TRUE(buffer.unwrittenOutside(n));
        }
        EXPECT_TRUE(rig.gate().isSilent);
    }
}

TEST(SilenceGate, ClosedGateWritesNothingToABufferProcessedInPlace)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    const float pattern[] = {5e-05f, -9e-05f, -0.0f, 0.0f};
    constexpr std::uint32_t n = 256;
    // Both channels in place, then the left in place and the right into its own output.
    for (const bool rightInPlace : {true, false}) {
        SCOPED_TRACE(rightInPlace ? "both in place" : "left in place");
        Rig rig;
        rig.closeGate();
        Pages left(n), right(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            left.data()[i] = pattern[i % 4];
            right.data()[i] = pattern[(i + 1) % 4];
        }
        const std::vector<float> leftBefore(left.data(), left.data() + n);
        const std::vector<float> rightBefore(right.data(), right.data() + n);
        left.protect(PROT_READ);
        right.protect(PROT_READ);
        rig.host.connectAudio(left.data(), right.data(), left.data(),
                              rightInPlace ? right.data() : rig.out[1].data());
        const ChorusEngine stopped = rig.engine();

        // A write to the read-only pages faults; the child shows it without taking this process down.
        ASSERT_EXIT(
            {
                rig.host.run(n);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << "the closed gate wrote into a buffer that is both input and output";
        rig.out[1].poison();
        rig.host.run(n);

        EXPECT_TRUE(sameBits(left.data(), leftBefore.data(), n));
        EXPECT_TRUE(sameBits(right.data(), rightBefore.data(), n));
        if (!rightInPlace) {
            EXPECT_TRUE(sameBits(rig.out[1].data(), rightBefore.data(), n));
            EXPECT_TRUE(rig.out[1].unwrittenOutside(n));
        }
        EXPECT_TRUE(rig.gate().isSilent);
        EXPECT_EQ(rig.gate().silentSamples, kCapacity);
        EXPECT_TRUE(sameState(rig.engine(), stopped));
    }
}

TEST(SilenceGate, SampleAboveTheLevelInTheLastFrameRestartsTheCount)
{
    struct Case {
        int channel;
        float value;
    };
    for (const Case c : {Case{0, kNaN}, Case{1, kNaN}, Case{0, kInf}, Case{1, -kInf}, Case{1, kAboveLevel}}) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " value " << c.value);
        Rig rig;
        rig.runSilence(1024);
        ASSERT_EQ(rig.gate().silentSamples, 1024u);
        rig.in[0].fill(0.0f, 256);
        rig.in[1].fill(0.0f, 256);
        rig.in[c.channel][255] = c.value;
        rig.run(256);
        EXPECT_EQ(rig.gate().silentSamples, 0u);
        EXPECT_FALSE(rig.gate().isSilent);
    }
}

// The silence that ends a block is the shortest of the four channels': each input counts as much
// as the other, and as much as the outputs. Here the engine's line and filter on the loud input's
// side are set so that its tap holds that output within the level whether the input is loud
// (1.5e-4) or silent (0): the outputs are silent in every frame, so the count is the loud input's
// trailing silence, 0 when it is loud in the last frame.
TEST(SilenceGate, UnderSilentOutputsTheCountIsTheInputsTrailingSilence)
{
    struct Case {
        const char* name;
        int channel;
        std::uint32_t quietFrames; // at the end of the block; the loud input is loud before them
    };
    const Case cases[] = {
        {"left loud in the last frame", 0, 0},
        {"left loud up to the frame before the last", 0, 1},
        {"right loud in the last frame", 1, 0},
        {"right loud up to 40 frames before the end", 1, 40},
    };
    constexpr std::uint32_t n = 256; // shorter than the shortest tap: the taps read only the set lines
    const float loud = 1.5e-4f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ChorusEngine& engine = rig.engine();
        const int other = 1 - c.channel;
        // The tap adds -0.75e-4 to its own output: 0.75e-4 under a loud frame, -0.75e-4 under a silent one.
        const float cancelling = -0.75e-4f / engine.wetLevel;
        std::fill(engine.delayBuffers[c.channel].begin(), engine.delayBuffers[c.channel].end(), cancelling);
        std::fill(engine.delayBuffers[other].begin(), engine.delayBuffers[other].end(), 0.0f);
        // The loud side's tap is steady, so its high-pass (which feeds the other output) has settled at 0.
        engine.highPass[c.channel].lastInput = cancelling;
        engine.highPass[c.channel].lastOutput = 0.0f;
        rig.in[c.channel].fill(0.0f, n);
        rig.in[c.channel].fill(loud, n - c.quietFrames);
        rig.in[other].fill(0.0f, n);

        rig.run(n);

        for (std::uint32_t i = 0; i < n; ++i) {
            ASSERT_LE(std::fabs(rig.out[0][i]), silenceLevel) << "left output, frame " << i;
            ASSERT_LE(std::fabs(rig.out[1][i]), silenceLevel) << "right output, frame " << i;
        }
        EXPECT_EQ(rig.gate().silentSamples, c.quietFrames);
        EXPECT_FALSE(rig.gate().isSilent);
    }
}

TEST(SilenceGate, ZeroFrameBlockReadsWritesAndChangesNothing)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "open");
        Rig rig;
        rig.runSilence(closed ? kCapacity : 1024);
        ASSERT_EQ(rig.gate().isSilent, closed);
        // Every audio port on a page that may be neither read nor written.
        Pages nowhere(4, PROT_NONE);
        rig.host.connectAudio(nowhere.data(), nowhere.data(), nowhere.data(), nowhere.data());
        const ChorusEngine engine = rig.engine();
        const SilenceGate gate = rig.gate();

        ASSERT_EXIT(
            {
                rig.host.run(0);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << "a block of 0 frames touched an audio buffer";
        rig.host.run(0);

        EXPECT_TRUE(sameState(rig.gate(), gate));
        EXPECT_TRUE(sameState(rig.engine(), engine));
    }
}

TEST(SilenceGate, ActivateOpensAClosedGateAndDeactivateDoesNot)
{
    Rig rig;
    rig.closeGate();
    rig.host.deactivate();
    EXPECT_TRUE(rig.gate().isSilent);
    EXPECT_EQ(rig.gate().silentSamples, kCapacity);

    // Run again after deactivate as if it had stayed active: still closed, the engine idle.
    const ChorusEngine stopped = rig.engine();
    rig.runSilence(256);
    EXPECT_TRUE(rig.gate().isSilent);
    EXPECT_EQ(rig.gate().silentSamples, kCapacity);
    EXPECT_TRUE(sameState(rig.engine(), stopped));

    rig.host.activate();
    EXPECT_FALSE(rig.gate().isSilent);
    EXPECT_EQ(rig.gate().silentSamples, 0u);
    EXPECT_EQ(rig.gate().thresholdSamples, 4800u);

    // Open again: the next silent block goes through the engine and counts from 0.
    rig.runSilence(256);
    EXPECT_EQ(rig.engine().writeIndex, 256u);
    EXPECT_EQ(rig.gate().silentSamples, 256u);
    EXPECT_FALSE(rig.gate().isSilent);
}

TEST(SilenceGate, ControlsMoveWhileClosedAndTheGlidesResumeWhereTheyStopped)
{
    Rig rig;
    rig.host.depth = 10.0f; // glides towards 3 ms through the block that closes the gate
    rig.closeGate();
    const ChorusEngine stopped = rig.engine();
    ASSERT_NE(bitsOf(stopped.depthSmoother.current), bitsOf(stopped.depthSmoother.target))
        << "the depth must still be gliding when the gate closes";

    rig.host.speed = 10.0f;
    rig.host.depth = 0.0f;
    rig.host.input = 1.0f;
    rig.runSilence(256);
    ASSERT_TRUE(rig.gate().isSilent);

    // The setters ran; nothing that process steps has moved.
    ChorusEngine expected = stopped;
    {
        FlushToZeroScope flushToZero;
        expected.setSpeed(10.0f);
        expected.setDepth(0.0f);
        expected.setInputMode(1.0f);
    }
    ASSERT_NE(bitsOf(expected.lfoIncrement), bitsOf(stopped.lfoIncrement));
    EXPECT_TRUE(sameState(rig.engine(), expected));

    // The first loud frame opens the gate; the smoothers take their first step from where they stopped.
    rig.in[0][0] = 0.5f;
    rig.in[1][0] = 0.25f;
    rig.run(1);
    EXPECT_FALSE(rig.gate().isSilent);
    SmoothedValue depth = expected.depthSmoother;
    SmoothedValue inputMode = expected.inputModeSmoother;
    depth.step();
    inputMode.step();
    EXPECT_EQ(bitsOf(rig.engine().depthSmoother.current), bitsOf(depth.current));
    EXPECT_EQ(bitsOf(rig.engine().inputModeSmoother.current), bitsOf(inputMode.current));

    std::vector<float> left(1), right(1);
    {
        FlushToZeroScope flushToZero;
        expected.process(rig.in[0].data(), rig.in[1].data(), left.data(), right.data(), 1);
    }
    EXPECT_TRUE(sameBits(rig.out[0].data(), left.data(), 1));
    EXPECT_TRUE(sameBits(rig.out[1].data(), right.data(), 1));
    EXPECT_TRUE(sameState(rig.engine(), expected));
}

TEST(SilenceGate, GateWithoutAPositiveSampleRateNeverCloses)
{
    std::vector<float> silence(kCapacity, 0.0f), left(kCapacity), right(kCapacity);
    const float* const inputs[2] = {silence.data(), silence.data()};
    float* const outputs[2] = {left.data(), right.data()};
    for (const float rate : {0.0f, -48000.0f, kNaN}) {
        SCOPED_TRACE(rate);
        SilenceGate gate;
        gate.setSampleRate(rate);
        // A stale closed state must not survive the threshold update.
        gate.silentSamples = 9000;
        gate.isSilent = true;
        ChorusEngine engine;
        for (int b = 0; b < 3; ++b) {
            FlushToZeroScope flushToZero;
            gate.setTimeout(0.1f);
            EXPECT_EQ(gate.thresholdSamples, 0u);
            EXPECT_EQ(gate.silentSamples, 0u);
            EXPECT_FALSE(gate.isSilent);
            gate.processBlock(engine, inputs, outputs, kCapacity);
            EXPECT_EQ(gate.silentSamples, 0u);
            EXPECT_FALSE(gate.isSilent);
        }
    }
}


// Spans of every length the scans group differently (single samples, vectors of 8, steps of
// 32, 64 and 128, the overlapping last eight), with the first loud sample at each place that
// ends a group: the counts must be those of a scan one sample at a time.
std::vector<std::uint64_t> spanLengths()
{
    std::vector<std::uint64_t> lengths;
    for (std::uint64_t m = 1; m <= 40; ++m) {
        lengths.push_back(m);
    }
    for (std::uint64_t m : {63, 64, 65, 100, 127, 128, 129, 191, 192, 193, 255, 256, 257, 300}) {
        lengths.push_back(m);
    }
    return lengths;
}

std::vector<std::uint64_t> loudPlaces(std::uint64_t m)
{
    std::vector<std::uint64_t> places = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 127, 128, 129};
    for (std::uint64_t back : {1, 2, 8, 9, 32}) {
        if (back <= m) {
            places.push_back(m - back);
        }
    }
    places.push_back(m); // none: all silent
    std::vector<std::uint64_t> inside;
    for (std::uint64_t p : places) {
        if (p <= m) {
            inside.push_back(p);
        }
    }
    return inside;
}

// Silent samples of every kind, none of them +0.0 only, so a copy that loses bits shows.
float silentSample(std::uint64_t i, int channel)
{
    const float kinds[] = {0.0f, -0.0f, silenceLevel, -silenceLevel, 5e-05f, -9e-05f,
                           std::numeric_limits<float>::denorm_min(), floatOf(0x807fffffu)};
    return kinds[(i * 3 + static_cast<std::uint64_t>(channel)) % 8];
}

// Silent samples that differ in every frame and between the channels, all of them below 2^-15,
// so that the OR of any of their patterns stays below the level's: the wide tests that OR whole
// runs together pass, the wide copies run, and a copy from the wrong frame shows.
float distinctQuietSample(std::uint64_t i, int channel)
{
    const std::uint64_t step = 2 * i + static_cast<std::uint64_t>(channel);
    const std::uint32_t magnitude = 0x2f000000u + static_cast<std::uint32_t>(step) * 0x1013u;
    return floatOf(static_cast<std::uint32_t>(i & 1) << 31 | magnitude);
}

std::uint64_t leadingByOne(const std::vector<float>& a, const std::vector<float>& b)
{
    std::uint64_t count = 0;
    while (count < a.size() && std::fabs(a[count]) <= silenceLevel && std::fabs(b[count]) <= silenceLevel) {
        ++count;
    }
    return count;
}

std::uint64_t trailingByOne(const std::vector<float>& a, const std::vector<float>& b)
{
    std::uint64_t count = 0;
    const std::uint64_t m = a.size();
    while (count < m && std::fabs(a[m - 1 - count]) <= silenceLevel &&
           std::fabs(b[m - 1 - count]) <= silenceLevel) {
        ++count;
    }
    return count;
}

TEST(SilenceGate, CountsOverSpansOfEveryGroupingAgreeWithOneSampleAtATime)
{
    for (const std::uint64_t m : spanLengths()) {
        for (const std::uint64_t loud : loudPlaces(m)) {
            for (int channel = 0; channel < 2; ++channel) {
                for (const float value : {kAboveLevel, -kAboveLevel, kNaN, kInf}) {
                    std::vector<float> c[2] = {std::vector<float>(m), std::vector<float>(m)};
                    for (std::uint64_t i = 0; i < m; ++i) {
                        c[0][i] = silentSample(i, 0);
                        c[1][i] = silentSample(i, 1);
                    }
                    if (loud < m) {
                        c[channel][loud] = value;
                    }
                    SCOPED_TRACE(testing::Message() << "m " << m << ", loud at " << loud << " in channel "
                                                    << channel << ", value " << value);
                    ASSERT_EQ(SilenceGate::countLeadingSilent(c[0].data(), c[1].data(), m), leadingByOne(c[0], c[1]));
                    ASSERT_EQ(SilenceGate::countTrailingSilent(c[0].data(), c[1].data(), m),
                              trailingByOne(c[0], c[1]));
                }
            }
        }
    }
}

// A closed gate copies exactly the leading silence, bit for bit, for every grouping of the
// block and every wiring: separate outputs, in place (nothing written), and outputs on the other
// channel's input, one or both (each output still carries its own channel's input). The engine
// then takes the rest, and the gate is open. The silence is of every kind (whose patterns OR
// beyond the level's, so the wide tests fall back to exact ones) or distinct in every frame and
// quiet enough for the wide tests and copies of whole runs.
TEST(SilenceGate, ClosedGateCopiesTheLeadingSilenceOfBlocksOfEveryGrouping)
{
    enum class Wiring { Separate, InPlace, Swapped, LeftOnRight, RightOnLeft };
    for (const Wiring wiring :
         {Wiring::Separate, Wiring::InPlace, Wiring::Swapped, Wiring::LeftOnRight, Wiring::RightOnLeft}) {
        for (const auto silent : {silentSample, distinctQuietSample}) {
            for (const std::uint64_t m : spanLengths()) {
                for (const std::uint64_t loud : loudPlaces(m)) {
                    for (int channel = 0; channel < 2; ++channel) {
                        SCOPED_TRACE(testing::Message() << "wiring " << static_cast<int>(wiring) << ", "
                                                        << (silent == silentSample ? "every kind" : "distinct quiet")
                                                        << ", n " << m << ", loud at " << loud << " in channel "
                                                        << channel);
                        std::vector<float> original[2] = {std::vector<float>(m), std::vector<float>(m)};
                        for (std::uint64_t i = 0; i < m; ++i) {
                            original[0][i] = silent(i, 0);
                            original[1][i] = silent(i, 1);
                        }
                        if (loud < m) {
                            original[channel][loud] = 0.25f;
                        }
                        std::vector<float> in[2] = {original[0], original[1]};
                        std::vector<float> spare[2] = {std::vector<float>(m, floatOf(kSentinel)),
                                                       std::vector<float>(m, floatOf(kSentinel))};
                        float* out[2] = {spare[0].data(), spare[1].data()};
                        if (wiring == Wiring::InPlace) {
                            out[0] = in[0].data();
                            out[1] = in[1].data();
                        } else if (wiring == Wiring::Swapped) {
                            out[0] = in[1].data();
                            out[1] = in[0].data();
                        } else if (wiring == Wiring::LeftOnRight) {
                            out[0] = in[1].data();
                        } else if (wiring == Wiring::RightOnLeft) {
                            out[1] = in[0].data();
                        }
                        const float* const inputs[2] = {in[0].data(), in[1].data()};
                        float* const outputs[2] = {out[0], out[1]};

                        SilenceGate gate;
                        gate.setSampleRate(48000.0f);
                        gate.setTimeout(0.1f);
                        gate.silentSamples = 9000;
                        gate.isSilent = true;
                        ChorusEngine engine;
                        {
                            FlushToZeroScope flushToZero;
                            gate.processBlock(engine, inputs, outputs, static_cast<std::uint32_t>(m));
                        }
                        const std::uint64_t copied = loud;
                        EXPECT_EQ(gate.isSilent, copied == m);
                        EXPECT_EQ(engine.writeIndex, m - copied);
                        for (int c = 0; c < 2; ++c) {
                            ASSERT_TRUE(sameBits(out[c], original[c].data(), copied)) << "output " << c;
                        }
                    }
                }
            }
        }
    }
}

// Which compiled form of the scans runs must be the one the processor calls for: a fallback to
// the baseline on a processor with AVX2, or AVX2 code where it is missing, would pass every
// other test here.
#if defined(__x86_64__)
bool processorHasAvx2()
{
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) {
        return false;
    }
    unsigned low, high;
    asm("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 6u) != 6u) {
        return false; // the system does not save the vector registers
    }
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
}
#endif

TEST(SilenceGate, ScansRunTheFormThisProcessorCallsFor)
{
    const GateScan scan = SilenceGate::activeScan();
    std::printf("gate scans: %s\n", nameOf(scan));
#if defined(__x86_64__)
    EXPECT_EQ(scan, processorHasAvx2() ? GateScan::X86Avx2 : GateScan::X86Baseline);
#elif defined(__aarch64__)
    EXPECT_EQ(scan, GateScan::AArch64Neon);
#else
    EXPECT_EQ(scan, GateScan::Portable);
#endif
}

} // namespace
} // namespace tamberly::test
