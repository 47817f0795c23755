#pragma once

// What each row of kControlPorts leaves in the engine: the setting its setter writes, read back
// (and, for tests that watch for a setter call, overwritten) through the row's position.
#include "ChorusEngine.h"
#include "ControlPorts.h"

#include <cstdint>
#include <iterator>

namespace tamberly::test {

using SettingOf = float& (*)(ChorusEngine&);

inline constexpr SettingOf kControlSettings[] = {
    [](ChorusEngine& e) -> float& { return e.lfoFrequency; },          // speed: the LFO rate in Hz
    [](ChorusEngine& e) -> float& { return e.depthSmoother.target; },  // depth: the glide's target in ms
    [](ChorusEngine& e) -> float& { return e.inputModeSmoother.target; }, // input: the blend's target
};
static_assert(std::size(kControlSettings) == kControlPortCount,
              "every row of kControlPorts needs the engine setting its setter writes, in row order");

inline float& settingOf(ChorusEngine& engine, std::uint32_t row)
{
    return kControlSettings[row](engine);
}

inline float settingOf(const ChorusEngine& engine, std::uint32_t row)
{
    return kControlSettings[row](const_cast<ChorusEngine&>(engine));
}

// What row r's setter makes of `value` on a fresh engine at 48 kHz.
inline float settingFor(std::uint32_t row, float value)
{
    ChorusEngine engine;
    (engine.*kControlPorts[row].setter)(value);
    return settingOf(engine, row);
}

} // namespace tamberly::test
