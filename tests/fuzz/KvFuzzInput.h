// Shared entry of the fuzz targets: starts the runtime once and copies each
// input into an exact-size allocation, so AddressSanitizer sees any over-read.
#ifndef KV_FUZZ_INPUT_H
#define KV_FUZZ_INPUT_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KvCore.h"

namespace kvfuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : size_(static_cast<u32>(size)) {
    static const bool started = KvCommonLibInit() == KV_OK;
    (void)started;
    copy_ = static_cast<u8*>(std::malloc(size ? size : 1));
    if (copy_ && size) std::memcpy(copy_, data, size);
  }
  ~Input() { std::free(copy_); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Inputs over 64 KiB are passed over: they add time, not coverage.
  static bool Wanted(size_t size) { return size <= (1u << 16); }
  u8* data() const { return copy_; }
  u32 size() const { return size_; }

 private:
  u8* copy_ = nullptr;
  u32 size_ = 0;
};

}  // namespace kvfuzz

#endif
