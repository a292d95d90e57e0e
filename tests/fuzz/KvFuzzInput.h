// Shared entry of the fuzz targets: starts the runtime once and copies each
// input into an exact-size allocation, so AddressSanitizer sees any over-read;
// and the reader and exact-size buffers of the targets that take structured
// inputs.
#ifndef KV_FUZZ_INPUT_H
#define KV_FUZZ_INPUT_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvCore.h"

namespace kvfuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : size_(static_cast<u32>(size)) {
    // Released at exit, so that the runtime's per-process objects go with
    // the process.
    static const bool started = KvCommonLibInit() == KV_OK && std::atexit(Release) == 0;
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
  static void Release() { KvCommonLibRelease(); }

  u8* copy_ = nullptr;
  u32 size_ = 0;
};

// Reads an input front to back; what is missing reads as zero.
class Reader {
 public:
  Reader(const u8* data, u32 size) : data_(data), size_(size) {}
  u8 Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  u32 Be16() {
    const u32 high = Byte();
    return high << 8 | Byte();
  }
  u32 Be32() {
    const u32 high = Be16();
    return high << 16 | Be16();
  }
  // Up to n bytes, fewer at the end of the input.
  std::vector<u8> Take(u32 n) {
    const u32 k = n < size_ - pos_ ? n : size_ - pos_;
    std::vector<u8> out(data_ + pos_, data_ + pos_ + k);
    pos_ += k;
    return out;
  }
  std::vector<u8> Rest() { return Take(size_ - pos_); }
  bool Empty() const { return pos_ >= size_; }

 private:
  const u8* data_;
  u32 size_;
  u32 pos_ = 0;
};

// A caller's buffer of exactly the given size (none for 0), so that an access
// past it is caught.
class Exact {
 public:
  explicit Exact(u32 n) : size_(n), data_(n ? static_cast<u8*>(std::malloc(n)) : nullptr) {}
  explicit Exact(const std::vector<u8>& bytes) : Exact(static_cast<u32>(bytes.size())) {
    if (size_) std::memcpy(data_, bytes.data(), size_);
  }
  ~Exact() { std::free(data_); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  u8* data() const { return data_; }
  u32 size() const { return size_; }

 private:
  u32 size_;
  u8* data_;
};

}  // namespace kvfuzz

#endif
