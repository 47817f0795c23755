#pragma once

// The signal path's compiled forms. dsp/ChorusUnit.cpp is compiled once for each instruction
// set the build targets (portable, AVX2 with FMA, AVX-512, NEON); each compilation defines one
// ChorusUnit, a table of the entry points it compiled. ChorusProcess.cpp picks the unit for this
// processor once, when the library is loaded, and process only ever jumps through the table.
// The plug-in's module compiles in each unit only the width process picks from it; the library
// the tests and the benchmark link compiles every width in every unit.
#include <cstdint>

namespace tamberly {

class ChorusEngine;

// One call, as process hands it to a unit: the engine whose state it advances, its two delay
// lines, and the host's buffers.
struct ChorusCall {
    ChorusEngine& engine;
    float* lineLeft;
    float* lineRight;
    const float* inLeft;
    const float* inRight;
    float* outLeft;
    float* outRight;
    std::uint32_t frames;
};

enum class ChorusSchedule : std::uint8_t;

// Each entry returns the schedule it is, so that processWith reports what ran, not what was asked.
using ChorusEntry = ChorusSchedule (*)(const ChorusCall&);

struct ChorusUnit {
    ChorusEntry perSample;   // one frame after the other: the readable statement of the behaviour
    ChorusEntry singleFrame; // a call of exactly one frame
    ChorusEntry stages[3];   // the staged schedule at 4, 8 and 16 lanes; null where not compiled
};

extern const ChorusUnit kPortableUnit;
#if TAMBERLY_HAVE_AVX2_UNIT
extern const ChorusUnit kAvx2Unit;
#endif
#if TAMBERLY_HAVE_AVX512_UNIT
extern const ChorusUnit kAvx512Unit;
#endif
#if TAMBERLY_HAVE_NEON_UNIT
extern const ChorusUnit kNeonUnit;
#endif

} // namespace tamberly
