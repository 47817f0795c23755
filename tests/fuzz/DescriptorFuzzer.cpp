// libFuzzer target: the fuzzer's bytes are a program for a host that drives the plug-in only
// through lv2_descriptor, with two instance slots, a pool of four audio buffers and one value
// per control port. Every call must leave the thread's floating-point control register as it
// found it; a run with an unconnected audio port must write nothing; a run must write nothing
// but its connected outputs; and while every input since the last activation was finite and
// at most 1e6 in magnitude, every output must be finite and within kGainBound of the loudest
// of those inputs. Each run gets buffers of exactly its length, so that the address sanitizer
// sees any access outside the block. A failed check aborts, which the fuzzer reports.
//
// Program format: a sequence of operations, each an opcode byte (taken modulo kOpCount), a slot
// byte (modulo 2; ignored by the operations without a slot) and the operands; reading past the
// end yields zero bytes, and the program stops there.
//   0 instantiate  rate (see readRate), features (byte % 3: null, empty, one unknown)
//   1 cleanup
//   2 connect      port (byte; 248 and above: a 32-bit index follows), target byte
//   3 wire         wiring byte (the four audio ports at once, see kWirings)
//   4 activate
//   5 deactivate
//   6 run          frames (16 bits, modulo 8193)
//   7 control      which (byte % kControlPortCount), value (see readFloat)
//   8 fill         buffer (byte % 4), pattern byte, pattern operands (see fill)
//   9 fp mode      byte: bit 0 flush-to-zero, bits 1-2 rounding mode, for the calls that follow
//  10 run many     count (byte % 64 + 1), frames (16 bits, modulo 8193): the same buffers
//                  again and again (in-place wiring feeds the output back in)
// All 16- and 32-bit values are little-endian.
#include "Bits.h"
#include "ChorusEngine.h"
#include "ControlPorts.h"
#include "FlushToZeroScope.h"
#include "Ports.h"
#include "XorShift32.h"

#include <lv2/core/lv2.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

extern "C" const LV2_Descriptor* lv2_descriptor(uint32_t index);

// A delay line larger than the sanitizer's largest allocation (1 TiB) makes instantiate fail
// like an exhausted machine would: the allocator returns null (and ConformingNew.cpp turns
// that into std::bad_alloc) instead of ending the program.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1048576:detect_leaks=1";
}

namespace {

constexpr std::uint32_t kMaxFrames = 8192;
constexpr int kSlots = 2;
constexpr int kBuffers = 4;
constexpr int kOpCount = 11;
constexpr int kMaxOps = 512;
constexpr std::uint64_t kMaxFramesPerInput = 1u << 16;
// See tests/reliability/SoakTest.cpp for the derivation of the bound (4.342).
constexpr float kGainBound = 4.4f;
constexpr float kSaneMagnitude = 1e6f;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

// ---- The thread's floating-point control register --------------------------------------------

// The plug-in's own access to the register and its flush bits; the rounding-mode fields are the
// host's business and written out here.
using tamberly::FlushToZeroScope;

#if defined(__x86_64__)
// The low six bits are sticky exception flags that any arithmetic may raise, not controls.
constexpr std::uint64_t kStatusBits = 0x3f;
std::uint64_t controlRegisterFor(std::uint8_t mode)
{
    std::uint64_t value = 0x1f80; // every exception masked, round to nearest
    if (mode & 1) {
        value |= FlushToZeroScope::kFlushBits;
    }
    value |= static_cast<std::uint64_t>((mode >> 1) & 3) << 13; // MXCSR rounding control
    return value;
}
#elif defined(__aarch64__)
constexpr std::uint64_t kStatusBits = 0; // the flags live in FPSR
std::uint64_t controlRegisterFor(std::uint8_t mode)
{
    std::uint64_t value = 0;
    if (mode & 1) {
        value |= FlushToZeroScope::kFlushBits;
    }
    value |= static_cast<std::uint64_t>((mode >> 1) & 3) << 22; // FPCR rounding mode
    return value;
}
#endif

// ---- Reading the program ---------------------------------------------------------------------

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
    std::uint64_t u64() { return u32() | static_cast<std::uint64_t>(u32()) << 32; }
};

using tamberly::test::floatOf;

