#pragma once

// Linked into a test program, ObservedCAllocator.cpp defines the C allocator's entry points
// (malloc, calloc, realloc, reallocarray, free, posix_memalign, aligned_alloc, memalign, valloc,
// pvalloc) in the executable. Definitions in the executable come first in the dynamic linker's
// search order, so every caller in the process reaches these: the statically linked plug-in
// code, libstdc++ (exception objects, for one) and the C library's own exported entry points.
// Each reports the call to the program and forwards to the definition that the linker would
// otherwise have used (RTLD_NEXT): the C library's, or the sanitizer runtime's when there is
// one (GCC's shared AddressSanitizer runtime comes after the executable in that order). Under
// valgrind, --soname-synonyms=somalloc=nouserintercepts leaves these in place and watches the C
// library's allocator behind them. Not with clang's statically linked sanitizer runtime: its
// entry points are in the executable too, so there is no next definition to forward to (the
// fuzzer, the one program built that way, links neither user of this file).
//
// The program that links it defines the three observers. They run inside malloc, also before
// static initialisation and on any thread, so they may neither allocate nor lock: plain or
// thread-local variables of the executable only.
#include <cstddef>

namespace tamberly::test {

// Every call to one of the entry points, by name, before it is served.
void onCAllocatorCall(const char* name);
// A block that a call handed out, and one given back (never null). The few blocks served
// while the next allocator is still being looked up are reported neither way: they are never
// given back.
void onCBlockObtained(void* block);
void onCBlockReleased(void* block);

// The allocator behind the entry points, unobserved: for the program's own operator new and
// delete, so that their blocks are not also reported as the C allocator's.
void* unobservedAllocate(std::size_t size);
void* unobservedAllocateAligned(std::size_t size, std::size_t alignment);
void unobservedRelease(void* block);

} // namespace tamberly::test
