// instantiate: every rate the engine can serve gives a working instance; every other rate and
// every failed allocation gives a null handle, and in no case does memory stay behind. This
// program counts every allocation (CountingAllocator.cpp replaces operator new and delete).
#include "CaseName.h"
#include "CountingAllocator.h"
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace tamberly::test {
namespace {

const LV2_Descriptor& descriptor()
{
    return *lv2_descriptor(0);
}

void expectFreshState(const PluginInstance& instance, float rate)
{
    for (const float* port : instance.audioInputs) {
        EXPECT_EQ(port, nullptr);
    }
    for (const float* port : instance.audioOutputs) {
        EXPECT_EQ(port, nullptr);
    }
    for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
        EXPECT_EQ(instance.controlInputs[r], nullptr);
        EXPECT_EQ(instance.lastControlValues[r], 0.0f);
        EXPECT_FALSE(instance.controlSeen[r]);
    }
    EXPECT_EQ(instance.engine.sampleRate, rate);
    EXPECT_EQ(instance.gate.sampleRate, rate);
    EXPECT_EQ(instance.engine.bufferLength, ChorusEngine::ringLengthFor(rate));
    for (const std::vector<float>& ring : instance.engine.delayBuffers) {
        EXPECT_EQ(ring.size(), 2 * instance.engine.bufferLength);
    }
}

TEST(Instantiate, NeedsNoFeatureAndNoBundlePath)
{
    const LV2_Feature* const emptyList[] = {nullptr};
    const LV2_Feature unknown = {"http://example.org/ns/unknown#feature", nullptr};
    const LV2_Feature* const unknownList[] = {&unknown, nullptr};
    for (const LV2_Feature* const* features : {static_cast<const LV2_Feature* const*>(nullptr), emptyList, unknownList}) {
        const std::int64_t before = outstandingAllocations();
        LV2_Handle handle = descriptor().instantiate(&descriptor(), 48000.0, "", features);
        ASSERT_NE(handle, nullptr);
        expectFreshState(*static_cast<PluginInstance*>(handle), 48000.0f);
        descriptor().cleanup(handle);
        EXPECT_EQ(outstandingAllocations(), before);
    }
}

struct RateCase {
    const char* name;
    double rate;
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

// A NaN or infinite rate would feed NaN into the ring position; a rate below 200 Hz makes the
// shortest tap shorter than one sample; above 1,536,000 Hz the rings grow to sizes no host means
// to give (1 GHz zero-fills 512 MiB, 30 GHz 16 GiB) and then to sizes that cannot be represented
// or allocated, and beyond the float range the narrowing is undefined. Just above the ceiling
// comes first as a double (it would round onto the ceiling as a float) and as the next float.
const RateCase kRejectedRates[] = {
    {"QuietNan", std::numeric_limits<double>::quiet_NaN()},
    {"NegativeNan", -std::numeric_limits<double>::quiet_NaN()},
    {"PlusInfinity", std::numeric_limits<double>::infinity()},
    {"MinusInfinity", -std::numeric_limits<double>::infinity()},
    {"Zero", 0.0},
    {"NegativeZero", -0.0},
    {"SmallestSubnormal", std::numeric_limits<double>::denorm_min()},
    {"Negative", -48000.0},
    {"MostNegative", -DBL_MAX},
    {"JustBelow200", 199.9},
    {"NextBelow200", std::nextafter(200.0, 0.0)},
    {"NextDoubleAboveCeiling", std::nextafter(1536000.0, 2e6)},
    {"NextFloatAboveCeiling", static_cast<double>(std::nextafter(1536000.0f, 2e6f))},
    {"TwiceTheCeiling", 3072000.0},
    {"OneGigahertz", 1e9},
    {"ThirtyGigahertz", 3e10},
    {"RingTooLargeToAllocate", 1e16},
    {"RingTooLongToRepresent", 1e20},
    {"Huge", 1e30},
    {"FloatMaximum", static_cast<double>(FLT_MAX)},
    {"BeyondFloatRange", 2.0 * static_cast<double>(FLT_MAX)},
    {"DoubleMaximum", DBL_MAX},
};

const RateCase kAcceptedRates[] = {
    {"Rate200", 200},       {"Rate8000", 8000},     {"Rate11025", 11025},   {"Rate16000", 16000},
    {"Rate22050", 22050},   {"Rate32000", 32000},   {"Rate44100", 44100},   {"Rate48000", 48000},
    {"Rate88200", 88200},   {"Rate96000", 96000},   {"Rate176400", 176400}, {"Rate192000", 192000},
    {"Rate352800", 352800}, {"Rate384000", 384000}, {"Rate768000", 768000}, {"Rate1536000", 1536000},
};

class RejectedRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(RejectedRate, GivesNullAndKeepsNoMemory)
{
    const std::int64_t before = outstandingAllocations();
    LV2_Handle handle = descriptor().instantiate(&descriptor(), GetParam().rate, "", nullptr);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(outstandingAllocations(), before);
    if (handle != nullptr) {
        descriptor().cleanup(handle);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, RejectedRate, ::testing::ValuesIn(kRejectedRates), caseName);

class AcceptedRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(AcceptedRate, GivesAWorkingInstanceThatCleanupReleases)
{
    const std::int64_t before = outstandingAllocations();
    {
        PluginHost host(GetParam().rate);
        ASSERT_NE(host.handle, nullptr);
        expectFreshState(*host.instance(), static_cast<float>(GetParam().rate));

        constexpr std::uint32_t kFrames = 512;
        std::vector<float> inL(kFrames), inR(kFrames), outL(kFrames), outR(kFrames);
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            inL[i] = i % 7 == 0 ? 0.5f : -0.1f;
            inR[i] = i % 5 == 0 ? -0.5f : 0.1f;
        }
        host.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
        host.speed = 10.0f;
        host.depth = 10.0f;
        host.connectControls();
        host.activate();
        host.run(kFrames);
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i])) << "frame " << i;
        }
    }
    EXPECT_EQ(outstandingAllocations(), before);
}

