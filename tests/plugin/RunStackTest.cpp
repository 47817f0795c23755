// How much stack one call of run takes. Hosts call run on threads whose stacks they size
// themselves, some small, and every byte of stack the call touches is cache the signal path
// shares with the host: the engine keeps its working memory in the instance, so a call of any
// length, settled, gliding or dry, stays within 1 KiB.
//
// The calls are the loadable module's, opened as a host opens it: its units hold only what process
// picks, and their frames are what a host's thread pays. Each case runs on a thread whose stack is
// memory of ours. Just before the call the measuring function paints everything below its own
// stack pointer; after the call the lowest word that no longer holds the paint is how deep the
// call reached, counted from the stack pointer at the call (so the return address, where the call
// pushes one, counts as run's own). Each case prints its figure.
#include "ChorusEngine.h"
#include "PluginHost.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tamberly::test {
namespace {

constexpr std::size_t kRunStackBudget = 1024;

constexpr std::uint64_t kPaint = 0x5ca1ab1e0ddba11ull;

#if defined(__x86_64__)
#define TAMBERLY_READ_STACK_POINTER(sp) __asm__ volatile("mov %%rsp, %0" : "=r"(sp))
constexpr const char* kArchitecture = "x86-64";
#elif defined(__aarch64__)
#define TAMBERLY_READ_STACK_POINTER(sp) __asm__ volatile("mov %0, sp" : "=r"(sp))
constexpr const char* kArchitecture = "AArch64";
#else
#error "the stack measurement reads the stack pointer of x86-64 or AArch64"
#endif

// The stack of the measuring thread: its lowest word, where the paint starts.
thread_local const volatile std::uint64_t* tStackLow = nullptr;

using RunFunction = void (*)(LV2_Handle, uint32_t);

// The bytes below the stack pointer at the call that `call(handle, frames)` wrote. Paint, call and
// scan are all in this one function, with no call of its own besides the measured one, so nothing
// but the measured call runs below the painted stack pointer. The stack pointer is read a second
// time in the block of the call itself: a prologue placed after the paint (shrink-wrapping) lowers
// it, and only the lower one is the call's.
[[gnu::noinline]] std::size_t stackUsedBy(RunFunction call, LV2_Handle handle, uint32_t frames)
{
    std::uintptr_t painted;
    TAMBERLY_READ_STACK_POINTER(painted);
    const volatile std::uint64_t* const low = tStackLow;
    const volatile std::uint64_t* const top = reinterpret_cast<const volatile std::uint64_t*>(painted & ~std::uintptr_t{7});
    for (volatile std::uint64_t* word = const_cast<volatile std::uint64_t*>(low); word < top; ++word) {
        *word = kPaint;
    }
    std::uintptr_t atCall;
    TAMBERLY_READ_STACK_POINTER(atCall);
    call(handle, frames);
    const volatile std::uint64_t* word = low;
    while (word < top && *word == kPaint) {
        ++word;
    }
    // A word at or above atCall is the measuring function's own (a late prologue's saves).
    const std::uintptr_t reached = reinterpret_cast<std::uintptr_t>(word);
    return reached < atCall ? atCall - reached : 0;
}

// Runs body(context) on a new thread whose stack, kStackBytes, this function owns, so that
// stackUsedBy knows where it ends; stackUsedBy works only on such a thread.
constexpr std::size_t kStackBytes = 256 * 1024;

struct OwnStackThread {
    void (*body)(void*);
    void* context;
    void* stack;

