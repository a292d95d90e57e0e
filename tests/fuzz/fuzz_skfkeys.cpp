// Fuzz target: the SKF key functions that read what applications and the
// token hand them: the data of an RSA signature (DigestInfo or not), the
// enveloped key-pair imports with their envelope and, on tokens of device
// kind 1, the token's answers while the envelope is wrapped again (the
// unwrapped key, the decrypted private key whose DER header decides its
// length, the newly wrapped key). The slot function list's test seam puts
// this target's token in place of the slot layer; nothing is read or written
// outside a buffer, and what reaches the envelope import lies inside the
// buffers the body handed over.
//
// Input: an operation byte, then
//   0 sign data: up to 512 bytes, read as the data of an RSA signature;
//   1 RSA import on a kind-1 token: a byte (wrapped key of 128 or 256
//     bytes), a u16 length of the encrypted key, a byte for the unwrapped
//     key's length, a u16 length of the decrypted answer, that answer, and
//     the rest as the newly wrapped key the token answers;
//   2 SM2 import: a byte (token kind 1 or 2, and the unwrapped key's
//     length), a u16 length of the decrypted answer, that answer, then the
//     envelope (ENVELOPEDKEYBLOB; its buffer as long as its CipherLen says,
//     zero-padded).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvFuzzInput.h"
#include "KvHash.h"
#include "SkfInternal.h"
#include "SlotServices.h"
#include "SlotFunListTestSeam.h"

