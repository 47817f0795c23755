/*
 * Keeps two independent sets of counters. The operator new and delete forms funnel into allocate
 * and release, which take memory from the unobserved allocator and keep outstanding and calls; the
 * three observers, run from inside the C allocator's entry points, keep outstandingC and callsC.
 * failAllocationCall arms one failure that allocate consumes.
 */
#include "CountingAllocator.h"
#include "ObservedCAllocator.h"

#include <new>

namespace {

// Plain counters: the tests that use them are single-threaded. The C allocator's are also
// touched before static initialisation, so they are constant-initialised.
std::int64_t outstanding = 0;
std::uint64_t calls = 0;
std::uint64_t failingCall = 0; // the value of `calls` that fails, 0 for none
std::int64_t outstandingC = 0;
std::uint64_t callsC = 0;

void* allocate(std::size_t size) noexcept
{
    // Counted before the comparison, so calls is at least 1 here and a failingCall of 0 matches
    // nothing. With 7 calls made, failAllocationCall(1) stores 8 and the next call fails; it stays
    // in calls but not in outstanding.
    ++calls;
    if (calls == failingCall) {
        failingCall = 0;
        return nullptr;
    }
    // malloc(0) may return null, which the callers would take for an exhausted heap, so a zero
    // size asks for one byte.
    void* memory = tamberly::test::unobservedAllocate(size == 0 ? 1 : size);
    if (memory != nullptr) {
        ++outstanding;
    }
    return memory;
}

void release(void* memory) noexcept
{
    // Deleting null is legal and must not lower the count.
    if (memory != nullptr) {
        --outstanding;
        tamberly::test::unobservedRelease(memory);
    }
}

void* allocateOrThrow(std::size_t size)
{
    void* memory = allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

} // namespace

namespace tamberly::test {

std::int64_t outstandingAllocations() { return outstanding; }
std::uint64_t allocationCalls() { return calls; }
void failAllocationCall(std::uint64_t n) { failingCall = n == 0 ? 0 : calls + n; }
std::int64_t outstandingCBlocks() { return outstandingC; }
std::uint64_t cAllocatorCalls() { return callsC; }

void onCAllocatorCall(const char*) { ++callsC; }
void onCBlockObtained(void*) { ++outstandingC; }
void onCBlockReleased(void*) { --outstandingC; }

} // namespace tamberly::test

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }
