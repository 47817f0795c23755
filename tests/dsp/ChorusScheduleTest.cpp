// Every schedule in every compiled form must give the output and the state of the per-sample
// loop, bit for bit, whatever the controls, the rate, the block lengths, the input and the
// wiring. Each case drives two engines through the same session and compares after every block:
// random sessions, and sessions built so that each edge of a chunk (the LFO phase landing exactly
// on a whole cycle, the ring's end, a smoother landing on its target, a switch between dry and
// wet) falls in each lane position. A form this build or processor cannot run is skipped by name
// (its logic still runs in portable form), and the path process uses is checked against what
// the processor offers, so a silent fallback to the per-sample loop fails.
#include "ChorusEngine.h"
#include "FlushToZeroScope.h"
#include "ModelEngine.h"
#include "Pages.h"
#include "SameBits.h"
#include "ScheduleNames.h"
#include "StateComparison.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#if defined(__has_include) && __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define TAMBERLY_HAVE_VALGRIND_H 1
#endif
#endif

namespace tamberly::test {
namespace {

// A schedule in one compiled form.
struct ScheduleName {
    ChorusSchedule schedule;
    LaneCode code;
    const char* name;
    // Each frame of a block as a call of its own, as from hosts that split blocks at every event.
    bool oneFramePerCall = false;
};

// Every staged width in every form the library may have; those this build or processor lacks
// skip themselves with the reason. The portable form runs everywhere, so every width's logic is
// tested on every machine.
const ScheduleName kStagedSchedules[] = {
    {ChorusSchedule::StagesOf4, LaneCode::Portable, "StagesOf4_Portable"},
    {ChorusSchedule::StagesOf8, LaneCode::Portable, "StagesOf8_Portable"},
    {ChorusSchedule::StagesOf16, LaneCode::Portable, "StagesOf16_Portable"},
    {ChorusSchedule::StagesOf4, LaneCode::Avx2, "StagesOf4_Avx2"},
    {ChorusSchedule::StagesOf8, LaneCode::Avx2, "StagesOf8_Avx2"},
    {ChorusSchedule::StagesOf16, LaneCode::Avx2, "StagesOf16_Avx2"},
    {ChorusSchedule::StagesOf4, LaneCode::Avx512, "StagesOf4_Avx512"},
    {ChorusSchedule::StagesOf8, LaneCode::Avx512, "StagesOf8_Avx512"},
    {ChorusSchedule::StagesOf16, LaneCode::Avx512, "StagesOf16_Avx512"},
    {ChorusSchedule::StagesOf4, LaneCode::Neon, "StagesOf4_Neon"},
    {ChorusSchedule::StagesOf8, LaneCode::Neon, "StagesOf8_Neon"},
    {ChorusSchedule::StagesOf16, LaneCode::Neon, "StagesOf16_Neon"},
};
// What random sessions check against the per-sample loop: those, the portable per-sample loop
// (the C library's fmaf on x86-64), and calls of one frame in every form.
const ScheduleName kAgainstPerSample[] = {
    kStagedSchedules[0], kStagedSchedules[1], kStagedSchedules[2], kStagedSchedules[3],
    kStagedSchedules[4], kStagedSchedules[5], kStagedSchedules[6], kStagedSchedules[7],
    kStagedSchedules[8], kStagedSchedules[9], kStagedSchedules[10], kStagedSchedules[11],
    {ChorusSchedule::PerSample, LaneCode::Portable, "PerSample_Portable"},
    // (Every compiled form's single-frame step: the table is built before the library has chosen
    // its own, so it names each rather than asking for the active one.)
    {ChorusSchedule::PerSample, LaneCode::Portable, "OneFramePerCall_Portable", true},
    {ChorusSchedule::PerSample, LaneCode::Avx2, "OneFramePerCall_Avx2", true},
    {ChorusSchedule::PerSample, LaneCode::Avx512, "OneFramePerCall_Avx512", true},
    {ChorusSchedule::PerSample, LaneCode::Neon, "OneFramePerCall_Neon", true},
};

// Frames side by side in one chunk of the schedule.
std::uint32_t lanesOf(ChorusSchedule schedule)
{
    switch (schedule) {
    case ChorusSchedule::StagesOf4: return 4;
    case ChorusSchedule::StagesOf8: return 8;
    case ChorusSchedule::StagesOf16: return 16;
    case ChorusSchedule::PerSample: break;
    }
    return 1;
}

#if defined(__x86_64__)
// Whether the OS saves the registers of `mask` (XCR0).
bool osSaves(unsigned mask)
{
    unsigned xcr0, high;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0)); // volatile: never run before the OSXSAVE test
    return (xcr0 & mask) == mask;
}
#endif

// What this processor offers, found out independently of the engine's own check.
bool processorHasAvx2Fma()
{
#if defined(__x86_64__)
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool fma = (ecx & bit_FMA) != 0, avx = (ecx & bit_AVX) != 0, osxsave = (ecx & bit_OSXSAVE) != 0;
    if (!(fma && avx && osxsave) || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ebx & bit_AVX2) != 0 && osSaves(6); // the SSE and AVX registers
#else
    return false;
#endif
}

// AVX-512 F and VL, besides AVX2 and FMA, with the OS saving the mask and upper vector registers.
bool processorHasAvx512()
{
#if defined(__x86_64__)
    unsigned eax, ebx, ecx, edx;
    if (!processorHasAvx2Fma() || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512VL) != 0 && osSaves(0xe6);
#else
    return false;
#endif
}

