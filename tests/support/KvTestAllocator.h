// For a test program that decides its own allocations: every operator new of
// the program asks kvtest::TestAllocate, which the program defines (null
// refuses the request: std::bad_alloc, or null for the nothrow forms), and
// every operator delete frees with free. Include it in a single file of the
// program: it defines the replacements.
#ifndef KV_TEST_ALLOCATOR_H
#define KV_TEST_ALLOCATOR_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kvtest {

// Memory for n bytes (n may be 0), or null to refuse the request.
void* TestAllocate(std::size_t n);

}  // namespace kvtest

void* operator new(std::size_t n) {
  void* p = kvtest::TestAllocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return kvtest::TestAllocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return kvtest::TestAllocate(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
