// The attribute blob: reader, writer, look-ups, key stripping and the output
// rule of the token object store.
#include <cstring>

#include "KvCore.h"
#include "P11Blob.h"
#include "P11Types.h"
#include "P11Services.h"

P11Bytes& P11Bytes::operator=(P11Bytes&& other) noexcept {
  if (this != &other) {
    // The old contents are zeroed before the move replaces them, because the vector would release
    // that storage as it stands. Without the self check, an assignment to itself would wipe its
    // own data.
    Wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

// Zeroes the bytes in use but keeps the size, so a caller still has to replace or release the
// storage afterwards.
void P11Bytes::Wipe() {
  if (!bytes_.empty()) KvMemSafeClear(bytes_.data(), static_cast<u32>(bytes_.size()));
}

void P11Bytes::Append(const void* data, size_t n) {
  if (n == 0) return;
  if (bytes_.size() + n > bytes_.capacity()) {
    // Grow by hand so the old storage is wiped before it is freed.
    std::vector<u8> grown;
    grown.reserve((bytes_.size() + n) * 2);
    grown.assign(bytes_.begin(), bytes_.end());
    Wipe();
    bytes_.swap(grown);
  }
  const u8* p = static_cast<const u8*>(data);
  // The branch above has made enough room, so this insert cannot reallocate and leave an unwiped
  // copy in freed memory.
  bytes_.insert(bytes_.end(), p, p + n);
}

void P11Bytes::AppendU32(u32 value) {
  // The byte order is fixed as little-endian whatever the host uses: 0x0102 is stored as 02 01 00
  // 00, and ReadU32 reverses it.
  const u8 le[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8),
                    static_cast<u8>(value >> 16), static_cast<u8>(value >> 24)};
  Append(le, 4);
}

void P11Bytes::Resize(size_t n) {
  if (n <= bytes_.size()) {
    // Shrinking a vector keeps its storage, so the cut-off tail is wiped while it is still in
    // range.
    if (n < bytes_.size()) KvMemSafeClear(bytes_.data() + n, static_cast<u32>(bytes_.size() - n));
    bytes_.resize(n);
    return;
  }
  // Growth goes through Append so that a reallocation wipes the old storage too.
  std::vector<u8> zeros(n - bytes_.size());
  Append(zeros.data(), zeros.size());
}

namespace {

u32 ReadU32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// Values of these types take exactly four bytes in a blob: P11BlobAppend narrows to that and
// P11BlobParse refuses another length, so adding a type here can make stored blobs unreadable.
constexpr u64 kUlongTypes[] = {CKA_CLASS,           CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE,
                               CKA_MODULUS_BITS,    0x133,                0x134,
                               CKA_VALUE_BITS,      CKA_VALUE_LEN,        CKA_KEY_GEN_MECHANISM,
                               0x300};

// Attributes of the private material, removed in every strip mode.
bool IsPrivatePart(u64 type) {
  return type == CKA_VALUE || (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) ||
         type == P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_PRIVATE);
}

bool IsPublicPart(u64 type) {
  return type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT ||
         type == P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_X) ||
         type == P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_Y);
}

}  // namespace

bool P11BlobIsUlongType(u64 type) {
  for (u64 t : kUlongTypes) {
    if (t == type) return true;
  }
  return type == P11_VENDOR(P11_VENDOR_WORD_CKA_SM2_KEY_BITS);
}

// The records point into the blob, which must outlive them. An empty blob is valid and gives no
// records; after a failure the vector may still hold the records read before the bad one.
u32 P11BlobParse(const u8* blob, u32 length, std::vector<P11BlobRecord>* records) {
  records->clear();
  if (length == 0) return 0;
  if (blob == nullptr) return P11_CKR_ATTRIBUTE_VALUE_INVALID;
  u32 offset = 0;
  while (offset < length) {
    if (length - offset < 8) return P11_CKR_ATTRIBUTE_VALUE_INVALID;
    P11BlobRecord record{ReadU32(blob + offset), ReadU32(blob + offset + 4), blob + offset + 8};
    // Comparing with the remaining space avoids a 32-bit wrap that offset plus length could
    // suffer. With length 20 and offset 12, the header uses the last 8 bytes, so only an empty
    // value passes.
    if (record.length > length - offset - 8) return P11_CKR_ATTRIBUTE_VALUE_INVALID;
    if (P11BlobIsUlongType(record.type) && record.length != 4) return P11_CKR_ATTRIBUTE_VALUE_INVALID;
    records->push_back(record);
    offset += 8 + record.length;
  }
  return 0;
}