// Which units this build compiled.
#if TAMBERLY_HAVE_AVX2_UNIT
constexpr bool kBuiltAvx2 = true;
#else
constexpr bool kBuiltAvx2 = false;
#endif
#if TAMBERLY_HAVE_AVX512_UNIT
constexpr bool kBuiltAvx512 = true;
#else
constexpr bool kBuiltAvx512 = false;
#endif
#if TAMBERLY_HAVE_NEON_UNIT
constexpr bool kBuiltNeon = true;
#else
constexpr bool kBuiltNeon = false;
#endif

// Whether this build and this processor run `code`, found out independently of the engine.
bool expectRunnable(LaneCode code)
{
    switch (code) {
    case LaneCode::Portable: return true;
    case LaneCode::Avx2: return kBuiltAvx2 && processorHasAvx2Fma();
    case LaneCode::Avx512: return kBuiltAvx512 && processorHasAvx512();
    case LaneCode::Neon: return kBuiltNeon;
    }
    return false;
}

#if defined(__x86_64__)
// Whether the processor itself lists every one of `flags`, as the kernel reports it: under
// valgrind, CPUID answers for the simulated processor, /proc/cpuinfo still for the real one.
bool realProcessorLists(std::initializer_list<const char*> flags)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            const std::set<std::string> listed{std::istream_iterator<std::string>(words), {}};
            return std::all_of(flags.begin(), flags.end(), [&](const char* flag) { return listed.count(flag) != 0; });
        }
    }
    return false;
}

// What the processor, as CPUID shows it (qemu's or valgrind's model where one runs), lacks of
// what the AVX2 unit needs, and with `avx512` what the AVX-512 unit needs besides: "FMA", say.
std::string missingFeatures(bool avx512)
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    const bool avx = (ecx & bit_AVX) != 0, fma = (ecx & bit_FMA) != 0, osxsave = (ecx & bit_OSXSAVE) != 0;
    unsigned leaf7[4] = {};
    __get_cpuid_count(7, 0, &leaf7[0], &leaf7[1], &leaf7[2], &leaf7[3]);
    std::vector<std::string> missing;
    if (!avx) missing.emplace_back("AVX");
    if (!fma) missing.emplace_back("FMA");
    if ((leaf7[1] & bit_AVX2) == 0) missing.emplace_back("AVX2");
    if (avx512 && (leaf7[1] & bit_AVX512F) == 0) missing.emplace_back("AVX-512 F");
    if (avx512 && (leaf7[1] & bit_AVX512VL) == 0) missing.emplace_back("AVX-512 VL");
    if (missing.empty() && !(osxsave && osSaves(avx512 ? 0xe6 : 6))) {
        missing.emplace_back(avx512 ? "the system's saving of the AVX-512 registers"
                                    : "the system's saving of the AVX registers");
    }
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == missing.size() ? " or " : ", ") + missing[i];
    }
    return list;
}

bool underValgrind()
{
#if TAMBERLY_HAVE_VALGRIND_H
    return RUNNING_ON_VALGRIND != 0;
#else
    return false; // no valgrind installed to run under
#endif
}
#endif

// Why a form cannot run here, worded by cause alone (not by case), so that every case skipped for
// one cause gives the same line and a run's skips can be counted by reason.
std::string whyNotRunnable(const ScheduleName& schedule)
{
    const char* const portable = " (its logic runs here in portable form)";
#if defined(__x86_64__)
    const bool avx512 = schedule.code == LaneCode::Avx512;
    const char* const code = avx512 ? "AVX-512 code: " : "AVX2 code: ";
    switch (schedule.code) {
    case LaneCode::Neon: return std::string("AArch64 NEON code: this build is for x86-64") + portable;
    case LaneCode::Avx2:
    case LaneCode::Avx512:
        if (!(avx512 ? kBuiltAvx512 : kBuiltAvx2)) {
            return code + std::string("the compiler built no such unit for this target") + portable;
        }
        break;
    case LaneCode::Portable: break;
    }
    // The level tests run under qemu-x86_64 -cpu MODEL and name the model here.
    const std::string missing = missingFeatures(avx512);
    if (const char* model = std::getenv("TAMBERLY_EMULATED_CPU"); model != nullptr && *model != '\0') {
        return code + std::string("qemu's emulated ") + model + " processor has no " + missing + portable;
    }
    // valgrind's processor offers AVX2 and FMA where the real one has them, never AVX-512.
    const bool processorHas =
        avx512 ? realProcessorLists({"avx512f", "avx512vl"}) : realProcessorLists({"avx2", "fma"});
    if (processorHas && underValgrind()) {
        return code + std::string("valgrind does not emulate ") + (avx512 ? "AVX-512" : "AVX2 and FMA") +
               " (this processor has it)" + portable;
    }
    return code + std::string("this processor has no ") + missing + portable;
#else
    // A build for another processor compiles only its own units: on AArch64 every x86-64 form
    // skips for that one reason, whether it ran natively or under qemu-aarch64.
    if (schedule.code == LaneCode::Neon) {
        return std::string("AArch64 NEON code: the compiler built no such unit for this target") + portable;
    }
    return std::string("x86-64 AVX2 and AVX-512 code: this build is for AArch64") + portable;
#endif
}

