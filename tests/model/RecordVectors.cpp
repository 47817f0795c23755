// Records the five reference runs from the model, in the format of tests/data/vectors (its
// README says how each run is driven and hashed):
//
//   tamberly_model_record [--run NAME] DIR          writes DIR/NAME.txt for each run
//   tamberly_model_record --check DIR [--run NAME]  compares with DIR/NAME.txt, fails on a difference
//
// scripts/record-vectors.sh runs it natively and on AArch64 and compares the two.
#include "Fnv1a.h"
#include "ModelPlugin.h"
#include "XorShift32.h"

#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamberly::model {

namespace {

using test::Fnv1a64;
using test::NanPolicy;
using test::XorShift32;

// Noise feeds both channels on each frame, Gate goes through sine, silence, noise and silence, and
// NanRecovery is Noise with a single NaN put in.
enum class Signal { Noise, Gate, NanRecovery };
// The values index Run::controls, kControlNames and the plug-in's controlInputs, so their order
// must stay that of the model's control rows.
enum Control { Speed, Depth, Input };
const char* const kControlNames[3] = {"speed", "depth", "input"};

// Blocks count from 0 and the value is in place before that block runs: in automation-96k, block
// 40 of 480 frames starts at frame 19200.
struct ControlChange {
    std::uint32_t beforeBlock;
    Control control;
    float value;
};

// The name is also the file name and what --run matches. The frames need not be a multiple of the
// block size; the last block is then shorter.
struct Run {
    const char* name;
    const char* signalText; // the header's description of the input; the changes are added to it
    double rate;
    std::uint32_t blockSize;
    std::uint64_t frames;
    float controls[3]; // at activate
    Signal signal;
    std::vector<ControlChange> changes;
};

const std::vector<Run>& runs()
{
    // Names, order of changes and signal texts all go into the recorded header, so an edit here
    // makes --check report a difference even where the sound is the same.
    static const std::vector<Run> kRuns = {
        {"defaults-48k", "noise at the default controls", 48000, 256, 96000, {5, 5, 0}, Signal::Noise, {}},
        {"fast-deep-44k1", "noise, speed and depth at their maximum", 44100, 512, 44100, {10, 10, 0}, Signal::Noise,
         {}},
        {"automation-96k", "noise", 96000, 480, 144000, {2.5f, 5, 0}, Signal::Noise,
         {{40, Depth, 0}, {120, Depth, 10}, {160, Input, 1}, {200, Speed, 7.5f}, {260, Input, 0}}},
        {"gate-48k", "1 kHz sine at 0.5 for frames 0-2047, silence, noise for frames 10240-12287, silence", 48000,
         1024, 16384, {5, 5, 0}, Signal::Gate, {}},
        {"nan-recovery-48k", "noise with NaN at left input frame 1000", 48000, 256, 48000, {5, 5, 0},
         Signal::NanRecovery, {}},
    };
    return kRuns;
}

constexpr std::uint64_t kChunkFrames = 4096;
constexpr std::uint64_t kFirstListedFrame = 1000;
constexpr std::uint64_t kListedFrames = 8;

// The run's input at one frame; each channel's noise generator steps only on the frames that use
// noise.
void fillInput(Signal signal, std::uint64_t frame, XorShift32& noiseLeft, XorShift32& noiseRight, float& left,
               float& right)
{
    // The range is half open, 10240 to 12287. As the generators rest before it, frame 10240 of the
    // Gate run gets their first values.
    const bool noise = signal != Signal::Gate || (frame >= 10240 && frame < 12288);
    if (signal == Signal::Gate && frame < 2048) {
        // The 48000 is fixed here, so the tone is 1 kHz only in a run at that rate: 48 frames a
        // period, with the peak of 0.5 at frame 12.
        left = right = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(frame) / 48000.0));
    } else if (noise) {
        left = noiseLeft.next();
        right = noiseRight.next();
    } else {
        left = right = 0.0f;
    }
    // The NaN replaces a sample already drawn, so the noise after it is the same as in a run
    // without it. The right channel keeps its noise.
    if (signal == Signal::NanRecovery && frame == 1000) {
        left = std::numeric_limits<float>::quiet_NaN();
    }
}

