/*
 * Replays fixed scenarios through the plug-in's descriptor and reads the recorded results to hold
 * them against. referenceRuns lists the scenarios, drive plays one block by block and returns its
 * input, output and chunk hashes, and readVectorFile loads hashes and single frames from a text
 * file. Inputs depend only on the signal, the frame number and two fixed seeds, so a run can be
 * repeated exactly.
 */
#include "ReferenceRun.h"

#include "Bits.h"
#include "Fnv1a.h"
#include "PluginHost.h"
#include "XorShift32.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tamberly::test {

namespace {

// Must be called once per frame in ascending order, because each noisy frame draws one value from
// both generators.
void fillInput(Signal signal, std::uint64_t frame, XorShift32& noiseL, XorShift32& noiseR, float& l, float& r)
{
    // For Gate this gives a sine burst up to frame 2047, silence, noise from 10240 to 12287, then
    // silence again.
    const bool noise = signal == Signal::Noise || signal == Signal::NanRecovery ||
                       (frame >= 10240 && frame < 12288);
    if (signal == Signal::Gate && frame < 2048) {
        // 1 kHz at 48 kHz is 48 frames per cycle, so frame 12 is the first peak, 0.5.
        l = r = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(frame) / 48000.0));
    } else if (noise) {
        l = noiseL.next();
        r = noiseR.next();
    } else {
        l = r = 0.0f;
    }
    // Replaces the left sample after both generators have advanced, so the noise around it is the
    // same as without the NaN.
    if (signal == Signal::NanRecovery && frame == 1000) {
        l = std::numeric_limits<float>::quiet_NaN();
    }
}

} // namespace

// The numbers are rate, block size, frames, speed, depth and input. Changes name a block, not a
// frame: in the 96 kHz run block 40 starts at frame 40 * 480 = 19200.
std::vector<ReferenceRun> referenceRuns()
{
    return {
        {"defaults-48k", 48000, 256, 96000, 5, 5, 0, Signal::Noise, {}},
        {"fast-deep-44k1", 44100, 512, 44100, 10, 10, 0, Signal::Noise, {}},
        {"automation-96k", 96000, 480, 144000, 2.5f, 5, 0, Signal::Noise,
         {{40, PortDepth, 0}, {120, PortDepth, 10}, {160, PortInput, 1}, {200, PortSpeed, 7.5f}, {260, PortInput, 0}}},
        {"gate-48k", 48000, 1024, 16384, 5, 5, 0, Signal::Gate, {}},
        {"nan-recovery-48k", 48000, 256, 48000, 5, 5, 0, Signal::NanRecovery, {}},
    };
}

RunResult drive(const ReferenceRun& run)
{
    PluginHost host(run.rate);
    if (host.handle == nullptr) {
        throw std::runtime_error("instantiate failed");
    }
    host.speed = run.speed;
    host.depth = run.depth;
    host.input = run.input;
    std::vector<float> inL(run.blockSize), inR(run.blockSize), outL(run.blockSize), outR(run.blockSize);
    host.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
    host.connectControls();
    host.activate();

    RunResult result;
    XorShift32 noiseL{1}, noiseR{2};
    Fnv1a64 chunk;
    std::uint64_t frame = 0;
    for (std::uint32_t block = 0; frame < run.frames; ++block) {
        // The ports stay connected to host.controls, so writing the value is enough for the next
        // run call to see it.
        for (const ControlChange& change : run.changes) {
            if (change.beforeBlock == block) {
                host.control(rowOf(change.port)) = change.value;
            }
        }
        // The last block may be short: 44100 frames in blocks of 512 make 86 full blocks and one
        // of 68.
        const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(run.blockSize, run.frames - frame));
        for (std::uint32_t i = 0; i < length; ++i) {
            fillInput(run.signal, frame + i, noiseL, noiseR, inL[i], inR[i]);
        }
        host.run(length);
        for (std::uint32_t i = 0; i < length; ++i, ++frame) {
            result.inLeft.push_back(inL[i]);
            result.inRight.push_back(inR[i]);
            result.left.push_back(outL[i]);
            result.right.push_back(outR[i]);
            chunk.add(outL[i], NanPolicy::AnyNan);
            chunk.add(outR[i], NanPolicy::AnyNan);
            // Closes a chunk every 4096 frames and at the end, left and right interleaved. 96000
            // frames give 23 full chunks and one of 1792, so 24 hashes; 16384 frames give exactly
            // 4.
            if ((frame + 1) % 4096 == 0 || frame + 1 == run.frames) {
                result.chunkHashes.push_back(chunk.hash);
                chunk = Fnv1a64{};
            }
        }
    }
    return result;
}

// Lines whose first word is neither chunk nor frame are skipped, blank ones included. A malformed
// chunk or frame line throws, so a damaged file cannot pass for a shorter one.
VectorFile readVectorFile(const std::string& name)
{
    const std::string path = std::string(TAMBERLY_TEST_DATA_DIR) + "/vectors/" + name + ".txt";
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("missing vector file " + path);
    }
    VectorFile result;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (word == "chunk") {
            std::string range;
            std::uint64_t hash;
            // The range is read only to step over it; hashes are kept in file order.
            fields >> range >> std::hex >> hash;
            if (!fields) {
                throw std::runtime_error(path + ": cannot read \"" + line + "\"");
            }
            result.chunkHashes.push_back(hash);
        } else if (word == "frame") {
            RecordedFrame f{};
            std::string in, out;
            // The frame number is decimal; std::hex applies to the four sample values after it.
            fields >> f.frame >> in >> std::hex >> f.inLeft >> f.inRight >> out >> f.outLeft >> f.outRight;
            if (!fields || in != "in" || out != "out") {
                throw std::runtime_error(path + ": cannot read \"" + line + "\"");
            }
            result.frames.push_back(f);
        }
    }
    return result;
}

} // namespace tamberly::test
