// For the one file of a test program that checks freed memory through its
// own free (linked with --wrap=free): every operator new of the program
// allocates with malloc and every operator delete frees with free, so the
// storage of std::vector and other C++ objects reaches the check too, and
// the code that called operator delete is noted for the check. Include it
// in a single file of the program: it defines the replacements.
#ifndef P11_FREE_ROUTING_H
#define P11_FREE_ROUTING_H

#include <cstdlib>
#include <new>

namespace p11test {

inline thread_local void* deleteCaller = nullptr;

// The code that called operator delete for the free running now, else null.
inline void* TakeDeleteCaller() {
  void* caller = deleteCaller;
  deleteCaller = nullptr;
  return caller;
}

}  // namespace p11test

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
#define P11_DELETE_FREES(p)                                  \
  do {                                                       \
    p11test::deleteCaller = __builtin_return_address(0);     \
    free(p);                                                 \
  } while (0)
void operator delete(void* p) noexcept { P11_DELETE_FREES(p); }
void operator delete[](void* p) noexcept { P11_DELETE_FREES(p); }
void operator delete(void* p, size_t) noexcept { P11_DELETE_FREES(p); }
void operator delete[](void* p, size_t) noexcept { P11_DELETE_FREES(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { P11_DELETE_FREES(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { P11_DELETE_FREES(p); }
#undef P11_DELETE_FREES

#endif