// The attribute lets the compiler check the arguments against the pattern; it sits on a separate
// declaration because GCC does not take it there on a definition.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...)
{
    // One call yields at most 255 characters and anything longer is cut, which is why header joins
    // its long fixed texts with + instead.
    char text[256];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

std::string header(const Run& run)
{
    std::string description = run.signalText;
    // The first change opens the list and the others follow after commas: "noise; before block 40
    // depth 0, block 120 depth 10" and so on.
    for (std::size_t c = 0; c < run.changes.size(); ++c) {
        const ControlChange& change = run.changes[c];
        description += format("%sblock %" PRIu32 " %s %g", c == 0 ? "; before " : ", ", change.beforeBlock,
                              kControlNames[change.control], change.value);
    }
    std::string text = format("# %s\n", run.name);
    text += "# " + description + "\n";
    text += format("# rate %g Hz, blocks of %" PRIu32 " frames, %" PRIu64
                   " frames; controls at activate: speed %g depth %g input %g\n",
                   run.rate, run.blockSize, run.frames, run.controls[Speed], run.controls[Depth], run.controls[Input]);
    text += "# chunk FIRST-LAST fnv1a64 over the output bits, frame by frame left then right, little-endian bytes, "
            "NaN as 0x7fc00000\n";
    return text;
}

// The whole vector file of one run, driven through the model as a host drives the plug-in.
std::string record(const Run& run)
{
    std::unique_ptr<Plugin> plugin = Plugin::instantiate(run.rate);
    if (!plugin) {
        throw std::runtime_error(std::string(run.name) + ": the model refuses the rate");
    }
    // A copy, because the changes below overwrite it while the table stays constant. The plug-in
    // holds pointers into it and reads them at each run.
    float controls[3] = {run.controls[Speed], run.controls[Depth], run.controls[Input]};
    std::vector<float> inLeft(run.blockSize), inRight(run.blockSize), outLeft(run.blockSize), outRight(run.blockSize);
    plugin->audioInputs[0] = inLeft.data();
    plugin->audioInputs[1] = inRight.data();
    plugin->audioOutputs[0] = outLeft.data();
    plugin->audioOutputs[1] = outRight.data();
    for (int row = 0; row < 3; ++row) {
        plugin->controlInputs[row] = &controls[row];
    }
    // The ports must be connected by now: activate applies the controls before it resets the
    // engine, and would skip a control whose pointer is still null.
    plugin->activate();

    std::string chunks;
    std::string listed;
    // Fixed starting values make each recording repeatable, and different ones keep the two
    // channels from being equal.
    XorShift32 noiseLeft{1}, noiseRight{2};
    Fnv1a64 chunk;
    std::uint64_t chunkStart = 0;
    std::uint64_t frame = 0;
    for (std::uint32_t block = 0; frame < run.frames; ++block) {
        // Writing the value is enough, since the control pass at the start of run picks it up.
        for (const ControlChange& change : run.changes) {
            if (change.beforeBlock == block) {
                controls[change.control] = change.value;
            }
        }
        // For 44100 frames in blocks of 512, 86 full blocks cover 44032 frames and the last one
        // has 68.
        const std::uint64_t remaining = run.frames - frame;
        const std::uint32_t length = remaining < run.blockSize ? static_cast<std::uint32_t>(remaining) : run.blockSize;
        for (std::uint32_t i = 0; i < length; ++i) {
            fillInput(run.signal, frame + i, noiseLeft, noiseRight, inLeft[i], inRight[i]);
        }
        plugin->run(length);
        for (std::uint32_t i = 0; i < length; ++i, ++frame) {
            chunk.add(outLeft[i], NanPolicy::AnyNan);
            chunk.add(outRight[i], NanPolicy::AnyNan);
            // Tested per frame, so chunks do not depend on the block size. The run's end closes a
            // short one: 96000 frames give 23 full chunks and a last one, 94208-95999.
            if (frame + 1 - chunkStart == kChunkFrames || frame + 1 == run.frames) {
                chunks += format("chunk %" PRIu64 "-%" PRIu64 " %016" PRIx64 "\n", chunkStart, frame, chunk.hash);
                // A fresh hash for each chunk lets a differing line show which stretch of frames
                // changed.
                chunk = Fnv1a64{};
                chunkStart = frame + 1;
            }
            // Frames 1000 to 1007 are listed bit by bit; in the NaN run the first of them is the
            // NaN itself.
            if (frame >= kFirstListedFrame && frame < kFirstListedFrame + kListedFrames) {
                listed += format("frame %" PRIu64 " in %08" PRIx32 " %08" PRIx32 " out %08" PRIx32 " %08" PRIx32 "\n",
                                 frame, test::canonicalBits(inLeft[i]), test::canonicalBits(inRight[i]),
                                 test::canonicalBits(outLeft[i]), test::canonicalBits(outRight[i]));
            }
        }
    }
    // Listed frames are reached before the first chunk closes, so the two kinds of line are
    // gathered apart to put all chunks first.
    return header(run) + chunks + listed;
}

bool readFile(const std::string& path, std::string& text)
{
    // Binary mode keeps the bytes as they are, since the caller compares the whole text. On
    // failure text is left untouched.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    text = contents.str();
    return true;
}

// Says where the recorded text first differs from the file's, line by line.
void reportDifference(const std::string& path, const std::string& expected, const std::string& actual)
{
    std::istringstream want(expected), got(actual);
    std::string wantLine, gotLine;
    for (int line = 1;; ++line) {
        // Both sides are read before either result is tested, so the two streams stay on the same
        // line number.
        const bool moreWanted = static_cast<bool>(std::getline(want, wantLine));
        const bool moreGot = static_cast<bool>(std::getline(got, gotLine));
        // Reached when all lines are equal though the texts are not: getline drops the newline, so
        // a missing one at the very end shows up only here.
        if (!moreWanted && !moreGot) {
            std::fprintf(stderr, "%s: differs from the model's recording (line endings)\n", path.c_str());
            return;
        }
        if (!moreWanted || !moreGot || wantLine != gotLine) {
            std::fprintf(stderr, "%s:%d differs from the model's recording\n  file:  %s\n  model: %s\n", path.c_str(),
                         line, moreWanted ? wantLine.c_str() : "(end of file)",
                         moreGot ? gotLine.c_str() : "(end of recording)");
            return;
        }
    }
}

int usage()
{
    std::fprintf(stderr, "usage: tamberly_model_record [--check] [--run NAME] DIR\n");
    return 2;
}

} // namespace