TEST(ChorusSchedules, ProcessUsesTheWidestScheduleTheProcessorRuns)
{
    const bool avx2 = expectRunnable(LaneCode::Avx2);
#if defined(__aarch64__)
    const LaneCode expectedCode = LaneCode::Neon;
#else
    // AVX-512 processors run the AVX2 unit: its sixteen lanes are not shipped.
    const LaneCode expectedCode = avx2 ? LaneCode::Avx2 : LaneCode::Portable;
#endif
    // One register a value: four lanes on NEON, eight on AVX2.
    const ChorusSchedule expected = expectedCode == LaneCode::Portable ? ChorusSchedule::PerSample
                                    : expectedCode == LaneCode::Neon   ? ChorusSchedule::StagesOf4
                                                                       : ChorusSchedule::StagesOf8;
    EXPECT_EQ(ChorusEngine::activeSchedule(), expected);
    EXPECT_EQ(ChorusEngine::activeLaneCode(), expectedCode);
    for (const LaneCode code : {LaneCode::Portable, LaneCode::Avx2, LaneCode::Avx512, LaneCode::Neon}) {
        EXPECT_EQ(ChorusEngine::canRun(code), expectRunnable(code)) << nameOf(code);
        std::printf("lane code %-8s: %s\n", nameOf(code),
                    expectRunnable(code) ? (code == LaneCode::Portable ? "runs here (portable form of every width)"
                                                                       : "runs here natively at every width")
                                         : "not here; its logic is tested in portable form");
    }
#if defined(__aarch64__)
    EXPECT_EQ(ChorusEngine::perSampleFusedMultiplyAdd(), FusedMultiplyAdd::Instruction);
#elif defined(__x86_64__)
    EXPECT_EQ(ChorusEngine::perSampleFusedMultiplyAdd(),
              avx2 ? FusedMultiplyAdd::Instruction : FusedMultiplyAdd::LibraryCall);
#endif

    // The schedule that actually runs: the stages asked for from two frames on, the single-frame
    // step (reported as the per-sample loop) for one frame, and the per-sample loop for code this
    // processor cannot run, with the per-sample loop's bits. Every ring a rate gives is staged (384 kHz: 8192 cells).
    std::vector<float> in(64), out(64), reference(64);
    XorShift32 random{99};
    for (float& x : in) x = random.next();
    for (const ScheduleName& schedule : kStagedSchedules) {
        for (const auto& [rate, frames] : {std::pair{48000.0f, 1u}, {48000.0f, 2u}, {48000.0f, 3u}, {48000.0f, 64u},
                                          {384000.0f, 2u}, {384000.0f, 64u}}) {
            SCOPED_TRACE(testing::Message() << schedule.name << ", " << frames << " frames at " << rate << " Hz");
            ChorusEngine engine, plain;
            ASSERT_TRUE(engine.setSampleRate(rate));
            ASSERT_TRUE(plain.setSampleRate(rate));
            const ChorusSchedule ran =
                engine.processWith(schedule.schedule, schedule.code, in.data(), in.data(), out.data(), out.data(), frames);
            const bool runs = expectRunnable(schedule.code) && frames >= 2;
            EXPECT_EQ(ran, runs ? schedule.schedule : ChorusSchedule::PerSample);
            plain.processPerSample(in.data(), in.data(), reference.data(), reference.data(), frames);
            EXPECT_TRUE(sameBits(out, reference, NanPolicy::AnyNan));
            EXPECT_TRUE(sameState(engine, plain, NanPolicy::AnyNan));
            // The per-sample loop in the same form is the per-sample loop, whatever the length.
            EXPECT_EQ(engine.processWith(ChorusSchedule::PerSample, schedule.code, in.data(), in.data(), out.data(),
                                         out.data(), frames),
                      ChorusSchedule::PerSample);
        }
    }

    // What process itself runs: the single-frame step for one frame, and from four frames on the
    // widest schedule found above, whatever the choice's bits (every schedule gives the same).
    in.resize(1024);
    for (float& x : in) x = random.next();
    out.resize(in.size());
    reference.resize(in.size());
    for (const float rate : {48000.0f, 384000.0f}) {
        for (const std::uint32_t frames : {1u, 4u, 64u, 1024u}) {
            SCOPED_TRACE(testing::Message() << "process, " << frames << " frames at " << rate << " Hz");
            ChorusEngine engine, plain;
            ASSERT_TRUE(engine.setSampleRate(rate));
            ASSERT_TRUE(plain.setSampleRate(rate));
            const ChorusSchedule ran = engine.process(in.data(), in.data(), out.data(), out.data(), frames);
            EXPECT_EQ(ran, frames == 1 ? ChorusSchedule::PerSample : expected);
            EXPECT_EQ(ran, frames == 1 ? ChorusSchedule::PerSample : ChorusEngine::activeSchedule());
            plain.processPerSample(in.data(), in.data(), reference.data(), reference.data(), frames);
            EXPECT_TRUE(sameBits(out.data(), reference.data(), frames, NanPolicy::AnyNan));
            EXPECT_TRUE(sameState(engine, plain, NanPolicy::AnyNan));
        }
    }
}

