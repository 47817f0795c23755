// Times `run` through the plug-in's descriptor, the way a host drives it, at 48 kHz in blocks of
// 1, 16, 64, 256 and 1024 frames (one frame per call is what lilv's lv2apply and hosts that split
// blocks at automation events ask for), and optionally any installed LV2 plug-in given by URI
// (loaded through lilv and fed the same input, its depth control moved like ours while gliding)
// and another build of this plug-in (--baseline: its module loaded with dlopen, since it has our
// URI), so that each ratio is measured side by side while the machine's speed drifts. Repetitions
// are interleaved at random and reported as medians. Beside the cases, the two high-pass
// recurrences alone at 256 frames: the carried chain every schedule must step frame by frame,
// the floor that run's time is measured against. With a baseline and the peers, a summary
// marks each ratio against the targets. The processor level and the schedule the engine chose
// come first in every mode.
// --schedules times the engine alone instead, through processWith under each schedule this
// processor can run, side by side in the same cases (random interleaving is then on by default).
//
//   tamberly_bench [--peer=URI]... [--baseline=MODULE.so] [google benchmark flags]
//   tamberly_bench --schedules [google benchmark flags]
//   tamberly_bench --count-instructions      (under callgrind: see count-instructions.sh)
//   tamberly_bench --print-level             (the processor level and the engine's schedule)
#include "BenchCases.h"
#include "ControlPorts.h"
#include "Descriptor.h"
#include "FlushToZeroScope.h"
#include "PluginInstance.h"
#include "OnePoleHighPass.h"
#include "Ports.h"

#include <benchmark/benchmark.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>
#if TAMBERLY_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#endif

#include <dlfcn.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

extern "C" const LV2_Descriptor* lv2_descriptor(uint32_t index);

// Every heap byte the plug-in asks for while `instantiate` runs is its memory: the instance and
// the two delay lines.
namespace {
bool gCountAllocations = false;
std::size_t gAllocatedBytes = 0;

void* allocate(std::size_t size)
{
    if (gCountAllocations) {
        gAllocatedBytes += size;
    }
    return std::malloc(size == 0 ? 1 : size);
}

// Out of line, so that GCC does not see a delete inlined into free a pointer from new and warn.
[[gnu::noinline]] void release(void* p)
{
    std::free(p);
}
} // namespace

void* operator new(std::size_t size)
{
    if (void* p = allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}

namespace {

using tamberly::bench::Buffers;
using tamberly::bench::Case;
using tamberly::bench::connectAtDefaults;
using tamberly::bench::fillInput;
using tamberly::bench::kCases;
using tamberly::bench::kMaxBlock;
using tamberly::bench::kRate;
using tamberly::bench::kWarmUpFrames;
using tamberly::bench::Signal;

constexpr std::uint32_t kBlockSizes[] = {1, 16, 64, 256, 1024};
// The sizes instructions are counted at: besides the timed ones, a call one frame short of a
// group of 4, 8 and 16 and one frame more than a group, where a call that grows by a frame must
// not get cheaper.
constexpr std::uint32_t kCountedSizes[] = {1, 3, 4, 7, 8, 15, 16, 64, 256, 1024};

// ---- Where the figures hold ------------------------------------------------------------------

// The instruction-set level this process sees, as the engine's load-time dispatch reads it (under
// valgrind that is the processor valgrind presents, not the host's).
std::string processorLevel()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool fma = __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma");
    if (fma && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
        return "x86-64 AVX-512";
    }
    if (fma && __builtin_cpu_supports("avx2")) {
        return "x86-64 AVX2+FMA";
    }
    if (fma) {
        return "x86-64 AVX+FMA";
    }
    return "x86-64 baseline";
#elif defined(__aarch64__)
    return "AArch64";
#else
    return "unknown";
#endif
}

void printLevel()
{
    std::printf("processor level: %s\n", processorLevel().c_str());
    std::printf("engine schedule: %s in %s lanes (per-sample fused multiply-add: %s)\n",
                tamberly::nameOf(tamberly::ChorusEngine::activeSchedule()),
                tamberly::nameOf(tamberly::ChorusEngine::activeLaneCode()),
                tamberly::nameOf(tamberly::ChorusEngine::perSampleFusedMultiplyAdd()));
    std::fflush(stdout);
}

// ---- What is timed: anything with an LV2-style run(handle, frames) ------------------------------

struct Subject {
    std::string name;
    void (*run)(LV2_Handle, uint32_t) = nullptr;
    LV2_Handle handle = nullptr;
    // Our own control ports, moved between blocks by the glide case; null for peers.
    float* depth = nullptr;
    float* input = nullptr;
    // A peer's depth control, which the glide case moves between these two values; null for
    // ours and for a peer without one.
    float* peerDepth = nullptr;
    float peerDepthValues[2] = {0.0f, 0.0f};
    // Output atom sequences whose capacity the host must restore before each run.
    std::vector<LV2_Atom*> atomOutputs;
    std::uint32_t atomCapacity = 0;

    void runBlock(std::uint32_t frames)
    {
        for (LV2_Atom* atom : atomOutputs) {
            atom->size = atomCapacity;
        }
        run(handle, frames);
    }
};

// The plug-in under test, through its descriptor: ours as linked in, or another build of it
// (the baseline) through its module's lv2_descriptor.
class Tamberly {
public:
    static std::size_t instanceBytes()
    {
        gAllocatedBytes = 0;
        gCountAllocations = true;
        Tamberly probe(lv2_descriptor(0), "tamberly");
        gCountAllocations = false;
        return gAllocatedBytes;
    }

    Tamberly(const LV2_Descriptor* descriptor, std::string name)
        : descriptor_(descriptor), handle_(descriptor_->instantiate(descriptor_, kRate, "", nullptr)),
          name_(std::move(name))
    {
        if (handle_ == nullptr) {
            std::fprintf(stderr, "%s: instantiate failed\n", name_.c_str());
            std::exit(1);
        }
    }
    ~Tamberly() { descriptor_->cleanup(handle_); }
    Tamberly(const Tamberly&) = delete;
    Tamberly& operator=(const Tamberly&) = delete;

    Subject connect(Buffers& b)
    {
        connectAtDefaults(descriptor_, handle_, b, controls_);
        Subject s;
        s.name = name_;
        s.run = descriptor_->run;
        s.handle = handle_;
        s.depth = &controls_[tamberly::PortDepth - tamberly::PortSpeed];
        s.input = &controls_[tamberly::PortInput - tamberly::PortSpeed];
        return s;
    }

private:
    const LV2_Descriptor* descriptor_;
    LV2_Handle handle_;
    std::string name_;
    float controls_[tamberly::kControlPortCount]; // every control at its default; glide moves two
};

// Other builds of this plug-in, e.g. an older revision's as built natively ("baseline") and as
// built for AVX2 at most ("baseline-AVX2", --baseline-avx2): same URI and ports, so each is loaded
// from its module directly (lilv would see two plug-ins of one URI). Loaded once, never unloaded.
std::map<std::string, std::string> gBaselineModules; // subject name -> module

const LV2_Descriptor* baselineDescriptor(const std::string& name)
{
    static std::map<std::string, const LV2_Descriptor*> loaded;
    auto it = loaded.find(name);
    if (it != loaded.end()) {
        return it->second;
    }
    const std::string& path = gBaselineModules.at(name);
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), dlerror());
        std::exit(1);
    }
    using Entry = const LV2_Descriptor* (*)(uint32_t);
    auto entry = reinterpret_cast<Entry>(dlsym(module, "lv2_descriptor"));
    const LV2_Descriptor* d = entry != nullptr ? entry(0) : nullptr;
    if (d == nullptr || std::strcmp(d->URI, lv2_descriptor(0)->URI) != 0) {
        std::fprintf(stderr, "%s: %s has no descriptor for %s\n", name.c_str(), path.c_str(), lv2_descriptor(0)->URI);
        std::exit(1);
    }
    loaded.emplace(name, d);
    return d;
}

