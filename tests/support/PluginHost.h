#pragma once

// A minimal host that drives the plug-in only through its descriptor, the way LV2 hosts do.
#include "Descriptor.h"
#include "PluginInstance.h"
#include "Ports.h"

#include <lv2/core/lv2.h>

#include <cstdint>
#include <vector>

extern "C" const LV2_Descriptor* lv2_descriptor(uint32_t index);

namespace tamberly::test {

struct PluginHost {
    const LV2_Descriptor* descriptor = lv2_descriptor(0);
    LV2_Handle handle = nullptr;
    float speed = 5.0f;
    float depth = 5.0f;
    float input = 0.0f;

    explicit PluginHost(double rate) { handle = descriptor->instantiate(descriptor, rate, "", nullptr); }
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
    // The host's value for control row r (0 speed, 1 depth, 2 input).
    float& control(std::uint32_t row) { return row == 0 ? speed : (row == 1 ? depth : input); }

    void connect(std::uint32_t port, void* data) { descriptor->connect_port(handle, port, data); }
    void connectControls()
    {
        connect(PortSpeed, &speed);
        connect(PortDepth, &depth);
        connect(PortInput, &input);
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
