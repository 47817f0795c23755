// instantiate: every rate the engine can serve gives a working instance; every other rate and
// every failed allocation gives a null handle, and in no case does memory stay behind. This
// program counts every allocation, from operator new and from the C allocator, and can fail any
// operator new call (CountingAllocator.cpp replaces operator new and delete, ObservedCAllocator.cpp
// malloc and the rest).
#include "CaseName.h"
#include "CountingAllocator.h"
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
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

// Blocks outstanding from each allocator. The plug-in allocates with operator new, but what
// it calls may use the C allocator (the C++ runtime's exception objects, for one), and a block
// from either kept past cleanup or a failed instantiate is a leak.
struct Held {
    std::int64_t fromNew;
    std::int64_t fromC;
};

bool operator==(const Held& a, const Held& b) { return a.fromNew == b.fromNew && a.fromC == b.fromC; }

void PrintTo(const Held& h, std::ostream* out)
{
    *out << h.fromNew << " from operator new, " << h.fromC << " from the C allocator";
}

Held held() { return {outstandingAllocations(), outstandingCBlocks()}; }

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

// The C allocator's count in the table below would pass vacuously if its replacements were not
// the ones called (a sanitizer's or valgrind's taking their place, say).
TEST(Instantiate, TableSeesTheCAllocator)
{
    const Held before = held();
    const std::uint64_t callsBefore = cAllocatorCalls();
    void* volatile block = std::malloc(24);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(held(), (Held{before.fromNew, before.fromC + 1}));
    std::free(block);
    EXPECT_EQ(held(), before);
    EXPECT_EQ(cAllocatorCalls() - callsBefore, 2u);
}

TEST(Instantiate, NeedsNoFeatureAndNoBundlePath)
{
    const LV2_Feature* const emptyList[] = {nullptr};
    const LV2_Feature unknown = {"http://example.org/ns/unknown#feature", nullptr};
    const LV2_Feature* const unknownList[] = {&unknown, nullptr};
    for (const LV2_Feature* const* features : {static_cast<const LV2_Feature* const*>(nullptr), emptyList, unknownList}) {
        const Held before = held();
        LV2_Handle handle = descriptor().instantiate(&descriptor(), 48000.0, "", features);
        ASSERT_NE(handle, nullptr);
        expectFreshState(*static_cast<PluginInstance*>(handle), 48000.0f);
        descriptor().cleanup(handle);
        EXPECT_EQ(held(), before);
    }
}

// What instantiate does at a rate: refuse it before allocating anything, or give a working
// instance. (Each allocation it makes is also made to fail in turn.)
enum class Outcome { RefusedUpFront, Works };

struct RateCase {
    const char* name;
    double rate;
    Outcome outcome;
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name << " (" << c.rate << " Hz)"; }

