// A record of a test hook's calls that the library's threads append to while
// another thread may fork at any moment: a fixed array with an atomic count.
// A child never inherits a buffer that a thread was reallocating, nor a lock
// held by a thread it does not have; at worst the last entry reads zero.
// Entries past the capacity are counted but not kept.
#ifndef KV_FORK_SAFE_LOG_H
#define KV_FORK_SAFE_LOG_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include "KvTypes.h"

namespace kvtest {

template <size_t Width, size_t Capacity = 1024>
class ForkSafeLog {
 public:
  using Entry = std::array<u32, Width>;

  void Add(const Entry& entry) {
    const size_t at = count_.fetch_add(1);
    if (at >= Capacity) return;
    for (size_t i = 0; i < Width; ++i) words_[at * Width + i].store(entry[i]);
  }

  // What was added, in order; read once the calls that add have returned.
  std::vector<Entry> Entries() const {
    const size_t n = std::min(count_.load(), Capacity);
    std::vector<Entry> out(n);
    for (size_t at = 0; at < n; ++at)
      for (size_t i = 0; i < Width; ++i) out[at][i] = words_[at * Width + i].load();
    return out;
  }

  // Only while no call adds.
  void Clear() { count_.store(0); }

 private:
  std::array<std::atomic<u32>, Width * Capacity> words_{};
  std::atomic<size_t> count_{0};
};

}  // namespace kvtest

#endif
