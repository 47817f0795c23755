// The C allocator's entry points, each reported to the program (see ObservedCAllocator.h) and
// forwarded to the next definition.
#include "ObservedCAllocator.h"

#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tamberly::test {

namespace {

// dlsym may itself allocate while the allocator is being looked up; those few requests are
// served from here and never released.
struct BootstrapArena {
    static constexpr std::size_t kSize = 1 << 16;
    alignas(64) unsigned char bytes[kSize];
    std::size_t used = 0;

    // Tells arena blocks by address alone. Each path that frees or resizes a block asks this
    // first, because the next allocator did not hand these out and must not be given them.
    bool holds(const void* p) const
    {
        const auto* c = static_cast<const unsigned char*>(p);
        return c >= bytes && c < bytes + kSize;
    }
    // Bump allocation: used only grows. The alignment must be a power of two for the mask to work.
    // Returns null when the arena is full.
    void* allocate(std::size_t size, std::size_t alignment)
    {
        // Each block is preceded by its size, for realloc.
        const std::size_t header = alignment < 16 ? 16 : alignment;
        // Leaves room for the header, then rounds up. With used = 40 and alignment 16, (40 + 16 +
        // 15) & ~15 = 64, so the size lies in bytes 56 to 63, clear of the block that ended at 40.
        std::size_t start = (used + header + alignment - 1) & ~(alignment - 1);
        if (start + size > kSize) {
            return nullptr;
        }
        std::memcpy(bytes + start - sizeof(std::size_t), &size, sizeof size);
        used = start + size;
        return bytes + start;
    }
    static std::size_t sizeOf(const void* p)
    {
        std::size_t size;
        std::memcpy(&size, static_cast<const unsigned char*>(p) - sizeof size, sizeof size);
        return size;
    }
};
BootstrapArena gArena;

struct Allocator {
    void* (*malloc)(std::size_t);
    void* (*calloc)(std::size_t, std::size_t);
    void* (*realloc)(void*, std::size_t);
    void (*free)(void*);
    int (*posixMemalign)(void**, std::size_t, std::size_t);
    void* (*alignedAlloc)(std::size_t, std::size_t);
    void* (*memalign)(std::size_t, std::size_t);
    void* (*valloc)(std::size_t);
    void* (*pvalloc)(std::size_t);
};
// The function pointers are usable only after resolveAllocator has returned true.
Allocator gNext;
bool gResolved = false;
bool gResolving = false;

// Looks up the next definitions once, on the first request. False means that the lookup is still
// running further up the stack, and the caller has to manage without gNext.
bool resolveAllocator()
{
    if (gResolved) {
        return true;
    }
    // dlsym may call malloc or calloc, which come back here. Without this check they would start
    // the lookup again and recurse without end.
    if (gResolving) {
        return false;
    }
    gResolving = true;
    gNext.malloc = reinterpret_cast<decltype(gNext.malloc)>(dlsym(RTLD_NEXT, "malloc"));
    gNext.calloc = reinterpret_cast<decltype(gNext.calloc)>(dlsym(RTLD_NEXT, "calloc"));
    gNext.realloc = reinterpret_cast<decltype(gNext.realloc)>(dlsym(RTLD_NEXT, "realloc"));
    gNext.free = reinterpret_cast<decltype(gNext.free)>(dlsym(RTLD_NEXT, "free"));
    gNext.posixMemalign = reinterpret_cast<decltype(gNext.posixMemalign)>(dlsym(RTLD_NEXT, "posix_memalign"));
    gNext.alignedAlloc = reinterpret_cast<decltype(gNext.alignedAlloc)>(dlsym(RTLD_NEXT, "aligned_alloc"));
    gNext.memalign = reinterpret_cast<decltype(gNext.memalign)>(dlsym(RTLD_NEXT, "memalign"));
    gNext.valloc = reinterpret_cast<decltype(gNext.valloc)>(dlsym(RTLD_NEXT, "valloc"));
    gNext.pvalloc = reinterpret_cast<decltype(gNext.pvalloc)>(dlsym(RTLD_NEXT, "pvalloc"));
    gResolving = false;
    gResolved = true;
    return true;
}

// Reports a block on its way out and passes the pointer through; a failed allocation (null) is not
// reported.
inline void* obtained(void* p)
{
    if (p != nullptr) {
        onCBlockObtained(p);
    }
    return p;
}

inline void released(void* p)
{
    if (p != nullptr) {
        onCBlockReleased(p);
    }
}

// Shared by realloc and reallocarray, which have already reported the call; only the change in
// blocks is dealt with here.
void* reallocate(void* p, std::size_t size)
{
    // The next allocator's realloc does not know an arena address, so the contents move to a new
    // block. The smaller size is copied: shrinking 100 bytes to 40 copies 40. If no new block can
    // be had, the old one stays as it was.
    if (p != nullptr && gArena.holds(p)) {
        void* moved = obtained(unobservedAllocate(size));
        if (moved != nullptr) {
            const std::size_t old = BootstrapArena::sizeOf(p);
            std::memcpy(moved, p, old < size ? old : size);
        }
        return moved;
    }
    if (!resolveAllocator()) {
        return gArena.allocate(size, 16);
    }
    void* moved = gNext.realloc(p, size);
    // From null, realloc acts as malloc and adds a block. A resize, moved or not, swaps one block
    // for another and leaves the count alone, as does a failed one, which keeps the old block.
    // Size 0 with a null result means that the block was freed.
    if (p == nullptr) {
        obtained(moved);
    } else if (size == 0 && moved == nullptr) {
        released(p);
    }
    return moved;
}

} // namespace