// A NaN or infinite rate would feed NaN into the ring position; a rate below 200 Hz makes the
// shortest tap shorter than one sample; above 1,536,000 Hz the rings grow to sizes no host means
// to give (1 GHz zero-fills 512 MiB, 30 GHz 16 GiB) and then to sizes that cannot be represented
// or allocated, and beyond the float range the narrowing is undefined. Just above the ceiling
// comes first as a double (it would round onto the ceiling as a float) and as the next float.
const RateCase kRates[] = {
    {"QuietNan", std::numeric_limits<double>::quiet_NaN(), Outcome::RefusedUpFront},
    {"NegativeNan", -std::numeric_limits<double>::quiet_NaN(), Outcome::RefusedUpFront},
    {"PlusInfinity", std::numeric_limits<double>::infinity(), Outcome::RefusedUpFront},
    {"MinusInfinity", -std::numeric_limits<double>::infinity(), Outcome::RefusedUpFront},
    {"Zero", 0.0, Outcome::RefusedUpFront},
    {"NegativeZero", -0.0, Outcome::RefusedUpFront},
    {"SmallestSubnormal", std::numeric_limits<double>::denorm_min(), Outcome::RefusedUpFront},
    {"Negative", -48000.0, Outcome::RefusedUpFront},
    {"MostNegative", -DBL_MAX, Outcome::RefusedUpFront},
    {"JustBelow200", 199.9, Outcome::RefusedUpFront},
    {"NextBelow200", std::nextafter(200.0, 0.0), Outcome::RefusedUpFront},
    {"NextDoubleAboveCeiling", std::nextafter(1536000.0, 2e6), Outcome::RefusedUpFront},
    {"AnEighthAboveCeiling", 1536000.125, Outcome::RefusedUpFront},
    {"NextFloatAboveCeiling", static_cast<double>(std::nextafter(1536000.0f, 2e6f)), Outcome::RefusedUpFront},
    {"TwiceTheCeiling", 3072000.0, Outcome::RefusedUpFront},
    {"OneGigahertz", 1e9, Outcome::RefusedUpFront},
    {"ThirtyGigahertz", 3e10, Outcome::RefusedUpFront},
    // Rings of 2^45, 2^48 and 2^51 samples: representable, never allocatable.
    {"RingOf2To45", 1e15, Outcome::RefusedUpFront},
    {"RingTooLargeToAllocate", 1e16, Outcome::RefusedUpFront},
    {"RingOf2To51", 1e17, Outcome::RefusedUpFront},
    // Rings longer than the ring-length rule represents.
    {"RingTooLongToRepresent", 1e20, Outcome::RefusedUpFront},
    {"Enormous", 1e30, Outcome::RefusedUpFront},
    {"FloatMaximum", static_cast<double>(FLT_MAX), Outcome::RefusedUpFront},
    {"BeyondFloatRange", 2.0 * static_cast<double>(FLT_MAX), Outcome::RefusedUpFront},
    {"Huge", 1e300, Outcome::RefusedUpFront},
    {"DoubleMaximum", DBL_MAX, Outcome::RefusedUpFront},
    {"Rate200", 200, Outcome::Works},
    {"Rate8000", 8000, Outcome::Works},
    {"Rate11025", 11025, Outcome::Works},
    {"Rate16000", 16000, Outcome::Works},
    {"Rate22050", 22050, Outcome::Works},
    {"Rate32000", 32000, Outcome::Works},
    {"Rate44100", 44100, Outcome::Works},
    {"Rate48000", 48000, Outcome::Works},
    {"Rate88200", 88200, Outcome::Works},
    {"Rate96000", 96000, Outcome::Works},
    {"Rate176400", 176400, Outcome::Works},
    {"Rate192000", 192000, Outcome::Works},
    {"Rate352800", 352800, Outcome::Works},
    {"Rate384000", 384000, Outcome::Works},
    {"Rate768000", 768000, Outcome::Works},
    {"Rate1536000", 1536000, Outcome::Works},
};

// Runs a block of loud audio at full speed and depth: every output finite.
void expectWorking(PluginHost& host)
{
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

class InstantiateAtRate : public ::testing::TestWithParam<RateCase> {};

// At every rate: the outcome the row names, and no memory left behind by either allocator,
// whether cleanup releases the instance or instantiate refuses the rate (then without a call to
// either); then each allocation that a working instance takes (the instance, both rings, grown
// again when the rate needs longer rings than construction gave them) is made to fail in turn,
// and each time instantiate gives a null handle and keeps nothing.
TEST_P(InstantiateAtRate, GivesTheOutcomeAndKeepsNoMemory)
{
    const RateCase& c = GetParam();
    const Held before = held();
    const std::uint64_t callsBefore = allocationCalls();
    const std::uint64_t cCallsBefore = cAllocatorCalls();
    std::uint64_t calls = 0;
    std::uint64_t cCalls = 0;
    {
        PluginHost host(c.rate);
        calls = allocationCalls() - callsBefore;
        cCalls = cAllocatorCalls() - cCallsBefore;
        EXPECT_EQ(host.handle != nullptr, c.outcome == Outcome::Works);
        if (host.handle != nullptr) {
            expectFreshState(*host.instance(), static_cast<float>(c.rate));
            expectWorking(host);
        }
    }
    EXPECT_EQ(held(), before) << "blocks still held";
    if (c.outcome == Outcome::RefusedUpFront) {
        EXPECT_EQ(calls, 0u) << "allocated before refusing the rate";
        EXPECT_EQ(cCalls, 0u) << "called the C allocator before refusing the rate";
        return;
    }
    ASSERT_GE(calls, 3u) << "the instance and two rings";

    // No SCOPED_TRACE here: its message would be an allocation still held.
    for (std::uint64_t n = 1; n <= calls; ++n) {
        failAllocationCall(n);
        LV2_Handle handle = descriptor().instantiate(&descriptor(), c.rate, "", nullptr);
        failAllocationCall(0);
        EXPECT_EQ(handle, nullptr) << "allocation " << n << " of " << calls << " failed";
        if (handle != nullptr) {
            descriptor().cleanup(handle);
        }
        EXPECT_EQ(held(), before) << "allocation " << n << " of " << calls << " failed";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, InstantiateAtRate, ::testing::ValuesIn(kRates), caseName);

} // namespace
} // namespace tamberly::test
