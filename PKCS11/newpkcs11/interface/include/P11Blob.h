/* The stored form of a PKCS#11 object's attributes (P11AttributeBlob): records
 * of {u32 type, u32 length, value}, little-endian, without header, count or
 * terminator; CK_ULONG attributes are stored as a u32 of length 4. */
#ifndef P11_BLOB_H
#define P11_BLOB_H

#include <vector>

#include "KvTypes.h"
#include "P11Services.h"
#include "P11Tmpl.h"

/* PKCS#11 codes the blob functions answer. */
#define P11_CKR_FUNCTION_FAILED 0x6u
#define P11_CKR_ATTRIBUTE_VALUE_INVALID 0x13u
#define P11_CKR_BUFFER_TOO_SMALL 0x150u
#define P11_CKR_HOST_MEMORY 0x2u

/* A vendor number of the interface by its word in the vendor-number block. */
#define P11_VENDOR(word) (P11VendorNumbers[P11_VENDOR_INDEX(word)])

/* One record of a blob, pointing into the blob. */
struct P11BlobRecord {
  u32 type;
  u32 length;
  const u8* value;
};

/* A byte buffer that is wiped before it is freed (blobs with private parts,
 * DER and padded copies). */
class P11Bytes {
 public:
  P11Bytes() = default;
  explicit P11Bytes(size_t n) : bytes_(n) {}
  P11Bytes(const u8* data, size_t n) : bytes_(data, data + n) {}
  P11Bytes(const P11Bytes&) = delete;
  P11Bytes& operator=(const P11Bytes&) = delete;
  P11Bytes(P11Bytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  P11Bytes& operator=(P11Bytes&& other) noexcept;
  ~P11Bytes() { Wipe(); }
  void Wipe();
  u8* data() { return bytes_.data(); }
  const u8* data() const { return bytes_.data(); }
  u32 size() const { return static_cast<u32>(bytes_.size()); }
  bool empty() const { return bytes_.empty(); }
  void Append(const void* data, size_t n);
  void AppendU32(u32 value);
  void Resize(size_t n);

 private:
  std::vector<u8> bytes_;
};

/* True for the attribute types whose value is a CK_ULONG: stored as a u32 of
 * length 4, read back as an 8-byte value. The SM2 key-size attribute is the
 * vendor number of the interface. */
bool P11BlobIsUlongType(u64 type);

/* Walks a blob. An empty blob has no records; an empty value is allowed in
 * any record; a record that does not fit inside the blob, or a CK_ULONG
 * record whose length is not 4, answers 0x13. */
u32 P11BlobParse(const u8* blob, u32 length, std::vector<P11BlobRecord>* records);

/* Appends one record. A CK_ULONG type takes an 8-byte (or 4-byte) value and
 * stores its low 32 bits; a value above 32 bits or of another width answers
 * 0x13. */
u32 P11BlobAppend(P11Bytes* blob, u64 type, const void* value, u64 length);

/* The record of a type: a pointer into the blob and its length. An empty or
 * malformed blob, or a type not present, answers 0x6. */
u32 P11BlobAttrRef(const u8* blob, u32 length, u64 type, const u8** value, u32* valueLength);
/* The same search, copying the value into the caller's buffer of capacity
 * bytes; a value longer than the capacity answers 0x13 and copies nothing. */
u32 P11FindAttribute(const u8* blob, u32 length, u64 type, void* buffer, u32 capacity,
                     u32* valueLength);
u32 P11BlobValue(const u8* blob, u32 length, void* buffer, u32 capacity, u32* valueLength);
/* The CKA_PRIVATE byte; false when absent or empty. */
bool P11BlobIsPrivate(const u8* blob, u32 length);

/* Copy without the key material of a mode: 1 certificates and 3 private
 * keys (CKA_VALUE, the RSA private parts, the SM2 private value), 2 public
 * keys (as 1, and the modulus, public exponent and SM2 X and Y). */
u32 P11BlobStripKey(const u8* blob, u32 length, u32 mode, P11Bytes* out);

/* The output rule of the read functions: null buffer -> length only; short
 * buffer -> length and 0x150; otherwise the data and their length. */
u32 P11CopyOut(u8* buffer, u32* length, const u8* data, u32 dataLength);

/* Copies a value into a fixed buffer with a terminating NUL; a value that
 * does not fit (capacity includes the NUL) answers tooLong. */
u32 P11CopyText(char* buffer, u32 capacity, const u8* value, u32 length, u32 tooLong);

#endif
