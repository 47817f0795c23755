// The throwing forms of operator new, as the C++ standard has them: std::bad_alloc when the
// memory cannot be had. The sanitizers' own replacements and valgrind's end the program
// instead, which would turn instantiate at an absurd sample rate (a delay line that cannot be
// allocated, reported by the plug-in as a null handle) into a crash of the test. Linked into
// the test programs of the sanitizer and valgrind builds only (TAMBERLY_CONFORMING_NEW).
//
// Each forwards to the nothrow form of the tool in charge, which returns null when told to
// (allocator_may_return_null=1 for the sanitizers) and keeps its bookkeeping, so new/delete
// mismatches are still caught. Weak, so that a test program with replacements of its own
// keeps them; clang's static sanitizer runtime needs strong ones (TAMBERLY_STRONG_REPLACEMENT).
#include <new>

#if defined(TAMBERLY_STRONG_REPLACEMENT)
#define TAMBERLY_REPLACEMENT
#else
#define TAMBERLY_REPLACEMENT __attribute__((weak))
#endif

namespace {

template <typename Allocate>
void* orThrow(Allocate allocate)
{
    for (;;) {
        if (void* p = allocate()) {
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
    return orThrow([=] { return ::operator new(size, std::nothrow); });
}

TAMBERLY_REPLACEMENT void* operator new[](std::size_t size)
{
    return orThrow([=] { return ::operator new[](size, std::nothrow); });
}

TAMBERLY_REPLACEMENT void* operator new(std::size_t size, std::align_val_t alignment)
{
    return orThrow([=] { return ::operator new(size, alignment, std::nothrow); });
}

TAMBERLY_REPLACEMENT void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return orThrow([=] { return ::operator new[](size, alignment, std::nothrow); });
}
