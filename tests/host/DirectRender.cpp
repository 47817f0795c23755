/*
 * Drives the plug-in over a clip block by block in the order of calls a given host makes, and
 * returns what comes out. The settings start from the table's defaults, command-line options
 * overwrite single rows, and the render then connects the ports, applies the controls before or
 * after activation, runs the silent preroll and last the clip. One set of block-sized buffers is
 * connected once and refilled for each run, so they must not be resized in between.
 */
#include "DirectRender.h"

#include "PluginHost.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamberly::test {

std::array<float, kControlPortCount> defaultControls()
{
    std::array<float, kControlPortCount> values{};
    for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
        values[r] = kControlPorts[r].defaultValue;
    }
    return values;
}

bool readControlOption(const char* option, const char* value, HostBehaviour& host)
{
    for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
        if (std::string(option) == std::string("--") + kControlPorts[r].symbol) {
            host.controls[r] = std::strtof(value, nullptr);
            return true;
        }
    }
    return false;
}

tools::StereoClip renderDirect(const tools::StereoClip& input, const HostBehaviour& behaviour, bool* gateClosed)
{
    PluginHost host(input.sampleRate);
    if (host.handle == nullptr) {
        throw std::runtime_error("instantiate failed");
    }
    // At least 1, since a block of 0 would divide by zero in the preroll count and never advance
    // the clip loop.
    const std::uint32_t block = std::max<std::uint32_t>(1, behaviour.blockFrames);
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    host.connectControls();
    host.connectAudio(inL.data(), inR.data(), outL.data(), outR.data());
    auto applyControls = [&] { std::copy(behaviour.controls.begin(), behaviour.controls.end(), host.controls); };
    if (!behaviour.controlsAfterActivate) {
        applyControls();
    }
    host.activate();
    if (behaviour.controlsAfterActivate) {
        applyControls();
    }

    // Rounds up: 48000 frames in blocks of 1024 make 47 runs, 48128 frames.
    const std::uint64_t prerollBlocks = (behaviour.prerollFrames + block - 1) / block;
    for (std::uint64_t b = 0; b < prerollBlocks; ++b) {
        std::fill(inL.begin(), inL.end(), 0.0f);
        std::fill(inR.begin(), inR.end(), 0.0f);
        host.run(block);
    }

    bool closed = false;
    tools::StereoClip output;
    output.sampleRate = input.sampleRate;
    output.left.resize(input.frames());
    output.right.resize(input.frames());
    for (std::size_t start = 0; start < input.frames(); start += block) {
        // The last block may be short: 2500 frames at 1024 run as 1024, 1024 and 452.
        const std::uint32_t n = std::uint32_t(std::min<std::size_t>(block, input.frames() - start));
        std::copy_n(input.left.begin() + std::ptrdiff_t(start), n, inL.begin());
        std::copy_n(input.right.begin() + std::ptrdiff_t(start), n, inR.begin());
        host.run(n);
        // Latched, because the gate can open again in a later block; preroll blocks do not count.
        closed = closed || host.instance()->gate.isSilent;
        std::copy_n(outL.begin(), n, output.left.begin() + std::ptrdiff_t(start));
        std::copy_n(outR.begin(), n, output.right.begin() + std::ptrdiff_t(start));
    }
    if (gateClosed != nullptr) {
        *gateClosed = closed;
    }
    return output;
}

} // namespace tamberly::test