// The two high-pass recurrences alone: each side's filter needs its own previous output, a
// multiply and a fused multiply-add per frame, so this chain is stepped frame by frame under any
// schedule. The two filters go side by side over the case's noise, as they go over the taps in
// the engine; their time per frame is the floor under run's.
struct Recurrences {
    tamberly::OnePoleHighPass filters[2];
    const float* in[2];
    float* out[2];

    template <class Self>
    [[gnu::always_inline]] static void stepAll(Self* self, uint32_t frames)
    {
        tamberly::OnePoleHighPass left = self->filters[0];
        tamberly::OnePoleHighPass right = self->filters[1];
        for (uint32_t i = 0; i < frames; ++i) {
            self->out[0][i] = left.step(self->in[0][i]);
            self->out[1][i] = right.step(self->in[1][i]);
        }
        self->filters[0] = left;
        self->filters[1] = right;
    }
#if defined(__x86_64__)
    // Compiled for FMA, as the engine's grouped code is, so the fused step is one instruction.
    [[gnu::flatten]] __attribute__((target("avx,fma"))) static void runWithFma(LV2_Handle handle, uint32_t frames)
    {
        stepAll(static_cast<Recurrences*>(handle), frames);
    }
#endif
    static void runPlain(LV2_Handle handle, uint32_t frames) { stepAll(static_cast<Recurrences*>(handle), frames); }

    Subject connect(Buffers& b)
    {
        for (tamberly::OnePoleHighPass& f : filters) {
            f.setSampleRate(static_cast<float>(kRate));
            f.reset();
        }
        in[0] = b.in[0];
        in[1] = b.in[1];
        out[0] = b.out[0];
        out[1] = b.out[1];
        Subject s;
        s.name = "recurrences";
#if defined(__x86_64__)
        s.run = tamberly::ChorusEngine::perSampleFusedMultiplyAdd() == tamberly::FusedMultiplyAdd::Instruction
                    ? &Recurrences::runWithFma
                    : &Recurrences::runPlain;
#else
        s.run = &Recurrences::runPlain;
#endif
        s.handle = this;
        return s;
    }
};

// The floor for a closed gate: copying both channels and nothing else.
struct PlainCopy {
    const float* in[2];
    float* out[2];
    static void run(LV2_Handle handle, uint32_t frames)
    {
        auto* self = static_cast<PlainCopy*>(handle);
        std::memcpy(self->out[0], self->in[0], frames * sizeof(float));
        std::memcpy(self->out[1], self->in[1], frames * sizeof(float));
    }
    Subject connect(Buffers& b)
    {
        in[0] = b.in[0];
        in[1] = b.in[1];
        out[0] = b.out[0];
        out[1] = b.out[1];
        Subject s;
        s.name = "copy";
        s.run = &PlainCopy::run;
        s.handle = this;
        return s;
    }
};

// Any other installed LV2 plug-in, hosted through lilv at its default control values.
class LilvWorldHolder {
public:
    static LilvWorldHolder& get()
    {
        static LilvWorldHolder holder;
        return holder;
    }
    LilvWorld* world = lilv_world_new();

    LV2_URID map(const char* uri)
    {
        auto it = ids_.find(uri);
        if (it != ids_.end()) {
            return it->second;
        }
        const LV2_URID id = static_cast<LV2_URID>(ids_.size() + 1);
        ids_.emplace(uri, id);
        uris_.emplace(id, uri);
        return id;
    }
    const char* unmap(LV2_URID id)
    {
        auto it = uris_.find(id);
        return it == uris_.end() ? nullptr : it->second.c_str();
    }

