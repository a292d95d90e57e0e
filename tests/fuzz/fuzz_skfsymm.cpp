// Fuzz target: the SKF session-key, decryption and host-cipher functions
// with what applications and the token hand them: ECC cipher blobs whose
// CipherLen may name more than the caller's buffer holds, wrapped session
// keys and the key the token unwraps, the plaintexts the token answers to a
// private-key decryption, and runs of host-side ECB updates of any lengths.
// The slot function list's test seam puts this target's token in place of
// the slot layer; nothing is read or written outside a buffer.
//
// A capacity of 0 hands a null output, which asks for the length only.
//
// Input: an operation byte, then
//   0 ECC decryption: a byte (bit 0 the exchange key is an SM2 key, bit 1
//     present, bit 2 the signature key), a byte for the capacity of the
//     output, a u16 length of the token's plaintext, that plaintext, then
//     the cipher blob (its buffer as long as its CipherLen says up to the
//     cap, zero-padded);
//   1 session-key import: a byte (bit 0 token kind 1, bit 1 SM2 exchange
//     key), a byte for the length of the key the token unwraps, then the
//     wrapped key;
//   2 RSA decryption: a byte (bit 0 2048-bit key, bit 1 present, bit 2 the
//     signature key), a byte for the capacity, then the token's plaintext;
//   3 host-side ECB encryption: a byte (padding), then u16 lengths of
//     updates until the input ends, and the final step.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KvFuzzInput.h"
#include "SkfInternal.h"
#include "SlotServices.h"
#include "SlotFunListTestSeam.h"

