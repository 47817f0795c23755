// The audio-thread entry points (connect_port, activate, run, deactivate) must never allocate,
// release, lock, wait or sleep. This program replaces all of those functions (CallWatch.cpp)
// and drives the plug-in through its descriptor with a watch window around everything after
// instantiate: open-gate blocks, gliding controls, the gate closing and staying closed, the
// gate re-opening inside a block, reconnection, re-activation, and three wirings.
#include "CallWatch.h"
#include "PluginHost.h"
#include "PluginInstance.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tamberly::test {
namespace {

// ---- The watch itself sees what it must see --------------------------------------------------

struct Probe {
    const char* expected;
    void (*call)();
};

// Through volatile pointers, so that the compiler cannot drop an allocation it sees unused.
void* (*volatile gMalloc)(std::size_t) = std::malloc;
void (*volatile gFree)(void*) = std::free;
void* (*volatile gCalloc)(std::size_t, std::size_t) = std::calloc;
void* (*volatile gRealloc)(void*, std::size_t) = std::realloc;
void* (*volatile gNew)(std::size_t) = static_cast<void* (*)(std::size_t)>(&::operator new);
void* (*volatile gNewArray)(std::size_t) = static_cast<void* (*)(std::size_t)>(&::operator new[]);
void* (*volatile gNewAligned)(std::size_t, std::align_val_t) =
    static_cast<void* (*)(std::size_t, std::align_val_t)>(&::operator new);
void* (*volatile gNewNothrow)(std::size_t, const std::nothrow_t&) noexcept =
    static_cast<void* (*)(std::size_t, const std::nothrow_t&) noexcept>(&::operator new);
void (*volatile gDelete)(void*) noexcept = static_cast<void (*)(void*) noexcept>(&::operator delete);
void (*volatile gDeleteSized)(void*, std::size_t) noexcept =
    static_cast<void (*)(void*, std::size_t) noexcept>(&::operator delete);
void (*volatile gDeleteArray)(void*) noexcept = static_cast<void (*)(void*) noexcept>(&::operator delete[]);
void (*volatile gDeleteAligned)(void*, std::align_val_t) noexcept =
    static_cast<void (*)(void*, std::align_val_t) noexcept>(&::operator delete);

// Probes release what they obtain outside the window, so each counts one call.
void* gProbeMemory = nullptr;
std::mutex gMutex;
std::shared_mutex gSharedMutex;
sem_t gSemaphore;
pthread_spinlock_t gSpin;

const Probe kProbes[] = {
    {"malloc", [] { gProbeMemory = gMalloc(24); }},
    {"calloc", [] { gProbeMemory = gCalloc(3, 8); }},
    {"realloc", [] { gProbeMemory = gRealloc(nullptr, 24); }},
    {"aligned_alloc", [] { gProbeMemory = aligned_alloc(64, 64); }},
    {"posix_memalign", [] { (void)posix_memalign(&gProbeMemory, 64, 64); }},
    {"operator new", [] { gProbeMemory = gNew(24); }},
    {"operator new[]", [] { gProbeMemory = gNewArray(24); }},
    {"operator new(align)", [] { gProbeMemory = gNewAligned(64, std::align_val_t{64}); }},
    {"operator new(nothrow)", [] { gProbeMemory = gNewNothrow(24, std::nothrow); }},
    {"free", [] { gFree(gProbeMemory); }},
    {"operator delete", [] { gDelete(gProbeMemory); }},
    {"operator delete(sized)", [] { gDeleteSized(gProbeMemory, 24); }},
    {"operator delete[]", [] { gDeleteArray(gProbeMemory); }},
    {"operator delete(align)", [] { gDeleteAligned(gProbeMemory, std::align_val_t{64}); }},
    {"pthread_mutex_lock", [] { gMutex.lock(); }},
    {"pthread_mutex_trylock", [] { (void)gMutex.try_lock(); }},
    {"pthread_rwlock_rdlock", [] { gSharedMutex.lock_shared(); }},
    {"pthread_rwlock_wrlock", [] { gSharedMutex.lock(); }},
    {"pthread_spin_lock", [] { pthread_spin_lock(&gSpin); }},
    {"sem_post", [] { sem_post(&gSemaphore); }},
    {"sem_wait", [] { sem_wait(&gSemaphore); }},
    {"sem_trywait", [] { (void)sem_trywait(&gSemaphore); }},
};

// What each probe left behind, released outside the window.
void tidyAfter(const std::string& name)
{
    if (name.rfind("operator new[]", 0) == 0) {
        ::operator delete[](gProbeMemory);
    } else if (name == "operator new(align)") {
        ::operator delete(gProbeMemory, std::align_val_t{64});
    } else if (name.rfind("operator new", 0) == 0) {
        ::operator delete(gProbeMemory);
    } else if (name.find("alloc") != std::string::npos || name == "posix_memalign") {
        std::free(gProbeMemory);
    } else if (name == "pthread_mutex_lock" || name == "pthread_mutex_trylock") {
        gMutex.unlock();
    } else if (name == "pthread_rwlock_rdlock") {
        gSharedMutex.unlock_shared();
    } else if (name == "pthread_rwlock_wrlock") {
        gSharedMutex.unlock();
    } else if (name == "pthread_spin_lock") {
        pthread_spin_unlock(&gSpin);
    }
}

// Memory that a release probe frees, obtained outside the window.
void prepareFor(const std::string& name)
{
    if (name == "free") {
        gProbeMemory = std::malloc(24);
    } else if (name == "operator delete" || name == "operator delete(sized)") {
        gProbeMemory = ::operator new(24);
    } else if (name == "operator delete[]") {
        gProbeMemory = ::operator new[](24);
    } else if (name == "operator delete(align)") {
        gProbeMemory = ::operator new(64, std::align_val_t{64});
    } else if (name == "sem_wait") {
        sem_post(&gSemaphore);
    }
}

TEST(CallWatch, SeesEveryKindOfForbiddenCall)
{
    ASSERT_EQ(sem_init(&gSemaphore, 0, 0), 0);
    ASSERT_EQ(pthread_spin_init(&gSpin, PTHREAD_PROCESS_PRIVATE), 0);
    for (const Probe& probe : kProbes) {
        SCOPED_TRACE(probe.expected);
        prepareFor(probe.expected);
        CallWatch::start();
        probe.call();
        const WatchedCalls seen = CallWatch::stop();
        tidyAfter(probe.expected);
        EXPECT_GE(seen.count, 1u);
        ASSERT_NE(seen.first, nullptr);
        EXPECT_STREQ(seen.first, probe.expected);
    }
    sem_destroy(&gSemaphore);
    pthread_spin_destroy(&gSpin);
}

TEST(CallWatch, SeesThePluginAllocateInInstantiateAndReleaseInCleanup)
{
    // The instance and the two delay lines come from the statically linked plug-in code: if
    // these were not seen, the windows below would prove nothing.
    const LV2_Descriptor* descriptor = lv2_descriptor(0);
    CallWatch::start();
    LV2_Handle handle = descriptor->instantiate(descriptor, 48000.0, "", nullptr);
    const WatchedCalls obtained = CallWatch::stop();
    ASSERT_NE(handle, nullptr);
    CallWatch::start();
    descriptor->cleanup(handle);
    const WatchedCalls released = CallWatch::stop();
    EXPECT_GE(obtained.count, 3u);
    EXPECT_GE(released.count, 3u);
}

// ---- The audio-thread entry points make none of them -----------------------------------------

enum class Wiring {
    Separate, // four buffers
    InPlace,  // each output is its own input
    Shared,   // both inputs one buffer, both outputs another, as lilv's benchmark connects them
};

struct Scenario {
    double rate;
    Wiring wiring;
};

void PrintTo(const Scenario& s, std::ostream* out)
{
    *out << s.rate << " Hz, wiring " << static_cast<int>(s.wiring);
}

std::string nameOf(const ::testing::TestParamInfo<Scenario>& info)
{
    const char* wiring = info.param.wiring == Wiring::Separate ? "separate"
                         : info.param.wiring == Wiring::InPlace ? "in_place"
                                                                : "shared";
    return std::to_string(static_cast<int>(info.param.rate)) + "_" + wiring;
}

enum class Content { Noise, Silence, Impulse };

struct Block {
    std::uint32_t frames;
    Content content;
    float speed, depth, input;
};

constexpr std::uint32_t kMaxFrames = 8192;

// One block's worth of input, written into the host's buffers.
void fill(const Block& block, XorShift32& random, float* left, float* right)
{
    for (std::uint32_t i = 0; i < block.frames; ++i) {
        switch (block.content) {
        case Content::Noise:
            left[i] = 0.5f * random.bipolar();
            right[i] = 0.5f * random.bipolar();
            break;
        case Content::Silence: left[i] = right[i] = 0.0f; break;
        case Content::Impulse: left[i] = right[i] = (i == block.frames / 2) ? 0.7f : 0.0f; break;
        }
    }
}

// The script of every phase, fixed before the window opens.
std::vector<Block> scriptFor(double rate)
{
    std::vector<Block> blocks;
    // Open gate, controls steady, every size from 1 frame to the largest block.
    for (std::uint32_t frames : {1u, 17u, 64u, 256u, 1024u, 4096u, 8192u, 333u}) {
        blocks.push_back({frames, Content::Noise, 5.0f, 5.0f, 0.0f});
    }
    // Gliding: every control moves on every block, out-of-range and NaN values included.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float speeds[] = {0.0f, 10.0f, 2.5f, -3.0f, 14.0f, nan, 7.0f, 1.0f};
    const float depths[] = {10.0f, 0.0f, 7.5f, nan, 3.0f, 12.0f, -1.0f, 6.0f};
    const float inputs[] = {1.0f, 0.0f, 0.75f, 0.25f, nan, 1.0f, 0.5f, 0.0f};
    for (int b = 0; b < 16; ++b) {
        blocks.push_back({256, Content::Noise, speeds[b % 8], depths[(b + 3) % 8], inputs[b % 8]});
    }
    // Silence, long enough for the taps to drain and the gate to close, then closed-gate
    // blocks, with controls still changing.
    const std::uint32_t silentBlocks = static_cast<std::uint32_t>(std::ceil(rate * 0.3 / 512.0));
    for (std::uint32_t b = 0; b < silentBlocks; ++b) {
        blocks.push_back({512, Content::Silence, 5.0f, 5.0f, 0.0f});
    }
    for (int b = 0; b < 6; ++b) {
        blocks.push_back({b == 3 ? 0u : 700u, Content::Silence, speeds[b], depths[b], 0.0f});
    }
    // Re-opening inside a block, then loud again.
    blocks.push_back({1000, Content::Impulse, 5.0f, 5.0f, 0.0f});
    for (int b = 0; b < 4; ++b) {
        blocks.push_back({480, Content::Noise, 5.0f, 5.0f, 1.0f});
    }
    return blocks;
}

class RealTimeSafety : public ::testing::TestWithParam<Scenario> {};

TEST_P(RealTimeSafety, AudioThreadCallsNeitherAllocateNorLock)
{
    const Scenario scenario = GetParam();
    const std::vector<Block> script = scriptFor(scenario.rate);

    // Everything the window uses exists before it opens.
    std::vector<float> a(kMaxFrames), b(kMaxFrames), c(kMaxFrames), d(kMaxFrames);
    std::vector<float> spareLeft(kMaxFrames), spareRight(kMaxFrames);
    float* inL = a.data();
    float* inR = scenario.wiring == Wiring::Shared ? a.data() : b.data();
    float* outL = scenario.wiring == Wiring::InPlace ? a.data() : c.data();
    float* outR = scenario.wiring == Wiring::InPlace ? b.data() : (scenario.wiring == Wiring::Shared ? c.data() : d.data());
    std::vector<char> gateClosedAfter(script.size()), outputFinite(script.size(), 1);
    XorShift32 random = XorShift32::seeded(static_cast<std::uint64_t>(scenario.rate));

    PluginHost host(scenario.rate);
    ASSERT_NE(host.handle, nullptr);
    const auto* instance = static_cast<const PluginInstance*>(host.handle);
    const LV2_Descriptor* plugin = host.descriptor;
    LV2_Handle handle = host.handle;

    CallWatch::start();
    host.connectControls();
    plugin->connect_port(handle, 7, &spareLeft[0]); // beyond the last port: ignored
    host.connectAudio(inL, inR, outL, outR);
    plugin->activate(handle);
    for (std::size_t k = 0; k < script.size(); ++k) {
        const Block& block = script[k];
        host.speed = block.speed;
        host.depth = block.depth;
        host.input = block.input;
        fill(block, random, inL, inR == inL ? spareRight.data() : inR);
        plugin->run(handle, block.frames);
        gateClosedAfter[k] = instance->gate.isSilent;
        for (std::uint32_t i = 0; i < block.frames; ++i) {
            if (!std::isfinite(outL[i]) || !std::isfinite(outR[i])) {
                outputFinite[k] = 0;
            }
        }
    }
    // An unconnected audio port, other buffers connected between blocks, and the host's full
    // cycle of deactivate and activate again.
    plugin->connect_port(handle, PortOutRight, nullptr);
    plugin->run(handle, 256);
    host.connectAudio(spareLeft.data(), spareRight.data(), c.data(), d.data());
    plugin->run(handle, 256);
    plugin->deactivate(handle);
    plugin->activate(handle);
    plugin->run(handle, 128);
    plugin->deactivate(handle);
    const WatchedCalls seen = CallWatch::stop();

    EXPECT_EQ(seen.count, 0u) << "first forbidden call: " << (seen.first != nullptr ? seen.first : "");

    // The script reached every state it is meant to cover.
    std::size_t closedBlocks = 0, reopenedAt = 0;
    for (std::size_t k = 0; k < script.size(); ++k) {
        closedBlocks += gateClosedAfter[k] ? 1 : 0;
        if (k > 0 && gateClosedAfter[k - 1] && !gateClosedAfter[k] && script[k].content == Content::Impulse) {
            reopenedAt = k;
        }
        EXPECT_TRUE(outputFinite[k]) << "block " << k;
    }
    EXPECT_GE(closedBlocks, 6u);
    EXPECT_NE(reopenedAt, 0u) << "the impulse block did not re-open the gate";
}

INSTANTIATE_TEST_SUITE_P(Wirings, RealTimeSafety,
                         ::testing::Values(Scenario{44100, Wiring::Separate}, Scenario{44100, Wiring::InPlace},
                                           Scenario{44100, Wiring::Shared}, Scenario{48000, Wiring::Separate},
                                           Scenario{48000, Wiring::InPlace}, Scenario{48000, Wiring::Shared},
                                           Scenario{96000, Wiring::Separate}, Scenario{96000, Wiring::InPlace},
                                           Scenario{192000, Wiring::Shared}, Scenario{22050, Wiring::InPlace}),
                         nameOf);

} // namespace
} // namespace tamberly::test
