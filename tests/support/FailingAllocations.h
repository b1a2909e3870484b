#pragma once
// Array allocations of one chosen size that fail (std::bad_alloc) while a test asks for it, on any thread: the way to
// reach the out-of-memory paths of code that allocates a known block (the per-file records grow 16 records at a
// time). This header replaces the program's operator new[]: include it in ONE source file of a test program only.
#include <atomic>
#include <cstddef>
#include <new>

namespace testsupport {

inline std::atomic<size_t> g_failingArraySize{0};

// While alive, every `new T[n]` of exactly `bytes` bytes throws std::bad_alloc.
class FailingArrayAllocations {
public:
    explicit FailingArrayAllocations(size_t bytes) { g_failingArraySize = bytes; }
    ~FailingArrayAllocations() { g_failingArraySize = 0; }
    FailingArrayAllocations(const FailingArrayAllocations&) = delete;
    FailingArrayAllocations& operator=(const FailingArrayAllocations&) = delete;
};

} // namespace testsupport

void* operator new[](std::size_t size) {
    if (size != 0 && size == testsupport::g_failingArraySize.load()) throw std::bad_alloc();
    return ::operator new(size);
}
