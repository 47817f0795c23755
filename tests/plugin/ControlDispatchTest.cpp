// The control pass as a host drives it: which readings reach a setter, with what value, and
// when. A setter call is seen by its effect: before the step under test every setting the
// setters write is replaced by a value no setter can produce, so a surviving marker means that
// the setter was not called.
#include "Bits.h"
#include "CaseName.h"
#include "ControlPorts.h"
#include "ControlSettings.h"
#include "StateComparison.h"
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace tamberly::test {
namespace {

constexpr float kNoCall = -1.0f; // below every range the setters write

void markSettings(ChorusEngine& engine)
{
    for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
        settingOf(engine, r) = kNoCall;
    }
}

struct DispatchCase {
    const char* name;
    std::uint32_t row;
    std::vector<float> readings; // the first at activate, each further one at a run
    bool called;                 // whether the last reading reaches the setter
    float applied;               // the value it receives
    bool seen;                   // controlSeen of the row afterwards
};

void PrintTo(const DispatchCase& c, std::ostream* out) { *out << c.name; }

const float kQuietNan = std::numeric_limits<float>::quiet_NaN();
const float kSignallingNan = floatOf(0x7f800001u);
const float kNegativeNan = floatOf(0xffc00000u);
const float kAllOnesNan = floatOf(0xffffffffu);
const float kInfinity = std::numeric_limits<float>::infinity();

const DispatchCase kDispatchCases[] = {
    {"QuietNanFromActivate", 0, {kQuietNan}, false, 0, false},
    {"SignallingNanFromActivate", 1, {kSignallingNan}, false, 0, false},
    {"NegativeNanFromActivate", 2, {kNegativeNan}, false, 0, false},
    {"NanStaysIgnoredOverRuns", 0, {kQuietNan, kAllOnesNan}, false, 0, false},
    {"FirstValueAfterNan", 0, {kQuietNan, 3.0f}, true, 3.0f, true},
    {"NanAfterAValue", 1, {4.0f, kSignallingNan}, false, 0, true},
    {"SameValueAfterNan", 1, {4.0f, kNegativeNan, 4.0f}, false, 0, true},
    {"ChangedValueAfterNan", 1, {4.0f, kQuietNan, 6.0f}, true, 6.0f, true},
    {"PlusInfinityIsMaximum", 0, {kInfinity}, true, 10.0f, true},
    {"MinusInfinityIsMinimum", 1, {-kInfinity}, true, 0.0f, true},
    {"PlusInfinityOnToggle", 2, {kInfinity}, true, 1.0f, true},
    {"AboveRangeIsMaximum", 0, {5.0f, 12.0f}, true, 10.0f, true},
    {"FurtherAboveRangeIsNoChange", 0, {5.0f, 12.0f, 15.0f}, false, 0, true},
    {"BelowRangeIsMinimum", 1, {5.0f, -3.0f}, true, 0.0f, true},
    {"ZeroToNegativeZeroIsNoChange", 1, {0.0f, -0.0f}, false, 0, true},
    // -0.0 is not below a minimum of 0.0: the setter receives it as it is.
    {"NegativeZeroAtTheMinimumPassesAsItIs", 1, {5.0f, -0.0f}, true, -0.0f, true},
    {"UnchangedValue", 0, {7.5f, 7.5f}, false, 0, true},
    {"ChangedValue", 0, {7.5f, 2.5f}, true, 2.5f, true},
    {"ToggleGetsTheValueItself", 2, {0.7f}, true, 0.7f, true},
    {"ToggleAtOneHalf", 2, {1.0f, 0.5f}, true, 0.5f, true},
    // Readings that differ in their bits but not in what they clamp to, and a return to a value
    // applied before: the pass remembers the last reading, and that must not stand in for the
    // last value applied.
    {"ZerosOfEitherSignInTurn", 1, {0.0f, -0.0f, 0.0f, -0.0f}, false, 0, true},
    {"AboveRangeAgainAfterFurtherAbove", 0, {12.0f, 15.0f, 12.0f}, false, 0, true},
    {"BackToAnEarlierValue", 0, {4.0f, 6.0f, 4.0f}, true, 4.0f, true},
    {"SameNanBitsAfterAValue", 1, {4.0f, kQuietNan, 4.0f, kQuietNan}, false, 0, true},
};

class ControlDispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(ControlDispatch, SetterSeesOnlyChangedClampedValues)
{
    const DispatchCase& c = GetParam();
    PluginHost host(48000);
    std::vector<float> inL(8), inR(8), outL(8), outR(8);
    host.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
    host.connectControls();
    PluginInstance& instance = *host.instance();

    for (std::size_t step = 0; step < c.readings.size(); ++step) {
        const bool last = step + 1 == c.readings.size();
        const float lastValueBefore = instance.lastControlValues[c.row];
        const bool seenBefore = instance.controlSeen[c.row];
        if (last) {
            markSettings(instance.engine);
        }
        host.control(c.row) = c.readings[step];
        if (step == 0) {
            host.activate();
        } else {
            host.run(0);
        }
        if (!last) {
            continue;
        }
        for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
            SCOPED_TRACE("row " + std::to_string(r));
            if (r == c.row && c.called) {
                EXPECT_EQ(bitsOf(settingOf(instance.engine, r)), bitsOf(settingFor(r, c.applied)));
                EXPECT_EQ(bitsOf(instance.lastControlValues[r]), bitsOf(c.applied));
            } else if (r != c.row && step == 0) {
                // activate applies the other rows afresh too
                EXPECT_EQ(bitsOf(settingOf(instance.engine, r)), bitsOf(settingFor(r, host.control(r))));
            } else {
                EXPECT_EQ(settingOf(instance.engine, r), kNoCall);
            }
        }
        if (!c.called) {
            EXPECT_EQ(bitsOf(instance.lastControlValues[c.row]), bitsOf(lastValueBefore));
            EXPECT_EQ(instance.controlSeen[c.row], seenBefore);
        }
        EXPECT_EQ(instance.controlSeen[c.row], c.seen);
    }
}

