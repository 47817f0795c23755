// Which compiled form of the signal path and of the gate's scans this process runs. The library
// picks them once at load time from the processor's features, and every form gives the same
// bits, so a wrong pick hides from every bit comparison: on a processor that lacks what the
// pick needs, it shows only as an illegal instruction in a user's host. The x86-64 level runs
// (tests/X86Levels.cmake) state what each emulated processor must take; a run that states
// nothing (the native one) prints what it took.

#include "ChorusEngine.h"
#include "SilenceGate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tamberly::test {
namespace {

#if defined(__x86_64__)
bool processorHasAvx512()
{
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX512F) != 0;
}
#endif

TEST(CodePaths, ThisProcessorTakesTheStatedPaths)
{
    const struct {
        const char* variable;
        const char* taken;
    } paths[] = {
        {"TAMBERLY_EXPECTED_SCHEDULE", nameOf(ChorusEngine::activeSchedule())},
        {"TAMBERLY_EXPECTED_LANES", nameOf(ChorusEngine::activeLaneCode())},
        {"TAMBERLY_EXPECTED_FMA", nameOf(ChorusEngine::perSampleFusedMultiplyAdd())},
        {"TAMBERLY_EXPECTED_GATE_SCAN", nameOf(SilenceGate::activeScan())},
    };
    std::printf("chorus schedule: %s in %s lanes; per-sample fused multiply-add: %s; gate scans: %s\n",
                paths[0].taken, paths[1].taken, paths[2].taken, paths[3].taken);
#if defined(__x86_64__)
    // No emulated level has AVX-512 (the emulator offers none), so only a native run on such a
    // processor runs the AVX-512 unit; everywhere else its logic runs in portable form.
    std::printf("AVX-512: %s\n", processorHasAvx512()
                                     ? "this processor has it: the AVX-512 unit is tested natively"
                                     : "this processor lacks it: the staged logic is tested in portable form only");
#endif
    for (const auto& path : paths) {
        if (const char* expected = std::getenv(path.variable)) {
            EXPECT_STREQ(path.taken, expected) << path.variable;
        }
    }
}

} // namespace
} // namespace tamberly::test
