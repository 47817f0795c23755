#pragma once

// A minimal host that drives the plug-in only through its descriptor, the way LV2 hosts do.
#include "ControlPorts.h"
#include "Descriptor.h"
#include "PluginInstance.h"
#include "Ports.h"

#include <lv2/core/lv2.h>

#include <cstdint>
#include <vector>

extern "C" const LV2_Descriptor* lv2_descriptor(uint32_t index);

namespace tamberly::test {

// The row of kControlPorts that serves a control port.
constexpr std::uint32_t rowOf(PortIndex port)
{
    return port - PortSpeed;
}

struct PluginHost {
    const LV2_Descriptor* descriptor;
    LV2_Handle handle = nullptr;
    // The host's value for each row of kControlPorts, its default until a test sets it.
    float controls[kControlPortCount];
    float& speed = controls[rowOf(PortSpeed)];
    float& depth = controls[rowOf(PortDepth)];
    float& input = controls[rowOf(PortInput)];

    explicit PluginHost(double rate) : PluginHost(rate, lv2_descriptor(0)) {}
    // The same host over another copy of the plug-in, such as the loadable module a host opens.
    PluginHost(double rate, const LV2_Descriptor* plugin) : descriptor(plugin)
    {
        for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
            controls[r] = kControlPorts[r].defaultValue;
        }
        handle = descriptor->instantiate(descriptor, rate, "", nullptr);
    }
    ~PluginHost()
    {
        if (handle != nullptr) {
            descriptor->cleanup(handle);
        }
    }
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // The state behind the handle, for tests that check what a call changed.
    PluginInstance* instance() const { return static_cast<PluginInstance*>(handle); }
    float& control(std::uint32_t row) { return controls[row]; }

    void connect(std::uint32_t port, void* data) { descriptor->connect_port(handle, port, data); }
    void connectControls()
    {
        for (std::uint32_t r = 0; r < kControlPortCount; ++r) {
            connect(kControlPorts[r].portIndex, &controls[r]);
        }
    }
    void connectAudio(const float* inL, const float* inR, float* outL, float* outR)
    {
        connect(PortInLeft, const_cast<float*>(inL));
        connect(PortInRight, const_cast<float*>(inR));
        connect(PortOutLeft, outL);
        connect(PortOutRight, outR);
    }
    void activate() { descriptor->activate(handle); }
    void deactivate() { descriptor->deactivate(handle); }
    void run(std::uint32_t frames) { descriptor->run(handle, frames); }
};

} // namespace tamberly::test