// Returns 0 on success, 1 when a file differs or cannot be read or written, and 2 for wrong
// arguments or an unknown run name.
int recordVectors(int argc, char** argv)
{
    bool check = false;
    std::string only;
    std::string directory;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--check") == 0) {
            check = true;
        } else if (std::strcmp(argv[a], "--run") == 0 && a + 1 < argc) {
            only = argv[++a];
        } else if (argv[a][0] != '-' && directory.empty()) {
            directory = argv[a];
        } else {
            return usage();
        }
    }
    if (directory.empty()) {
        return usage();
    }

    int differing = 0;
    bool found = false;
    for (const Run& run : runs()) {
        if (!only.empty() && only != run.name) {
            continue;
        }
        found = true;
        const std::string path = directory + "/" + run.name + ".txt";
        // The recording is complete in memory before the file is opened for writing, so a run that
        // throws leaves an existing file as it was.
        const std::string text = record(run);
        if (check) {
            std::string committed;
            // An unreadable file counts as a difference and the loop goes on, so one check reports
            // on every selected run; a failed write ends the program at once.
            if (!readFile(path, committed)) {
                std::fprintf(stderr, "%s: cannot read\n", path.c_str());
                ++differing;
            } else if (committed != text) {
                reportDifference(path, committed, text);
                ++differing;
            } else {
                std::printf("%s: the model reproduces it\n", path.c_str());
            }
        } else {
            std::ofstream file(path, std::ios::binary);
            file << text;
            // The flush brings out write errors while they can still be reported; a file that
            // could not be opened fails here too.
            if (!file.flush()) {
                std::fprintf(stderr, "%s: cannot write\n", path.c_str());
                return 1;
            }
            std::printf("%s: recorded\n", path.c_str());
        }
    }
    if (!found) {
        std::fprintf(stderr, "no run named %s\n", only.c_str());
        return 2;
    }
    return differing == 0 ? 0 : 1;
}

} // namespace tamberly::model

int main(int argc, char** argv)
{
    try {
        return tamberly::model::recordVectors(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tamberly_model_record: %s\n", error.what());
        return 1;
    }
}