    LV2_URID_Map mapFeature{this, [](LV2_URID_Map_Handle h, const char* uri) {
                                return static_cast<LilvWorldHolder*>(h)->map(uri);
                            }};
    LV2_URID_Unmap unmapFeature{this, [](LV2_URID_Unmap_Handle h, LV2_URID id) {
                                    return static_cast<LilvWorldHolder*>(h)->unmap(id);
                                }};
    LV2_Feature mapF{LV2_URID__map, &mapFeature};
    LV2_Feature unmapF{LV2_URID__unmap, &unmapFeature};
    const LV2_Feature* features[3] = {&mapF, &unmapF, nullptr};

private:
    LilvWorldHolder() { lilv_world_load_all(world); }
    std::map<std::string, LV2_URID> ids_;
    std::map<LV2_URID, std::string> uris_;
};

const LilvPlugin* findPlugin(const std::string& uri)
{
    LilvWorld* world = LilvWorldHolder::get().world;
    LilvNode* node = lilv_new_uri(world, uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node);
    lilv_node_free(node);
    return plugin;
}

std::string pluginName(const std::string& uri)
{
    const LilvPlugin* plugin = findPlugin(uri);
    LilvNode* name = lilv_plugin_get_name(plugin);
    std::string s = lilv_node_as_string(name);
    lilv_node_free(name);
    for (char& c : s) {
        if (c == ' ' || c == '/') c = '_';
    }
    return s;
}

class Peer {
public:
    explicit Peer(const std::string& uri) : plugin_(findPlugin(uri))
    {
        instance_ = lilv_plugin_instantiate(plugin_, kRate, LilvWorldHolder::get().features);
        if (instance_ == nullptr) {
            std::fprintf(stderr, "%s: instantiate failed\n", uri.c_str());
            std::exit(1);
        }
        name_ = pluginName(uri);
    }
    ~Peer()
    {
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    Subject connect(Buffers& b)
    {
        LilvWorld* world = LilvWorldHolder::get().world;
        LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
        LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
        LilvNode* atom = lilv_new_uri(world, LV2_ATOM__AtomPort);
        LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
        Subject s;
        const std::uint32_t count = lilv_plugin_get_num_ports(plugin_);
        controls_.assign(count, 0.0f);
        scratch_.assign(std::size_t{count} * kMaxBlock, 0.0f);
        atoms_.assign(std::size_t{count} * kAtomBytes / sizeof(std::uint64_t), 0);
        s.atomCapacity = kAtomBytes - sizeof(LV2_Atom);
        int audioIn = 0, audioOut = 0;
        int bestRank = 0;
        std::string depthSymbol;
        for (std::uint32_t p = 0; p < count; ++p) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, p);
            const bool isInput = lilv_port_is_a(plugin_, port, input);
            void* data = &scratch_[std::size_t{p} * kMaxBlock];
            if (lilv_port_is_a(plugin_, port, audio)) {
                if (isInput && audioIn < 2) data = b.in[audioIn++];
                else if (!isInput && audioOut < 2) data = b.out[audioOut++];
            } else if (lilv_port_is_a(plugin_, port, control)) {
                LilvNode* def = nullptr;
                LilvNode* min = nullptr;
                LilvNode* max = nullptr;
                lilv_port_get_range(plugin_, port, &def, &min, &max);
                controls_[p] = def != nullptr ? lilv_node_as_float(def) : 0.0f;
                data = &controls_[p];
                const int rank = isInput ? depthRank(lilv_node_as_string(lilv_port_get_symbol(plugin_, port))) : 0;
                if (rank > bestRank && min != nullptr && max != nullptr) {
                    depthSymbol = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
                    // 40 % and 60 % of the range, as ours moves between 4 and 6 of 0 to 10.
                    const float lo = lilv_node_as_float(min);
                    const float hi = lilv_node_as_float(max);
                    bestRank = rank;
                    s.peerDepth = &controls_[p];
                    s.peerDepthValues[0] = lo + 0.4f * (hi - lo);
                    s.peerDepthValues[1] = lo + 0.6f * (hi - lo);
                }
                lilv_node_free(def);
                lilv_node_free(min);
                lilv_node_free(max);
            } else if (lilv_port_is_a(plugin_, port, atom)) {
                auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(&atoms_[p * kAtomBytes / sizeof(std::uint64_t)]);
                sequence->atom.type = LilvWorldHolder::get().map(LV2_ATOM__Sequence);
                sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
                if (!isInput) {
                    s.atomOutputs.push_back(&sequence->atom);
                }
                data = sequence;
            }
            lilv_instance_connect_port(instance_, p, data);
        }
        lilv_node_free(audio);
        lilv_node_free(control);
        lilv_node_free(atom);
        lilv_node_free(input);
        lilv_instance_activate(instance_);
        // Once per peer: which control the glide case moves.
        static std::map<std::string, bool> told;
        if (!told[name_]) {
            told[name_] = true;
            if (s.peerDepth != nullptr) {
                std::fprintf(stderr, "glide: %s's control %s moves between %g and %g\n", name_.c_str(),
                             depthSymbol.c_str(), s.peerDepthValues[0], s.peerDepthValues[1]);
            } else {
                std::fprintf(stderr, "glide: %s has no depth control; nothing moves\n", name_.c_str());
            }
        }
        s.name = name_;
        s.run = lilv_instance_get_descriptor(instance_)->run;
        s.handle = lilv_instance_get_handle(instance_);
        return s;
    }

private:
    // Which control the glide case moves: one named depth, else one whose name has depth in it,
    // else a detune (the modulation depth of a chorus that names it so); 0 for none of these.
    static int depthRank(const std::string& symbol)
    {
        std::string lower = symbol;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "depth") return 3;
        if (lower.find("depth") != std::string::npos) return 2;
        if (lower.find("detune") != std::string::npos) return 1;
        return 0;
    }

    static constexpr std::size_t kAtomBytes = 4096;
    const LilvPlugin* plugin_;
    LilvInstance* instance_ = nullptr;
    std::string name_;
    std::vector<float> controls_;
    std::vector<float> scratch_;
    std::vector<std::uint64_t> atoms_;
};

