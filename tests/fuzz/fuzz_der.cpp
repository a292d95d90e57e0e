// Fuzz target: the BER tree parser and everything that reads DER from
// outside (names, key usage, public keys, signatures, the key codec).
#include <cstdint>
#include <vector>

#include "KvCore.h"
#include "KvDer.h"
#include "KvEncDec.h"
#include "KvFuzzInput.h"

namespace {

// Writes the tree back as DER and reads it as a Name.
void FlattenAndName(const BlkBerTreeTag* tree) {
  std::vector<u8> flat(tree->headerLen + static_cast<size_t>(tree->length));
  u32 len = static_cast<u32>(flat.size());
  KvBerTreeFlat(tree, flat.data(), &len);
  u32 textLen = 0;
  if (KvDerTreeGetDnFromSubject(tree, nullptr, &textLen) == KV_OK) {
    std::vector<char> text(textLen);
    KvDerTreeGetDnFromSubject(tree, text.data(), &textLen);
  }
}

void WalkTree(const BlkBerTreeTag* tree) {
  FlattenAndName(tree);
  u32 usage = 0, asym = 0, hash = 0;
  KvDerTreeGetKeyUsage(tree, &usage);
  KvDerGetAlgIdFromAlgSequence(tree, &asym, &hash);
  BlkAsymKeyTag key;
  KvDerTreeGetPublicKey(tree, &key);
  u8 out[1100];
  for (const BlkBerTreeTag* c = tree->children; c; c = c->next) {
    u32 n = sizeof out;
    KvBerCopySTRING(c, 0, out, &n);
    n = sizeof out / 2;
    KvBerCopySTRING(c, 2, out, &n);
    n = sizeof out;
    KvDerTreeGetSignature(c, 259, out, &n);
    char oid[128];
    KvDerOid2Str(c, oid, sizeof oid);
  }
}

// The same bytes as text from callers: a distinguished name (with its
// "OID." form) and a dotted OID, each built and written back.
void FromText(const u8* input, u32 len) {
  BlkBerTreeTag* name = nullptr;
  if (KvDerTreeNewSubjectSequence(reinterpret_cast<const char*>(input), len, &name) == KV_OK) {
    FlattenAndName(name);
    KvBerTreeFree(name);
  }
  std::vector<char> text(input, input + len);
  text.push_back('\0');
  u8 oid[KV_DER_OID_MAX];
  u32 oidLen = 0;
  if (KvDerOidStr2Hex(text.data(), oid, &oidLen) == KV_OK) {
    char back[128];
    KvDerOidHex2Str(oid, back, sizeof back);
  }
  std::vector<u8> element(len + 6);
  KvDerEncode(0x06, text.data(), 0, element.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input copy(data, size);
  u8* const input = copy.data();
  const u32 len = copy.size();

  BlkBerTreeTag* tree = nullptr;
  if (KvBerTreeDeflat(input, len, &tree) == KV_OK) {
    WalkTree(tree);
    KvBerTreeFree(tree);
  }
  BlkAsymKeyTag key;
  KvDerDecodePriKey(input, len, &key);
  for (u32 alg : {KV_ASYM_RSA, KV_ASYM_SM2, 259u, 261u, 274u}) KvDerDecodePubKeyEx(input, len, alg, &key);
  KvDerDecodePubKey(input, len, &key);
  KvDerGetPubKeyViaSequence(input, len, &key);
  u8 out[600];
  u32 n = sizeof out;
  KvDerDecodeEccSignatureEx(input, len, 66, out, &n);
  n = sizeof out;
  KvDerGetBitString2(input, len, out, &n);
  u32 asym = 0;
  KvDerGetAsymAlgIdFromSequence(input, len, &asym);
  FromText(input, len);
  return 0;
}
