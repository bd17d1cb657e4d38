// The replacements of allocation_faults.h.
#include "allocation_faults.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "image_check_mib.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer by a macro, clang through __has_feature; either one leaves malloc
// and calloc below unreplaced.
#define IMGCHK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IMGCHK_TEST_ASAN 1
#endif
#endif

namespace fault {
bool fail_row_malloc = false;
bool fail_nothrow_new = false;
bool fail_new_after_nothrow = false;
// Set by a nothrow new while fail_new_after_nothrow is armed, so throwing allocations before it
// pass.
bool nothrow_seen = false;
}  // namespace fault

#ifndef IMGCHK_TEST_ASAN
// Under AddressSanitizer the sanitizer owns malloc and is left alone.
extern "C" void *__libc_malloc(size_t size);
// glibc's own entry points, through which the replacements reach the real allocator without
// calling themselves.
extern "C" void *__libc_calloc(size_t count, size_t size);

extern "C" void *malloc(size_t size) noexcept {
    // A record is recognised by its size alone, 272 bytes: another request of that size would use
    // up the armed fault.
    if (size == sizeof(ImageCheckOpEntry) && fault::fail_row_malloc) {
        fault::fail_row_malloc = false;
        return nullptr;
    }
    void *block = __libc_malloc(size);
    // A fresh record is dirty until its creator clears it.
    if (block != nullptr && size == sizeof(ImageCheckOpEntry)) std::memset(block, 0xA5, size);
    return block;
}

// The compiler may merge malloc and memset into calloc.
extern "C" void *calloc(size_t count, size_t size) noexcept {
    // The product is compared, so one element of 272 bytes and 272 elements of one byte both
    // match.
    if (count * size == sizeof(ImageCheckOpEntry) && fault::fail_row_malloc) {
        fault::fail_row_malloc = false;
        return nullptr;
    }
    // Not dirtied as in malloc, since calloc must return zeroed memory.
    return __libc_calloc(count, size);
}
#endif

void *operator new(std::size_t size) {
    if (fault::fail_new_after_nothrow && fault::nothrow_seen) {
        fault::fail_new_after_nothrow = false;
        // Cleared with the fault, so that the next arming waits for a nothrow new of its own.
        fault::nothrow_seen = false;
        throw std::bad_alloc();
    }
    // operator new must return a non-null pointer even for size 0, where malloc may return null.
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    if (fault::fail_nothrow_new) {
        fault::fail_nothrow_new = false;
        return nullptr;
    }
    if (fault::fail_new_after_nothrow) fault::nothrow_seen = true;
    return std::malloc(size == 0 ? 1 : size);
}

// Kept out of line: inlined, the compiler would pair our malloc-based new
// with free and warn about a mismatch.
__attribute__((noinline)) void operator delete(void *block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void *block, std::size_t) noexcept { std::free(block); }

bool row_malloc_faults_work() {
    fault::fail_row_malloc = true;
    // volatile keeps the compiler from dropping the unused allocation or assuming its result.
    void *volatile block = std::malloc(sizeof(ImageCheckOpEntry));
    // Where another allocator served the call the fault is still armed, and would otherwise hit a
    // later allocation.
    fault::fail_row_malloc = false;
    std::free(block);
    return block == nullptr;
}

bool nothrow_new_faults_work() {
    fault::fail_nothrow_new = true;
    void *volatile block = ::operator new(1, std::nothrow);
    fault::fail_nothrow_new = false;
    ::operator delete(block);
    return block == nullptr;
}

bool new_after_nothrow_faults_work() {
    fault::fail_new_after_nothrow = true;
    // Expected to succeed and set nothrow_seen, which makes the throwing new below the one to
    // fail.
    void *volatile first = ::operator new(1, std::nothrow);
    bool refused = false;
    try {
        void *volatile second = ::operator new(1);
        ::operator delete(second);
    } catch (const std::bad_alloc &) {
        refused = true;
    }
    ::operator delete(first);
    // Both flags are reset, since without the replacements neither would have been cleared by the
    // fault.
    fault::fail_new_after_nothrow = false;
    fault::nothrow_seen = false;
    return refused;
}