// The engine without the gate under one schedule, set up as instantiate and activate set it up
// and driven as run drives it: flush-to-zero for the call, a control applied when it changes.
// A schedule in one compiled form of the signal path.
struct EnginePath {
    tamberly::ChorusSchedule schedule;
    tamberly::LaneCode code;
};

struct EngineUnderSchedule {
    tamberly::ChorusEngine engine;
    EnginePath path;
    tamberly::ChorusSchedule ran; // what processWith last ran: PerSample for a call of one frame
    const float* in[2];
    float* out[2];
    float controls[tamberly::kControlPortCount]; // every control at its default; glide moves two
    float applied[tamberly::kControlPortCount];

    explicit EngineUnderSchedule(EnginePath p) : path(p), ran(p.schedule)
    {
        if (!engine.setSampleRate(static_cast<float>(kRate))) {
            std::fprintf(stderr, "engine: setSampleRate failed\n");
            std::exit(1);
        }
    }

    static void run(LV2_Handle handle, uint32_t frames)
    {
        auto* self = static_cast<EngineUnderSchedule*>(handle);
        tamberly::FlushToZeroScope flushToZero;
        for (std::uint32_t r = 0; r < tamberly::kControlPortCount; ++r) {
            if (self->controls[r] != self->applied[r]) {
                self->applied[r] = self->controls[r];
                (self->engine.*tamberly::kControlPorts[r].setter)(self->applied[r]);
            }
        }
        self->ran = self->engine.processWith(self->path.schedule, self->path.code, self->in[0], self->in[1],
                                             self->out[0], self->out[1], frames);
    }
    Subject connect(Buffers& b)
    {
        in[0] = b.in[0];
        in[1] = b.in[1];
        out[0] = b.out[0];
        out[1] = b.out[1];
        for (std::uint32_t r = 0; r < tamberly::kControlPortCount; ++r) {
            controls[r] = applied[r] = tamberly::kControlPorts[r].defaultValue;
            (engine.*tamberly::kControlPorts[r].setter)(applied[r]);
        }
        engine.reset();
        Subject s;
        s.name = tamberly::nameOf(path.schedule);
        s.run = &EngineUnderSchedule::run;
        s.handle = this;
        s.depth = &controls[tamberly::PortDepth - tamberly::PortSpeed];
        s.input = &controls[tamberly::PortInput - tamberly::PortSpeed];
        return s;
    }
};

// The active path at each processor level this machine runs: the schedule process takes here,
// through processWith in each vector lane code canRun allows, widest first ("engine-AVX-512",
// "engine-AVX2"; on AArch64 "engine-NEON"). On an AVX-512 machine that times the AVX2 form of the
// same path beside the AVX-512 one, which run itself never takes there. The engine alone, driven
// as run drives it, without the gate.
const std::vector<std::pair<std::string, EnginePath>>& levelPaths()
{
    static const std::vector<std::pair<std::string, EnginePath>> paths = [] {
        std::vector<std::pair<std::string, EnginePath>> found;
        for (tamberly::LaneCode code : {tamberly::LaneCode::Avx512, tamberly::LaneCode::Avx2, tamberly::LaneCode::Neon}) {
            if (tamberly::ChorusEngine::canRun(code)) {
                found.emplace_back(std::string("engine-") + tamberly::nameOf(code),
                                   EnginePath{tamberly::ChorusEngine::activeSchedule(), code});
            }
        }
        return found;
    }();
    return paths;
}

std::vector<std::string> levelSubjects()
{
    std::vector<std::string> names;
    for (const auto& [name, path] : levelPaths()) names.push_back(name);
    return names;
}

const EnginePath* levelPath(const std::string& name)
{
    for (const auto& [level, path] : levelPaths()) {
        if (level == name) return &path;
    }
    return nullptr;
}

// ---- One subject in one case ------------------------------------------------------------------

// Before block b of a glide (BenchCases.h). A peer's depth control moves the same way, between
// 40 % and 60 % of its range.
void automate(Subject& s, std::uint64_t block)
{
    if (s.depth != nullptr) {
        *s.depth = tamberly::bench::glideDepth(block);
        *s.input = tamberly::bench::glideInput(block);
    }
    if (s.peerDepth != nullptr) {
        *s.peerDepth = s.peerDepthValues[block & 1];
    }
}

struct Session {
    std::unique_ptr<Buffers> buffers = std::make_unique<Buffers>();
    std::unique_ptr<Tamberly> ours;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<PlainCopy> copy;
    std::unique_ptr<Recurrences> recurrences;
    std::unique_ptr<EngineUnderSchedule> engine;
    Subject subject;
    std::uint64_t block = 0;

    std::uint32_t position = 0; // of the next block's first frame in buffers->signal

    Session(const std::string& who, const Case& c, std::uint32_t frames)
    {
        fill(c, frames);
        if (who == "tamberly") {
            ours = std::make_unique<Tamberly>(lv2_descriptor(0), who);
            subject = ours->connect(*buffers);
        } else if (gBaselineModules.count(who) != 0) {
            ours = std::make_unique<Tamberly>(baselineDescriptor(who), who);
            subject = ours->connect(*buffers);
        } else if (const EnginePath* level = levelPath(who)) {
            engine = std::make_unique<EngineUnderSchedule>(*level);
            subject = engine->connect(*buffers);
        } else if (who == "recurrences") {
            recurrences = std::make_unique<Recurrences>();
            subject = recurrences->connect(*buffers);
        } else if (who == "copy") {
            copy = std::make_unique<PlainCopy>();
            subject = copy->connect(*buffers);
        } else {
            peer = std::make_unique<Peer>(who);
            subject = peer->connect(*buffers);
        }
        warmUp(c, frames);
    }

