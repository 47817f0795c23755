// The throwing forms of operator new, as the C++ standard has them: std::bad_alloc when the
// memory cannot be had. The sanitizers' own replacements and valgrind's end the program
// instead, which would turn instantiate at an absurd sample rate (a delay line that cannot be
// allocated, reported by the plug-in as a null handle) into a crash of the test. Linked into
// the test programs of the sanitizer and valgrind builds only (TAMBERLY_CONFORMING_NEW).
//
// Each forwards to the nothrow form of the tool in charge, which returns null when told to
// (allocator_may_return_null=1 for the sanitizers) and keeps its bookkeeping, so new/delete
// mismatches are still caught. When such a program runs without its tool (a host test starts
// it directly, or qemu runs it), the C++ runtime's nothrow form calls back into the throwing
// one; that inner call allocates as the runtime itself would, with malloc. Weak, so that a test
// program with replacements of its own keeps them; clang's static sanitizer runtime needs
// strong ones (TAMBERLY_STRONG_REPLACEMENT).
#include <cstdlib>
#include <new>

#if defined(TAMBERLY_STRONG_REPLACEMENT)
#define TAMBERLY_REPLACEMENT
#else
#define TAMBERLY_REPLACEMENT __attribute__((weak))
#endif

namespace {

thread_local bool tForwarding = false;

// The allocation that the C++ runtime's own throwing forms make.
void* asTheRuntimeDoes(std::size_t size, std::size_t alignment)
{
    if (size == 0) {
        size = 1;
    }
    if (alignment == 0) {
        return std::malloc(size);
    }
    void* p = nullptr;
    return posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) == 0 ? p : nullptr;
}

template <typename Allocate>
void* orThrow(std::size_t size, std::size_t alignment, Allocate allocate)
{
    for (;;) {
        void* p;
        if (tForwarding) {
            p = asTheRuntimeDoes(size, alignment);
        } else {
            tForwarding = true;
            p = allocate();
            tForwarding = false;
        }
        if (p != nullptr) {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

} // namespace

TAMBERLY_REPLACEMENT void* operator new(std::size_t size)
{
    return orThrow(size, 0, [=] { return ::operator new(size, std::nothrow); });
}

TAMBERLY_REPLACEMENT void* operator new[](std::size_t size)
{
    return orThrow(size, 0, [=] { return ::operator new[](size, std::nothrow); });
}

TAMBERLY_REPLACEMENT void* operator new(std::size_t size, std::align_val_t alignment)
{
    return orThrow(size, static_cast<std::size_t>(alignment),
                   [=] { return ::operator new(size, alignment, std::nothrow); });
}

TAMBERLY_REPLACEMENT void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return orThrow(size, static_cast<std::size_t>(alignment),
                   [=] { return ::operator new[](size, alignment, std::nothrow); });
}