// Lane positions and tap delays are exact in 32-bit lanes only up to rings of 2^24 cells: a ring
// of that length is staged, every width in every form this processor runs and in process itself,
// and a longer one takes the per-sample loop, whatever was asked. The rates are far beyond audio
// (about 6e8 and 9.4e8 Hz), and the rings take 256 and 512 MiB of delay lines (a few seconds even
// under valgrind); where they cannot be allocated the test says so and stops.
TEST(ChorusSchedules, StagesTakeRingsUpTo2To24Cells)
{
    const struct {
        float rate;
        std::uint64_t ringLength;
        bool staged;
    } rows[] = {{6.0e8f, std::uint64_t{1} << 24, true}, {9.4e8f, std::uint64_t{1} << 25, false}};
    std::vector<float> in(64), out(64);
    XorShift32 random{5};
    for (float& x : in) x = random.next();
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz, a ring of " << row.ringLength << " cells");
        ASSERT_EQ(ChorusEngine::ringLengthFor(row.rate), row.ringLength);
        ChorusEngine engine;
        if (!engine.setSampleRate(row.rate)) {
            GTEST_SKIP() << "the delay lines of " << row.ringLength << " cells (" << (row.ringLength >> 16)
                         << " MiB) cannot be allocated here";
        }
        ASSERT_EQ(engine.bufferLength, row.ringLength);
        for (const ScheduleName& schedule : kStagedSchedules) {
            SCOPED_TRACE(schedule.name);
            const bool staged = row.staged && expectRunnable(schedule.code);
            EXPECT_EQ(engine.processWith(schedule.schedule, schedule.code, in.data(), in.data(), out.data(), out.data(),
                                         64),
                      staged ? schedule.schedule : ChorusSchedule::PerSample);
        }
        EXPECT_EQ(engine.process(in.data(), in.data(), out.data(), out.data(), 64),
                  row.staged ? ChorusEngine::activeSchedule() : ChorusSchedule::PerSample);
    }
}

// The cubic's last term, -0.5 y3, is fused into its sum. Over samples just above the smallest
// normal, 2^-126, with odd mantissas, that product on its own falls below the normal range, and
// under the plug-in's flush-to-zero it would be flushed: only the fused form keeps it. Every form,
// process and the per-sample loop included, against the reference model (which shares no code with
// the engine) run under the same flush-to-zero, bit for bit: 48 kHz, depth 7, 40 calls of 97 frames.
TEST(ChorusSchedules, SmallestNormalsUnderFlushToZeroFollowTheModel)
{
    constexpr std::uint32_t kCalls = 40, kFrames = 97, kTotal = kCalls * kFrames;
    XorShift32 random{126};
    std::vector<float> in[2];
    for (std::vector<float>& channel : in) {
        channel.resize(kTotal);
        for (float& x : channel) x = floatOf(0x00800000u | (random.nextBits() & 0x007ffffeu) | 1u);
    }
    std::vector<float> expected[2] = {std::vector<float>(kTotal), std::vector<float>(kTotal)};
    {
        model::Engine model;
        model.setDepth(7);
        const FlushToZeroScope flushToZero;
        for (std::uint32_t at = 0; at < kTotal; at += kFrames) {
            model.process(&in[0][at], &in[1][at], &expected[0][at], &expected[1][at], kFrames);
        }
    }

    enum class Entry { Process, PerSample, With };
    struct Form {
        std::string name;
        Entry entry;
        ScheduleName schedule;
    };
    std::vector<Form> forms = {{"process", Entry::Process, {}}, {"processPerSample", Entry::PerSample, {}}};
    for (const ScheduleName& schedule : kAgainstPerSample) {
        if (expectRunnable(schedule.code)) {
            forms.push_back({schedule.name, Entry::With, schedule});
        } else {
            std::printf("%s\n", whyNotRunnable(schedule).c_str());
        }
    }
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        ChorusEngine engine;
        engine.setDepth(7);
        std::vector<float> out[2] = {std::vector<float>(kTotal), std::vector<float>(kTotal)};
        {
            const FlushToZeroScope flushToZero;
            for (std::uint32_t at = 0; at < kTotal; at += kFrames) {
                const float* inL = &in[0][at];
                const float* inR = &in[1][at];
                float* outL = &out[0][at];
                float* outR = &out[1][at];
                switch (form.entry) {
                case Entry::Process: engine.process(inL, inR, outL, outR, kFrames); break;
                case Entry::PerSample: engine.processPerSample(inL, inR, outL, outR, kFrames); break;
                case Entry::With:
                    if (form.schedule.oneFramePerCall) {
                        for (std::uint32_t i = 0; i < kFrames; ++i) {
                            engine.processWith(form.schedule.schedule, form.schedule.code, inL + i, inR + i, outL + i,
                                               outR + i, 1);
                        }
                    } else {
                        engine.processWith(form.schedule.schedule, form.schedule.code, inL, inR, outL, outR, kFrames);
                    }
                    break;
                }
            }
        }
        for (int c = 0; c < 2; ++c) {
            EXPECT_TRUE(sameBits(out[c], expected[c])) << "channel " << c;
        }
    }
}

enum class Input { Noise, NoiseWithNonFinite, Subnormal, Silence };
enum class Controls { Glide, NearBypass, Settle, FastLfo, DeepestSweep, SteepSweep };
enum class Wiring { Separate, InPlace, Crossed };

struct Session {
    const char* name;
    float rate;
    Controls controls;
    Input input;
    std::uint32_t longestBlock;
    std::uint32_t blocks;
};

const Session kSessions[] = {
    {"glide_48k", 48000.0f, Controls::Glide, Input::Noise, 700, 300},
    {"glide_44k1_odd_blocks", 44100.0f, Controls::Glide, Input::Noise, 37, 1500},
    {"near_bypass_48k", 48000.0f, Controls::NearBypass, Input::Noise, 300, 1600},
    {"settle_96k", 96000.0f, Controls::Settle, Input::Noise, 4096, 120},
    {"fast_lfo_200Hz", 200.0f, Controls::FastLfo, Input::Noise, 64, 400},
    {"fast_lfo_8k", 8000.0f, Controls::FastLfo, Input::Noise, 256, 300},
    {"tight_ring_56444Hz", 56444.0f, Controls::Glide, Input::Noise, 1000, 200},
    {"glide_384k", 384000.0f, Controls::Glide, Input::Noise, 2048, 100},
    {"non_finite_input_48k", 48000.0f, Controls::Glide, Input::NoiseWithNonFinite, 512, 200},
    {"subnormal_input_48k", 48000.0f, Controls::Glide, Input::Subnormal, 512, 150},
    {"silence_11025Hz", 11025.0f, Controls::NearBypass, Input::Silence, 256, 150},
    // The longest tap eight cells clear of the end of the 1024-cell ring at 56388 Hz, so chunks of
    // eight frames fit and those of sixteen are cut to eight; seven at 56420 Hz, where every
    // chunk of eight or more is cut to seven.
    {"deepest_sweep_56388Hz", 56388.0f, Controls::DeepestSweep, Input::Noise, 1000, 200},
    {"deepest_sweep_56420Hz", 56420.0f, Controls::DeepestSweep, Input::Noise, 1000, 200},
    {"steep_sweep_48k", 48000.0f, Controls::SteepSweep, Input::Noise, 512, 100},
};