    static void* start(void* self)
    {
        OwnStackThread& thread = *static_cast<OwnStackThread*>(self);
        tStackLow = static_cast<const volatile std::uint64_t*>(thread.stack);
        thread.body(thread.context);
        return nullptr;
    }
};

::testing::AssertionResult runOnOwnStack(void (*body)(void*), void* context)
{
    OwnStackThread thread{body, context, std::aligned_alloc(4096, kStackBytes)};
    if (thread.stack == nullptr) {
        return ::testing::AssertionFailure() << "no memory for the thread's stack";
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, thread.stack, kStackBytes);
    pthread_t id;
    const int started = pthread_create(&id, &attributes, &OwnStackThread::start, &thread);
    pthread_attr_destroy(&attributes);
    if (started == 0) {
        pthread_join(id, nullptr);
    }
    std::free(thread.stack);
    if (started != 0) {
        return ::testing::AssertionFailure() << "pthread_create failed: " << started;
    }
    return ::testing::AssertionSuccess();
}

// ---- The measurement sees what it must see -----------------------------------------------------

[[gnu::noinline]] void touchNothing(LV2_Handle, uint32_t) { __asm__ volatile(""); }

// Writes `bytes` of a local array, lowest address last, so that the whole array is in use.
[[gnu::noinline]] void touchArray(LV2_Handle, uint32_t bytes)
{
    volatile unsigned char* array = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
    for (std::uint32_t i = bytes; i-- > 0;) {
        array[i] = static_cast<unsigned char>(i);
    }
}

struct HarnessFigures {
    std::size_t nothing = 0;
    std::size_t array4k = 0;
    std::size_t array16k = 0;
};

TEST(RunStack, MeasurementSeesAnEmptyCallAndALocalArray)
{
    HarnessFigures figures;
    ASSERT_TRUE(runOnOwnStack(
        [](void* context) {
            HarnessFigures& f = *static_cast<HarnessFigures*>(context);
            f.nothing = stackUsedBy(touchNothing, nullptr, 0);
            f.array4k = stackUsedBy(touchArray, nullptr, 4096);
            f.array16k = stackUsedBy(touchArray, nullptr, 16384);
        },
        &figures));
    std::printf("%s: an empty call %zu bytes, a 4096-byte local array %zu, a 16384-byte one %zu\n", kArchitecture,
                figures.nothing, figures.array4k, figures.array16k);
    // An empty call writes at most its return address.
    EXPECT_LE(figures.nothing, 16u);
    EXPECT_GE(figures.array4k, 4096u);
    EXPECT_LE(figures.array4k, 4096u + 128u);
    EXPECT_GE(figures.array16k, 16384u);
    EXPECT_LE(figures.array16k, 16384u + 128u);
}

// ---- run --------------------------------------------------------------------------------------

enum class Controls {
    Settled, // the depth's glide over, the wet path
    Gliding, // a new depth before every call
    Dry,     // depth at 0, settled: the bypassed path that only records
};

struct Case {
    const LV2_Descriptor* plugin;
    std::uint32_t frames;
    Controls controls;
    std::size_t used = 0;
    bool glidedThroughTheCall = false;
    bool settledBeforeTheCall = false;
};

const char* nameOf(Controls controls)
{
    switch (controls) {
    case Controls::Settled: return "settled";
    case Controls::Gliding: return "gliding";
    case Controls::Dry: return "dry";
    }
    return "?";
}

void PrintTo(Controls controls, std::ostream* out)
{
    *out << nameOf(controls);
}

constexpr std::uint32_t kBlockFrames[] = {1, 16, 64, 256, 1024};
constexpr Controls kControls[] = {Controls::Settled, Controls::Gliding, Controls::Dry};

// One instance through its descriptor at 48 kHz on noise (the gate stays open): a few warm-up
// blocks, so that every path the measured call takes has been run once, then the measured call,
// made with the same length as the warm-up.
void measureRun(void* context)
{
    Case& c = *static_cast<Case*>(context);
    PluginHost host(48000.0, c.plugin);
    if (host.handle == nullptr) {
        return;
    }
    std::vector<float> in[2], out[2];
    for (int ch = 0; ch < 2; ++ch) {
        in[ch].resize(c.frames);
        out[ch].resize(c.frames);
    }
    host.connectControls();
    host.connectAudio(in[0].data(), in[1].data(), out[0].data(), out[1].data());
    if (c.controls == Controls::Dry) {
        host.depth = 0.0f;
    }
    host.activate();
    XorShift32 random{2024u + c.frames};
    // The module's instance is the same record as the tests' (same sources, same compiler).
    const SmoothedValue& depth = host.instance()->engine.depthSmoother;
    for (int block = 0; block < 9; ++block) {
        for (int ch = 0; ch < 2; ++ch) {
            for (float& x : in[ch]) {
                x = 0.5f * random.bipolar();
            }
        }
        // Gliding: the depth alternates between two settings, one more change than the warm-up.
        if (c.controls == Controls::Gliding) {
            host.depth = block % 2 == 0 ? 9.0f : 2.0f;
        }
        if (block < 8) {
            host.run(c.frames);
            continue;
        }
        c.settledBeforeTheCall = depth.current == depth.target;
        const float before = depth.current;
        c.used = stackUsedBy(host.descriptor->run, host.handle, c.frames);
        c.glidedThroughTheCall = depth.current != before && depth.current != depth.target;
    }
}

// The module, opened once and kept open: what lv2_descriptor(0) returns, or null with the reason.
const LV2_Descriptor* moduleDescriptor(std::string& why)
{
    static void* const module = dlopen(TAMBERLY_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        why = dlerror();
        return nullptr;
    }
    using Entry = const LV2_Descriptor* (*)(uint32_t);
    const auto entry = reinterpret_cast<Entry>(dlsym(module, "lv2_descriptor"));
    if (entry == nullptr) {
        why = "no lv2_descriptor in " TAMBERLY_MODULE_PATH;
        return nullptr;
    }
    return entry(0);
}

class RunStack : public ::testing::TestWithParam<std::tuple<std::uint32_t, Controls>> {};

TEST_P(RunStack, StaysWithinTheBudget)
{
    std::string why;
    const LV2_Descriptor* plugin = moduleDescriptor(why);
    ASSERT_NE(plugin, nullptr) << why;
    Case c{plugin, std::get<0>(GetParam()), std::get<1>(GetParam())};
    ASSERT_TRUE(runOnOwnStack(measureRun, &c));
    std::printf("%s, %s in %s lanes: run of %u frames, %s: %zu bytes of stack\n", kArchitecture,
                nameOf(ChorusEngine::activeSchedule()), nameOf(ChorusEngine::activeLaneCode()), c.frames,
                nameOf(c.controls), c.used);
    // The case is what it says: a measured call that found its controls settled glided nowhere,
    // and a gliding one moved the depth without landing.
    if (c.controls == Controls::Gliding) {
        EXPECT_TRUE(c.glidedThroughTheCall);
    } else {
        EXPECT_TRUE(c.settledBeforeTheCall);
    }
    EXPECT_GT(c.used, 0u) << "the call wrote nothing on the stack: the measurement saw nothing";
    EXPECT_LE(c.used, kRunStackBudget);
}

INSTANTIATE_TEST_SUITE_P(Blocks, RunStack,
                         ::testing::Combine(::testing::ValuesIn(kBlockFrames), ::testing::ValuesIn(kControls)),
                         [](const auto& info) {
                             return "frames" + std::to_string(std::get<0>(info.param)) + "_" +
                                    nameOf(std::get<1>(info.param));
                         });

} // namespace
} // namespace tamberly::test
