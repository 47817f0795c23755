#pragma once

// Linked into a test program together with ObservedCAllocator.cpp, CountingAllocator.cpp
// replaces the global operator new and delete (plain, array and nothrow forms) with versions
// that count what is outstanding and can be told to fail one particular call, the way an
// exhausted heap would, and counts the C allocator's calls and blocks (malloc and the rest) the
// same way. The two counts are kept apart: operator new's blocks come from behind the C
// allocator's entry points and are not among the C allocator's.
#include <cstdint>

namespace tamberly::test {

// operator new's blocks allocated and not yet released, over the whole program.
std::int64_t outstandingAllocations();
// operator new's calls made so far, over the whole program.
std::uint64_t allocationCalls();
// Makes the n-th operator new call from now (1 = the next) fail; 0 disarms.
void failAllocationCall(std::uint64_t n);

// The C allocator's blocks allocated and not yet released, and its calls made so far (free
// included), over the whole program.
std::int64_t outstandingCBlocks();
std::uint64_t cAllocatorCalls();

} // namespace tamberly::test
