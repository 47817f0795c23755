// One compiled form of the signal path. The build compiles this file once per instruction set it
// targets, each time with that set's compiler flags and TAMBERLY_UNIT naming the table it
// defines (ChorusUnits.h): the portable form everywhere (TAMBERLY_PORTABLE_LANES: the lanes'
// portable primitives, and on x86-64 no instruction beyond the baseline), AVX2 with FMA and
// AVX-512 on x86-64, NEON on AArch64. TAMBERLY_STAGES_4, _8 and _16 say which widths of the staged
// schedule this compilation holds: in the plug-in's module only the one process picks from the
// unit, in the tests' library all three. The per-sample loop and the stages at every width are
// the same source in each.
#include "ChorusPerSample.h"
#include "ChorusStages.h"

#if !defined(TAMBERLY_UNIT)
#error "TAMBERLY_UNIT names the unit this compilation defines"
#endif

namespace tamberly {

namespace {

ChorusSchedule perSampleEntry(const ChorusCall& call)
{
    runPerSample(call);
    return ChorusSchedule::PerSample;
}

ChorusSchedule singleFrameEntry(const ChorusCall& call)
{
    runSingleFrame(call);
    return ChorusSchedule::PerSample;
}

template <int W, ChorusSchedule kSchedule>
ChorusSchedule stagesEntry(const ChorusCall& call)
{
    return runStages<W>(call) ? kSchedule : ChorusSchedule::PerSample;
}

} // namespace

extern const ChorusUnit TAMBERLY_UNIT;
const ChorusUnit TAMBERLY_UNIT = {perSampleEntry,
                                  singleFrameEntry,
                                  {
#if TAMBERLY_STAGES_4
                                      stagesEntry<4, ChorusSchedule::StagesOf4>,
#else
                                      nullptr,
#endif
#if TAMBERLY_STAGES_8
                                      stagesEntry<8, ChorusSchedule::StagesOf8>,
#else
                                      nullptr,
#endif
#if TAMBERLY_STAGES_16
                                      stagesEntry<16, ChorusSchedule::StagesOf16>,
#else
                                      nullptr,
#endif
                                  }};

} // namespace tamberly
