// Configuration of the engine for a sample rate: construction, ring lengths, coefficients,
// what setSampleRate carries over and what reset clears.
#include "Bits.h"
#include "ChorusEngine.h"
#include "StateComparison.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace tamberly::test {
namespace {

bool allPositiveZero(const std::vector<float>& line)
{
    for (float x : line) {
        if (bitsOf(x) != 0u) {
            return false;
        }
    }
    return true;
}

// Dirties every piece of running state: glides under way, LFO and filters moved, lines filled.
void runNoise(ChorusEngine& engine, std::uint32_t frames)
{
    const std::vector<float> left = noise(frames, 11), right = noise(frames, 12);
    std::vector<float> outLeft(frames), outRight(frames);
    engine.process(left.data(), right.data(), outLeft.data(), outRight.data(), frames);
}

struct RateRow {
    float rate;
    std::uint64_t bufferLength;
    float a, b, coefficient, lfoIncrement;
};

void PrintTo(const RateRow& row, std::ostream* out) { *out << row.rate << " Hz"; }

class ValuesAtRate : public ::testing::TestWithParam<RateRow> {};

// The rate-dependent fields at the construction LFO rate, and the cleared running state.
TEST_P(ValuesAtRate, SetSampleRateGivesTheRow)
{
    const RateRow& row = GetParam();
    ChorusEngine engine;
    ASSERT_TRUE(engine.setSampleRate(row.rate));

    EXPECT_EQ(bitsOf(engine.sampleRate), bitsOf(row.rate));
    EXPECT_EQ(engine.bufferLength, row.bufferLength);
    for (const OnePoleHighPass& filter : engine.highPass) {
        EXPECT_EQ(bitsOf(filter.a), bitsOf(row.a));
        EXPECT_EQ(bitsOf(filter.b), bitsOf(row.b));
        EXPECT_EQ(bitsOf(filter.lastOutput), 0u);
        EXPECT_EQ(bitsOf(filter.lastInput), 0u);
    }
    for (const SmoothedValue* smoother : {&engine.depthSmoother, &engine.inputModeSmoother}) {
        EXPECT_EQ(bitsOf(smoother->timeMs), bitsOf(20.0f));
        EXPECT_EQ(bitsOf(smoother->coefficient), bitsOf(row.coefficient));
    }
    EXPECT_EQ(bitsOf(engine.lfoIncrement), bitsOf(row.lfoIncrement));
    for (const std::vector<float>& line : engine.delayBuffers) {
        EXPECT_EQ(line.size(), 2 * row.bufferLength);
        EXPECT_TRUE(allPositiveZero(line));
    }
    EXPECT_EQ(bitsOf(engine.depthSmoother.current), bitsOf(1.5f));
    EXPECT_EQ(bitsOf(engine.inputModeSmoother.current), 0u);
    EXPECT_EQ(engine.writeIndex, 0u);
    EXPECT_EQ(bitsOf(engine.lfoPhase), 0u);
    // No frame has run yet, so no depth has been used: neither the rate change nor a reset sets one.
    EXPECT_EQ(bitsOf(engine.effectiveDepth), 0u);
    engine.reset();
    EXPECT_EQ(bitsOf(engine.effectiveDepth), 0u);
}

INSTANTIATE_TEST_SUITE_P(CommonRates, ValuesAtRate,
                         ::testing::Values(RateRow{44100, 1024, 0.97190696f, 0.98595345f, 0.99886686f, 1.4341395e-5f},
                                           RateRow{48000, 1024, 0.97415978f, 0.98707986f, 0.99895889f, 1.3176157e-5f},
                                           RateRow{96000, 2048, 0.98699534f, 0.99349767f, 0.99947929f, 6.5880786e-6f},
                                           RateRow{192000, 4096, 0.99347639f, 0.99673820f, 0.99973965f, 3.2940393e-6f}),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param.rate)); });

// Construction configures for 48 kHz, as setSampleRate(48000) would; the 48 kHz row above gives
// the values, and the plug-in tests check that the settings are the controls' defaults.
TEST(ChorusEngineConstruction, IsTheEngineConfiguredForFortyEightKilohertz)
{
    const ChorusEngine constructed;
    ChorusEngine configured;
    ASSERT_TRUE(configured.setSampleRate(48000.0f));
    EXPECT_TRUE(sameState(constructed, configured));
    EXPECT_EQ(bitsOf(constructed.effectiveDepth), 0u);
}