    Session(EnginePath path, const Case& c, std::uint32_t frames)
    {
        fill(c, frames);
        engine = std::make_unique<EngineUnderSchedule>(path);
        subject = engine->connect(*buffers);
        warmUp(c, frames);
    }

    void fill(const Case& c, std::uint32_t frames)
    {
        fillInput(c.signal, buffers->signal[0], buffers->signal[1], kMaxBlock, frames);
        std::memcpy(buffers->in[0], buffers->signal[0], frames * sizeof(float));
        std::memcpy(buffers->in[1], buffers->signal[1], frames * sizeof(float));
    }

    void warmUp(const Case& c, std::uint32_t frames)
    {
        for (std::uint32_t done = 0; done < kWarmUpFrames; done += frames) {
            step(c, frames);
        }
    }

    void step(const Case& c, std::uint32_t frames)
    {
        if (c.glide) {
            automate(subject, block);
        }
        ++block;
        subject.runBlock(frames);
    }

    // The next frames of the signal into the input buffers, so that short blocks see the signal
    // go on rather than one block of it over and over (the timed runs, for which this copy would
    // be timed too, repeat one block).
    void feed(std::uint32_t frames)
    {
        position = (position + frames) % kMaxBlock;
        std::memcpy(buffers->in[0], buffers->signal[0] + position, frames * sizeof(float));
        std::memcpy(buffers->in[1], buffers->signal[1] + position, frames * sizeof(float));
    }
};

void timeSteps(benchmark::State& state, Session& session, const Case& c, std::uint32_t frames)
{
    for (auto _ : state) {
        session.step(c, frames);
        benchmark::ClobberMemory();
    }
    const double total = static_cast<double>(state.iterations()) * frames;
    state.counters["ns/frame"] = benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(total / kRate, benchmark::Counter::kIsRate);
}

void timeRun(benchmark::State& state, std::string who, Case c, std::uint32_t frames)
{
    Session session(who, c, frames);
    timeSteps(state, session, c, frames);
}

void timeSchedule(benchmark::State& state, EnginePath path, Case c, std::uint32_t frames)
{
    Session session(path, c, frames);
    timeSteps(state, session, c, frames);
    if (session.engine->ran != path.schedule) {
        state.SetLabel(std::string("ran ") + tamberly::nameOf(session.engine->ran));
    }
}

// Every schedule in every compiled form the engine may have; those canRun refuses here are left
// out. On an AVX-512 machine the AVX2 rows time the level most desktops run.
constexpr EnginePath kSchedules[] = {
    {tamberly::ChorusSchedule::PerSample, tamberly::LaneCode::Portable},
    {tamberly::ChorusSchedule::PerSample, tamberly::LaneCode::Avx2},
    {tamberly::ChorusSchedule::StagesOf4, tamberly::LaneCode::Avx2},
    {tamberly::ChorusSchedule::StagesOf8, tamberly::LaneCode::Avx2},
    {tamberly::ChorusSchedule::StagesOf16, tamberly::LaneCode::Avx2},
    {tamberly::ChorusSchedule::StagesOf8, tamberly::LaneCode::Avx512},
    {tamberly::ChorusSchedule::StagesOf16, tamberly::LaneCode::Avx512},
    {tamberly::ChorusSchedule::PerSample, tamberly::LaneCode::Neon},
    {tamberly::ChorusSchedule::StagesOf4, tamberly::LaneCode::Neon},
    {tamberly::ChorusSchedule::StagesOf8, tamberly::LaneCode::Neon},
    {tamberly::ChorusSchedule::StagesOf16, tamberly::LaneCode::Neon},
};

std::string pathLabel(EnginePath path)
{
    return std::string(tamberly::nameOf(path.schedule)) + " (" + tamberly::nameOf(path.code) + ")";
}

// A path's name in benchmark names, where a space would need quoting in a filter.
std::string scheduleId(EnginePath path)
{
    std::string s = pathLabel(path);
    std::string id;
    for (char ch : s) {
        if (ch == ' ') id += '_';
        else if (ch != '(' && ch != ')') id += ch;
    }
    return id;
}

std::string scheduleName(const Case& c, std::uint32_t n, EnginePath path)
{
    return std::string("schedule/") + c.name + "/" + std::to_string(n) + "/" + scheduleId(path);
}

// ---- Summary ----------------------------------------------------------------------------------

// The console table, and each benchmark's median ns/frame (its only run's, without repetitions)
// and label kept for a summary at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if ((median || single) && r.counters.count("ns/frame") != 0) {
                // Stored as seconds per frame.
                nsPerFrame_[r.run_name.function_name] = r.counters.at("ns/frame").value * 1e9;
                labels_[r.run_name.function_name] = r.report_label;
            }
        }
    }

protected:
    // 0 for a benchmark that did not run.
    double median(const std::string& name) const
    {
        auto it = nsPerFrame_.find(name);
        return it == nsPerFrame_.end() ? 0.0 : it->second;
    }
    std::string label(const std::string& name) const
    {
        auto it = labels_.find(name);
        return it == labels_.end() ? std::string() : it->second;
    }

private:
    std::map<std::string, double> nsPerFrame_;
    std::map<std::string, std::string> labels_;
};

// The peers the targets name, by URI.
constexpr const char* kThruZeroUri = "http://drobilla.net/plugins/mda/ThruZero";
constexpr const char* kMultivoiceUri = "http://plugin.org.uk/swh-plugins/multivoiceChorus";