// Calls the next malloc directly and not this program's own, so the observers do not hear of it.
void* unobservedAllocate(std::size_t size)
{
    return resolveAllocator() ? gNext.malloc(size) : gArena.allocate(size, 16);
}

void* unobservedAllocateAligned(std::size_t size, std::size_t alignment)
{
    if (!resolveAllocator()) {
        return gArena.allocate(size, alignment < 16 ? 16 : alignment);
    }
    // posix_memalign rejects alignments below the size of a pointer, so a request for 1 is raised
    // to 8 on a 64-bit platform.
    if (alignment < sizeof(void*)) {
        alignment = sizeof(void*);
    }
    void* p = nullptr;
    return gNext.posixMemalign(&p, alignment, size) == 0 ? p : nullptr;
}

void unobservedRelease(void* block)
{
    // Arena memory is not reclaimed, so releasing it does nothing.
    if (block == nullptr || gArena.holds(block)) {
        return;
    }
    if (resolveAllocator()) {
        gNext.free(block);
    }
}

} // namespace tamberly::test

using tamberly::test::gArena;
using tamberly::test::gNext;
using tamberly::test::obtained;
using tamberly::test::onCAllocatorCall;
using tamberly::test::released;
using tamberly::test::resolveAllocator;

extern "C" void* malloc(size_t size) __THROW
{
    // Reported before the lookup, so calls served from the arena or ending in null are counted
    // too, as in the other entry points.
    onCAllocatorCall("malloc");
    if (!resolveAllocator()) {
        return gArena.allocate(size, 16);
    }
    return obtained(gNext.malloc(size));
}

extern "C" void* calloc(size_t count, size_t size) __THROW
{
    onCAllocatorCall("calloc");
    if (!resolveAllocator()) {
        // The arena takes one byte count, so the product must be checked first: 2^33 elements of
        // 2^31 bytes would wrap to 0 in 64 bits. The next calloc makes this check itself.
        if (size != 0 && count > SIZE_MAX / size) {
            return nullptr;
        }
        void* p = gArena.allocate(count * size, 16);
        if (p != nullptr) {
            std::memset(p, 0, count * size);
        }
        return p;
    }
    return obtained(gNext.calloc(count, size));
}

extern "C" void* realloc(void* p, size_t size) __THROW
{
    onCAllocatorCall("realloc");
    return tamberly::test::reallocate(p, size);
}

extern "C" void* reallocarray(void* p, size_t count, size_t size) __THROW
{
    onCAllocatorCall("reallocarray");
    // An overflowing product fails before the block is touched, so p stays valid for the caller.
    // Testing size first avoids a division by zero.
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return tamberly::test::reallocate(p, count * size);
}

extern "C" void free(void* p) __THROW
{
    onCAllocatorCall("free");
    // Null and arena blocks count as calls but not as released blocks.
    if (p == nullptr || gArena.holds(p)) {
        return;
    }
    // Reported while the block still exists; afterwards its address may be handed out again.
    released(p);
    tamberly::test::unobservedRelease(p);
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) __THROW
{
    onCAllocatorCall("posix_memalign");
    if (!resolveAllocator()) {
        *out = gArena.allocate(size, alignment);
        return *out != nullptr ? 0 : ENOMEM;
    }
    const int result = gNext.posixMemalign(out, alignment, size);
    // Success is told by the return code; on failure *out need not hold a block.
    if (result == 0) {
        obtained(*out);
    }
    return result;
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) __THROW
{
    onCAllocatorCall("aligned_alloc");
    return resolveAllocator() ? obtained(gNext.alignedAlloc(alignment, size)) : gArena.allocate(size, alignment);
}

extern "C" void* memalign(size_t alignment, size_t size) __THROW
{
    onCAllocatorCall("memalign");
    return resolveAllocator() ? obtained(gNext.memalign(alignment, size)) : gArena.allocate(size, alignment);
}

extern "C" void* valloc(size_t size) __THROW
{
    onCAllocatorCall("valloc");
    // The arena's base is aligned to 64 bytes only, which does not give page alignment, so a
    // request during the lookup gets null.
    return resolveAllocator() ? obtained(gNext.valloc(size)) : nullptr;
}

extern "C" void* pvalloc(size_t size) __THROW
{
    onCAllocatorCall("pvalloc");
    return resolveAllocator() ? obtained(gNext.pvalloc(size)) : nullptr;
}
