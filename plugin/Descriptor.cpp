// The host contract: the exported entry point and the seven functions behind the descriptor.
// Each says which LV2 threading class it belongs to. No exception leaves any of them.
#include "Descriptor.h"

#include "FlushToZeroScope.h"
#include "PluginInstance.h"
#include "PluginUri.h"

#include <cmath>
#include <new>

namespace tamberly {

namespace {

PluginInstance* instanceOf(LV2_Handle handle)
{
    return static_cast<PluginInstance*>(handle);
}

// The highest rate served: twice the highest rate audio interfaces offer. Far beyond it the LFO's
// increment vanishes against its phase in single precision, and long before that the rings take
// memory no host means to give (1 GHz would zero-fill 512 MiB).
constexpr double kMaximumSampleRate = 1536000.0;

// Instantiation class. The only place that allocates: the instance and the engine's two rings.
// Rates the engine cannot serve give a null handle, as does any failed allocation; whatever was
// obtained is released first.
LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char*, const LV2_Feature* const*)
{
    // Checked in double precision, before the narrowing: a rate a little above the ceiling must
    // not round down onto it.
    if (!std::isfinite(sampleRate) || !(sampleRate >= ChorusEngine::kMinimumSampleRate) ||
        !(sampleRate <= kMaximumSampleRate)) {
        return nullptr;
    }
    const float rate = static_cast<float>(sampleRate);

    void* memory = ::operator new(sizeof(PluginInstance), std::nothrow);
    if (memory == nullptr) {
        return nullptr;
    }
    PluginInstance* instance;
    try {
        instance = new (memory) PluginInstance();
    } catch (...) {
        ::operator delete(memory);
        return nullptr;
    }
    if (!instance->engine.setSampleRate(rate)) {
        instance->~PluginInstance();
        ::operator delete(memory);
        return nullptr;
    }
    instance->gate.setSampleRate(rate);
    return instance;
}

// Audio class. Stores the pointer as given; null is allowed: run does nothing until all four audio
// ports are connected, and an unconnected control is not read.
void connect_port(LV2_Handle handle, uint32_t port, void* data)
{
    PluginInstance* self = instanceOf(handle);
    switch (port) {
    case PortInLeft: self->connectInput(0, static_cast<const float*>(data)); break;
    case PortInRight: self->connectInput(1, static_cast<const float*>(data)); break;
    case PortOutLeft: self->connectOutput(0, static_cast<float*>(data)); break;
    case PortOutRight: self->connectOutput(1, static_cast<float*>(data)); break;
    default:
        // The control ports, PortSpeed on; any index beyond the last port is ignored.
        if (port >= PortSpeed && port < kPortCount) {
            self->connectControl(port - PortSpeed, static_cast<const float*>(data));
        }
        break;
    }
}

// Instantiation class. Every connected control is applied afresh, then the running state is
// cleared so the first block starts at the controls' settings without a glide. Runs in the
// caller's floating-point mode.
void activate(LV2_Handle handle)
{
    PluginInstance* self = instanceOf(handle);
    self->forgetControls();
    self->applyControls();
    self->engine.reset();
    self->gate.reset();
}

// Audio class: no allocation, no lock, no system call.
void run(LV2_Handle handle, uint32_t sampleCount)
{
    PluginInstance* self = instanceOf(handle);
    if (!self->audioConnected) {
        return;
    }
    FlushToZeroScope flushToZero;
    self->applyControls();
    self->gate.setTimeout(0.1f);
    if (sampleCount == 0) {
        return;
    }
    self->gate.processBlock(self->engine, self->audioInputs, self->audioOutputs, sampleCount);
}

// Instantiation class. The instance keeps its state; the next activate resets it.
void deactivate(LV2_Handle) {}

// Instantiation class. Releases the rings and the instance; host buffers are not ours.
void cleanup(LV2_Handle handle)
{
    if (handle == nullptr) {
        return;
    }
    PluginInstance* self = instanceOf(handle);
    self->~PluginInstance();
    ::operator delete(self);
}

// Discovery class. No extension interface is offered.
const void* extension_data(const char*)
{
    return nullptr;
}

} // namespace

const LV2_Descriptor kDescriptor = {
    kPluginUri, instantiate, connect_port, activate, run, deactivate, cleanup, extension_data,
};

} // namespace tamberly

// Discovery class. The library's only exported symbol.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return index == 0 ? &tamberly::kDescriptor : nullptr;
}
