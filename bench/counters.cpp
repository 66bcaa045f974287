// The per-frame counters (see bench.h).
//
// The allocation and receive functions of the C library are replaced in
// this executable by ones that count each call and hand it on: to glibc's
// own allocator entry points, and to the system calls themselves. Every
// library loaded with the executable binds to these, so OpenCV's and the
// C++ runtime's allocations are counted too. Only the counting is added:
// the feeder thread neither allocates nor receives while it writes.

#include "bench/bench.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<unsigned long> allocations{0};
std::atomic<unsigned long> receive_calls{0};

void count_allocation()
{
    allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

// glibc's allocator under its own names.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);

void *malloc(std::size_t size) noexcept
{
    count_allocation();
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    count_allocation();
    return __libc_calloc(count, size);
}

void *realloc(void *block, std::size_t size) noexcept
{
    count_allocation();
    return __libc_realloc(block, size);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept
{
    count_allocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    count_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, std::size_t alignment, std::size_t size) noexcept
{
    // A power of two that is a multiple of the pointer size, as the
    // function requires.
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    count_allocation();
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *block = p;
    return 0;
}

void *valloc(std::size_t size) noexcept
{
    count_allocation();
    return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

void *pvalloc(std::size_t size) noexcept
{
    count_allocation();
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return __libc_memalign(page, (size + page - 1) / page * page);
}

ssize_t recv(int fd, void *buffer, std::size_t length, int flags)
{
    receive_calls.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}

ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    receive_calls.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_recvmsg, fd, message, flags);
}

}  // extern "C"

unsigned long allocation_count()
{
    return allocations.load(std::memory_order_relaxed);
}

unsigned long receive_call_count()
{
    return receive_calls.load(std::memory_order_relaxed);
}
