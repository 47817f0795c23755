#pragma once

#include "ChorusEngine.h"
#include "Ports.h"
#include "SilenceGate.h"

#include <cstdint>

namespace tamberly {

// The record behind the host's handle. Port pointers are borrowed from the host and only
// dereferenced inside activate and run.
struct PluginInstance {
    // A reading's bits widened to 64: never equal to a row that has no reading to compare with.
    static constexpr std::uint64_t kNoReading = ~std::uint64_t{0};

    ChorusEngine engine;
    const float* audioInputs[2] = {};
    float* audioOutputs[2] = {};
    const float* controlInputs[kControlPortCount] = {};
    float lastControlValues[kControlPortCount] = {};
    bool controlSeen[kControlPortCount] = {};
    SilenceGate gate;
    // Per row, the bit pattern of the last reading the row's rules were applied to. A reading with
    // the same bits would meet the same rules in the same state, so it costs a compare and is done.
    std::uint64_t lastReadingBits[kControlPortCount];

    PluginInstance() { forgetControls(); }

    // Reads every connected control once, ignores NaN, clamps to the port's range and calls the
    // engine setter only when the clamped value differs from the one last applied.
    void applyControls()
    {
        for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
            const float* port = controlInputs[r];
            if (port == nullptr) {
                continue;
            }
            // Read once, as its bit pattern, through volatile: the host may change the value
            // while we look at it.
            using FloatBits = std::uint32_t __attribute__((may_alias));
            const std::uint32_t bits = *reinterpret_cast<const volatile FloatBits*>(port);
            if (bits != lastReadingBits[r]) {
                lastReadingBits[r] = bits;
                applyReading(r);
            }
        }
    }

    // Every row counts as not seen: the next pass applies each connected control afresh.
    void forgetControls()
    {
        for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
            controlSeen[r] = false;
            lastReadingBits[r] = kNoReading;
        }
    }

private:
    // The reading in lastReadingBits[row], which differs from the row's one before: NaN, the
    // clamp, the comparison with the value last applied and the setter.
    void applyReading(std::uint32_t row);
};

} // namespace tamberly