// What the rewritten signal path is measured against, in time per frame.
constexpr double kSettled256OverBaseline = 0.6;  // ours / baseline, settled noise at 256 frames, at most
constexpr double kOneFrameOverBaseline = 0.7;    // ours / baseline, one frame per call, at most
constexpr double kThruZeroOverOurs = 1.1;        // mda ThruZero / ours, at least
constexpr double kMultivoiceOverOurs = 1.0;      // SWH Multivoice / ours, at least
constexpr double kRecurrencesOverRun = 0.55;     // the two recurrences alone / run at 256 frames, at least
constexpr std::uint32_t kRecurrenceFrames = 256;

class SummaryReporter : public MedianReporter {
public:
    // subjects: "tamberly" first, then each subject's name in the benchmark names; peers: the
    // peers' URIs and names.
    SummaryReporter(std::vector<std::string> subjects, std::vector<std::pair<std::string, std::string>> peers,
                    std::size_t bytes)
        : subjects_(std::move(subjects)), peers_(std::move(peers)), bytes_(bytes)
    {
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nSummary at 48 kHz (medians, %s): ns/frame, x real time, and each other subject's "
                    "time per frame over ours\n",
                    processorLevel().c_str());
        std::printf("%-10s %6s %10s %11s", "case", "block", "ns/frame", "x realtime");
        for (std::size_t i = 1; i < subjects_.size(); ++i) {
            std::printf("  %24s", (subjects_[i] + " / ours").c_str());
        }
        std::printf("\n");
        for (const Case& c : kCases) {
            for (std::uint32_t n : kBlockSizes) {
                const double ours = value(c.name, n, "tamberly");
                if (ours <= 0.0) continue;
                std::printf("%-10s %6u %10.2f %11.0f", c.name, n, ours, 1e9 / (ours * kRate));
                for (std::size_t i = 1; i < subjects_.size(); ++i) {
                    const double peer = value(c.name, n, subjects_[i]);
                    if (peer > 0.0) std::printf("  %23.2fx", peer / ours);
                    else std::printf("  %24s", "-");
                }
                std::printf("\n");
            }
        }
        std::printf("\nChecks at 48 kHz:\n");
        for (std::uint32_t n : kBlockSizes) {
            const double settled = value("settled", n, "tamberly");
            const double glide = value("glide", n, "tamberly");
            const double closed = value("closed", n, "tamberly");
            const double copy = value("closed", n, "copy");
            const double subnormal = value("subnormal", n, "tamberly");
            std::printf("  block %4u: glide/settled %.2f, subnormal/settled %.2f, closed gate/plain copy %.2f\n",
                        n, glide / settled, subnormal / settled, closed / copy);
        }
        std::printf("  instance memory at 48 kHz: %zu bytes (%.2f KiB)\n", bytes_, bytes_ / 1024.0);
        printLevels();
        printTargets();
    }

