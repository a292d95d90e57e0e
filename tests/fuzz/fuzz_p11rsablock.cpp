// Fuzz target: a block that comes back whole from the token's private-key
// operation, as the RSA mechanisms read it: the PKCS#1 type-2 removal
// either refuses it or names a message inside the block after at least
// eight non-zero padding bytes; and the same bytes as data to sign, whose
// DigestInfo reading never points outside them.
//
// Input: the block, in a buffer exactly as long as the input.
#include <cstdlib>
#include <vector>

#include "KvFuzzInput.h"
#include "P11Asym.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const kvfuzz::Exact block(std::vector<u8>(data, data + size));
  CK_ULONG offset = 0;
  CK_ULONG len = 0;
  const CK_RV rv = P11RsaRemoveType2(block.data(), block.size(), &offset, &len);
  if (rv == CKR_OK) {
    if (offset < 11 || len == 0 || offset + len != size) std::abort();
    if (block.data()[0] != 0 || block.data()[1] != 2 || block.data()[offset - 1] != 0) std::abort();
    for (CK_ULONG i = 2; i + 1 < offset; ++i)
      if (block.data()[i] == 0) std::abort();
  } else if (rv != CKR_ENCRYPTED_DATA_INVALID) {
    std::abort();
  }
  CK_MECHANISM_TYPE digest = 0;
  const u8* hash = nullptr;
  CK_ULONG hashLen = 0;
  if (P11RsaParseDigestInfo(block.data(), block.size(), &digest, &hash, &hashLen) == 1) {
    if (hash < block.data() || hash + hashLen > block.data() + size || hashLen > 64) std::abort();
  } else if (hash != block.data() || hashLen != size) {
    std::abort();
  }
  return 0;
}
