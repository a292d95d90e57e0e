// Helpers of the link-time seams. A seam's program is linked with
// --wrap=<name>: every call of <name> from another unit reaches __wrap_<name>,
// which calls the library's own function as __real_<name>.
#ifndef KV_SEAM_WRAP_H
#define KV_SEAM_WRAP_H

#include <atomic>
#include <cstring>

#include "KvTypes.h"

// Declares __real_<name> and __wrap_<name> with the type of the library's
// declaration, so that a definition of another type does not compile.
#define KV_SEAM_WRAP(name)                 \
  extern "C" decltype(name) __real_##name; \
  extern "C" decltype(name) __wrap_##name

namespace kvtest {

// A function that a test installed in place of a wrapped one; while none is,
// the library's own runs.
template <typename Fn>
class Installed {
 public:
  // Installs fn (null: none) and returns the one installed before.
  Fn Exchange(Fn fn) { return fn_.exchange(fn); }
  Fn Or(Fn library) const {
    const Fn fn = fn_.load();
    return fn ? fn : library;
  }

 private:
  std::atomic<Fn> fn_{nullptr};
};

// Entries that a test program put in place of an operation list's own: all
// null until a test sets one.
template <u32 Count>
class EntryOverrides {
 public:
  void Set(u32 index, void* entry) {
    if (index < Count) entries_[index] = entry;
  }
  // Writes the set entries over a list handed out with `size` bytes, whose
  // entry i lies at byte 8 + 8 i; an entry cut by the size is cut the same way.
  void Apply(void* list, u32 size) const {
    for (u32 i = 0; i < Count && 8 + 8 * i < size; ++i) {
      void* const entry = entries_[i].load();
      const u32 offset = 8 + 8 * i;
      const u32 bytes = size - offset < sizeof entry ? size - offset : sizeof entry;
      if (entry) std::memcpy(static_cast<unsigned char*>(list) + offset, &entry, bytes);
    }
  }

 private:
  std::atomic<void*> entries_[Count]{};
};

}  // namespace kvtest

#endif