namespace {

constexpr u32 kSlot = 3;
constexpr u64 kIdentity = 0x0102030405060708ull;
constexpr u32 kSlotCnt = 0x00020103;

struct Token {
  u32 kind = 2;
  u32 exchangeFlags = 0, exchangeEcc = 0, exchangeBits = 0;
  u32 signFlags = 0, signEcc = 0, signBits = 0;
  std::vector<u8> answer;
} g_token;

u32 Give(const std::vector<u8>& answer, u8* out, u32* outLength) {
  if (!outLength) return KV_ERR_BAD_ARGUMENT;
  const u32 need = static_cast<u32>(answer.size());
  if (!out || *outLength < need) {
    *outLength = need;
    return KV_ERR_BUFFER_TOO_SMALL;
  }
  if (need) std::memcpy(out, answer.data(), need);
  *outLength = need;
  return 0;
}
void Touch(const u8* in, u32 length) {
  if (length && !in) std::abort();
  (void)std::count(in, in + length, 0);
}
u32 Ok1Key(u64) { return 0; }
u32 TokenInfo(u32, BlkTokenInfoTag* info) {
  info->u4TokenState = g_token.kind;
  return 0;
}
u32 CntInfo(u32, void* out) {
  BlkCosCntGetInfoTag info = {};
  info.au4ExchangeKey[0] = g_token.exchangeFlags;
  info.au4ExchangeKey[1] = g_token.exchangeEcc;
  info.au4ExchangeKey[2] = g_token.exchangeBits;
  info.au4SignKey[0] = g_token.signFlags;
  info.au4SignKey[1] = g_token.signEcc;
  info.au4SignKey[2] = g_token.signBits;
  std::memcpy(out, &info, sizeof info);
  return 0;
}
u32 CntDec(u32, u32, u32, const u8* in, u32 inLength, u8* out, u32* outLength) {
  Touch(in, inLength);
  return Give(g_token.answer, out, outLength);
}
u32 SKeyImport(u32, const u32*, const u8* data, u32 length, u64* skey) {
  Touch(data, length);
  *skey = 0x100000000ull | kSlotCnt;
  return 0;
}
u32 SKeyOpInit(u64, const u32*) { return 0; }
u32 SKeyOpUpdate(u64, const u8* in, u32 inLength, u8* out, u32* outLength) {
  Touch(in, inLength);
  if (outLength) *outLength = 0;
  (void)out;
  return 0;
}
u32 SKeyOpFinal(u64, u8*, u32* outLength) {
  *outLength = 0;
  return 0;
}

struct Handles {
  SkfHandleArg dev;
  SkfHandleArg cnt;
};

Handles Start() {
  static Handles h = [] {
    kvtest::SetBareSlotEntries(kIdentity);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotGetTokenInfo>(&TokenInfo);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntGetInfo>(&CntInfo);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotCntDec>(&CntDec);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyImport>(&SKeyImport);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyDestroy>(&Ok1Key);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationInit>(&SKeyOpInit);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationUpdate>(&SKeyOpUpdate);
    kvtest::SetSlotEntry<SLOT_FUN_INDEX_SlotSKeyOperationFinal>(&SKeyOpFinal);
    if (SkfLibInit() != KV_OK) std::abort();
    SkfDevRec dev = {};
    dev.u4SlotId = kSlot;
    dev.u8Identity = kIdentity;
    if (SkfNewDevHandle(&dev) != KV_OK) std::abort();
    SkfCntRec rec = {};
    rec.u8DevHandle = dev.u8Handle;
    rec.u4SlotId = kSlot;
    rec.u4SlotApp = kSlotCnt & 0xFFFF;
    rec.u4SlotCnt = kSlotCnt;
    if (SkfNewCntHandle(&rec) != KV_OK) std::abort();
    return Handles{SkfHandleToArg(static_cast<SkfHandle>(dev.u8Handle)),
                   SkfHandleToArg(static_cast<SkfHandle>(rec.u8Handle))};
  }();
  return h;
}

void Keys(u8 bits, u32 rsaBits) {
  g_token = {};
  const u32 flags = bits & 2 ? 0x3u : 0x1u;
  const u32 ecc = bits & 1;
  const u32 keyBits = ecc ? 256 : rsaBits;
  if (bits & 4) {
    g_token.signFlags = flags;
    g_token.signEcc = ecc;
    g_token.signBits = keyBits;
  } else {
    g_token.exchangeFlags = flags;
    g_token.exchangeEcc = ecc;
    g_token.exchangeBits = keyBits;
  }
}

// A caller's cipher blob: as long as its CipherLen says, up to the cap.
std::vector<u8> CipherBlob(std::vector<u8> bytes) {
  bytes.resize(std::max<size_t>(bytes.size(), SKF_ECC_CIPHER_HEADER), 0);
  u32 cipherLen = 0;
  std::memcpy(&cipherLen, bytes.data() + SKF_ECC_CIPHER_LEN_AT, 4);
  bytes.resize(SKF_ECC_CIPHER_HEADER + std::min<u32>(cipherLen, SKF_ECC_CIPHER_MAX), 0);
  return bytes;
}

void EccDecrypt(kvfuzz::Reader& in, SkfHandleArg cnt) {
  const u8 keys = in.Byte();
  Keys(keys, 1024);
  u32 capacity = in.Byte();
  g_token.answer = in.Take(in.Be16());
  const kvfuzz::Exact blob(CipherBlob(in.Rest()));
  const kvfuzz::Exact out(capacity);
  const u32 rv = KvSKF_ECCDecrypt(cnt, (keys >> 2) & 1, blob.data(), out.data(), &capacity);
  if (rv == SAR_OK && out.data() && capacity > out.size()) std::abort();
}

void Import(kvfuzz::Reader& in, SkfHandleArg cnt) {
  const u8 mode = in.Byte();
  Keys(mode & 2 ? 3 : 2, 1024);
  g_token.kind = mode & 1 ? 1 : 2;
  g_token.answer.assign(in.Byte(), 0x5A);
  const std::vector<u8> bytes = in.Rest();
  if (bytes.empty()) return;
  const kvfuzz::Exact wrapped(bytes);
  SkfHandleArg key = nullptr;
  if (KvSKF_ImportSessionKey(cnt, 0x402, wrapped.data(), wrapped.size(), &key) == SAR_OK)
    (void)KvSKF_CloseHandle(key);
}

void RsaDecrypt(kvfuzz::Reader& in, SkfHandleArg cnt) {
  const u8 keys = in.Byte();
  Keys(static_cast<u8>(keys & 6), keys & 1 ? 2048 : 1024);
  u32 capacity = in.Byte();
  g_token.answer = in.Rest();
  const u32 inLen = keys & 1 ? 256 : 128;
  const kvfuzz::Exact cipher(inLen);
  std::memset(cipher.data(), 0x21, inLen);
  const kvfuzz::Exact out(capacity);
  const u32 rv = KvSKF_RSADecrypt(cnt, (keys >> 2) & 1, cipher.data(), inLen, out.data(), &capacity);
  if (rv == SAR_OK && out.data() && capacity > out.size()) std::abort();
}

void HostEcb(kvfuzz::Reader& in, SkfHandleArg dev) {
  g_token = {};
  g_token.kind = 1;
  static const u8 kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  SkfHandleArg key = nullptr;
  if (KvSKF_SetSymmKey(dev, kKey, 0x401, &key) != SAR_OK) return;
  SkfBlockCipherParam param = {};
  param.u4PaddingType = in.Byte() & 1;
  if (KvSKF_EncryptInit(key, param) != SAR_OK) std::abort();
  while (!in.Empty()) {
    const u32 length = in.Be16() % 600;
    const kvfuzz::Exact data(length);
    if (length) std::memset(data.data(), 0x77, length);
    u32 capacity = in.Byte() * 4;
    const kvfuzz::Exact out(capacity);
    const u32 rv = KvSKF_EncryptUpdate(key, length ? data.data() : kKey, length, out.data(),
                                       &capacity);
    if (rv == SAR_OK && out.data() && capacity > out.size()) std::abort();
  }
  u32 capacity = 32;
  const kvfuzz::Exact out(capacity);
  const u32 rv = KvSKF_EncryptFinal(key, out.data(), &capacity);
  if (rv == SAR_OK && out.data() && capacity > out.size()) std::abort();
  (void)KvSKF_CloseHandle(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kvfuzz::Input::Wanted(size)) return 0;
  const kvfuzz::Input input(data, size);
  kvfuzz::Reader in(input.data(), input.size());
  const Handles h = Start();
  switch (in.Byte() % 4) {
    case 0:
      EccDecrypt(in, h.cnt);
      break;
    case 1:
      Import(in, h.cnt);
      break;
    case 2:
      RsaDecrypt(in, h.cnt);
      break;
    default:
      HostEcb(in, h.dev);
      break;
  }
  return 0;
}