double doubleOf(std::uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const double kRates[] = {
    8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000,
    200, 199.99999, 200.00001, 1, 0, -0.0, -48000, 4.9e-324, 1e-300, 2e6, 1e13, 1e17, 1e300,
    3.4028234663852886e38, 3.4028235677973366e38, std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
};

// The bytes of one delay line at this rate, by the engine's own ring-length rule (0 when the
// instance gets no line: a rate that instantiate refuses, or a ring too long to represent).
double lineBytesAt(double rate)
{
    if (!(rate >= tamberly::ChorusEngine::kMinimumSampleRate) || !(rate <= FLT_MAX)) {
        return 0.0;
    }
    const std::uint64_t length = tamberly::ChorusEngine::ringLengthFor(static_cast<float>(rate));
    return 2.0 * static_cast<double>(length) * sizeof(float);
}

// Lines up to 1 MiB (rates up to 7 MHz) are cheap enough to clear on every activation; lines
// beyond the sanitizer's largest allocation are refused by it, which exercises the failure
// path. Rates in between would only fill the machine's memory, so the host does not offer them.
bool worthInstantiating(double rate)
{
    const double bytes = lineBytesAt(rate);
    return bytes <= 1024.0 * 1024.0 || bytes > 0x1p40;
}

// A listed rate, or (from 240 on) the raw bits of any double.
double readRate(Reader& in)
{
    const std::uint8_t pick = in.byte();
    if (pick >= 240) {
        return doubleOf(in.u64());
    }
    return kRates[pick % (sizeof kRates / sizeof kRates[0])];
}

const float kFloats[] = {
    0.0f, -0.0f, 0.5f, 1.0f, 5.0f, 10.0f, -1.0f, 11.0f, 2.5f, 7.5f, 0.49999997f, 0.50000006f,
    1e-4f, 1.00000005e-4f, 9e-5f, -9e-5f, 1e6f, -1e6f, 1e30f, FLT_MAX, -FLT_MAX,
    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::signaling_NaN(), std::numeric_limits<float>::denorm_min(), FLT_MIN,
    1.1754942e-38f, -1e-40f, 3.0f, 0.001f,
};

// A listed value, or (from 224 on) the raw bits of any float.
float readFloat(Reader& in)
{
    const std::uint8_t pick = in.byte();
    if (pick >= 224) {
        return floatOf(in.u32());
    }
    return kFloats[pick % (sizeof kFloats / sizeof kFloats[0])];
}

// ---- The host --------------------------------------------------------------------------------

// Which pool buffer (or -1 for none) each audio port gets: separate, in place, shared as
// lilv's benchmark connects them, crossed, outputs on one buffer, and partly unconnected.
const int kWirings[][4] = {
    {0, 1, 2, 3}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 1, 0}, {0, 1, 2, 2},
    {0, 1, 2, -1}, {-1, 1, 2, 3}, {-1, -1, -1, -1}, {2, 3, 0, 1}, {0, 1, 1, 1},
};

struct Slot {
    LV2_Handle handle = nullptr;
    int audio[4] = {-1, -1, -1, -1}; // pool buffer of ports 0 to 3
    bool tainted = false;            // a non-finite or insane input since the last reset
    float loudest = 0.0f;            // the loudest input since the last reset
};

struct Host {
    const LV2_Descriptor* plugin = lv2_descriptor(0);
    Slot slots[kSlots];
    float pool[kBuffers][kMaxFrames] = {};
    float controls[tamberly::kControlPortCount];

    Host()
    {
        for (std::uint32_t r = 0; r < tamberly::kControlPortCount; ++r) {
            controls[r] = tamberly::kControlPorts[r].defaultValue;
        }
    }
    std::uint64_t mode = controlRegisterFor(0);
    std::uint64_t framesRun = 0;

    // Calls into the plug-in with the host's register, which the call must leave as it was:
    // run exactly, the others in every control bit (their arithmetic may raise the flags).
    template <typename Call>
    void call(const char* what, Call&& body, bool exactly = false)
    {
        FlushToZeroScope::writeRegister(mode);
        body();
        const std::uint64_t ignored = exactly ? 0 : kStatusBits;
        if ((FlushToZeroScope::readRegister() & ~ignored) != (mode & ~ignored)) {
            fail(what);
        }
    }

    void instantiate(int s, double rate, std::uint8_t features)
    {
        if (!worthInstantiating(rate)) {
            return;
        }
        cleanup(s);
        static char opaque[16];
        static const LV2_Feature unknown = {"urn:example:not-a-feature", opaque};
        static const LV2_Feature* const withUnknown[] = {&unknown, nullptr};
        static const LV2_Feature* const empty[] = {nullptr};
        const LV2_Feature* const* list = features % 3 == 0 ? nullptr : (features % 3 == 1 ? empty : withUnknown);
        Slot& slot = slots[s];
        call("instantiate restores the register", [&] {
            slot.handle = plugin->instantiate(plugin, rate, "/nonexistent/tamberly.lv2/", list);
        });
        slot = Slot{slot.handle};
    }

