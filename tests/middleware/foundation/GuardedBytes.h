// Bytes that end where a readable page ends: the page after them is
// inaccessible, so a parser that reads past the end faults at once, with or
// without a sanitizer watching the library that does the reading.
#ifndef KV_TEST_GUARDED_BYTES_H
#define KV_TEST_GUARDED_BYTES_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kvtest {

class GuardedBytes {
 public:
  explicit GuardedBytes(const std::string& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (bytes.size() + page - 1) / page + 1;
    mapLen_ = pages * page;
    void* map = mmap(nullptr, mapLen_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      ADD_FAILURE() << "mmap";
      return;
    }
    map_ = static_cast<char*>(map);
    char* guard = map_ + mapLen_ - page;
    EXPECT_EQ(mprotect(guard, page, PROT_NONE), 0);
    data_ = guard - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBytes() {
    if (map_) munmap(map_, mapLen_);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  const char* data() const { return data_; }

 private:
  char* map_ = nullptr;
  size_t mapLen_ = 0;
  char* data_ = nullptr;
};

}  // namespace kvtest

#endif