private:
    double value(const std::string& c, std::uint32_t n, const std::string& who) const
    {
        return median(c + "/" + std::to_string(n) + "/" + who);
    }

    std::string peerName(const char* uri) const
    {
        for (const auto& [u, name] : peers_) {
            if (u == uri) return name;
        }
        return std::string();
    }

    // "met" or "MISSED", or "-" when a figure is missing from this run.
    static const char* mark(double ratio, double limit, bool atMost)
    {
        if (!(ratio > 0.0) || !std::isfinite(ratio)) return "-";
        return (atMost ? ratio <= limit : ratio >= limit) ? "met" : "MISSED";
    }

    static void printRatioCell(double ratio, const char* verdict)
    {
        if (ratio > 0.0 && std::isfinite(ratio)) std::printf("  %12.2fx %-7s", ratio, verdict);
        else std::printf("  %20s", "-");
    }

    // The active path at each processor level this machine runs, side by side, and the baseline
    // at each level it was built for.
    void printLevels() const
    {
        const auto& levels = levelPaths();
        if (levels.empty()) return;
        std::printf("\nProcessor levels at 48 kHz (medians): the active schedule (%s) through processWith in each "
                    "lane code this processor runs, the engine alone without the gate; ns/frame\n",
                    tamberly::nameOf(tamberly::ChorusEngine::activeSchedule()));
        const bool baseline = gBaselineModules.count("baseline") != 0;
        const bool baselineAvx2 = gBaselineModules.count("baseline-AVX2") != 0;
        std::printf("  %-9s %6s", "case", "block");
        for (const auto& [name, path] : levels) std::printf(" %16s", name.c_str());
        if (levels.size() > 1) std::printf(" %16s", (levels.back().first + " / widest").c_str());
        if (baseline) std::printf(" %16s", "baseline / ours");
        if (baselineAvx2) std::printf(" %26s", "baseline-AVX2 / engine-AVX2");
        std::printf("\n");
        for (const Case& c : kCases) {
            if (c.signal == Signal::Silence) continue;
            for (std::uint32_t n : kBlockSizes) {
                bool any = false;
                for (const auto& [name, path] : levels) any = any || value(c.name, n, name) > 0.0;
                if (!any) continue; // left out of this run
                std::printf("  %-9s %6u", c.name, n);
                for (const auto& [name, path] : levels) {
                    const double ns = value(c.name, n, name);
                    if (ns > 0.0) std::printf(" %16.2f", ns);
                    else std::printf(" %16s", "-");
                }
                if (levels.size() > 1) {
                    const double narrow = value(c.name, n, levels.back().first);
                    const double wide = value(c.name, n, levels.front().first);
                    if (narrow > 0.0 && wide > 0.0) std::printf(" %15.2fx", narrow / wide);
                    else std::printf(" %16s", "-");
                }
                if (baseline) {
                    const double base = value(c.name, n, "baseline");
                    const double ours = value(c.name, n, "tamberly");
                    if (base > 0.0 && ours > 0.0) std::printf(" %15.2fx", base / ours);
                    else std::printf(" %16s", "-");
                }
                if (baselineAvx2) {
                    const double base = value(c.name, n, "baseline-AVX2");
                    const double ours = value(c.name, n, "engine-AVX2");
                    if (base > 0.0 && ours > 0.0) std::printf(" %25.2fx", base / ours);
                    else std::printf(" %26s", "-");
                }
                std::printf("\n");
            }
        }
        if (baseline && !baselineAvx2 && levels.size() > 1) {
            std::printf("  The baseline ran at this processor's own level only: its module picks its code from the "
                        "processor, and its build has no switch to leave its widest code out.\n");
        }
    }

    // Each target of the rewrite against this run's medians; nothing here fails the run.
    void printTargets() const
    {
        std::printf("\nTargets at 48 kHz (medians of this run, %s):\n", processorLevel().c_str());
        const double recurrences = value("recurrences", kRecurrenceFrames, "filters");
        const double run = value("settled", kRecurrenceFrames, "tamberly");
        if (recurrences > 0.0 && run > 0.0) {
            const double rOverRun = recurrences / run;
            std::printf("  two high-pass recurrences alone / run, settled at %u frames: %.3f (%.2f over %.2f "
                        "ns/frame; target >= %.2f) %s\n",
                        kRecurrenceFrames, rOverRun, recurrences, run, kRecurrencesOverRun,
                        mark(rOverRun, kRecurrencesOverRun, false));
        }
        const bool baseline =
            std::find(subjects_.begin(), subjects_.end(), std::string("baseline")) != subjects_.end();
        if (baseline) {
            for (const auto& [c, n, limit] : {std::tuple<const char*, std::uint32_t, double>{"settled", 256u,
                                                                                             kSettled256OverBaseline},
                                              {"settled", 1u, kOneFrameOverBaseline},
                                              {"glide", 1u, kOneFrameOverBaseline}}) {
                const double ours = value(c, n, "tamberly");
                const double base = value(c, n, "baseline");
                if (ours <= 0.0 || base <= 0.0) continue;
                const double r = ours / base;
                std::printf("  ours / baseline, %-7s at %4u frames: %.2fx (target <= %.2f) %s\n", c, n, r, limit,
                            mark(r, limit, true));
            }
        } else {
            std::printf("  (no baseline in this run: scripts/bench.sh --baseline=REV builds one beside ours)\n");
        }
        const std::string thruZero = peerName(kThruZeroUri);
        const std::string multivoice = peerName(kMultivoiceUri);
        std::printf("  time per frame over ours; targets: %s >= %.2f, %s >= %.2f\n",
                    thruZero.empty() ? "mda ThruZero (not run)" : thruZero.c_str(), kThruZeroOverOurs,
                    multivoice.empty() ? "SWH Multivoice (not run)" : multivoice.c_str(), kMultivoiceOverOurs);
        std::printf("  %-8s %6s  %20s  %20s  %20s\n", "case", "block", "baseline / ours",
                    ((thruZero.empty() ? std::string("mda") : thruZero) + " / ours").c_str(),
                    ((multivoice.empty() ? std::string("swh") : multivoice) + " / ours").c_str());
        for (const char* c : {"settled", "glide"}) {
            for (std::uint32_t n : {1u, 16u, 64u, 256u, 1024u}) {
                const double ours = value(c, n, "tamberly");
                if (ours <= 0.0) continue;
                std::printf("  %-8s %6u", c, n);
                const double base = baseline ? value(c, n, "baseline") / ours : 0.0;
                printRatioCell(base, "");
                // The peers' targets hold from 16 frames; at one frame the ratio is for information.
                const bool targeted = n >= 16;
                const double mda = thruZero.empty() ? 0.0 : value(c, n, thruZero) / ours;
                printRatioCell(mda, targeted ? mark(mda, kThruZeroOverOurs, false) : "");
                const double swh = multivoice.empty() ? 0.0 : value(c, n, multivoice) / ours;
                printRatioCell(swh, targeted ? mark(swh, kMultivoiceOverOurs, false) : "");
                std::printf("\n");
            }
        }
    }

    std::vector<std::string> subjects_;
    std::vector<std::pair<std::string, std::string>> peers_;
    std::size_t bytes_;
};

// Per case and block, each path's ns/frame and its time over the path process takes here and over
// the per-sample loop's, measured in the same run.
class ScheduleReporter : public MedianReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        using tamberly::ChorusEngine;
        const EnginePath active{ChorusEngine::activeSchedule(), ChorusEngine::activeLaneCode()};
        const EnginePath perSample{tamberly::ChorusSchedule::PerSample, ChorusEngine::activeLaneCode()};
        std::printf("\nSchedules at 48 kHz (medians), the engine alone through processWith: ns/frame, and each "
                    "path's time per frame over the active path's (%s) and over the per-sample loop's\n",
                    pathLabel(active).c_str());
        std::printf("%-10s %6s  %-28s %9s %10s %14s\n", "case", "block", "schedule", "ns/frame", "/ active",
                    "/ per-sample");
        for (const Case& c : kCases) {
            for (std::uint32_t n : kBlockSizes) {
                const double overActive = median(scheduleName(c, n, active));
                const double overPerSample = median(scheduleName(c, n, perSample));
                for (const EnginePath& path : kSchedules) {
                    const std::string name = scheduleName(c, n, path);
                    const double ns = median(name);
                    if (ns <= 0.0) continue;
                    std::printf("%-10s %6u  %-28s %9.2f", c.name, n, pathLabel(path).c_str(), ns);
                    printRatio(ns, overActive, 10);
                    printRatio(ns, overPerSample, 14);
                    const std::string note = label(name);
                    std::printf("%s%s\n", note.empty() ? "" : "  ", note.c_str());
                }
            }
        }
    }

private:
    // "-" where the base schedule cannot run here.
    static void printRatio(double ns, double base, int width)
    {
        if (base > 0.0) std::printf(" %*.2fx", width - 1, ns / base);
        else std::printf(" %*s", width, "-");
    }
};

