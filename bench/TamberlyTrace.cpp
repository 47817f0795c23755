// Runs marked calls of the plug-in's run for an instruction trace: bench/aarch64-mca.sh and
// bench/count-instructions-aarch64.sh run this program (the aarch64 preset's build) under
// qemu-aarch64 logging every executed instruction, and take one call's instructions from it.
//
//   tamberly_trace MODULE.so CASE:FRAMES...
//
// For each CASE:FRAMES (a case of BenchCases.h: settled, glide, closed, subnormal), in order: a
// fresh instance of MODULE's plug-in, instantiated at 48 kHz through its descriptor with every
// control at its default, warmed up exactly as the benchmark warms up, fed the next frames of the
// signal, and then one run call between tamberly_trace_begin and tamberly_trace_end. Those two
// are calls the trace can see: the k-th begin starts the k-th case's call. Nothing but run is
// called between them, so every instruction there outside this program is run's (with whatever
// it calls in the C library).
//
// Printed on stdout: one "call K CASE FRAMES" line per case, then one "object PATH BIAS START END"
// line per executable segment of every object loaded (BIAS: what the object's addresses are moved
// by in memory), so that a trace's addresses can be found in the files. The program is linked at a
// fixed address (not position independent), so the markers' addresses are those its symbol table
// gives.
#include "BenchCases.h"
#include "ControlPorts.h"
#include "Ports.h"

#include <lv2/core/lv2.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tamberly::bench;

extern "C" {
// Out of line and not folded into each other, so that each is one address the trace meets.
[[gnu::noinline]] void tamberly_trace_begin(unsigned call)
{
    asm volatile("" : : "r"(call) : "memory");
}
[[gnu::noinline]] void tamberly_trace_end(unsigned call)
{
    asm volatile("" : : "r"(call + 1) : "memory");
}
}

namespace {

bool parseCase(const char* arg, const Case** which, std::uint32_t* frames)
{
    const char* colon = std::strrchr(arg, ':');
    if (colon == nullptr) return false;
    const std::string name(arg, colon);
    char* end = nullptr;
    const unsigned long n = std::strtoul(colon + 1, &end, 10);
    if (*end != '\0' || n == 0 || n > kMaxBlock) return false;
    for (const Case& c : kCases) {
        if (name == c.name) {
            *which = &c;
            *frames = static_cast<std::uint32_t>(n);
            return true;
        }
    }
    return false;
}

int printSegment(dl_phdr_info* info, std::size_t, void*)
{
    std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (path.empty()) {
        // The program itself, which the loader lists without a name.
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 0;
        self[n] = '\0';
        path = self;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            const std::uint64_t start = info->dlpi_addr + ph.p_vaddr;
            std::printf("object %s %#llx %#llx %#llx\n", path.c_str(),
                        static_cast<unsigned long long>(info->dlpi_addr), static_cast<unsigned long long>(start),
                        static_cast<unsigned long long>(start + ph.p_memsz));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODULE.so CASE:FRAMES...\n", argv[0]);
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    using Entry = const LV2_Descriptor* (*)(uint32_t);
    const auto entry = reinterpret_cast<Entry>(dlsym(module, "lv2_descriptor"));
    const LV2_Descriptor* descriptor = entry != nullptr ? entry(0) : nullptr;
    if (descriptor == nullptr) {
        std::fprintf(stderr, "%s has no plug-in descriptor\n", argv[1]);
        return 1;
    }
    static Buffers b;
    for (int k = 2; k < argc; ++k) {
        const Case* c = nullptr;
        std::uint32_t frames = 0;
        if (!parseCase(argv[k], &c, &frames)) {
            std::fprintf(stderr, "%s: give CASE:FRAMES, CASE one of settled, glide, closed, subnormal and "
                                 "FRAMES 1 to %u\n",
                         argv[k], kMaxBlock);
            return 2;
        }
        LV2_Handle handle = descriptor->instantiate(descriptor, kRate, "", nullptr);
        if (handle == nullptr) {
            std::fprintf(stderr, "instantiate failed\n");
            return 1;
        }
        fillInput(c->signal, b.signal[0], b.signal[1], kMaxBlock, frames);
        std::memcpy(b.in[0], b.signal[0], frames * sizeof(float));
        std::memcpy(b.in[1], b.signal[1], frames * sizeof(float));
        float controls[tamberly::kControlPortCount];
        connectAtDefaults(descriptor, handle, b, controls);
        float& depth = controls[tamberly::PortDepth - tamberly::PortSpeed];
        float& input = controls[tamberly::PortInput - tamberly::PortSpeed];
        std::uint64_t block = 0;
        const auto automate = [&] {
            if (c->glide) {
                depth = glideDepth(block);
                input = glideInput(block);
            }
            ++block;
        };
        // As the benchmark's sessions: the first block over and over, then the signal going on.
        for (std::uint32_t done = 0; done < kWarmUpFrames; done += frames) {
            automate();
            descriptor->run(handle, frames);
        }
        const std::uint32_t position = frames % kMaxBlock;
        std::memcpy(b.in[0], b.signal[0] + position, frames * sizeof(float));
        std::memcpy(b.in[1], b.signal[1] + position, frames * sizeof(float));
        automate();
        const unsigned call = static_cast<unsigned>(k - 2);
        tamberly_trace_begin(call);
        descriptor->run(handle, frames);
        tamberly_trace_end(call);
        descriptor->deactivate(handle);
        descriptor->cleanup(handle);
        std::printf("call %u %s %u\n", call, c->name, frames);
    }
    dl_iterate_phdr(printSegment, nullptr);
    return 0;
}
