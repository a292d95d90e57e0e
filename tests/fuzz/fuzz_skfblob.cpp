// Fuzz target: the GM/T 0016 blob conversions of the SKF layer, whose blobs
// come from applications and whose key records and raw SM2 ciphers come from
// the token: nothing read or written outside blob, record or buffer, and what
// converts one way converts back.
//
// Input: an operation byte, then
//   0 key blob to record: a kind byte (0 RSA public, 1 RSA private, 2 SM2
//     public, 3 SM2 private), then the blob (cut or zero-padded to its size);
//   1 record to key blob: a kind byte, then the record (cut or zero-padded);
//   2 cipher blob to raw: a u16 output capacity (0: a size query), then the
//     blob, its buffer exactly as long as the input left;
//   3 raw to cipher blob: the raw x || y || hash || cipher;
//   4 packed to aligned DEVINFO: the packed record (cut or zero-padded).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "KvFuzzInput.h"
#include "SkfServices.h"

namespace {

struct Kind {
  u32 algId, isPrivate, size;
};
constexpr Kind kKinds[4] = {{SKF_ALG_RSA, 0, SKF_RSA_PUB_BLOB_SIZE},
                            {SKF_ALG_RSA, 1, SKF_RSA_PRI_BLOB_SIZE},
                            {SKF_ALG_SM2_1, 0, SKF_ECC_PUB_BLOB_SIZE},
                            {SKF_ALG_SM2_1, 1, SKF_ECC_PRI_BLOB_SIZE}};

std::vector<u8> Sized(std::vector<u8> bytes, u32 size) {
  bytes.resize(size, 0);
  return bytes;
}

bool AllZero(const void* p, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

void BlobToKey(kvfuzz::Reader& in) {
  const Kind& kind = kKinds[in.Byte() % 4];
  const kvfuzz::Exact blob(Sized(in.Rest(), kind.size));
  auto key = std::make_unique<BlkAsymKeyTag>();
  if (SkfRsaBlobToKey(blob.data(), kind.algId, kind.isPrivate, key.get()) != KV_OK) {
    if (!AllZero(key.get(), sizeof *key)) std::abort();
    return;
  }
  // The record writes back, and the blob written reads as the same record.
  const kvfuzz::Exact back(kind.size);
  if (SkfKeyToBlob(key.get(), kind.algId, kind.isPrivate, back.data()) != KV_OK) std::abort();
  auto again = std::make_unique<BlkAsymKeyTag>();
  if (SkfRsaBlobToKey(back.data(), kind.algId, kind.isPrivate, again.get()) != KV_OK ||
      std::memcmp(key.get(), again.get(), sizeof *key) != 0)
    std::abort();
}

void KeyToBlob(kvfuzz::Reader& in) {
  const Kind& kind = kKinds[in.Byte() % 4];
  const std::vector<u8> bytes = Sized(in.Rest(), sizeof(BlkAsymKeyTag));
  auto key = std::make_unique<BlkAsymKeyTag>();
  std::memcpy(key.get(), bytes.data(), sizeof *key);
  const kvfuzz::Exact blob(kind.size);
  if (SkfKeyToBlob(key.get(), kind.algId, kind.isPrivate, blob.data()) != KV_OK) {
    if (!AllZero(blob.data(), blob.size())) std::abort();
    return;
  }
  auto back = std::make_unique<BlkAsymKeyTag>();
  if (SkfRsaBlobToKey(blob.data(), kind.algId, kind.isPrivate, back.get()) != KV_OK) std::abort();
}

void CipherToRaw(kvfuzz::Reader& in) {
  const u32 capacity = in.Be16();
  const kvfuzz::Exact blob(in.Rest());
  const kvfuzz::Exact out(capacity);
  u32 length = capacity;
  if (SkfEccCipherToRaw(blob.data(), blob.size(), out.data(), &length) != KV_OK) return;
  if (!out.data()) return;  // a size query
  if (length > capacity || length < SKF_SM2_RAW_HEADER) std::abort();
  // Back to a blob of its exact size: the same bytes as the input's fields.
  const kvfuzz::Exact again(SKF_ECC_CIPHER_HEADER + length - SKF_SM2_RAW_HEADER);
  if (SkfRawToEccCipher(out.data(), length, again.data()) != KV_OK) std::abort();
  if (std::memcmp(again.data() + 128, blob.data() + 128, again.size() - 128) != 0 ||
      std::memcmp(again.data() + 32, blob.data() + 32, 32) != 0 ||
      std::memcmp(again.data() + 96, blob.data() + 96, 32) != 0)
    std::abort();
}

void RawToCipher(kvfuzz::Reader& in) {
  const kvfuzz::Exact raw(in.Rest());
  const u32 cipherLen = raw.size() > SKF_SM2_RAW_HEADER ? raw.size() - SKF_SM2_RAW_HEADER : 0;
  const kvfuzz::Exact blob(SKF_ECC_CIPHER_HEADER + cipherLen);
  if (SkfRawToEccCipher(raw.data(), raw.size(), blob.data()) != KV_OK) return;
  u32 length = 0;
  if (SkfEccCipherToRaw(blob.data(), blob.size(), nullptr, &length) != KV_OK ||
      length != raw.size())
    std::abort();
}

void DevInfo(kvfuzz::Reader& in) {
  const kvfuzz::Exact packed(Sized(in.Rest(), SKF_DEVINFO_SIZE));
  const kvfuzz::Exact aligned(SKF_DEVINFO_ALIGNED_SIZE);
  if (SkfDevInfoAlign(packed.data(), aligned.data()) != KV_OK) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input input(data, size);
  kvfuzz::Reader in(input.data(), input.size());
  switch (in.Byte() % 5) {
    case 0:
      BlobToKey(in);
      break;
    case 1:
      KeyToBlob(in);
      break;
    case 2:
      CipherToRaw(in);
      break;
    case 3:
      RawToCipher(in);
      break;
    default:
      DevInfo(in);
      break;
  }
  return 0;
}
