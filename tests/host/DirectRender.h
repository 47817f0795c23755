#pragma once

// Renders a clip through the plug-in driven directly through its descriptor, block by block,
// the way a given host drives it, so a host's output can be checked bit for bit.
#include "ControlPorts.h"
#include "Wav.h"

#include <array>
#include <cstdint>

namespace tamberly::test {

// Each row's default from kControlPorts.
std::array<float, kControlPortCount> defaultControls();

struct HostBehaviour {
    std::uint32_t blockFrames = 1024;
    std::array<float, kControlPortCount> controls = defaultControls(); // by row of kControlPorts
    // Hosts that apply their control values after activate make depth and input glide from the
    // defaults to them during the first ~0.1 s; hosts that apply them before start there.
    bool controlsAfterActivate = false;
    // Silent frames the host ran the plug-in with before the clip (a live host runs from the
    // moment it starts); rounded up to whole blocks, and not part of the result.
    std::uint64_t prerollFrames = 0;
};

// A command-line option "--SYMBOL VALUE" for one of the control ports sets that control; false when
// `option` names none of them.
bool readControlOption(const char* option, const char* value, HostBehaviour& host);

// When gateClosed is given, it is set to whether the silence gate was closed after any block.
tools::StereoClip renderDirect(const tools::StereoClip& input, const HostBehaviour& host, bool* gateClosed = nullptr);

} // namespace tamberly::test
