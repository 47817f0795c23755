// A host may unmask floating-point exceptions. Whatever the audio holds (silence, subnormals, a DC
// far below the silence level, huge values, a quiet NaN), no call may raise invalid operation,
// division by zero or overflow: on x86-64 the exceptions are unmasked and a trap would end the
// child process with SIGFPE; on AArch64, where qemu cannot trap, the sticky flags are read
// instead. (An infinite sample is left out: the feed's blend multiplies it by 0, which is invalid
// by the arithmetic itself.)
#include "PluginHost.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace tamberly::test {
namespace {

constexpr int kWatched = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

// Blocks of every length the gate groups differently, so that short spans, vector steps and
// last frames all meet each signal, at the start and the end of a block.
constexpr std::uint32_t kBlocks[] = {1, 7, 8, 33, 256};

enum class Signal { Silence, Subnormal, TinyDc, Huge, NanInNoise, NanLast };

void fill(Signal signal, std::vector<float>& left, std::vector<float>& right, std::uint32_t n, XorShift32& noise)
{
    for (std::uint32_t i = 0; i < n; ++i) {
        switch (signal) {
        case Signal::Silence: left[i] = 0.0f; right[i] = -0.0f; break;
        case Signal::Subnormal:
            left[i] = std::numeric_limits<float>::denorm_min() * static_cast<float>(i % 5);
            right[i] = -std::numeric_limits<float>::denorm_min() * static_cast<float>(i % 3 + 1);
            break;
        case Signal::TinyDc: left[i] = 1e-27f; right[i] = 1e-27f; break;
        case Signal::Huge: left[i] = i % 2 == 0 ? 1e30f : -1e30f; right[i] = i % 3 == 0 ? -1e30f : 1e30f; break;
        case Signal::NanInNoise:
        case Signal::NanLast:
            left[i] = noise.next();
            right[i] = noise.next();
            break;
        }
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (signal == Signal::NanInNoise) {
        left[n / 2] = nan;
        right[0] = nan;
    } else if (signal == Signal::NanLast) {
        left[n - 1] = nan;
        right[n - 1] = -nan;
    }
}

// One instance through its whole life: each signal with the gate open (and, for silence and the
// tiny DC, until it closes and beyond), the depth and input gliding under noise with NaN, a NaN
// opening a closed gate, a second activation, cleanup.
void wholeLife()
{
    std::vector<float> inL(256), inR(256), outL(256), outR(256);
    PluginHost host(48000);
    host.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
    host.connectControls();
    host.activate();
    XorShift32 noise{7};
    const auto block = [&](Signal signal, std::uint32_t n) {
        fill(signal, inL, inR, n, noise);
        host.run(n);
    };
    for (const std::uint32_t n : kBlocks) {
        for (const Signal signal : {Signal::NanInNoise, Signal::NanLast, Signal::Huge, Signal::Subnormal}) {
            for (int b = 0; b < 4; ++b) {
                block(signal, n);
            }
        }
        // Gliding: depth and input change before every block.
        for (int b = 0; b < 8; ++b) {
            host.depth = b % 2 == 0 ? 9.0f : 1.0f;
            host.input = b % 2 == 0 ? 1.0f : 0.0f;
            block(b % 2 == 0 ? Signal::NanInNoise : Signal::NanLast, n);
        }
        host.depth = 5.0f;
        host.input = 0.0f;
        // Silence and the tiny DC until the gate has closed, then on through the closed gate. After
        // the huge samples the filters take about 3000 frames to decay below the silence level
        // (no NaN ever reaches the delay lines to clear them sooner), then the gate waits 0.1 s.
        for (const Signal quiet : {Signal::Silence, Signal::TinyDc}) {
            for (std::uint32_t done = 0; done < 12000; done += n) {
                block(quiet, n);
            }
            EXPECT_TRUE(host.instance()->gate.isSilent) << "block " << n;
            block(Signal::Subnormal, n);
            block(Signal::NanLast, n); // opens the gate
        }
    }
    host.deactivate();
    host.activate();
    block(Signal::NanInNoise, 256);
}

#if defined(__x86_64__)
TEST(FloatingPointExceptions, NoTrapWithExceptionsUnmasked)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(
        {
            feclearexcept(FE_ALL_EXCEPT);
            if (feenableexcept(kWatched) == -1) {
                std::_Exit(2);
            }
            wholeLife();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "SIGFPE (or exit 2: the exceptions could not be unmasked)";
}
#endif

// On x86-64 run gives back the control and status register exactly as it found it, so only
// flags raised outside run show here; on AArch64 the flags live apart from the control register
// and every call's show.
TEST(FloatingPointExceptions, NoStickyFlagRaised)
{
    feclearexcept(FE_ALL_EXCEPT);
    wholeLife();
    const int raised = fetestexcept(kWatched);
    EXPECT_EQ(raised & FE_INVALID, 0) << "invalid operation";
    EXPECT_EQ(raised & FE_DIVBYZERO, 0) << "division by zero";
    EXPECT_EQ(raised & FE_OVERFLOW, 0) << "overflow";
    feclearexcept(FE_ALL_EXCEPT);
}

} // namespace
} // namespace tamberly::test