    void cleanup(int s)
    {
        Slot& slot = slots[s];
        if (slot.handle != nullptr) {
            call("cleanup restores the register", [&] { plugin->cleanup(slot.handle); });
        }
        slot = Slot{};
    }

    void connect(int s, std::uint32_t port, std::uint8_t target)
    {
        Slot& slot = slots[s];
        if (slot.handle == nullptr) {
            return;
        }
        void* data;
        if (port <= tamberly::PortOutRight) {
            // Audio: a pool buffer or none. run reconnects exact-length copies.
            const int buffer = target % (kBuffers + 1) - 1;
            slot.audio[port] = buffer;
            data = buffer < 0 ? nullptr : pool[buffer];
        } else if (port < tamberly::kPortCount) {
            // Control: any of the host's control values, or none.
            const int value = static_cast<int>(target % (tamberly::kControlPortCount + 1)) - 1;
            data = value < 0 ? nullptr : &controls[value];
        } else {
            // Beyond the last port: the pointer must never be used, so it need not be valid.
            data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(target) * 0x1000u + 1u);
        }
        call("connect_port restores the register", [&] { plugin->connect_port(slot.handle, port, data); });
    }

    void wire(int s, std::uint8_t wiring)
    {
        const int* ports = kWirings[wiring % (sizeof kWirings / sizeof kWirings[0])];
        for (std::uint32_t p = 0; p < 4; ++p) {
            connect(s, p, static_cast<std::uint8_t>(ports[p] + 1));
        }
    }

    void activate(int s)
    {
        Slot& slot = slots[s];
        if (slot.handle != nullptr) {
            call("activate restores the register", [&] { plugin->activate(slot.handle); });
            slot.tainted = false;
            slot.loudest = 0.0f;
        }
    }

    void deactivate(int s)
    {
        Slot& slot = slots[s];
        if (slot.handle != nullptr) {
            call("deactivate restores the register", [&] { plugin->deactivate(slot.handle); });
        }
    }

    void run(int s, std::uint32_t frames)
    {
        Slot& slot = slots[s];
        if (slot.handle == nullptr || framesRun + frames > kMaxFramesPerInput) {
            return;
        }
        framesRun += frames;

        // Exact-length copies of the pool buffers that the ports use.
        std::unique_ptr<float[]> copies[kBuffers];
        bool connected = true;
        bool isOutput[kBuffers] = {};
        for (int p = 0; p < 4; ++p) {
            const int b = slot.audio[p];
            if (b < 0) {
                connected = false;
                continue;
            }
            if (!copies[b]) {
                copies[b].reset(new float[frames]);
                std::memcpy(copies[b].get(), pool[b], frames * sizeof(float));
            }
            isOutput[b] = isOutput[b] || p >= 2;
        }
        for (std::uint32_t p = 0; p < 4; ++p) {
            const int b = slot.audio[p];
            float* data = b < 0 ? nullptr : copies[b].get();
            call("connect_port restores the register", [&] { plugin->connect_port(slot.handle, p, data); });
        }
        if (connected) {
            for (int p = 0; p < 2; ++p) {
                const float* in = copies[slot.audio[p]].get();
                for (std::uint32_t i = 0; i < frames; ++i) {
                    const float magnitude = std::fabs(in[i]);
                    if (!(magnitude <= kSaneMagnitude)) {
                        slot.tainted = true;
                    } else if (magnitude > slot.loudest) {
                        slot.loudest = magnitude;
                    }
                }
            }
        }

        // What must not change.
        std::unique_ptr<float[]> before[kBuffers];
        for (int b = 0; b < kBuffers; ++b) {
            if (copies[b] && (!connected || !isOutput[b])) {
                before[b].reset(new float[frames]);
                std::memcpy(before[b].get(), copies[b].get(), frames * sizeof(float));
            }
        }
        float controlsBefore[tamberly::kControlPortCount];
        std::memcpy(controlsBefore, controls, sizeof controls);

        call("run restores the register", [&] { plugin->run(slot.handle, frames); }, true);

        for (int b = 0; b < kBuffers; ++b) {
            if (before[b] && std::memcmp(before[b].get(), copies[b].get(), frames * sizeof(float)) != 0) {
                fail(connected ? "run wrote to a buffer that is no output" : "run wrote with an audio port unconnected");
            }
        }
        if (std::memcmp(controlsBefore, controls, sizeof controls) != 0) {
            fail("run wrote to a control port");
        }
        if (connected && !slot.tainted) {
            const float bound = kGainBound * slot.loudest;
            for (int p = 2; p < 4; ++p) {
                const float* out = copies[slot.audio[p]].get();
                for (std::uint32_t i = 0; i < frames; ++i) {
                    if (!std::isfinite(out[i])) {
                        fail("non-finite output from sane input");
                    }
                    if (std::fabs(out[i]) > bound) {
                        fail("output beyond the gain bound");
                    }
                }
            }
        }

        // Back into the pool, and the ports back onto it, as the program connected them.
        for (int b = 0; b < kBuffers; ++b) {
            if (copies[b]) {
                std::memcpy(pool[b], copies[b].get(), frames * sizeof(float));
            }
        }
        for (std::uint32_t p = 0; p < 4; ++p) {
            const int b = slot.audio[p];
            float* data = b < 0 ? nullptr : pool[b];
            call("connect_port restores the register", [&] { plugin->connect_port(slot.handle, p, data); });
        }
    }

    void fill(Reader& in)
    {
        float* buffer = pool[in.byte() % kBuffers];
        const std::uint8_t pattern = in.byte();
        switch (pattern % 6) {
        case 0: std::memset(buffer, 0, kMaxFrames * sizeof(float)); break;
        case 1: { // noise of a given amplitude and seed
            const float amplitude = readFloat(in);
            tamberly::test::XorShift32 noise{in.u32() | 1u};
            for (std::uint32_t i = 0; i < kMaxFrames; ++i) {
                buffer[i] = amplitude * noise.bipolar();
            }
            break;
        }
        case 2: { // a sine of a given amplitude and period
            const float amplitude = readFloat(in);
            const float period = 2.0f + static_cast<float>(in.u16());
            for (std::uint32_t i = 0; i < kMaxFrames; ++i) {
                buffer[i] = amplitude * std::sin(6.2831855f * static_cast<float>(i) / period);
            }
            break;
        }
        case 3: { // the program's own bytes as samples, repeated
            const std::uint32_t count = 1 + in.byte();
            float values[256];
            for (std::uint32_t k = 0; k < count; ++k) {
                values[k] = floatOf(in.u32());
            }
            for (std::uint32_t i = 0; i < kMaxFrames; ++i) {
                buffer[i] = values[i % count];
            }
            break;
        }
        case 4: { // single values dropped at chosen frames
            const std::uint32_t count = 1 + in.byte() % 16;
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t at = in.u16() % kMaxFrames;
                buffer[at] = readFloat(in);
            }
            break;
        }
        case 5: { // a constant
            const float value = readFloat(in);
            for (std::uint32_t i = 0; i < kMaxFrames; ++i) {
                buffer[i] = value;
            }
            break;
        }
        }
    }

    ~Host()
    {
        for (int s = 0; s < kSlots; ++s) {
            cleanup(s);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::uint64_t saved = FlushToZeroScope::readRegister();
    {
        std::unique_ptr<Host> host(new Host);
        Reader in{data, size};
        for (int op = 0; op < kMaxOps && !in.done(); ++op) {
            // Operands are read into locals first: the order of function arguments is unspecified.
            const std::uint8_t opcode = in.byte() % kOpCount;
            const int slot = in.byte() % kSlots;
            switch (opcode) {
            case 0: {
                const double rate = readRate(in);
                const std::uint8_t features = in.byte();
                host->instantiate(slot, rate, features);
                break;
            }
            case 1: host->cleanup(slot); break;
            case 2: {
                std::uint32_t port = in.byte();
                if (port >= 248) {
                    port = in.u32();
                }
                const std::uint8_t target = in.byte();
                host->connect(slot, port, target);
                break;
            }
            case 3: host->wire(slot, in.byte()); break;
            case 4: host->activate(slot); break;
            case 5: host->deactivate(slot); break;
            case 6: host->run(slot, in.u16() % (kMaxFrames + 1)); break;
            case 7: {
                const std::uint32_t which = in.byte() % tamberly::kControlPortCount;
                host->controls[which] = readFloat(in);
                break;
            }
            case 8: host->fill(in); break;
            case 9: host->mode = controlRegisterFor(in.byte()); break;
            case 10: {
                const int count = 1 + in.byte() % 64;
                const std::uint32_t frames = in.u16() % (kMaxFrames + 1);
                for (int k = 0; k < count; ++k) {
                    host->run(slot, frames);
                }
                break;
            }
            }
        }
    }
    FlushToZeroScope::writeRegister(saved);
    return 0;
}