u32 P11BlobAppend(P11Bytes* blob, u64 type, const void* value, u64 length) {
  if (type > 0xFFFFFFFFu || length > 0xFFFFFFF0u || (length != 0 && value == nullptr))
    return P11_CKR_ATTRIBUTE_VALUE_INVALID;
  // The caller's integer may be 4 or 8 bytes wide; a value that does not fit in 32 bits is refused
  // before anything is written.
  if (P11BlobIsUlongType(type)) {
    u64 wide = 0;
    if (length == 8) {
      std::memcpy(&wide, value, 8);
    } else if (length == 4) {
      u32 narrow = 0;
      std::memcpy(&narrow, value, 4);
      wide = narrow;
    } else {
      return P11_CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (wide > 0xFFFFFFFFu) return P11_CKR_ATTRIBUTE_VALUE_INVALID;
    blob->AppendU32(static_cast<u32>(type));
    blob->AppendU32(4);
    blob->AppendU32(static_cast<u32>(wide));
    return 0;
  }
  blob->AppendU32(static_cast<u32>(type));
  blob->AppendU32(static_cast<u32>(length));
  blob->Append(value, static_cast<size_t>(length));
  return 0;
}

// The whole blob is parsed first, so a malformed record fails the look-up even when it follows the
// wanted one. Among duplicates the first wins.
u32 P11BlobAttrRef(const u8* blob, u32 length, u64 type, const u8** value, u32* valueLength) {
  std::vector<P11BlobRecord> records;
  if (length == 0 || P11BlobParse(blob, length, &records) != 0) return P11_CKR_FUNCTION_FAILED;
  for (const P11BlobRecord& record : records) {
    if (record.type == type) {
      *value = record.value;
      *valueLength = record.length;
      return 0;
    }
  }
  return P11_CKR_FUNCTION_FAILED;
}

u32 P11FindAttribute(const u8* blob, u32 length, u64 type, void* buffer, u32 capacity,
                     u32* valueLength) {
  const u8* value = nullptr;
  u32 n = 0;
  const u32 rv = P11BlobAttrRef(blob, length, type, &value, &n);
  if (rv != 0) return rv;
  if (n > capacity) return P11_CKR_ATTRIBUTE_VALUE_INVALID;
  if (n != 0) std::memcpy(buffer, value, n);
  *valueLength = n;
  return 0;
}

u32 P11BlobValue(const u8* blob, u32 length, void* buffer, u32 capacity, u32* valueLength) {
  return P11FindAttribute(blob, length, CKA_VALUE, buffer, capacity, valueLength);
}

bool P11BlobIsPrivate(const u8* blob, u32 length) {
  const u8* value = nullptr;
  u32 n = 0;
  return P11BlobAttrRef(blob, length, CKA_PRIVATE, &value, &n) == 0 && n != 0 && value[0] != 0;
}

// Mode 2 drops the public parts as well; modes 1 and 3 keep them. The result is built aside, so a
// failure leaves the output untouched.
u32 P11BlobStripKey(const u8* blob, u32 length, u32 mode, P11Bytes* out) {
  if (mode < 1 || mode > 3) return P11_CKR_FUNCTION_FAILED;
  std::vector<P11BlobRecord> records;
  const u32 rv = P11BlobParse(blob, length, &records);
  if (rv != 0) return rv;
  P11Bytes stripped;
  for (const P11BlobRecord& record : records) {
    if (IsPrivatePart(record.type) || (mode == 2 && IsPublicPart(record.type))) continue;
    stripped.AppendU32(record.type);
    stripped.AppendU32(record.length);
    stripped.Append(record.value, record.length);
  }
  *out = std::move(stripped);
  return 0;
}

u32 P11CopyOut(u8* buffer, u32* length, const u8* data, u32 dataLength) {
  if (buffer == nullptr) {
    *length = dataLength;
    return 0;
  }
  if (*length < dataLength) {
    *length = dataLength;
    return P11_CKR_BUFFER_TOO_SMALL;
  }
  if (dataLength != 0) std::memcpy(buffer, data, dataLength);
  *length = dataLength;
  return 0;
}

u32 P11CopyText(char* buffer, u32 capacity, const u8* value, u32 length, u32 tooLong) {
  // Zero capacity is tested first because capacity - 1 would wrap. A capacity of 8 takes at most 7
  // characters plus the terminator.
  if (capacity == 0 || length > capacity - 1) return tooLong;
  if (length != 0) std::memcpy(buffer, value, length);
  buffer[length] = '\0';
  return 0;
}