INSTANTIATE_TEST_SUITE_P(Readings, ControlDispatch, ::testing::ValuesIn(kDispatchCases),
                         caseName);

// Row r serves port 4 + r, and each row is complete: a symbol, a range holding its default, a setter.
TEST(ControlTable, RowsServeTheControlPortsInOrder)
{
    std::set<std::string> symbols;
    for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
        const ControlPortSpec& row = kControlPorts[r];
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ(row.portIndex, PortSpeed + r);
        ASSERT_NE(row.symbol, nullptr);
        EXPECT_TRUE(symbols.insert(row.symbol).second) << "symbol " << row.symbol << " twice";
        EXPECT_LE(row.minimum, row.defaultValue);
        EXPECT_LE(row.defaultValue, row.maximum);
        EXPECT_NE(row.setter, nullptr);
    }
    EXPECT_EQ(PortSpeed + kControlPortCount, kPortCount);
}

// The engine is built at the settings the controls' defaults give: a host that never touches a
// control hears the same as one that sets it to its default.
TEST(ControlTable, DefaultsGiveTheEnginesConstructionSettings)
{
    const ChorusEngine constructed;
    for (const ControlPortSpec& row : kControlPorts) {
        SCOPED_TRACE(row.symbol);
        ChorusEngine engine;
        (engine.*row.setter)(row.defaultValue);
        EXPECT_TRUE(sameState(engine, constructed));
    }
}

