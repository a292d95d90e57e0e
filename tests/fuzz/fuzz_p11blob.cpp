// Fuzz target: the attribute blobs of the PKCS#11 token object store, which
// come from the token's object files and attribute files: nothing read
// outside the blob, a blob that parses strips to one that parses, and the
// look-ups never copy past their buffers.
//
// Input: an operation byte, then the blob in a buffer exactly as long as the
// input left:
//   0 parse, and rewrite each record: the copy must be byte-equal;
//   1 strip in each of the modes 1 to 3: each result parses again;
//   2 look-ups of CKA_LABEL, CKA_ID and the key spec of the ID into the
//     fixed buffers of the container callbacks;
//   3 the key-pair template check of the blob against itself and a private
//     key block read from it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvFuzzInput.h"
#include "P11Blob.h"
#include "P11Cnt.h"
#include "P11Types.h"

namespace {

void ParseAndRewrite(const kvfuzz::Exact& blob) {
  std::vector<P11BlobRecord> records;
  if (P11BlobParse(blob.data(), blob.size(), &records) != 0) return;
  P11Bytes copy;
  for (const P11BlobRecord& r : records) {
    copy.AppendU32(r.type);
    copy.AppendU32(r.length);
    copy.Append(r.value, r.length);
  }
  if (copy.size() != blob.size() || (blob.size() && std::memcmp(copy.data(), blob.data(), blob.size())))
    std::abort();
}

void Strip(const kvfuzz::Exact& blob) {
  for (u32 mode = 1; mode <= 3; ++mode) {
    P11Bytes out;
    if (P11BlobStripKey(blob.data(), blob.size(), mode, &out) != 0) return;
    std::vector<P11BlobRecord> records;
    if (out.size() > blob.size() || P11BlobParse(out.data(), out.size(), &records) != 0) std::abort();
  }
}

void Lookups(const kvfuzz::Exact& blob) {
  char label[P11_LABEL_CAPACITY];
  char id[P11_ID_CAPACITY];
  u32 n = 0;
  if (P11FindAttribute(blob.data(), blob.size(), CKA_LABEL, label, sizeof label, &n) == 0 &&
      n > sizeof label)
    std::abort();
  if (P11FindAttribute(blob.data(), blob.size(), CKA_ID, id, sizeof id, &n) == 0 && n > sizeof id)
    std::abort();
  u32 keySpec = 0;
  if (P11KeySpecFromId(blob.data(), blob.size(), &keySpec) == 0 && keySpec != 1 && keySpec != 2)
    std::abort();
}

void PairCheck(const kvfuzz::Exact& blob) {
  P11HookCheckKeyPairTmpl(blob.data(), blob.size(), blob.data(), blob.size());
  BlkAsymKeyTag key;
  P11PrivKeyFromBlob(blob.data(), blob.size(), &key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(data, static_cast<u32>(size));
  const u8 op = in.Byte();
  const kvfuzz::Exact blob(in.Rest());
  switch (op % 4) {
    case 0: ParseAndRewrite(blob); break;
    case 1: Strip(blob); break;
    case 2: Lookups(blob); break;
    default: PairCheck(blob); break;
  }
  return 0;
}
