// Replacements for the allocation, locking and blocking functions of the C library and the C++
// runtime. Definitions in the executable come first in the dynamic linker's search order, so
// every caller in the process reaches these: the statically linked plug-in code, libstdc++ and
// the C library's own exported entry points. Each one notes the call and forwards to the
// definition that the linker would otherwise have used (RTLD_NEXT). The C allocator's entry
// points are the shared ones of ObservedCAllocator.cpp, which report to the observers here.
#include "CallWatch.h"
#include "ObservedCAllocator.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <new>

namespace tamberly::test {

namespace {

// Initial-exec TLS of the executable: reading it allocates nothing and takes no lock, so it is
// safe inside malloc itself.
thread_local bool tWatching = false;
// The counters belong to the thread that opens the window. Calls that other threads make during it
// are not seen here.
thread_local unsigned tCount = 0;
thread_local const char* tFirst = nullptr;
// Signed, because releasing a block that was obtained before the window opened subtracts one with
// no matching addition, so the balance can fall below zero.
thread_local long tHeld = 0;

// Costs one flag test outside a window. The name is kept as a pointer, not copied, so it must stay
// valid until the result of stop() has been read; the callers in this file that name a call
// themselves pass string literals.
inline void note(const char* name)
{
    if (tWatching) {
        // The old value is compared, so only the first call of a window sets tFirst. The second
        // finds tCount at 1, raises it to 2 and leaves the name alone.
        if (tCount++ == 0) {
            tFirst = name;
        }
    }
}

// Blocks that the window obtained and has not released.
inline void* obtained(void* p)
{
    // A failed allocation yields null and holds nothing, so it must not raise the balance.
    if (tWatching && p != nullptr) {
        ++tHeld;
    }
    // Handing the pointer back lets an allocation function count and return a block in one
    // expression.
    return p;
}
inline void released(void* p)
{
    // Deleting or freeing null is legal and gives nothing back, so it leaves the balance as it
    // was.
    if (tWatching && p != nullptr) {
        --tHeld;
    }
}

// Finds the definition behind one of the replacements here and caches it in slot. The slots start
// as constant null pointers, so a replacement also works when another static initialiser calls it
// before its own lookup constant has run: it then does the lookup itself.
template <typename Fn>
Fn nextDefinition(Fn& slot, const char* name)
{
    // No lock is needed. Two threads that both find null look up the same name and store the same
    // address. Taking a lock here could lead back into the replaced functions.
    Fn fn = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (fn == nullptr) {
        // RTLD_NEXT starts the search after the object containing this call, which keeps a
        // replacement from finding itself and recursing. If the name does not exist there, the
        // slot stays null, the caller takes its failure path, and the next call searches again.
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(&slot, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

} // namespace

// The allocator's calls count with the rest; its blocks are held like operator new's.
void onCAllocatorCall(const char* name) { note(name); }
void onCBlockObtained(void* block) { obtained(block); }
void onCBlockReleased(void* block) { released(block); }

namespace {

// Common end of every operator delete below. It takes blocks from both the plain and the aligned
// allocation, so neither size nor alignment has to reach it.
void plainRelease(void* p)
{
    // Counted before the block goes back, while the pointer value is still valid to use.
    released(p);
    unobservedRelease(p);
}

// Shared body of the operator new forms. An alignment of 0 selects the plain allocation; any other
// value is passed on as the alignment wanted.
void* newOrThrow(std::size_t size, std::size_t alignment)
{
    // operator new must return a non-null pointer even for zero bytes, whereas a C allocator may
    // answer such a request with null, which the loop below would take for a failure.
    if (size == 0) {
        size = 1;
    }
    for (;;) {
        void* p = alignment == 0 ? unobservedAllocate(size) : unobservedAllocateAligned(size, alignment);
        if (p != nullptr) {
            return obtained(p);
        }
        // The standard protocol for exhausted memory: call the installed handler and try again.
        // The handler is fetched anew in each round because it may free memory, install another
        // handler or remove itself. The loop ends with a block, with bad_alloc once no handler is
        // installed, or with a handler that does not return.
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

// The nothrow forms run the same loop, handler included, and turn its exception into null.
void* newOrNull(std::size_t size, std::size_t alignment) noexcept
{
    // Everything is caught, not just bad_alloc, since an exception leaving a noexcept function
    // would terminate the process.
    try {
        return newOrThrow(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

// Opens a window on the calling thread, and stop() must run on that same thread. Windows do not
// nest: a second start() discards what was counted so far, and the first stop() ends the counting.
void CallWatch::start()
{
    tCount = 0;
    tFirst = nullptr;
    tHeld = 0;
    // Raised last, so that counting begins from cleared values.
    tWatching = true;
}

WatchedCalls CallWatch::stop()
{
    // Lowered first, so that whatever the caller does with the result, such as building a failure
    // message, is not counted. With one operator new and its matching delete as the only calls
    // noted, the result is a count of 2, "operator new" as the first name and 0 blocks held.
    tWatching = false;
    return {tCount, tFirst, tHeld};
}

} // namespace tamberly::test

using tamberly::test::note;

// ---- operator new and delete, every replaceable form -----------------------------------------

namespace {
using tamberly::test::newOrNull;
using tamberly::test::newOrThrow;
using tamberly::test::plainRelease;
// align_val_t is a scoped enumeration and does not convert by itself. A valid alignment is a power
// of two, so the result cannot be mistaken for the 0 that means plain allocation.
std::size_t alignmentOf(std::align_val_t a)
{
    return static_cast<std::size_t>(a);
}
} // namespace

// The call is noted before the attempt, so one that ends in bad_alloc counts too. Each form goes
// straight to the shared helper and not through another operator, which would note one call twice.
void* operator new(std::size_t n)
{
    note("operator new");
    return newOrThrow(n, 0);
}
void* operator new[](std::size_t n)
{
    note("operator new[]");
    return newOrThrow(n, 0);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    note("operator new(nothrow)");
    return newOrNull(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    note("operator new[](nothrow)");
    return newOrNull(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a)
{
    note("operator new(align)");
    return newOrThrow(n, alignmentOf(a));
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    note("operator new[](align)");
    return newOrThrow(n, alignmentOf(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    note("operator new(align, nothrow)");
    return newOrNull(n, alignmentOf(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    note("operator new[](align, nothrow)");
    return newOrNull(n, alignmentOf(a));
}

// A call with null is still noted as a call, although it does not change the number of blocks
// held.
void operator delete(void* p) noexcept
{
    note("operator delete");
    plainRelease(p);
}
void operator delete[](void* p) noexcept
{
    note("operator delete[]");
    plainRelease(p);
}
// A nothrow new expression calls this form when the constructor throws after the memory was
// obtained.
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    note("operator delete(nothrow)");
    plainRelease(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    note("operator delete[](nothrow)");
    plainRelease(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    note("operator delete(sized)");
    plainRelease(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    note("operator delete[](sized)");
    plainRelease(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    note("operator delete(align)");
    plainRelease(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    note("operator delete[](align)");
    plainRelease(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    note("operator delete(sized, align)");
    plainRelease(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    note("operator delete[](sized, align)");
    plainRelease(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    note("operator delete(align, nothrow)");
    plainRelease(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    note("operator delete[](align, nothrow)");
    plainRelease(p);
}

// ---- Locks, waits, sleeps and system calls ---------------------------------------------------

// One forwarding definition per function. The next definition is looked up during static
// initialisation (the dummy constant below), so that no lookup happens inside a watched window.
#define TAMBERLY_WATCH(ret, name, params, args, except)                                            \
    namespace {                                                                                    \
    ret(*gNext_##name) params = nullptr;                                                           \
    [[maybe_unused]] const bool kLooked_##name =                                                   \
        tamberly::test::nextDefinition(gNext_##name, #name) != nullptr;                            \
    }                                                                                              \
    extern "C" ret name params except                                                              \
    {                                                                                              \
        note(#name);                                                                               \
        auto next = tamberly::test::nextDefinition(gNext_##name, #name);                           \
        if (next == nullptr) {                                                                     \
            errno = ENOSYS;                                                                        \
            return static_cast<ret>(-1);                                                           \
        }                                                                                          \
        return next args;                                                                          \
    }

// Each use defines a pointer, a lookup constant and the forwarder, here gNext_pthread_mutex_lock,
// kLooked_pthread_mutex_lock and pthread_mutex_lock itself. The last argument has to agree with
// the exception specification in the C library's header. It is empty for functions that are
// cancellation points, because cancelling a thread unwinds the stack through the forwarder.
TAMBERLY_WATCH(int, pthread_mutex_lock, (pthread_mutex_t * m), (m), __THROWNL)
TAMBERLY_WATCH(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m), __THROWNL)
TAMBERLY_WATCH(int, pthread_mutex_timedlock, (pthread_mutex_t* __restrict m, const struct timespec* __restrict t),
               (m, t), __THROWNL)
TAMBERLY_WATCH(int, pthread_mutex_clocklock,
               (pthread_mutex_t* __restrict m, clockid_t c, const struct timespec* __restrict t), (m, c, t),
               __THROWNL)
TAMBERLY_WATCH(int, pthread_mutex_unlock, (pthread_mutex_t * m), (m), __THROWNL)

TAMBERLY_WATCH(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l), __THROWNL)
TAMBERLY_WATCH(int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l), __THROWNL)
TAMBERLY_WATCH(int, pthread_rwlock_timedrdlock,
               (pthread_rwlock_t* __restrict l, const struct timespec* __restrict t), (l, t), __THROWNL)
TAMBERLY_WATCH(int, pthread_rwlock_clockrdlock,
               (pthread_rwlock_t* __restrict l, clockid_t c, const struct timespec* __restrict t), (l, c, t),
               __THROWNL)
TAMBERLY_WATCH(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l), __THROWNL)
TAMBERLY_WATCH(int, pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l), __THROWNL)
TAMBERLY_WATCH(int, pthread_rwlock_timedwrlock,
               (pthread_rwlock_t* __restrict l, const struct timespec* __restrict t), (l, t), __THROWNL)
TAMBERLY_WATCH(int, pthread_rwlock_clockwrlock,
               (pthread_rwlock_t* __restrict l, clockid_t c, const struct timespec* __restrict t), (l, c, t),
               __THROWNL)
TAMBERLY_WATCH(int, pthread_rwlock_unlock, (pthread_rwlock_t * l), (l), __THROWNL)

TAMBERLY_WATCH(int, pthread_spin_lock, (pthread_spinlock_t * l), (l), __THROWNL)
TAMBERLY_WATCH(int, pthread_spin_trylock, (pthread_spinlock_t * l), (l), __THROWNL)
TAMBERLY_WATCH(int, pthread_spin_unlock, (pthread_spinlock_t * l), (l), __THROWNL)

TAMBERLY_WATCH(int, pthread_cond_wait, (pthread_cond_t* __restrict c, pthread_mutex_t* __restrict m), (c, m), )
TAMBERLY_WATCH(int, pthread_cond_timedwait,
               (pthread_cond_t* __restrict c, pthread_mutex_t* __restrict m, const struct timespec* __restrict t),
               (c, m, t), )
TAMBERLY_WATCH(int, pthread_cond_clockwait,
               (pthread_cond_t* __restrict c, pthread_mutex_t* __restrict m, clockid_t k,
                const struct timespec* __restrict t),
               (c, m, k, t), )
TAMBERLY_WATCH(int, pthread_cond_signal, (pthread_cond_t * c), (c), __THROWNL)
TAMBERLY_WATCH(int, pthread_cond_broadcast, (pthread_cond_t * c), (c), __THROWNL)

TAMBERLY_WATCH(int, sem_wait, (sem_t * s), (s), )
TAMBERLY_WATCH(int, sem_timedwait, (sem_t* __restrict s, const struct timespec* __restrict t), (s, t), )
TAMBERLY_WATCH(int, sem_clockwait, (sem_t* __restrict s, clockid_t c, const struct timespec* __restrict t),
               (s, c, t), )
TAMBERLY_WATCH(int, sem_trywait, (sem_t * s), (s), __THROWNL)
TAMBERLY_WATCH(int, sem_post, (sem_t * s), (s), __THROWNL)

TAMBERLY_WATCH(int, nanosleep, (const struct timespec* requested, struct timespec* remaining),
               (requested, remaining), )
TAMBERLY_WATCH(int, clock_nanosleep,
               (clockid_t c, int flags, const struct timespec* requested, struct timespec* remaining),
               (c, flags, requested, remaining), )
TAMBERLY_WATCH(int, usleep, (useconds_t us), (us), )
TAMBERLY_WATCH(unsigned, sleep, (unsigned seconds), (seconds), )
TAMBERLY_WATCH(int, sched_yield, (void), (), __THROW)
TAMBERLY_WATCH(ssize_t, read, (int fd, void* buffer, size_t n), (fd, buffer, n), )
TAMBERLY_WATCH(ssize_t, write, (int fd, const void* buffer, size_t n), (fd, buffer, n), )
TAMBERLY_WATCH(int, munmap, (void* address, size_t length), (address, length), __THROW)

namespace {
// Written out by hand because the macro's failure value, -1 put through static_cast, does not
// compile for a pointer result.
void* (*gNext_mmap)(void*, size_t, int, int, int, off_t) = nullptr;
[[maybe_unused]] const bool kLooked_mmap = tamberly::test::nextDefinition(gNext_mmap, "mmap") != nullptr;
// The macro cannot forward a variable argument list, so the next definition is called through a
// type with seven fixed parameters: the number and six arguments.
long (*gNext_syscall)(long, long, long, long, long, long, long) = nullptr;
[[maybe_unused]] const bool kLooked_syscall = tamberly::test::nextDefinition(gNext_syscall, "syscall") != nullptr;
} // namespace

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) __THROW
{
    // Mappings are noted as calls only. They do not enter the balance of held blocks, and neither
    // does munmap.
    note("mmap");
    auto next = tamberly::test::nextDefinition(gNext_mmap, "mmap");
    // Callers of mmap test for MAP_FAILED; a null result would pass for a mapped address.
    return next != nullptr ? next(address, length, protection, flags, fd, offset) : MAP_FAILED;
}

// Catches code that enters the kernel without a named wrapper, such as a futex wait. Every such
// call is noted as "syscall", whatever its number.
extern "C" long syscall(long number, ...) __THROW
{
    note("syscall");
    std::va_list list;
    va_start(list, number);
    long a[6];
    // Read in a loop because the order matters: six va_arg expressions written directly into the
    // call below could be evaluated in any order and swap the arguments.
    for (long& value : a) {
        value = va_arg(list, long);
    }
    va_end(list);
    auto next = tamberly::test::nextDefinition(gNext_syscall, "syscall");
    return next != nullptr ? next(number, a[0], a[1], a[2], a[3], a[4], a[5]) : -1;
}
