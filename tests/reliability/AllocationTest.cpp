// instantiate is the one place that allocates, and it must give everything back: on success
// through cleanup, and at once when it refuses the rate, before allocating anything. (A delay
// line that fails to allocate is InstantiateTest's, which makes each allocation fail in turn.)
#include "CallWatch.h"
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>

namespace tamberly::test {
namespace {

struct RateCase {
    double rate;
    bool instantiates;
    bool allocatesAtAll; // false: refused before any allocation
};

void PrintTo(const RateCase& c, std::ostream* out)
{
    *out << c.rate << " Hz";
}

class InstantiateMemory : public ::testing::TestWithParam<RateCase> {};

TEST_P(InstantiateMemory, KeepsNothingAfterCleanupOrFailure)
{
    const RateCase c = GetParam();
    const LV2_Descriptor* descriptor = lv2_descriptor(0);

    CallWatch::start();
    LV2_Handle handle = descriptor->instantiate(descriptor, c.rate, "", nullptr);
    if (handle != nullptr) {
        descriptor->cleanup(handle);
    }
    const WatchedCalls seen = CallWatch::stop();

    EXPECT_EQ(handle != nullptr, c.instantiates);
    EXPECT_EQ(seen.held, 0) << "blocks still held";
    if (!c.allocatesAtAll) {
        EXPECT_EQ(seen.count, 0u) << "first call: " << (seen.first != nullptr ? seen.first : "");
    } else {
        EXPECT_GT(seen.count, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, InstantiateMemory,
    ::testing::Values(RateCase{48000, true, true}, RateCase{384000, true, true}, RateCase{200, true, true},
                      RateCase{1536000, true, true},
                      // Refused before anything is allocated: above the ceiling (1 GHz and 30 GHz
                      // would zero-fill 512 MiB and 16 GiB, 1e15 Hz and 1e17 Hz ask for rings no
                      // address space holds), below the floor, not a rate at all.
                      RateCase{1536000.125, false, false}, RateCase{1e9, false, false},
                      RateCase{3e10, false, false}, RateCase{1e15, false, false}, RateCase{1e17, false, false},
                      RateCase{199.99, false, false}, RateCase{0, false, false}, RateCase{-48000, false, false},
                      RateCase{1e300, false, false}, RateCase{std::numeric_limits<double>::quiet_NaN(), false, false},
                      RateCase{std::numeric_limits<double>::infinity(), false, false}));

} // namespace
} // namespace tamberly::test
