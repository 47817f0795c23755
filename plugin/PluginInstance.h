#pragma once

#include "ChorusEngine.h"
#include "Ports.h"
#include "SilenceGate.h"

#include <array>
#include <cstdint>

namespace tamberly {

// An array of N copies of value, for member initialisers sized by the control table.
template <std::size_t N, class T>
constexpr std::array<T, N> filledArray(T value)
{
    std::array<T, N> values{};
    values.fill(value);
    return values;
}

// The record behind the host's handle. Port pointers are borrowed from the host and only
// dereferenced inside activate and run.
struct PluginInstance {
    // A reading's bits widened to 64: never equal to a row that has no reading to compare with.
    static constexpr std::uint64_t kNoReading = ~std::uint64_t{0};

    ChorusEngine engine;
    const float* audioInputs[2] = {};
    float* audioOutputs[2] = {};
    // All four audio ports connected: kept by connectInput and connectOutput, so that run tests
    // one flag.
    bool audioConnected = false;
    const float* controlInputs[kControlPortCount] = {};
    // What the control pass reads for each row: the connected port, or for an unconnected row
    // kUnconnectedReading, a NaN, which the rules ignore as they would ignore it from a host. An
    // unconnected row then costs the same load and compare as a connected one, with no test of
    // the pointer.
    static constexpr float kUnconnectedReading = __builtin_nanf("");
    std::array<const float*, kControlPortCount> controlReadings =
        filledArray<kControlPortCount>(&kUnconnectedReading);
    float lastControlValues[kControlPortCount] = {};
    bool controlSeen[kControlPortCount] = {};
    SilenceGate gate;
    // Per row, the bit pattern of the last reading the row's rules were applied to. A reading with
    // the same bits would meet the same rules in the same state, so it costs a compare and is done.
    // Starts as after forgetControls. The record has no constructor of its own, so that
    // instantiate's value-initialisation zeroes it whole, padding included, before the members
    // take their initial values: two looks at an instance in the same state are then equal byte
    // for byte.
    std::array<std::uint64_t, kControlPortCount> lastReadingBits = filledArray<kControlPortCount>(kNoReading);

    void connectInput(std::uint32_t channel, const float* port)
    {
        audioInputs[channel] = port;
        updateAudioConnected();
    }
    void connectOutput(std::uint32_t channel, float* port)
    {
        audioOutputs[channel] = port;
        updateAudioConnected();
    }
    // Connects row `row` to `port` (null: unconnected).
    void connectControl(std::uint32_t row, const float* port)
    {
        controlInputs[row] = port;
        controlReadings[row] = port != nullptr ? port : &kUnconnectedReading;
    }

    // Reads every control once (an unconnected one reads kUnconnectedReading), ignores NaN, clamps
    // to the port's range and calls the engine setter only when the clamped value differs from the
    // one last applied.
    void applyControls()
    {
        for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
            const float* port = controlReadings[r];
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
    void updateAudioConnected()
    {
        audioConnected = audioInputs[0] != nullptr && audioInputs[1] != nullptr && audioOutputs[0] != nullptr &&
                         audioOutputs[1] != nullptr;
    }

    // The reading in lastReadingBits[row], which differs from the row's one before: NaN, the
    // clamp, the comparison with the value last applied and the setter.
    void applyReading(std::uint32_t row);
};

} // namespace tamberly