INSTANTIATE_TEST_SUITE_P(Rates, AcceptedRate, ::testing::ValuesIn(kAcceptedRates), caseName);

// Each allocation instantiate makes (the instance, then both rings, grown again when the rate
// needs longer rings than construction gave them) is made to fail in turn.
class FailedAllocation : public ::testing::TestWithParam<RateCase> {};

TEST_P(FailedAllocation, GivesNullAndKeepsNoMemory)
{
    const double rate = GetParam().rate;
    const std::int64_t before = outstandingAllocations();
    const std::uint64_t callsBefore = allocationCalls();
    LV2_Handle handle = descriptor().instantiate(&descriptor(), rate, "", nullptr);
    const std::uint64_t calls = allocationCalls() - callsBefore;
    ASSERT_NE(handle, nullptr);
    descriptor().cleanup(handle);
    ASSERT_EQ(outstandingAllocations(), before);
    ASSERT_GE(calls, 3u) << "the instance and two rings";

    for (std::uint64_t n = 1; n <= calls; ++n) {
        failAllocationCall(n);
        handle = descriptor().instantiate(&descriptor(), rate, "", nullptr);
        failAllocationCall(0);
        EXPECT_EQ(handle, nullptr) << "allocation " << n << " of " << calls << " failed";
        EXPECT_EQ(outstandingAllocations(), before) << "allocation " << n << " of " << calls << " failed";
        if (handle != nullptr) {
            descriptor().cleanup(handle);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, FailedAllocation,
                         ::testing::Values(RateCase{"Rate8000", 8000}, RateCase{"Rate48000", 48000},
                                           RateCase{"Rate192000", 192000}, RateCase{"Rate1536000", 1536000}),
                         caseName);

} // namespace
} // namespace tamberly::test