class RandomSessions : public ::testing::TestWithParam<std::tuple<ScheduleName, Session>> {};

TEST_P(RandomSessions, MatchPerSample)
{
    const ScheduleName& schedule = std::get<0>(GetParam());
    if (!expectRunnable(schedule.code)) {
        GTEST_SKIP() << whyNotRunnable(schedule);
    }
    const Session& s = std::get<1>(GetParam());
    XorShift32 random{12345};
    ChorusEngine grouped, plain;
    ASSERT_TRUE(grouped.setSampleRate(s.rate));
    ASSERT_TRUE(plain.setSampleRate(s.rate));

    auto apply = [&](auto setter, float value) {
        (grouped.*setter)(value);
        (plain.*setter)(value);
    };

    std::vector<float> bufG[4], bufP[4];
    for (std::uint32_t block = 0; block < s.blocks; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        switch (s.controls) {
        case Controls::Glide:
            apply(&ChorusEngine::setDepth, 10.0f * random.unit());
            apply(&ChorusEngine::setInputMode, random.unit() < 0.5f ? 0.0f : 1.0f);
            if (block % 7 == 0) apply(&ChorusEngine::setSpeed, 10.0f * random.unit());
            break;
        case Controls::NearBypass: {
            // Depths around 0.001 ms, 0 and -0, held long enough for the glides to cross the
            // bypass threshold, so that dry and wet frames meet inside groups.
            const float values[] = {0.0f, -0.0f, 0.0033f, 0.00334f, 0.0034f, 0.5f, 0.84f, 1.0f};
            if (block % 40 == 0) apply(&ChorusEngine::setDepth, values[random.below(8)]);
            if (block % 5 == 0) apply(&ChorusEngine::setInputMode, random.unit());
            break;
        }
        case Controls::Settle:
            // Rare changes and long blocks: every glide lands.
            if (block % 10 == 0) {
                apply(&ChorusEngine::setDepth, 10.0f * random.unit());
                apply(&ChorusEngine::setInputMode, random.unit() < 0.5f ? 0.0f : 1.0f);
            }
            break;
        case Controls::FastLfo:
            // The LFO phase wraps inside groups.
            apply(&ChorusEngine::setLfoFrequency, 10.0f * random.unit());
            if (block % 3 == 0) apply(&ChorusEngine::setDepth, 10.0f * random.unit());
            break;
        case Controls::DeepestSweep:
            // The depth at its cap and the fastest LFO: every cycle the right tap reaches the
            // longest delay there is, 18 ms, the farthest back any cell is read.
            if (block == 0) {
                for (ChorusEngine* e : {&grouped, &plain}) {
                    e->depthSmoother.target = e->depthSmoother.current = 4.0f; // ms, the cap
                    e->setLfoFrequency(10.0f);
                }
            }
            break;
        case Controls::SteepSweep:
            // An increment far beyond what any speed gives: the taps of consecutive frames lie
            // hundreds of cells apart.
            {
                const float increment = 0.01f + 0.2f * random.unit();
                grouped.lfoIncrement = plain.lfoIncrement = increment;
            }
            break;
        }

        const std::uint32_t n = 1 + random.below(s.longestBlock);
        for (auto& b : bufG) b.assign(n, 0.0f);
        for (std::uint32_t i = 0; i < n; ++i) {
            float l = random.next(), r = random.next();
            switch (s.input) {
            case Input::Noise: break;
            case Input::NoiseWithNonFinite:
                if (random.below(997) == 0) l = std::numeric_limits<float>::quiet_NaN();
                if (random.below(1999) == 0) r = -std::numeric_limits<float>::infinity();
                break;
            case Input::Subnormal: l *= 0x1p-127f; r *= 0x1p-127f; break;
            case Input::Silence: l = 0.0f; r = (i & 1) != 0 ? -0.0f : 0.0f; break;
            }
            bufG[0][i] = l;
            bufG[1][i] = r;
        }
        for (int c = 0; c < 4; ++c) bufP[c] = bufG[c];

        const Wiring wiring = static_cast<Wiring>(random.below(3));
        auto run = [&](ChorusEngine& e, std::vector<float>* b, bool vectorised) {
            float* inL = b[0].data();
            float* inR = b[1].data();
            float* outL = b[2].data();
            float* outR = b[3].data();
            if (wiring == Wiring::InPlace) {
                outL = inL;
                outR = inR;
            } else if (wiring == Wiring::Crossed) {
                outL = inR;
                outR = inL;
            }
            if (vectorised && schedule.oneFramePerCall) {
                for (std::uint32_t i = 0; i < n; ++i) {
                    e.processWith(schedule.schedule, schedule.code, inL + i, inR + i, outL + i, outR + i, 1);
                }
            } else if (vectorised) {
                e.processWith(schedule.schedule, schedule.code, inL, inR, outL, outR, n);
            } else {
                e.processPerSample(inL, inR, outL, outR, n);
            }
        };
        run(grouped, bufG, true);
        run(plain, bufP, false);

        // NaN payloads are not part of the result: any NaN matches any NaN.
        for (int c = 0; c < 4; ++c) {
            ASSERT_TRUE(sameBits(bufG[c], bufP[c], NanPolicy::AnyNan)) << "buffer " << c << " of " << n << " frames";
        }
        ASSERT_TRUE(sameState(grouped, plain, NanPolicy::AnyNan));
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, RandomSessions,
                         ::testing::Combine(::testing::ValuesIn(kAgainstPerSample), ::testing::ValuesIn(kSessions)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

enum class Edge { PhaseLandsOnWholeCycle, RingEnd, SmootherLands, DryWetSwitch };

struct EdgeName {
    Edge edge;
    const char* name;
};

const EdgeName kEdges[] = {{Edge::PhaseLandsOnWholeCycle, "PhaseLandsOnWholeCycle"},
                           {Edge::RingEnd, "RingEnd"},
                           {Edge::SmootherLands, "SmootherLands"},
                           {Edge::DryWetSwitch, "DryWetSwitch"}};

// One engine state that puts the edge a few frames into the next call. Settled smoothers unless
// the edge needs a glide.
void placeEdge(ChorusEngine& engine, Edge edge, XorShift32& random)
{
    engine.depthSmoother.target = engine.depthSmoother.current = 0.5f + 2.0f * random.unit();
    engine.inputModeSmoother.target = engine.inputModeSmoother.current = random.chance(0.5f) ? 1.0f : 0.0f;
    engine.writeIndex = random.below(engine.bufferLength / 2);
    engine.lfoPhase = 0.5f * random.unit();
    switch (edge) {
    case Edge::PhaseLandsOnWholeCycle: {
        // An increment of m * 2^-e keeps every sum below 1 exact, so the phase lands on 1.0 itself
        // after `steps` wet frames. With e = 24 and m odd, 1.0 + increment is not exact: a phase
        // left at 1.0 instead of wrapping to 0.0 would then show in the next frames' taps.
        const int exponent = random.chance(0.5f) ? 24 : 8 + static_cast<int>(random.below(5));
        const float increment = std::ldexp(static_cast<float>(1 + 2 * (random.below(6))), -exponent);
        const std::uint32_t steps = 16 + random.below(24);
        engine.lfoIncrement = increment;
        engine.lfoPhase = 1.0f - static_cast<float>(steps) * increment;
        break;
    }
    case Edge::RingEnd:
        engine.writeIndex = engine.bufferLength - 16 - random.below(24);
        break;
    case Edge::SmootherLands: {
        // A steep glide lands within a few dozen frames, and not before the longest lead.
        const float coefficients[] = {0.5f, 0.6f, 0.7f};
        for (SmoothedValue* smoother : {&engine.depthSmoother, &engine.inputModeSmoother}) {
            if (smoother == &engine.depthSmoother || random.chance(0.5f)) {
                smoother->coefficient = coefficients[random.below(3)];
                const float distance = (1.0f + random.unit()) * 1e-2f;
                smoother->current = smoother->target + (random.chance(0.5f) ? distance : -distance);
            }
        }
        break;
    }
    case Edge::DryWetSwitch: {
        // The depth glides across the bypass threshold (0.001 ms), down into it or up out of it,
        // some frames into the call (at least 17, past the longest lead, and at most 53).
        const bool down = random.chance(0.5f);
        engine.depthSmoother.coefficient = 0.95f + 0.02f * random.unit();
        engine.depthSmoother.current = down ? 0.0025f + 0.001f * random.unit() : 0.0002f;
        engine.depthSmoother.target = down ? 0.0f : 0.0012f;
        break;
    }
    }
    // As if the frame before had run, so that the first frame of a call is no switch by itself.
    const float depth = engine.depthSmoother.current;
    engine.effectiveDepth = depth < 0.001f ? 0.0f : depth;
}

// The frame of a call of `frames` from `start` at which the edge falls, found by stepping a copy
// of the engine one frame at a time; -1 when it does not fall inside the call.
int edgeFrame(Edge edge, const ChorusEngine& start, const float* inLeft, const float* inRight, std::uint32_t frames)
{
    ChorusEngine engine = start;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const ChorusEngine before = engine;
        float outLeft, outRight;
        engine.processPerSample(inLeft + i, inRight + i, &outLeft, &outRight, 1);
        bool fell = false;
        switch (edge) {
        case Edge::PhaseLandsOnWholeCycle:
            fell = before.lfoPhase + before.lfoIncrement == 1.0f && engine.lfoPhase == 0.0f;
            break;
        case Edge::RingEnd: fell = engine.writeIndex == 0; break;
        case Edge::SmootherLands:
            fell = (before.depthSmoother.current != before.depthSmoother.target &&
                    engine.depthSmoother.current == engine.depthSmoother.target) ||
                   (before.inputModeSmoother.current != before.inputModeSmoother.target &&
                    engine.inputModeSmoother.current == engine.inputModeSmoother.target);
            break;
        case Edge::DryWetSwitch: fell = (before.effectiveDepth == 0.0f) != (engine.effectiveDepth == 0.0f); break;
        }
        if (fell) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

class EdgesInEveryLane : public ::testing::TestWithParam<std::tuple<ScheduleName, EdgeName>> {};

// A lead of 0 to lanes - 1 frames, run per sample, shifts the edge through every lane position
// of the call that follows.
TEST_P(EdgesInEveryLane, MatchPerSample)
{
    const ScheduleName& schedule = std::get<0>(GetParam());
    if (!expectRunnable(schedule.code)) {
        GTEST_SKIP() << whyNotRunnable(schedule);
    }
    const Edge edge = std::get<1>(GetParam()).edge;
    XorShift32 random{2024};
    for (int trial = 0; trial < 12; ++trial) {
        // One placement and one input per trial; the lead moves the edge from lane to lane.
        const float rates[] = {48000.0f, 44100.0f, 8000.0f};
        ChorusEngine start;
        ASSERT_TRUE(start.setSampleRate(rates[trial % 3]));
        placeEdge(start, edge, random);
        const std::uint32_t length = 64 + random.below(64);
        const std::uint32_t lanes = lanesOf(schedule.schedule);
        std::vector<float> in[2];
        for (auto& channel : in) {
            channel.resize(lanes - 1 + length);
            for (float& x : channel) x = random.next();
        }
        if (edge == Edge::DryWetSwitch) {
            // A dry frame outputs its input to the bit, -0.0 included, even beside wet frames in
            // its vector, whose mix would turn it into +0.0.
            for (std::size_t i = 0; i < in[0].size(); i += 3) in[0][i] = -0.0f;
        }
        std::uint32_t lanesSeen = 0;
        for (std::uint32_t lead = 0; lead < lanes; ++lead) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", lead " << lead);
            ChorusEngine grouped = start, plain = start;
            const std::uint32_t frames = length + lanes - 1 - lead;
            std::vector<float> outGrouped[2], outPlain[2];
            for (int c = 0; c < 2; ++c) outGrouped[c] = outPlain[c] = std::vector<float>(lead + frames);
            if (lead != 0) {
                grouped.processPerSample(in[0].data(), in[1].data(), outGrouped[0].data(), outGrouped[1].data(), lead);
                plain.processPerSample(in[0].data(), in[1].data(), outPlain[0].data(), outPlain[1].data(), lead);
            }
            const int at = edgeFrame(edge, plain, in[0].data() + lead, in[1].data() + lead, frames);
            ASSERT_GE(at, 0) << "the edge does not fall inside the call";
            lanesSeen |= 1u << (static_cast<std::uint32_t>(at) % lanes);
            const ChorusSchedule ran =
                grouped.processWith(schedule.schedule, schedule.code, in[0].data() + lead, in[1].data() + lead,
                                    outGrouped[0].data() + lead, outGrouped[1].data() + lead, frames);
            ASSERT_EQ(ran, schedule.schedule);
            plain.processPerSample(in[0].data() + lead, in[1].data() + lead, outPlain[0].data() + lead,
                                   outPlain[1].data() + lead, frames);

            for (int c = 0; c < 2; ++c) {
                ASSERT_TRUE(sameBits(outGrouped[c], outPlain[c], NanPolicy::AnyNan)) << "channel " << c;
            }
            ASSERT_TRUE(sameState(grouped, plain, NanPolicy::AnyNan));
        }
        ASSERT_EQ(lanesSeen, (1u << lanes) - 1) << "the edge missed a lane position";
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, EdgesInEveryLane,
                         ::testing::Combine(::testing::ValuesIn(kStagedSchedules), ::testing::ValuesIn(kEdges)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The stages' working memory (the engine's scratch, and whatever they keep on the stack) is never
// cleared between calls. A lane past a call's last frame must hold values the per-sample loop would
// compute with, and no stage may read a value an earlier stage of the same call did not write;
// otherwise a leftover value either shows in the output or the state (a stale wet flag steps the
// LFO of a dry frame) or raises an exception a host may have unmasked (a leftover NaN in a lane).
// Before every call the scratch and the stack below the caller are painted with a signalling NaN,
// which is also a non-zero flag; the call must still match the per-sample loop and raise no
// invalid operation, division by zero or overflow.
[[gnu::noinline]] void paintStack()
{
    volatile std::uint32_t words[16384]; // 64 KiB, far more than a call's arrays
    for (std::uint32_t i = 0; i < 16384; ++i) {
        words[i] = 0x7fa00000u; // a signalling NaN as a float
    }
    (void)words[0];
}

void paintScratch(ChorusEngine& engine)
{
    static_assert(sizeof engine.scratch % sizeof(std::uint32_t) == 0, "the scratch is whole words");
    const std::uint32_t signalling = 0x7fa00000u;
    auto* bytes = reinterpret_cast<unsigned char*>(&engine.scratch);
    for (std::size_t i = 0; i < sizeof engine.scratch; i += sizeof signalling) {
        std::memcpy(bytes + i, &signalling, sizeof signalling);
    }
}

enum class Setting { GlideWet, SettledDry, SettledWet, DryToWet, WetToDry };

void applySetting(ChorusEngine& engine, Setting setting, XorShift32& random)
{
    SmoothedValue& depth = engine.depthSmoother;
    SmoothedValue& blend = engine.inputModeSmoother;
    blend.target = blend.current = random.chance(0.5f) ? 0.5f : 0.25f; // a crossfade of both inputs
    switch (setting) {
    case Setting::GlideWet:
        depth.target = 0.5f + 3.0f * random.unit();
        depth.current = 0.5f + 3.0f * random.unit();
        blend.current = 0.75f;
        break;
    case Setting::SettledDry: depth.target = depth.current = 0.0f; break;
    case Setting::SettledWet: depth.target = depth.current = 0.5f + 3.0f * random.unit(); break;
    case Setting::DryToWet:
        depth.coefficient = 0.95f;
        depth.current = 0.0002f;
        depth.target = 0.0012f;
        break;
    case Setting::WetToDry:
        depth.coefficient = 0.9f;
        depth.current = 0.0012f;
        depth.target = 0.0f;
        break;
    }
}

class LeftoverMemory : public ::testing::TestWithParam<ScheduleName> {};

TEST_P(LeftoverMemory, NeverReachesTheOutputTheStateOrTheExceptionFlags)
{
    const ScheduleName& schedule = GetParam();
    if (!expectRunnable(schedule.code)) {
        GTEST_SKIP() << whyNotRunnable(schedule);
    }
    // Lengths around each vector width and the pipeline's start, with partial last runs; at
    // 56420 Hz the ring's clearance cuts every run short (see the deepest-sweep sessions).
    const std::uint32_t lengths[] = {4, 5, 7, 9, 13, 15, 17, 23, 31, 33, 63, 64, 65, 97, 131};
    // Seven settings against fifteen lengths: every setting meets every length.
    const Setting settings[] = {Setting::GlideWet, Setting::SettledDry, Setting::SettledWet, Setting::DryToWet,
                                Setting::SettledDry, Setting::WetToDry, Setting::GlideWet};
    for (const float rate : {48000.0f, 56420.0f}) {
        XorShift32 random{777};
        ChorusEngine staged, plain;
        ASSERT_TRUE(staged.setSampleRate(rate));
        ASSERT_TRUE(plain.setSampleRate(rate));
        std::vector<float> in[2], outStaged[2], outPlain[2];
        for (std::uint32_t call = 0; call < std::size(settings) * std::size(lengths); ++call) {
            const std::uint32_t n = lengths[call % std::size(lengths)];
            const Setting setting = settings[call % std::size(settings)];
            SCOPED_TRACE(testing::Message() << rate << " Hz, call " << call << ", " << n << " frames, setting "
                                            << static_cast<int>(setting));
            applySetting(plain, setting, random);
            staged.depthSmoother = plain.depthSmoother;
            staged.inputModeSmoother = plain.inputModeSmoother;
            for (int c = 0; c < 2; ++c) {
                in[c].resize(n);
                for (float& x : in[c]) x = random.next();
                outStaged[c].assign(n, 0.0f);
                outPlain[c].assign(n, 0.0f);
            }
            paintScratch(staged);
            paintStack();
            std::feclearexcept(FE_ALL_EXCEPT);
            staged.processWith(schedule.schedule, schedule.code, in[0].data(), in[1].data(), outStaged[0].data(),
                               outStaged[1].data(), n);
            const int raised = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
            plain.processPerSample(in[0].data(), in[1].data(), outPlain[0].data(), outPlain[1].data(), n);
            EXPECT_EQ(raised, 0) << "invalid " << ((raised & FE_INVALID) != 0) << ", division by zero "
                                 << ((raised & FE_DIVBYZERO) != 0) << ", overflow " << ((raised & FE_OVERFLOW) != 0);
            for (int c = 0; c < 2; ++c) {
                ASSERT_TRUE(sameBits(outStaged[c], outPlain[c], NanPolicy::AnyNan)) << "channel " << c;
            }
            ASSERT_TRUE(sameState(staged, plain, NanPolicy::AnyNan));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, LeftoverMemory, ::testing::ValuesIn(kStagedSchedules),
                         [](const auto& info) { return std::string(info.param.name); });

// A call reads its inputs' frames, writes its outputs' frames and touches nothing past them,
// whatever its length: each buffer ends where a page with no access begins, so a vector's last
// frames moved as whole vectors fault.
class BufferEnds : public ::testing::TestWithParam<ScheduleName> {};

TEST_P(BufferEnds, NothingPastTheLastFrameIsTouched)
{
    const ScheduleName& schedule = GetParam();
    if (!expectRunnable(schedule.code)) {
        GTEST_SKIP() << whyNotRunnable(schedule);
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / sizeof(float);
    Pages buffers[4] = {Pages(2 * page), Pages(2 * page), Pages(2 * page), Pages(2 * page)};
    for (Pages& buffer : buffers) {
        ASSERT_EQ(mprotect(buffer.data() + page, page * sizeof(float), PROT_NONE), 0);
    }
    XorShift32 random{31};
    ChorusEngine staged, plain;
    std::vector<float> outPlain[2];
    for (std::uint32_t n = 4; n <= 140; n += n < 40 ? 1 : 31) {
        SCOPED_TRACE(testing::Message() << n << " frames");
        const float depth = 10.0f * random.unit(), mode = random.chance(0.5f) ? 0.0f : 1.0f;
        for (ChorusEngine* e : {&staged, &plain}) {
            e->setDepth(depth);
            e->setInputMode(mode);
        }
        float* at[4];
        for (int c = 0; c < 4; ++c) {
            at[c] = buffers[c].data() + page - n;
        }
        for (int c = 0; c < 2; ++c) {
            for (std::uint32_t i = 0; i < n; ++i) at[c][i] = random.next();
            outPlain[c].assign(n, 0.0f);
        }
        staged.processWith(schedule.schedule, schedule.code, at[0], at[1], at[2], at[3], n);
        plain.processPerSample(at[0], at[1], outPlain[0].data(), outPlain[1].data(), n);
        for (int c = 0; c < 2; ++c) {
            ASSERT_TRUE(sameBits(at[2 + c], outPlain[c].data(), n, NanPolicy::AnyNan)) << "channel " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, BufferEnds, ::testing::ValuesIn(kStagedSchedules),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tamberly::test