namespace {

constexpr u32 kSlot = 3;
constexpr u64 kIdentity = 0x0102030405060708ull;
constexpr u32 kSlotCnt = 0x00020103;
constexpr u32 kEnvelopeFixed = 208 + SKF_ECC_CIPHER_HEADER;

// The token's answers of one input.
struct Answers {
  u32 kind = 1;
  std::vector<u8> key, plain, wrapped;
  size_t plainAt = 0;
} g_answers;

u32 Give(const std::vector<u8>& answer, u8* out, u32* outLength) {
  if (!outLength) return KV_ERR_BAD_ARGUMENT;
  if (*outLength < answer.size()) return KV_ERR_BUFFER_TOO_SMALL;
  if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
  *outLength = static_cast<u32>(answer.size());
  return 0;
}
u32 Ok1Key(u64) { return 0; }
u32 TokenInfo(u32, BlkTokenInfoTag* info) {
  info->u4TokenState = g_answers.kind;
  return 0;
}
u32 CntDec(u32, u32, u32, const u8* in, u32 inLength, u8* out, u32* outLength) {
  if (!in || inLength == 0) std::abort();
  (void)std::count(in, in + inLength, 0);
  return Give(g_answers.key, out, outLength);
}
u32 CntEnc(u32, u32, u32, const u8* in, u32 inLength, u8* out, u32* outLength) {
  (void)std::count(in, in + inLength, 0);
  return Give(g_answers.wrapped, out, outLength);
}
u32 SKeyImport(u32, const u32*, const u8* data, u32 length, u64* skey) {
  (void)std::count(data, data + length, 0);
  *skey = 0x100000000ull;
  return 0;
}
u32 SKeyOpInit(u64, const u32*) { return 0; }
// The decryption hands out the answer; an encryption gives back its input.
u32 SKeyOpUpdate(u64, const u8* in, u32 inLength, u8* out, u32* outLength) {
  if (g_answers.plainAt == 0) {
    g_answers.plainAt = 1;
    return Give(g_answers.plain, out, outLength);
  }
  return Give(std::vector<u8>(in, in + inLength), out, outLength);
}
u32 SKeyOpFinal(u64, u8*, u32* outLength) {
  *outLength = 0;
  return 0;
}
u32 EnvImport(u32, u32, u32, const BlkEnvKeyParamTag* env, const BlkAsymKeyTag*) {
  // Every byte the envelope names is read.
  if (env->u4WrappedKeyLen && !env->pWrappedKey) std::abort();
  if (env->u4EncryptedKeyLen && !env->pEncryptedKey) std::abort();
  u32 sum = 0;
  for (u32 i = 0; i < env->u4WrappedKeyLen; ++i) sum += env->pWrappedKey[i];
  for (u32 i = 0; i < env->u4EncryptedKeyLen; ++i) sum += env->pEncryptedKey[i];
  return sum == 0xFFFFFFFFu ? 1 : 0;
}

SkfHandleArg Start() {
  static SkfHandleArg cnt = [] {
    kvtest::SetBareSlotEntries(kIdentity);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetTokenInfo>(&TokenInfo);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntDec>(&CntDec);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntEnc>(&CntEnc);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyImport>(&SKeyImport);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationInit>(&SKeyOpInit);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationUpdate>(&SKeyOpUpdate);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationFinal>(&SKeyOpFinal);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyDestroy>(&Ok1Key);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntEnvImportAsymKey2>(&EnvImport);
    if (SkfLibInit() != KV_OK) std::abort();
    SkfDevRec dev = {};
    dev.u4SlotId = kSlot;
    dev.u8Identity = kIdentity;
    SkfCntRec rec = {};
    if (SkfNewDevHandle(&dev) != KV_OK) std::abort();
    rec.u8DevHandle = dev.u8Handle;
    rec.u4SlotId = kSlot;
    rec.u4SlotApp = kSlotCnt & 0xFFFF;
    rec.u4SlotCnt = kSlotCnt;
    if (SkfNewCntHandle(&rec) != KV_OK) std::abort();
    return SkfHandleToArg(static_cast<SkfHandle>(rec.u8Handle));
  }();
  return cnt;
}

void SignData(kvfuzz::Reader& in) {
  const std::vector<u8> bytes = in.Take(512);
  const kvfuzz::Exact data(bytes);
  u32 length = data.size();
  const u32 alg = SkfStripDigestInfo(data.data(), &length);
  if (length > data.size()) std::abort();
  if (alg >= KV_HASH_MD5 && alg <= KV_HASH_SM3 && length != data.size()) {
    u32 digest = 0;
    if (KvHashGetParam(alg, nullptr, nullptr, &digest) != KV_OK || length != digest) std::abort();
  }
}

void ImportRsa(kvfuzz::Reader& in, SkfHandleArg cnt) {
  const u32 wrappedLen = in.Byte() & 1 ? 256 : 128;
  const u32 encLen = in.Be16();
  g_answers = {};
  g_answers.kind = 1;
  g_answers.key.assign(in.Byte() % 40, 0x11);
  g_answers.plain = in.Take(in.Be16());
  g_answers.wrapped = in.Rest();
  const kvfuzz::Exact wrapped(wrappedLen);
  std::memset(wrapped.data(), 0x22, wrappedLen);
  const kvfuzz::Exact enc(encLen);
  if (encLen) std::memset(enc.data(), 0x33, encLen);
  (void)KvSKF_ImportRSAKeyPair(cnt, 0x401, wrapped.data(), wrappedLen, enc.data(), encLen);
}

void ImportEcc(kvfuzz::Reader& in, SkfHandleArg cnt) {
  const u8 mode = in.Byte();
  g_answers = {};
  g_answers.kind = mode & 1 ? 2 : 1;
  g_answers.key.assign((mode >> 1) % 40, 0x11);
  g_answers.plain = in.Take(in.Be16());
  g_answers.wrapped.assign(mode, 0x44);
  std::vector<u8> env = in.Rest();
  env.resize(std::max<size_t>(env.size(), kEnvelopeFixed), 0);
  u32 cipherLen = 0;
  std::memcpy(&cipherLen, env.data() + 208 + SKF_ECC_CIPHER_LEN_AT, 4);
  // The caller's blob holds the cipher its length names, up to the limit of
  // any cipher blob.
  env.resize(kEnvelopeFixed + std::min<u32>(cipherLen, SKF_ECC_CIPHER_MAX), 0);
  const kvfuzz::Exact blob(env);
  (void)KvSKF_ImportECCKeyPair(cnt, blob.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input input(data, size);
  kvfuzz::Reader in(input.data(), input.size());
  const SkfHandleArg cnt = Start();
  switch (in.Byte() % 3) {
    case 0:
      SignData(in);
      break;
    case 1:
      ImportRsa(in, cnt);
      break;
    default:
      ImportEcc(in, cnt);
      break;
  }
  return 0;
}