// The smallest power of two not below trunc(rate * 0.018000001) + 8. 56499 and 56500 Hz sit on
// either side of 1024 needed samples (1016 + 8 and 1017 + 8); 200 Hz is the lowest rate served.
TEST(ChorusEngineRing, LengthPerRate)
{
    const struct {
        float rate;
        std::uint64_t length;
    } cases[] = {{200, 16},      {8000, 256},   {22050, 512},   {32000, 1024},  {44100, 1024},  {48000, 1024},
                 {56499, 1024},  {56500, 2048}, {88200, 2048},  {96000, 2048},  {176400, 4096}, {192000, 4096},
                 {384000, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(ChorusEngine::ringLengthFor(c.rate), c.length);
        ChorusEngine engine;
        ASSERT_TRUE(engine.setSampleRate(c.rate));
        EXPECT_EQ(engine.bufferLength, c.length);
        EXPECT_EQ(engine.delayBuffers[0].size(), 2 * c.length);
        EXPECT_EQ(engine.delayBuffers[1].size(), 2 * c.length);
    }
}

// The rule at the ends of what it can represent: a product of exactly 0 still needs the eight
// cells of a tap; the largest product below 2^56 gives 2^56 cells; from 2^56 on, and for a
// product that is negative or not a number, there is no ring (0).
TEST(ChorusEngineRing, LengthAtTheEdgesOfTheRule)
{
    const float k = ChorusEngine::kLongestDelaySeconds;
    EXPECT_EQ(ChorusEngine::ringLengthFor(0.0f), 8u);
    EXPECT_EQ(ChorusEngine::ringLengthFor(-0.0f), 8u);
    EXPECT_EQ(ChorusEngine::ringLengthFor(std::numeric_limits<float>::denorm_min()), 8u);

    // The largest rate whose product stays below 2^56, and the next one up.
    float largest = 0x1p56f / k;
    while (!(largest * k < 0x1p56f)) {
        largest = std::nextafter(largest, 0.0f);
    }
    while (std::nextafter(largest, INFINITY) * k < 0x1p56f) {
        largest = std::nextafter(largest, INFINITY);
    }
    const float first = std::nextafter(largest, INFINITY);
    ASSERT_EQ(largest * k, std::nextafter(0x1p56f, 0.0f));
    ASSERT_EQ(first * k, 0x1p56f);
    EXPECT_EQ(ChorusEngine::ringLengthFor(largest), std::uint64_t{1} << 56);
    EXPECT_EQ(ChorusEngine::ringLengthFor(first), 0u);

    for (const float rate : {-1.0f, -1e-30f, std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::max()}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(ChorusEngine::ringLengthFor(rate), 0u);
    }
}

// The engine guards its own rate, whoever calls it: a rate it cannot serve is refused (without
// an allocation attempt for a ring that could not exist), the lowest it serves is accepted.
TEST(ChorusEngineRate, SetSampleRateRefusesWhatItCannotServe)
{
    const float inf = std::numeric_limits<float>::infinity();
    for (const float rate : {std::nextafter(ChorusEngine::kMinimumSampleRate, 0.0f), 0.0f, -0.0f, -48000.0f, inf, -inf,
                             std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max()}) {
        SCOPED_TRACE(rate);
        ChorusEngine engine;
        EXPECT_FALSE(engine.setSampleRate(rate));
    }
    ChorusEngine engine;
    EXPECT_TRUE(engine.setSampleRate(ChorusEngine::kMinimumSampleRate));
    EXPECT_EQ(engine.bufferLength, 16u);
}

// Settings carry over a rate change; only the running state is cleared, and the glides land on
// their targets instead of resuming.
TEST(ChorusEngineRate, SetSampleRateKeepsSettings)
{
    ChorusEngine engine;
    engine.setDepth(10);
    engine.setInputMode(1);
    engine.setSpeed(10);
    runNoise(engine, 700);

    ASSERT_TRUE(engine.setSampleRate(96000));
    EXPECT_EQ(bitsOf(engine.depthSmoother.target), bitsOf(3.0f));
    EXPECT_EQ(bitsOf(engine.depthSmoother.current), bitsOf(3.0f));
    EXPECT_EQ(bitsOf(engine.inputModeSmoother.target), bitsOf(1.0f));
    EXPECT_EQ(bitsOf(engine.inputModeSmoother.current), bitsOf(1.0f));
    EXPECT_EQ(bitsOf(engine.lfoFrequency), bitsOf(4.0f));
    EXPECT_EQ(bitsOf(engine.lfoIncrement), bitsOf(4.0f / 96000.0f));
    EXPECT_EQ(bitsOf(engine.wetLevel), bitsOf(0.8912509f));
    EXPECT_EQ(engine.writeIndex, 0u);
    EXPECT_EQ(bitsOf(engine.lfoPhase), 0u);
    EXPECT_EQ(bitsOf(engine.highPass[0].lastOutput), 0u);
    EXPECT_EQ(bitsOf(engine.highPass[1].lastInput), 0u);
    EXPECT_TRUE(allPositiveZero(engine.delayBuffers[0]));
    EXPECT_TRUE(allPositiveZero(engine.delayBuffers[1]));
}

// A lower rate after a higher one reuses the storage (no allocation) and clears what it keeps.
TEST(ChorusEngineRate, LowerRateKeepsStorageAndShortens)
{
    ChorusEngine engine;
    ASSERT_TRUE(engine.setSampleRate(192000));
    runNoise(engine, 9000);
    const float* storage[2] = {engine.delayBuffers[0].data(), engine.delayBuffers[1].data()};
    const std::size_t capacity[2] = {engine.delayBuffers[0].capacity(), engine.delayBuffers[1].capacity()};

    for (const float rate : {44100.0f, 8000.0f}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(engine.setSampleRate(rate));
        for (int line = 0; line < 2; ++line) {
            EXPECT_EQ(engine.delayBuffers[line].size(), 2 * engine.bufferLength);
            EXPECT_EQ(engine.delayBuffers[line].data(), storage[line]);
            EXPECT_EQ(engine.delayBuffers[line].capacity(), capacity[line]);
            EXPECT_TRUE(allPositiveZero(engine.delayBuffers[line]));
        }
    }

    // Construction sized the lines for 48 kHz, so even the shortest ring keeps that storage.
    ChorusEngine fresh;
    const float* constructed = fresh.delayBuffers[0].data();
    ASSERT_TRUE(fresh.setSampleRate(8000));
    EXPECT_EQ(fresh.delayBuffers[0].data(), constructed);
    EXPECT_GE(fresh.delayBuffers[0].capacity(), 2048u);
}

// A time constant that is not positive means no glide: the first step lands on the target.
TEST(SmoothedValueSetup, NonPositiveTimeGivesZeroCoefficient)
{
    for (const float timeMs : {0.0f, -0.0f, -20.0f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(timeMs);
        SmoothedValue smoother;
        smoother.timeMs = timeMs;
        smoother.setSampleRate(48000);
        EXPECT_EQ(bitsOf(smoother.coefficient), 0u);
        smoother.current = -0.7f;
        smoother.target = 0.3f;
        EXPECT_EQ(bitsOf(smoother.step()), bitsOf(0.3f));
        EXPECT_EQ(bitsOf(smoother.current), bitsOf(0.3f));
    }
}

// setLfoFrequency clamps to 0 ... 10 Hz, recomputes the increment for the current rate and
// leaves the phase alone.
TEST(ChorusEngineLfo, SetLfoFrequencyGuardsItsRange)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float hz, frequency;
    } cases[] = {{-1, 0}, {-inf, 0}, {0, 0}, {0.6324555f, 0.6324555f}, {10, 10}, {12, 10}, {inf, 10}};
    for (const float rate : {48000.0f, 44100.0f}) {
        ChorusEngine engine;
        ASSERT_TRUE(engine.setSampleRate(rate));
        engine.lfoPhase = 0.375f;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << rate << " Hz rate, " << c.hz << " Hz");
            engine.setLfoFrequency(c.hz);
            EXPECT_EQ(bitsOf(engine.lfoFrequency), bitsOf(c.frequency));
            EXPECT_EQ(bitsOf(engine.lfoIncrement), bitsOf(c.frequency / rate));
            EXPECT_EQ(bitsOf(engine.lfoPhase), bitsOf(0.375f));
        }
    }
}

TEST(ChorusEngineReset, ClearsRunningStateAndKeepsConfiguration)
{
    ChorusEngine engine;
    engine.setSpeed(8);
    engine.setDepth(1);
    engine.setInputMode(1);
    runNoise(engine, 1500); // both glides still under way
    ASSERT_NE(engine.depthSmoother.current, engine.depthSmoother.target);
    ASSERT_NE(engine.inputModeSmoother.current, engine.inputModeSmoother.target);
    ASSERT_NE(engine.effectiveDepth, 0.0f);

    ChorusEngine expected = engine;
    expected.depthSmoother.current = expected.depthSmoother.target;
    expected.inputModeSmoother.current = expected.inputModeSmoother.target;
    for (std::vector<float>& line : expected.delayBuffers) {
        line.assign(line.size(), 0.0f);
    }
    expected.lfoPhase = 0;
    expected.writeIndex = 0;
    for (OnePoleHighPass& filter : expected.highPass) {
        filter = OnePoleHighPass{filter.a, filter.b}; // every state value at its default
    }

    engine.reset();
    EXPECT_TRUE(sameState(engine, expected));
}

} // namespace
} // namespace tamberly::test