// ---- Instruction counting (under callgrind) ---------------------------------------------------

int countInstructions()
{
    printLevel();
#if TAMBERLY_HAVE_CALLGRIND
    // count-instructions.sh has callgrind collect inside the subjects' run functions only, so each
    // dump holds exactly what the counted run calls executed; its label carries the number of
    // calls and frames so the script can divide. About 49152 frames per size, in whole calls.
    constexpr std::uint32_t kCountedFrames = 49152;
    for (const Case& c : kCases) {
        if (c.signal == Signal::Subnormal) continue; // under callgrind the same instructions as settled
        for (std::uint32_t n : kCountedSizes) {
            for (const char* who : {"tamberly", "copy"}) {
                if (std::strcmp(who, "copy") == 0 && c.signal != Signal::Silence) continue;
                Session session(who, c, n);
                const std::uint32_t calls = (kCountedFrames + n - 1) / n;
                CALLGRIND_ZERO_STATS;
                for (std::uint32_t call = 0; call < calls; ++call) {
                    session.feed(n);
                    session.step(c, n);
                }
                const std::string label = std::string(c.name) + "/" + std::to_string(n) + "/" + who +
                                          " calls=" + std::to_string(calls) +
                                          " frames=" + std::to_string(std::uint64_t{calls} * n);
                CALLGRIND_DUMP_STATS_AT(label.c_str());
            }
        }
    }
    return 0;
#else
    std::fprintf(stderr, "built without valgrind/callgrind.h\n");
    return 1;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> peers;
    std::vector<char*> rest;
    bool schedules = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count-instructions") {
            return countInstructions();
        }
        if (arg == "--help") {
            std::printf("tamberly_bench [--peer=URI]... [--baseline=MODULE.so] [google benchmark flags]\n"
                        "  times run at 48 kHz, ours beside each peer (through lilv) and beside another build\n"
                        "  of this plug-in (its module, loaded with dlopen), and the two high-pass\n"
                        "  recurrences alone; prints the ratios and marks them against the targets\n"
                        "tamberly_bench --schedules [google benchmark flags]\n"
                        "  the engine alone under each schedule this processor can run\n"
                        "tamberly_bench --count-instructions\n"
                        "  under callgrind, one dump per case and call size (bench/count-instructions.sh)\n"
                        "tamberly_bench --print-level\n"
                        "  the processor level and the schedule the engine chose\n\n");
        }
        if (arg == "--print-level") {
            printLevel();
            return 0;
        }
        if (arg.rfind("--baseline=", 0) == 0) {
            gBaselineModules["baseline"] = arg.substr(11);
            baselineDescriptor("baseline"); // fails here, before any timing, if the module is unusable
            continue;
        }
        if (arg.rfind("--baseline-avx2=", 0) == 0) {
            gBaselineModules["baseline-AVX2"] = arg.substr(16);
            baselineDescriptor("baseline-AVX2");
            continue;
        }
        if (arg == "--schedules") {
            schedules = true;
            continue;
        }
        if (arg.rfind("--peer=", 0) == 0) {
            peers.push_back(arg.substr(7));
            if (findPlugin(peers.back()) == nullptr) {
                std::fprintf(stderr, "no installed LV2 plug-in %s\n", peers.back().c_str());
                return 1;
            }
            continue;
        }
        rest.push_back(argv[i]);
    }
    // Before the flags given, so that a --benchmark_enable_random_interleaving of theirs wins.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (schedules) {
        rest.insert(rest.begin() + 1, interleave);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    printLevel();

    if (schedules) {
        // The closed case is the gate's, which the engine alone does not have.
        for (const Case& c : kCases) {
            if (c.signal == Signal::Silence) continue;
            for (std::uint32_t n : kBlockSizes) {
                for (const EnginePath& path : kSchedules) {
                    if (!tamberly::ChorusEngine::canRun(path.code)) continue;
                    benchmark::RegisterBenchmark(scheduleName(c, n, path).c_str(), timeSchedule, path, c, n)
                        ->UseRealTime();
                }
            }
        }
        ScheduleReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        return 0;
    }

    std::vector<std::string> names = {"tamberly"};
    std::vector<std::pair<std::string, std::string>> peerNames;
    for (const auto& [name, module] : gBaselineModules) {
        names.push_back(name);
    }
    for (const std::string& level : levelSubjects()) {
        names.push_back(level);
    }
    for (const std::string& uri : peers) {
        names.push_back(pluginName(uri));
        peerNames.emplace_back(uri, names.back());
    }
    for (const Case& c : kCases) {
        for (std::uint32_t n : kBlockSizes) {
            std::vector<std::pair<std::string, std::string>> who = {{"tamberly", "tamberly"}};
            for (const auto& [name, module] : gBaselineModules) who.emplace_back(name, name);
            // The engine alone has no gate: no closed case for the level forms.
            if (c.signal != Signal::Silence) {
                for (const std::string& level : levelSubjects()) who.emplace_back(level, level);
            }
            for (const auto& [uri, name] : peerNames) who.emplace_back(uri, name);
            if (c.signal == Signal::Silence) who.emplace_back("copy", "copy");
            for (const auto& [id, label] : who) {
                const std::string name = std::string(c.name) + "/" + std::to_string(n) + "/" + label;
                benchmark::RegisterBenchmark(name.c_str(), timeRun, id, c, n)->UseRealTime();
            }
        }
    }
    // The floor under run: the two recurrences alone, timed in the same interleaved run.
    benchmark::RegisterBenchmark(("recurrences/" + std::to_string(kRecurrenceFrames) + "/filters").c_str(), timeRun,
                                 std::string("recurrences"), kCases[0], kRecurrenceFrames)
        ->UseRealTime();
    SummaryReporter reporter(names, peerNames, Tamberly::instanceBytes());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
