// Argument serializer: records of a flags byte, a length field T and T bytes
// (input-length field, output-length field, input data), after an optional
// name record.
#include "KvSerializer.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "KvCore.h"
#include "KvSafeStr.h"

namespace {

// The high bits say how an argument travels, and the two length bits say which size fields the
// record carries. An input value has flags 0x88, an output pointer 0x64 and a two-way pointer
// 0xEC.
constexpr u8 kFlagIn = 0x80;
constexpr u8 kFlagOut = 0x40;
constexpr u8 kFlagPointer = 0x20;
constexpr u8 kFlagNull = 0x10;
constexpr u8 kFlagInLen = 0x08;
constexpr u8 kFlagOutLen = 0x04;
// A name record's flags byte is exactly this value. Parse compares the whole byte, so an argument
// record must not use 0x02 alone.
constexpr u8 kNameRecord = 0x02;
constexpr u32 kInitialCapacity = 256;
constexpr u32 kGuard = 0x0DF0ADBAu;
// The header holds the size and the check flag, the trailer the guard word and the checksum, four
// bytes each. Callers get the address just after the header.
constexpr u32 kBlockHeader = 8;
constexpr u32 kBlockTrailer = 8;

// Big-endian length fields: one byte below 0x80, else 0x8n and n bytes. The
// four-byte form keeps sizes of 16 MiB and more whole.
u32 LengthFieldSize(u32 v) {
  // Must agree with what PutLength writes, because space is reserved from this size. 300 needs 3
  // bytes: 82 01 2C.
  if (v < 0x80) return 1;
  if (v < 0x100) return 2;
  if (v < 0x10000) return 3;
  if (v < 0x1000000) return 4;
  return 5;
}

// Moves *pos past the field and reads nothing at or beyond end. On failure *pos may already have
// moved, so the record cannot be retried from it.
bool ReadLength(const u8* data, u32 end, u32* pos, u32* value) {
  if (*pos >= end) return false;
  const u8 first = data[(*pos)++];
  if (first < 0x80) {
    *value = first;
    return true;
  }
  const u32 count = first & 0x7Fu;
  // Comparing with what is left avoids a sum that could wrap.
  if (count > 4 || end - *pos < count) return false;
  u32 v = 0;
  for (u32 i = 0; i < count; ++i) v = (v << 8) | data[(*pos)++];
  *value = v;
  return true;
}

// XOR of the whole host-order words, then the 1 to 3 remaining bytes as a
// big-endian number.
u32 Checksum(const u8* data, u32 size) {
  u32 sum = 0;
  u32 i = 0;
  for (; i + 4 <= size; i += 4) {
    // Host order is enough, since NewBlock and FreeBlocks compute the sum in the same process.
    u32 word;
    std::memcpy(&word, data + i, 4);
    sum ^= word;
  }
  u32 tail = 0;
  // Leftover bytes 01 02 03 give 0x010203.
  for (; i < size; ++i) tail = (tail << 8) | data[i];
  return sum ^ tail;
}

u32 Load32(const u8* p) {
  u32 v;
  // The trailer follows the body directly, so its words may be unaligned; memcpy copes with that.
  std::memcpy(&v, p, 4);
  return v;
}

void Store32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Fields of one format item, empty fields skipped.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // After the last field start becomes size + 1, which ends the loop. A trailing separator only
  // adds an empty field, which is dropped.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool ParseDecimal(const std::string& text, u32* out) {
  u64 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<u32>(c - '0');
    // Tested after every digit, so v cannot overflow 64 bits however long the text is: 4294967295
    // passes, 4294967296 fails.
    if (v > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<u32>(v);
  return true;
}

struct Item {
  bool in = false, out = false, pointer = false, text = false;
  u32 inSize = 0, outSize = 0;
};

// An item is a direction, a kind and up to two decimal sizes. "inout,p,16,64" gives inSize 16 and
// outSize 64, while "inout,p,16" uses 16 for both. A missing size counts as 0.
bool ParseItem(const std::vector<std::string>& f, bool named, Item* item) {
  if (f.size() < 2 || f.size() > 4) return false;
  if (f[0] == "in") {
    item->in = true;
  } else if (f[0] == "out") {
    item->out = true;
    item->in = named;  // a named serializer carries outputs both ways
  } else if (f[0] == "inout") {
    item->in = item->out = true;
  } else {
    return false;
  }
  if (f[1] == "p" || f[1] == "pz") {
    item->pointer = true;
    // Serialize measures such a text itself and overrides the sizes given here.
    item->text = f[1] == "pz";
  } else if (f[1] != "v") {
    return false;
  }
  u32 size = 0, outSize = 0;
  if (f.size() > 2 && !ParseDecimal(f[2], &size)) return false;
  if (f.size() > 3 && !ParseDecimal(f[3], &outSize)) return false;
  if (item->in && item->out) {
    item->inSize = size;
    item->outSize = outSize ? outSize : size;
  } else if (item->in) {
    item->inSize = size;
  } else {
    item->outSize = size;
  }
  return true;
}

}  // namespace

