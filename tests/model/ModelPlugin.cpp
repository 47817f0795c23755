#include "ModelPlugin.h"

#include <cmath>
#include <cstring>

namespace tamberly::model {

namespace {

// run computes with subnormal operands and results replaced by zero, and gives the caller's
// floating-point mode back exactly. The register writes clobber memory, so that no computation on
// the instance moves across them.
class FlushToZero {
public:
#if defined(__x86_64__)
    // MXCSR: flush-to-zero (bit 15) and denormals-are-zero (bit 6).
    FlushToZero()
    {
        asm volatile("stmxcsr %0" : "=m"(saved_) : : "memory");
        std::uint32_t flushed = saved_ | 0x8040u;
        asm volatile("ldmxcsr %0" : : "m"(flushed) : "memory");
    }
    ~FlushToZero() { asm volatile("ldmxcsr %0" : : "m"(saved_) : "memory"); }

private:
    std::uint32_t saved_;
#elif defined(__aarch64__)
    // FPCR: FZ (bit 24).
    FlushToZero()
    {
        asm volatile("mrs %0, fpcr" : "=r"(saved_) : : "memory");
        const std::uint64_t flushed = saved_ | (std::uint64_t{1} << 24);
        asm volatile("msr fpcr, %0" : : "r"(flushed) : "memory");
    }
    ~FlushToZero() { asm volatile("msr fpcr, %0" : : "r"(saved_) : "memory"); }

private:
    std::uint64_t saved_;
#else
#error "The model needs the flush-to-zero control of this processor"
#endif
};

// A control reading is NaN when its bits without the sign are above those of +infinity.
bool isNan(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7fffffffu) > 0x7f800000u;
}

struct ControlRow {
    float minimum;
    float maximum;
    void (Engine::*setter)(float);
};

// speed, depth, input: ports 4, 5 and 6.
constexpr ControlRow kControlRows[3] = {
    {0.0f, 10.0f, &Engine::setSpeed},
    {0.0f, 10.0f, &Engine::setDepth},
    {0.0f, 1.0f, &Engine::setInputMode},
};

} // namespace

std::unique_ptr<Plugin> Plugin::instantiate(double sampleRate)
{
    if (!std::isfinite(sampleRate) || !(sampleRate >= 200.0) || !(sampleRate <= 1536000.0)) {
        return nullptr;
    }
    const float rate = static_cast<float>(sampleRate);
    std::unique_ptr<Plugin> plugin(new Plugin());
    plugin->engine.setSampleRate(rate);
    plugin->gate.setSampleRate(rate);
    return plugin;
}

void Plugin::applyControls()
{
    for (int row = 0; row < 3; ++row) {
        if (controlInputs[row] == nullptr) {
            continue;
        }
        const float value = *controlInputs[row];
        if (isNan(value)) {
            continue;
        }
        const ControlRow& limits = kControlRows[row];
        float clamped = value;
        if (value < limits.minimum) {
            clamped = limits.minimum;
        } else if (value > limits.maximum) {
            clamped = limits.maximum;
        }
        if (controlSeen[row] && lastControlValues[row] == clamped) {
            continue;
        }
        controlSeen[row] = true;
        lastControlValues[row] = clamped;
        (engine.*limits.setter)(clamped);
    }
}

void Plugin::activate()
{
    for (bool& seen : controlSeen) {
        seen = false;
    }
    applyControls();
    engine.reset();
    gate.reset();
}

void Plugin::run(std::uint32_t sampleCount)
{
    if (audioInputs[0] == nullptr || audioInputs[1] == nullptr || audioOutputs[0] == nullptr ||
        audioOutputs[1] == nullptr) {
        return;
    }
    FlushToZero flushToZero;
    applyControls();
    gate.setTimeout(0.1f);
    if (sampleCount == 0) {
        return;
    }
    gate.processBlock(engine, audioInputs, audioOutputs, sampleCount);
}

} // namespace tamberly::model