// Every activation forgets what was applied, so each connected control reaches its setter once
// more even though no value changed; the runs in between call nothing.
TEST(ControlDispatch, EachActivationAppliesEveryConnectedControlOnce)
{
    PluginHost host(48000);
    std::vector<float> inL(8), inR(8), outL(8), outR(8);
    host.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
    host.speed = 2.5f;
    host.depth = 7.5f;
    host.input = 1.0f;
    host.connectControls();
    host.activate();
    ChorusEngine& engine = host.instance()->engine;

    for (int activation = 0; activation < 2; ++activation) {
        SCOPED_TRACE("activation " + std::to_string(activation + 2));
        markSettings(engine);
        host.run(0);
        for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
            EXPECT_EQ(settingOf(engine, r), kNoCall) << "row " << r;
        }
        host.deactivate();
        host.activate();
        for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
            EXPECT_EQ(bitsOf(settingOf(engine, r)), bitsOf(settingFor(r, host.control(r)))) << "row " << r;
            EXPECT_TRUE(host.instance()->controlSeen[r]);
        }
        // reset ends the glides at the new targets
        EXPECT_EQ(engine.depthSmoother.current, engine.depthSmoother.target);
        EXPECT_EQ(engine.inputModeSmoother.current, engine.inputModeSmoother.target);
    }
}

TEST(ControlDispatch, UnconnectedControlKeepsItsSetting)
{
    PluginHost host(48000);
    std::vector<float> inL(8), inR(8), outL(8), outR(8);
    host.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
    host.connect(PortSpeed, &host.speed);
    host.speed = 10.0f;
    host.activate();
    host.run(8);

    // Never connected: the construction settings stay, and the rows stay unseen.
    const ChorusEngine constructed;
    const PluginInstance& instance = *host.instance();
    EXPECT_EQ(bitsOf(settingOf(instance.engine, 0)), bitsOf(settingFor(0, 10.0f)));
    for (std::uint32_t r = 1; r < kControlPortCount; ++r) {
        SCOPED_TRACE(kControlPorts[r].symbol);
        EXPECT_EQ(bitsOf(settingOf(instance.engine, r)), bitsOf(settingOf(constructed, r)));
        EXPECT_FALSE(instance.controlSeen[r]);
    }

    // Connected, applied, then disconnected: the last applied setting stays, across runs and
    // a new activation.
    host.depth = 9.0f;
    host.connect(PortDepth, &host.depth);
    host.run(8);
    host.connect(PortDepth, nullptr);
    host.depth = 1.0f;
    host.run(8);
    host.activate();
    host.run(8);
    EXPECT_EQ(bitsOf(settingOf(instance.engine, 1)), bitsOf(settingFor(1, 9.0f)));
    EXPECT_FALSE(instance.controlSeen[1]);
}

// The control pass reads each port once, before the block: a value the host writes while the
// block is being processed is applied by the next run. Here the speed port is the last cell of
// the left output, so the block itself overwrites the control value.
TEST(ControlDispatch, ValueChangedDuringABlockTakesEffectInTheNextRun)
{
    constexpr std::uint32_t kBlock = 64; // shorter than the shortest tap: the output is the dry input
    PluginHost host(48000);
    std::vector<float> inL(kBlock, 0.25f), inR(kBlock, 0.25f), outL(kBlock), outR(kBlock);
    host.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
    host.connectControls();
    outL[kBlock - 1] = 7.5f;
    host.connect(PortSpeed, &outL[kBlock - 1]);
    host.activate();
    const PluginInstance& instance = *host.instance();

    host.run(kBlock);
    const float written = outL[kBlock - 1];
    ASSERT_EQ(written, 0.25f);
    EXPECT_EQ(bitsOf(instance.lastControlValues[0]), bitsOf(7.5f));
    EXPECT_EQ(bitsOf(settingOf(instance.engine, 0)), bitsOf(settingFor(0, 7.5f)));

    host.run(kBlock);
    EXPECT_EQ(bitsOf(instance.lastControlValues[0]), bitsOf(written));
    EXPECT_EQ(bitsOf(settingOf(instance.engine, 0)), bitsOf(settingFor(0, written)));
}

} // namespace
} // namespace tamberly::test
