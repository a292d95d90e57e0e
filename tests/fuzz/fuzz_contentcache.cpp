// Fuzz target: the content cache behind the token state, which any process
// of the user may write, handed to every cache operation in turn.
//
// Input: a flag byte (bit 0: the length word comes from the input, else it
// is the data's size; bit 1: the mapping ends right behind the data, else it
// holds the whole area), the u32 length word when bit 0 is set (big-endian),
// application id, container or object id, key spec and object kind (a byte
// each), a byte giving the read buffer's capacity and one giving the length
// of the value to put (times 16), then the stored data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CosContentCache.h"
#include "KvFuzzInput.h"

namespace {

constexpr u32 kOffset = COS_CONTENT_CACHE_OFFSET;

struct Params {
  u32 flags = 0, lengthWord = 0, app = 0, id = 0, spec = 0, kind = 0, capacity = 0, putLen = 0;
  std::vector<u8> data;
};

// A segment of exactly the mapped size, so that ASan sees any access past it.
class Segment {
 public:
  Segment(const Params& p, BlkCosDeviceContextTag* ctx) {
    const u32 room = (p.flags & 2) ? static_cast<u32>(p.data.size()) : COS_CONTENT_CACHE_MAX;
    mapped_ = kOffset + 4 + room;
    bytes_.reset(static_cast<u8*>(std::calloc(mapped_, 1)));
    if (!bytes_) std::abort();
    std::memcpy(bytes_.get() + kOffset, &p.lengthWord, 4);
    if (!p.data.empty()) std::memcpy(bytes_.get() + kOffset + 4, p.data.data(), p.data.size());
    std::memset(ctx, 0, sizeof *ctx);
    ctx->pState = reinterpret_cast<BlkCosSharedStateTag*>(bytes_.get());
    ctx->u4MappedSize = mapped_;
    ctx->pContentCache = bytes_.get() + kOffset;
  }
  u32 Length() const {
    u32 n = 0;
    std::memcpy(&n, bytes_.get() + kOffset, 4);
    return n;
  }
  u32 Room() const { return mapped_ - kOffset - 4; }
  std::vector<u8> Area() const {
    return std::vector<u8>(bytes_.get() + kOffset, bytes_.get() + mapped_);
  }

 private:
  struct Free {
    void operator()(u8* p) const { std::free(p); }
  };
  std::unique_ptr<u8, Free> bytes_;
  u32 mapped_ = 0;
};

// What a change must leave: a length within the area that the cache itself
// parses again. An operation that changed nothing (no value, corrupt data
// refused) leaves the bytes as they were.
void CheckStored(BlkCosDeviceContextTag* ctx, const Segment& seg, const std::vector<u8>& before) {
  if (seg.Area() == before) return;
  if (seg.Length() > seg.Room()) std::abort();
  u32 n = 0;
  const u32 rv = CosCacheReadCert(ctx, 0, 0, 0, nullptr, &n);
  if (rv != KV_OK && rv != COS_ERR_NOT_OPEN) std::abort();
}

void Read(BlkCosDeviceContextTag* ctx, const Params& p, bool object) {
  kvfuzz::Exact out(p.capacity);
  u32 n = p.capacity;
  const u32 rv = object ? CosCacheReadObject(ctx, p.app, p.id, p.spec, p.kind, out.data(), &n)
                        : CosCacheReadCert(ctx, p.app, p.id, p.spec, out.data(), &n);
  if (rv == KV_OK && out.data() && n > p.capacity) std::abort();
}

void Put(BlkCosDeviceContextTag* ctx, const Segment& seg, const Params& p, bool object) {
  std::vector<u8> value(p.putLen, 0xA5);
  const u32 before = seg.Length();
  const std::vector<u8> area = seg.Area();
  const u32 rv = object ? CosCachePutObject(ctx, p.app, p.id, p.spec, p.kind, value.data(), p.putLen)
                        : CosCachePutCert(ctx, p.app, p.id, p.spec, value.data(), p.putLen);
  if (rv != KV_OK) {
    if (seg.Area() != area) std::abort();  // a failure leaves the data as it was
    return;
  }
  CheckStored(ctx, seg, area);
  if (p.putLen == 0) return;
  // The value reads back as it was put, or, refused as too large, not at
  // all: never a value it replaced.
  std::vector<u8> back(p.putLen);
  u32 n = p.putLen;
  const u32 got = object ? CosCacheReadObject(ctx, p.app, p.id, p.spec, p.kind, back.data(), &n)
                         : CosCacheReadCert(ctx, p.app, p.id, p.spec, back.data(), &n);
  if (got == COS_ERR_NOT_OPEN && seg.Length() <= before) return;
  if (got != KV_OK || n != p.putLen || back != value) std::abort();
}

void Drop(BlkCosDeviceContextTag* ctx, const Segment& seg, const Params& p, u32 which) {
  const std::vector<u8> area = seg.Area();
  u32 rv = KV_OK;
  if (which == 0) rv = CosCacheDropCert(ctx, p.app, p.id, p.spec);
  if (which == 1) rv = CosCacheDropObject(ctx, p.app, p.id, p.spec, p.kind);
  if (which == 2) rv = CosCacheDropApp(ctx, p.app);
  if (rv == KV_OK)
    CheckStored(ctx, seg, area);
  else if (seg.Area() != area)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  kvfuzz::Input input(data, size);
  kvfuzz::Reader in(input.data(), input.size());
  Params p;
  p.flags = in.Byte();
  if (p.flags & 1) p.lengthWord = in.Be32();
  p.app = in.Byte();
  p.id = in.Byte();
  p.spec = in.Byte();
  p.kind = in.Byte();
  p.capacity = in.Byte();
  p.putLen = in.Byte() * 16u;
  p.data = in.Rest();
  if (!(p.flags & 1)) p.lengthWord = static_cast<u32>(p.data.size());

  static BlkCosDeviceContextTag* ctx = new BlkCosDeviceContextTag();
  for (u32 op = 0; op < 8; ++op) {
    Segment seg(p, ctx);
    switch (op) {
      case 0: Read(ctx, p, false); break;
      case 1: Read(ctx, p, true); break;
      case 2: Put(ctx, seg, p, false); break;
      case 3: Put(ctx, seg, p, true); break;
      case 4: case 5: case 6: Drop(ctx, seg, p, op - 4); break;
      default:
        if (CosCacheClear(ctx) != KV_OK || seg.Length() != 0) std::abort();
        break;
    }
  }
  return 0;
}
