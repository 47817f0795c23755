#pragma once
// The cases every measurement of run shares: the benchmark's timings, callgrind's counts and the
// AArch64 trace under qemu all drive the plug-in through its descriptor with these signals, this
// automation and this warm-up, so their figures speak of the same calls.
#include "ControlPorts.h"
#include "Ports.h"
#include "XorShift32.h"

#include <lv2/core/lv2.h>

#include <cstdint>

namespace tamberly::bench {

constexpr double kRate = 48000.0;
constexpr std::uint32_t kMaxBlock = 1024;
// Two seconds of audio before measuring: longer than the gate's 0.1 s and the smoothers' glide.
constexpr std::uint32_t kWarmUpFrames = 96000;

enum class Signal { Noise, Silence, Subnormal };

// A call's host buffers, and the case's input for the longest block.
struct Buffers {
    alignas(64) float in[2][kMaxBlock];
    alignas(64) float out[2][kMaxBlock];
    alignas(64) float signal[2][kMaxBlock]; // kMaxBlock frames of the case's input
};

// An instance of the plug-in connected to the buffers, its controls at their defaults in
// `controls` (one per control port, in the ports' order), and activated.
inline void connectAtDefaults(const LV2_Descriptor* descriptor, LV2_Handle handle, Buffers& b, float* controls)
{
    descriptor->connect_port(handle, tamberly::PortInLeft, b.in[0]);
    descriptor->connect_port(handle, tamberly::PortInRight, b.in[1]);
    descriptor->connect_port(handle, tamberly::PortOutLeft, b.out[0]);
    descriptor->connect_port(handle, tamberly::PortOutRight, b.out[1]);
    for (std::uint32_t r = 0; r < tamberly::kControlPortCount; ++r) {
        controls[r] = tamberly::kControlPorts[r].defaultValue;
        descriptor->connect_port(handle, tamberly::kControlPorts[r].portIndex, &controls[r]);
    }
    descriptor->activate(handle);
}

// `n` frames of the signal for blocks of `block` frames.
inline void fillInput(Signal signal, float* left, float* right, std::uint32_t n, std::uint32_t block)
{
    tamberly::test::XorShift32 l{1}, r{2};
    for (std::uint32_t i = 0; i < n; ++i) {
        const float a = l.next();
        const float b = r.next();
        switch (signal) {
        case Signal::Noise: left[i] = a; right[i] = b; break;
        case Signal::Silence: left[i] = 0.0f; right[i] = 0.0f; break;
        // Below the smallest normal float. One audible left sample at the end of each block keeps
        // the gate open, so the engine really computes on subnormal data, and stops the gate's
        // scans for trailing silence at once, as noise does: the case measures the arithmetic.
        // (At one frame per call that loud sample is the whole left block.)
        case Signal::Subnormal:
            left[i] = (i + 1) % block == 0 ? 0.25f : a * 0x1p-127f;
            right[i] = b * 0x1p-127f;
            break;
        }
    }
}

struct Case {
    const char* name;
    Signal signal;
    bool glide; // depth and input change every block, so both smoothers never settle
};

// settled: noise at the default controls; glide: the same noise with depth and input moved
// before every block; closed: silence long enough for the gate to close; subnormal: the
// arithmetic on subnormal input with the gate held open.
inline constexpr Case kCases[] = {
    {"settled", Signal::Noise, false},
    {"glide", Signal::Noise, true},
    {"closed", Signal::Silence, false},
    {"subnormal", Signal::Subnormal, false},
};

// Before block b of a glide: depth between 1.2 and 1.8 ms (4 and 6 of the control's 0 to 10),
// input flipping, so both smoothers are always on their way somewhere.
inline float glideDepth(std::uint64_t block)
{
    return (block & 1) != 0 ? 6.0f : 4.0f;
}
inline float glideInput(std::uint64_t block)
{
    return (block & 1) != 0 ? 1.0f : 0.0f;
}

} // namespace tamberly::bench