CSerializer::CSerializer() : buffer_(kInitialCapacity) {}

CSerializer::~CSerializer() { FreeBlocks(nullptr, nullptr); }

// needed is the total size, not the increase. Resizing may move the buffer, so pointers into it do
// not survive the call. Capacity doubles up to 64 KiB and then grows by half: needing 300 bytes
// takes 256 to 512.
bool CSerializer::Reserve(u64 needed) {
  if (needed > 0xFFFFFFFFu) return false;
  u64 capacity = buffer_.size();
  if (needed < capacity) return true;
  while (capacity <= needed) capacity = capacity <= 0x10000 ? capacity * 2 : capacity / 2 * 3;
  // The last growth step can pass the 32-bit range; the cap still covers needed, which was checked
  // above.
  if (capacity > 0xFFFFFFFFu) capacity = 0xFFFFFFFFu;
  try {
    buffer_.resize(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Does no bounds check: the caller must have reserved room for the whole record first.
void CSerializer::Put(const void* data, u32 n) {
  if (n) std::memcpy(buffer_.data() + used_, data, n);
  used_ += n;
}

void CSerializer::PutLength(u32 value) {
  const u32 size = LengthFieldSize(value);
  u8 field[5];
  if (size == 1) {
    field[0] = static_cast<u8>(value);
  } else {
    field[0] = static_cast<u8>(0x80 | (size - 1));
    // Most significant byte first: for 300 the size is 3, so the shifts are 8 and 0 and the bytes
    // 01 and 2C.
    for (u32 i = 1; i < size; ++i) field[i] = static_cast<u8>(value >> (8 * (size - 1 - i)));
  }
  Put(field, size);
}

// The name "AB" becomes 02 03 41 42 00.
bool CSerializer::AppendNameRecord() {
  const u64 content = name_.size() + 1;
  if (content > 0xFFFFFFF0u) return false;
  const u32 t = static_cast<u32>(content);
  if (!Reserve(static_cast<u64>(used_) + 1 + LengthFieldSize(t) + t)) return false;
  const u8 flags = kNameRecord;
  Put(&flags, 1);
  PutLength(t);
  Put(name_.c_str(), t);  // with its NUL
  return true;
}

// A name also changes how "out" items are encoded: they then carry their current data as input
// too.
bool CSerializer::SetName(const char* name) {
  if (!name || !*name) return false;
  name_ = name;
  hasName_ = true;
  return true;
}

// The pointer refers to name_ itself and goes stale once SetName or Parse changes the name.
bool CSerializer::GetName(const char** name) {
  if (!name) return false;
  if (!hasName_ || name_.empty()) {
    *name = nullptr;
    return false;
  }
  *name = name_.c_str();
  return true;
}

// Each format item takes one argument, an address: of the variable itself for "v", of a pointer
// variable for "p" and "pz". Successive calls append to the same buffer. After a failure the
// records already written stay in it.
bool CSerializer::Serialize(const char* format, ...) {
  if (!format) return false;
  // Parsed records are replaced, not extended, by the first call after Parse.
  if (parsed_) {
    used_ = 0;
    parsed_ = 0;
  }
  if (hasName_ && !AppendNameRecord()) return false;
  va_list args;
  va_start(args, format);
  bool ok = true;
  for (const std::string& itemText : Split(format, ';')) {
    const std::vector<std::string> fields = Split(itemText, ',');
    if (fields.empty()) continue;
    Item item;
    if (!ParseItem(fields, hasName_, &item)) {
      ok = false;
      // Leaves by break, not return, so that va_end is reached.
      break;
    }
    void* arg = va_arg(args, void*);
    if (!arg) {
      ok = false;
      break;
    }
    const u8* data = static_cast<const u8*>(arg);
    if (item.pointer) {
      data = *static_cast<const u8* const*>(arg);
      if (!data) {
        // A null pointer becomes a record with T of 0 and no length bits, so the reader looks for
        // no sizes. For an input pointer it is B0 00.
        const u8 record[2] = {static_cast<u8>(kFlagPointer | kFlagNull | (item.in ? kFlagIn : 0) |
                                              (item.out ? kFlagOut : 0)),
                              0};
        if (!Reserve(static_cast<u64>(used_) + sizeof record)) {
          ok = false;
          break;
        }
        Put(record, sizeof record);
        continue;
      }
      if (item.text) {
        const size_t len = std::strlen(reinterpret_cast<const char*>(data));
        // The length plus its NUL must still fit 32 bits.
        if (len >= 0xFFFFFFFFu) {
          ok = false;
          break;
        }
        // An output-only text travels as its size alone: the record has no
        // input-length field to say that data follows.
        item.outSize = static_cast<u32>(len + 1);
        if (item.in) item.inSize = item.outSize;
      }
    }
    const u8 flags = static_cast<u8>((item.pointer ? kFlagPointer : 0) |
                                     (item.in ? kFlagIn | kFlagInLen : 0) |
                                     (item.out ? kFlagOut | kFlagOutLen : 0));
    // Summed in 64 bits, since a size near 4 GiB plus its length field passes 32 bits. For
    // "inout,p,16,64" t is 1 + 16 + 1 = 18 and the record starts EC 12 10 40.
    const u64 t = (item.in ? LengthFieldSize(item.inSize) + static_cast<u64>(item.inSize) : 0) +
                  (item.out ? LengthFieldSize(item.outSize) : 0);
    if (t > 0xFFFFFFFFu ||
        !Reserve(static_cast<u64>(used_) + 1 + LengthFieldSize(static_cast<u32>(t)) + t)) {
      ok = false;
      break;
    }
    Put(&flags, 1);
    PutLength(static_cast<u32>(t));
    if (item.in) PutLength(item.inSize);
    if (item.out) PutLength(item.outSize);
    if (item.in) Put(data, item.inSize);
  }
  va_end(args);
  return ok;
}

bool CSerializer::GetBuffer(u8* out, u32* outLen) {
  if (!outLen) return false;
  return KvGetReturnData(buffer_.data(), used_, out, outLen) == KV_OK;
}

// The whole input is walked before anything is stored. A bad outer length therefore stores
// nothing, though the records held before are dropped all the same. Inner lengths are left to
// Deserialize.
bool CSerializer::Parse(const u8* data, u32 length) {
  if (!data) return false;
  used_ = 0;
  parsed_ = 1;
  u32 pos = 0;
  u32 firstBody = 0, firstEnd = 0;
  while (pos < length) {
    u32 p = pos + 1;
    u32 t = 0;
    if (!ReadLength(data, length, &p, &t) || t > length - p) return false;
    if (pos == 0) {
      firstBody = p;
      firstEnd = p + t;
    }
    pos = p + t;
  }
  u32 start = 0;
  // Input without a name record also cancels an earlier name, so GetName then fails.
  hasName_ = length > 0 && data[0] == kNameRecord;
  if (hasName_) {
    const char* text = reinterpret_cast<const char*>(data + firstBody);
    // The name's bytes need not end in NUL, so the record's length bounds the scan.
    name_.assign(text, KvStrnlen(text, firstEnd - firstBody));
    start = firstEnd;
  }
  if (!Reserve(length)) return false;
  used_ = 0;
  // The name record is left out, so Deserialize starts at the first argument.
  Put(data + start, length - start);
  return true;
}

// The block belongs to the serializer and lives until FreeBlocks. Bytes past dataLen are zero,
// because the array is value-initialised.
u8* CSerializer::NewBlock(const u8* data, u32 dataLen, u32 size, bool checked) {
  if (size > kKvSerializerMaxBlock) return nullptr;
  u8* base = new (std::nothrow) u8[kBlockHeader + static_cast<size_t>(size) + kBlockTrailer]();
  if (!base) return nullptr;
  try {
    blocks_.push_back(Block{base, size, checked});
  } catch (const std::bad_alloc&) {
    // Without an entry in blocks_ nothing would ever release this memory.
    delete[] base;
    return nullptr;
  }
  u8* body = base + kBlockHeader;
  if (dataLen) std::memcpy(body, data, dataLen);  // dataLen <= size
  Store32(base, size);
  Store32(base + 4, checked ? 1 : 0);
  Store32(body + size, kGuard);
  Store32(body + size + 4, checked ? Checksum(body, size) : 0);
  return body;
}

// Records are read while both destinations and records remain; every inner
// length is checked against what is left of its record. A malformed record
// ends the walk with false.
bool CSerializer::Deserialize(s32 count, ...) {
  if (count < 1) return true;
  va_list args;
  va_start(args, count);
  bool ok = true;
  const u8* buf = buffer_.data();
  // Every call starts again at the first record and makes new blocks. If the records run out
  // first, the remaining destinations stay untouched and the result is still true.
  u32 pos = 0;
  for (s32 i = 0; i < count && pos < used_; ++i) {
    void* dest = va_arg(args, void*);
    const u8 flags = buf[pos];
    u32 p = pos + 1;
    u32 t = 0;
    if (!ReadLength(buf, used_, &p, &t) || t > used_ - p) {
      ok = false;
      break;
    }
    const u32 end = p + t;
    // Moved on before the fields are read, so that each continue below goes to the next record.
    pos = end;
    u32 inSize = 0, outSize = 0;
    if ((flags & kFlagInLen) && !ReadLength(buf, end, &p, &inSize)) ok = false;
    if (ok && (flags & kFlagOutLen) && !ReadLength(buf, end, &p, &outSize)) ok = false;
    if (ok && inSize > end - p) ok = false;
    if (!ok) break;
    const u8* data = buf + p;
    void** slot = static_cast<void**>(dest);
    if ((flags & (kFlagPointer | kFlagNull)) == (kFlagPointer | kFlagNull)) {
      if (slot) *slot = nullptr;
      continue;
    }
    u8* block = nullptr;
    switch (flags & (kFlagIn | kFlagOut | kFlagPointer)) {
      // With 16 bytes of input and an output size of 64 the block has 64 bytes, the last 48 zero.
      case kFlagIn | kFlagOut | kFlagPointer:
        // Input longer than the output size: the block holds all of it.
        block = NewBlock(data, inSize, inSize > outSize ? inSize : outSize, false);
        break;
      case kFlagIn | kFlagPointer:
        // Only pure input is checksummed, since the callee may write to the other two kinds of
        // block.
        block = NewBlock(data, inSize, inSize, true);
        break;
      case kFlagOut | kFlagPointer:
        block = NewBlock(nullptr, 0, outSize, false);
        break;
      default:
        // The caller's variable must have room for inSize bytes. An output-only value has inSize 0
        // and leaves it as it was.
        if (dest && inSize) std::memcpy(dest, data, inSize);
        continue;
    }
    if (!block) ok = false;
    if (slot) *slot = block;
  }
  va_end(args);
  return ok;
}

// Size and check flag come from our own record: a callee that overwrote the
// header cannot send the check outside the block.
bool CSerializer::FreeBlocks(bool* overrun, bool* changed) {
  bool anyOverrun = false, anyChanged = false;
  for (const Block& b : blocks_) {
    const u8* body = b.base + kBlockHeader;
    // Both ends are compared, so a write just before the body is reported too.
    if (Load32(body + b.size) != kGuard || Load32(b.base) != b.size ||
        Load32(b.base + 4) != (b.checked ? 1u : 0u))
      anyOverrun = true;
    if (b.checked && Load32(body + b.size + 4) != Checksum(body, b.size)) anyChanged = true;
    delete[] b.base;
  }
  // Pointers that Deserialize handed out are invalid from here on.
  blocks_.clear();
  if (overrun) *overrun = anyOverrun;
  if (changed) *changed = anyChanged;
  return true;
}

// Matches only the start address that Deserialize handed out; an address inside a block gives 0.
u32 CSerializer::GetBlockSize(const void* block) {
  if (!block) return 0;
  for (const Block& b : blocks_)
    if (b.base + kBlockHeader == block) return b.size;
  return 0;
}

ISerializer* CreateSerializer() { return new (std::nothrow) CSerializer(); }
